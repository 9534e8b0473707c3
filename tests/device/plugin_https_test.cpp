// An HTTPS camera through the plug-in library, as the host loads and drives it: the bundle the
// plug-in reads when it opens carries both the identification and the alert stream.

#include "tests/network/StreamSim.h"
#include "tests/support/TempFolder.h"
#include "tools/devicesim/DeviceSimClient.h"
#include "tools/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

// An HTTPS camera through the plug-in library: the bundle the plug-in reads when it opens (the site's CA
// beside Torvane.xml, or the camera's own certificate named by TORVANE_CA_FILE) carries both the
// identification and the alert stream; without it the camera is refused with a reason.
class PluginOverHttps : public ::testing::Test {
protected:
    // What the plug-in is given to verify the camera with: a CA file in the working folder, a
    // certificate named by the environment variable, or neither.
    enum class Trust { SiteCaBeside, OwnCertificateByVariable, Nothing };

    void SetUp() override
    {
        ASSERT_TRUE(temp.Ok());
        folder = temp.Path();
        ASSERT_TRUE(devicesim::MakeCertificates(folder + "/certs"));
        // The old folder is kept for TearDown. The test then moves into the temporary one, where
        // Open puts the CA file for the plug-in to find.
        ASSERT_EQ(getcwd(previous, sizeof previous), previous);
        ASSERT_EQ(chdir(folder.c_str()), 0);
    }

    void TearDown() override
    {
        // A test may fail before the library is loaded, and then there is nothing to close.
        // Otherwise the read thread is joined before the library is unloaded, since it must not
        // run code that is no longer there.
        if (opened) {
            host.Close();
            host.JoinRead();
            host.Unload();
            host.CloseLibrary();
        }
        // The variable belongs to the whole process and would otherwise give the next test a
        // bundle it did not ask for.
        unsetenv("TORVANE_CA_FILE");
        EXPECT_EQ(chdir(previous), 0);
    }

    // The bundle is put in place first because the plug-in reads it when it opens. cert names the
    // certificate and key the simulator presents, independently of what is trusted.
    void Open(Trust trust, const std::string& cert)
    {
        if (trust == Trust::SiteCaBeside)
            devicesim::RunScript({"/bin/cp", folder + "/certs/ca.pem", folder + "/Torvane-ca.pem"});
        else if (trust == Trust::OwnCertificateByVariable)
            setenv("TORVANE_CA_FILE", (folder + "/certs/selfsigned.pem").c_str(), 1);
        sim = std::make_unique<devicesim::Simulator>(folder + "/certs/" + cert + ".pem",
                                                     folder + "/certs/" + cert + ".key");
        // The ISAPI camera's scenario, with its alert stream served by the simulator.
        std::ifstream scenario(std::string(TORVANE_SOURCE_DIR) + "/tools/devicesim/scenarios/isapi_camera.json");
        std::string rules{std::istreambuf_iterator<char>(scenario), std::istreambuf_iterator<char>()};
        // Inserts the rule right after the opening bracket, so it stands before the scenario's own
        // rules.
        rules.insert(rules.find('[') + 1,
                     "{\"method\": \"GET\", \"path\": \"/ISAPI/Event/notification/alertStream\", "
                     "\"action\": \"stream\", \"stream\": \"alerts\", \"boundary\": \"boundary\"},");
        sim->Rules(rules);
        std::string error;
        ASSERT_TRUE(host.OpenLibrary(TORVANE_PLUGIN_PATH, &error)) << error;
        host.Load();
        host.Open();
        host.StartRead();
        // Set before the configuration is sent, so TearDown still closes the host if that step
        // fails.
        opened = true;
        ASSERT_TRUE(host.Ioctl(2, "<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"1\" Enabled=\"1\" "
                                  "ipAddress=\"127.0.0.1\" Port=\"" +
                                      std::to_string(sim->HttpsPort()) +
                                      "\" HttpConfig=\"3\" username=\"admin\" password=\"secret\"/></Devices></Qarn>"));
    }

    // Looks 750 times with 20 ms between, so it gives up after about 15 s. The whole log is
    // searched each time, so a line written earlier counts too.
    bool WaitForLog(const std::string& text)
    {
        for (int i = 0; i < 750; ++i) {
            for (const std::string& line : host.LogLines())
                if (line.find(text) != std::string::npos)
                    return true;
            usleep(20000);
        }
        return false;
    }

    bool WaitForStream()
    {
        for (int i = 0; i < 750; ++i) {
            if (streamsim::Status(*sim, "alerts").open >= 1)
                return true;
            usleep(20000);
        }
        return false;
    }

    void ExpectIdentifiedOverHttps()
    {
        // Waiting first gives the loops below something to check; over an empty request log the
        // scheme check would pass without proving anything.
        ASSERT_TRUE(WaitForStream()) << "the alert stream was never opened";
        for (const auto& r : sim->Log())
            EXPECT_EQ(r.scheme, "https") << r.path;
        for (const std::string& line : host.LogLines())
            EXPECT_EQ(std::string::npos, line.find("HTTPS refused")) << line;
    }

    // Declared before the host and so destroyed after it.
    std::unique_ptr<devicesim::Simulator> sim;
    testhost::TestHost host;
    bool opened = false;
    testsupport::TempFolder temp{"wiring-https"};
    std::string folder;
    char previous[4096] = {0};
};

TEST_F(PluginOverHttps, ACameraSignedByTheSiteCaBesideTheConfigurationIsReached)
{
    Open(Trust::SiteCaBeside, "server");
    ExpectIdentifiedOverHttps();
    // The line names the file, which shows that the bundle came from the working folder.
    EXPECT_TRUE(WaitForLog("HTTPS trusts the certificate authorities in " + folder + "/Torvane-ca.pem"));
}

TEST_F(PluginOverHttps, ACameraWithItsOwnCertificateInTheNamedBundleIsReached)
{
    Open(Trust::OwnCertificateByVariable, "selfsigned");
    ExpectIdentifiedOverHttps();
}

TEST_F(PluginOverHttps, WithoutABundleTheCameraIsRefusedWithAReason)
{
    Open(Trust::Nothing, "server");
    // The text stops before the error number, so the test does not depend on which one libcurl
    // reports.
    EXPECT_TRUE(WaitForLog("127.0.0.1 - HTTPS refused: libcurl error "));
    // Verification fails during the TLS handshake, before an HTTP request could carry the user
    // name or password.
    EXPECT_TRUE(sim->Log().empty()) << "nothing was sent to an unverified camera";
    // The password from the configuration must not turn up in the log, even when the connection
    // fails.
    for (const std::string& line : host.LogLines())
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

} // namespace
