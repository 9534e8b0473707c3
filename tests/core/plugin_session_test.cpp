// The plug-in library as the host sees it: loaded, opened, read on a thread of its own, fed
// documents, closed and unloaded, with every buffer it takes accounted for.

#include "tests/support/TempFolder.h"
#include "tools/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

namespace {

const uint32_t kPluginId = 0x350000;

class PluginSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.Ok());
        folder = temp.Path();
        ASSERT_EQ(getcwd(previous, sizeof previous), previous);
        // The configuration file lies in the host process's working directory.
        ASSERT_EQ(chdir(folder.c_str()), 0);
        std::string error;
        ASSERT_TRUE(host.OpenLibrary(TORVANE_PLUGIN_PATH, &error)) << error;
    }
    void TearDown() override
    {
        host.CloseLibrary();
        EXPECT_EQ(chdir(previous), 0);
    }
    std::vector<std::string> Documents() const
    {
        std::vector<std::string> docs;
        for (const auto& p : host.Packets())
            if (p.Type() == 0x100)
                docs.push_back(p.data);
        return docs;
    }
    std::string ConfigFile() const
    {
        std::ifstream in(folder + "/Torvane.xml");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    testhost::TestHost host;
    testsupport::TempFolder temp{"session"};
    std::string folder;
    char previous[4096] = {0};
};

TEST_F(PluginSession, OpenWithoutAFileSendsModulesThenTheDescriptionAndSavesIt)
{
    host.Load();
    host.Open();
    const auto docs = Documents();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0], "<?xml ?><Qarn Delta=\"0\"><Modules><Module Name=\"Torvane\" ID=\"3473408\" "
                       "Version=\"23.09.9.0\" /></Modules></Qarn>");
    EXPECT_EQ(docs[1].rfind("<?xml ?><Qarn Delta=\"0\"><Devices ID=\"3473408\" Description=\"HikVision\" "
                            "MaxDevices=\"255\" DefaultUsername=\"admin\" ",
                            0),
              0u)
        << docs[1];
    EXPECT_NE(docs[1].find("HttpConfigOptions=\"2,1,3\" DefaultPort=\"80\">"), std::string::npos);
    EXPECT_NE(docs[1].find("<Analytics ID=\"3473408\" />"), std::string::npos);
    EXPECT_NE(ConfigFile().find("<Qarn Delta=\"0\">"), std::string::npos);
    host.Unload();
    EXPECT_TRUE(host.Problems().empty());
}

TEST_F(PluginSession, OpenWithAFileAppliesItAndDescribesOnce)
{
    {
        std::ofstream out(folder + "/Torvane.xml");
        out << "<?xml version=\"1.0\"?>\n<Qarn Delta=\"0\">\n    <Devices ID=\"3473408\" />\n</Qarn>\n";
    }
    host.Load();
    host.Open();
    EXPECT_EQ(Documents().size(), 2u);
    host.Unload();

    {
        std::ofstream out(folder + "/Torvane.xml");
        out << "<?xml version=\"1.0\"?>\n<NotQarn />\n";
    }
    host.ClearPackets();
    host.Load();
    host.Open();
    EXPECT_EQ(Documents().size(), 1u) << "a file without Qarn stops before any description";
    host.Unload();
}

TEST_F(PluginSession, DocumentsAreHandledOnTheReadThreadAndCloseEndsRead)
{
    host.Load();
    host.Open();
    host.ClearPackets();
    host.StartRead();
    // A configuration document with Delta 0 sets the globals; a command document for an absent
    // device; device data for a device that does not exist. All buffers come back.
    EXPECT_TRUE(host.Ioctl(2, "<Qarn Delta=\"0\"><Servers><Server><Globals SecondsPerConnect=\"60\"/></Server>"
                              "</Servers></Qarn>"));
    EXPECT_TRUE(host.Write(kPluginId | 0x01, "<Qarn><Devices ID=\"3473408\"><Device Number=\"3\"/></Devices></Qarn>"));
    EXPECT_TRUE(host.Write(kPluginId | (5 << 8) | 24, std::string(320, '\x55')));
    EXPECT_TRUE(host.Ioctl(2, "<Qarn Delta=\"1\"><Devices"));
    ASSERT_TRUE(host.WaitFor([](const std::vector<testhost::Packet>& packets) {
        int releases = 0;
        for (const auto& p : packets)
            releases += p.Type() == 0x200;
        return releases == 4;
    }));
    EXPECT_EQ(host.UnreleasedBuffers(), 0u);
    // The buffer goes back before the document is acted on: wait for the parse error itself.
    EXPECT_TRUE(host.WaitFor([](const std::vector<testhost::Packet>& packets) {
        for (const auto& p : packets)
            if (p.IsLogMessage() && p.Text().rfind("config xml document error ", 0) == 0)
                return true;
        return false;
    }));
    host.Close();
    ASSERT_TRUE(host.WaitForLog("Plug-in Read thread exiting.", 10000));
    host.JoinRead();
    EXPECT_FALSE(host.Ioctl(2, "<Qarn Delta=\"0\"/>")) << "nothing is taken once closing";
    host.Unload();
    EXPECT_TRUE(host.Problems().empty());
}

} // namespace
