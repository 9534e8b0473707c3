/*
 * Checks what the plugin instance reports about itself, the neutral defaults of its base class,
 * and how it creates devices, waits on descriptors and picks a certificate bundle for HTTPS. The
 * instance is one shared object, and the device factory, the bundle path, the environment variable
 * and the working directory belong to the whole process. Tests that change one of these put it
 * back or clear it, so that the result does not depend on their order. Small fakes stand in for a
 * real device and for an instance without optional features.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/DeviceFactory.h"
#include "core/PluginSettings.h"
#include "core/HikVisionInstance.h"
#include "core/ipDevice.h"
#include "core/ipPluginInstance.h"
#include "tests/support/TempFolder.h"

namespace {

// Leaves GetConfigMode, ApplyAnalyticsConfig, HandleRawData, HandleWebServices and
// AddAnalyticsDescription to the base class, which lets NeutralDefaults exercise those defaults.
// The number shows which argument reached the factory.
class FakeDevice : public ipDevice {
public:
    explicit FakeDevice(int n)
        : number(n)
    {
    }
    int FdSet(fd_set*, fd_set*, fd_set*) override { return -1; }
    bool ProcessFds(fd_set*, fd_set*, fd_set*) override { return false; }
    void OnTimer(int64_t, uint16_t) override { }
    TiXmlElement* AddDescription(TiXmlElement*) override { return nullptr; }
    bool ApplyConfig(TiXmlElement*, bool) override { return false; }
    void HandleCommand(TiXmlElement*) override { }
    void OnNtpServerChanged() override { }
    void OnDescriptionSent(TiXmlElement*) override { }
    int number;
};

int made = 0;

// The caller owns the returned device and must delete it. The counter reveals whether the factory
// was reached at all, which a null result alone would not show.
ipDevice* MakeFake(int number)
{
    ++made;
    return new FakeDevice(number);
}

// Only the required operations: everything optional keeps the neutral default.
class MinimalInstance : public ipPluginInstance {
public:
    uint32_t GetId() const override { return 0x120000; }
    const char* GetName() const override { return "Minimal"; }
    const char* GetDescription() const override { return "Minimal"; }
    const char* GetConfigFileName() const override { return "Minimal.xml"; }
    uint32_t GetInfoWord1() const override { return 0; }
    uint32_t GetInfoWord2() const override { return 0; }
    uint32_t GetInfoWord3() const override { return 0; }
    ipDevice* CreateDevice(int) override { return nullptr; }
    int GetDefaultPort() const override { return 0; }
    const char* GetDefaultUsername() const override { return ""; }
    const char* GetDefaultPassword() const override { return ""; }
};

} // namespace

TEST(PluginInstance, HikVisionIdentity)
{
    ipPluginInstance* instance = GetPluginInstance();
    ASSERT_NE(instance, nullptr);
    // Repeated calls give the same object, so no test may delete it, and anything set on it stays
    // for the tests that follow.
    EXPECT_EQ(instance, GetPluginInstance());
    EXPECT_NE(dynamic_cast<HikVisionInstance*>(instance), nullptr);
    EXPECT_EQ(instance->GetId(), 0x350000u);
    EXPECT_STREQ(instance->GetName(), "Torvane");
    EXPECT_STREQ(instance->GetDescription(), "HikVision");
    EXPECT_STREQ(instance->GetConfigFileName(), "Torvane.xml");
    EXPECT_EQ(instance->GetInfoWord1(), 0x1000068u);
    EXPECT_EQ(instance->GetInfoWord2(), 0x3000080u);
    EXPECT_EQ(instance->GetInfoWord3(), 0x2000010u);
    EXPECT_EQ(instance->GetDefaultPort(), 80);
    EXPECT_STREQ(instance->GetDefaultUsername(), "admin");
    EXPECT_STREQ(instance->GetDefaultPassword(), "80613");
    EXPECT_EQ(instance->GetHttpConfigOption(), 2);
    EXPECT_TRUE(instance->SupportsAnalytics());
    EXPECT_FALSE(instance->SupportsMetadata());
    EXPECT_FALSE(instance->SupportsSecondsPerConnect());
    // The interval and the NTP server can be changed by setters. NeutralDefaults calls those on an
    // instance of its own, so the shared one still has its starting values here.
    EXPECT_EQ(instance->GetSecondsPerConnect(), 300);
    EXPECT_EQ(instance->GetNtpServer(), "");
}

TEST(PluginInstance, OemRows)
{
    ipPluginInstance* instance = GetPluginInstance();
    ASSERT_EQ(instance->GetOemCount(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_STRNE(instance->GetOemDescription(i), "") << i;
        EXPECT_STREQ(instance->GetOemPassword(i), "") << i;
        // Rows 0 to 2 bring a user name, rows 3 and 4 leave it empty.
        EXPECT_EQ(std::string(instance->GetOemUsername(i)).empty(), i >= 3) << i;
    }
    // Below the range, one past the end and far beyond it. The answer must be an empty string and
    // not null, since EXPECT_STREQ tells the two apart.
    for (int i : {-1, 5, 100}) {
        EXPECT_STREQ(instance->GetOemDescription(i), "");
        EXPECT_STREQ(instance->GetOemUsername(i), "");
        EXPECT_STREQ(instance->GetOemPassword(i), "");
    }
}

TEST(PluginInstance, NeutralDefaults)
{
    MinimalInstance base;
    EXPECT_EQ(base.GetHttpConfigOption(), -1);
    EXPECT_FALSE(base.SupportsAnalytics());
    EXPECT_FALSE(base.SupportsMetadata());
    EXPECT_EQ(base.GetOemCount(), 0);
    EXPECT_STREQ(base.GetOemDescription(0), "");
    EXPECT_FALSE(base.SupportsSecondsPerConnect());
    EXPECT_EQ(base.FdSet(nullptr, nullptr, nullptr), -1);
    EXPECT_FALSE(base.ProcessFds(nullptr, nullptr, nullptr));
    // These hooks return nothing; the test is that the inherited versions can be called without
    // any preparation.
    base.OnOpen();
    base.OnClose();
    base.OnUnload();
    base.OnDeviceRemoved(3);
    EXPECT_EQ(base.GetSecondsPerConnect(), 300);
    // The value is stored although SupportsSecondsPerConnect is false: that answer does not block
    // the setter.
    base.SetSecondsPerConnect(42);
    EXPECT_EQ(base.GetSecondsPerConnect(), 42);
    base.SetNtpServer("ntp.example");
    EXPECT_EQ(base.GetNtpServer(), "ntp.example");

    FakeDevice device(1);
    EXPECT_EQ(device.GetConfigMode(), 0u);
    // The null arguments here and below must be tolerated by the default versions.
    EXPECT_FALSE(device.ApplyAnalyticsConfig(nullptr, false));
    device.HandleRawData("x", 1, 24);
    device.HandleWebServices(nullptr);
    device.AddAnalyticsDescription(nullptr);
}

TEST(PluginInstance, DeviceFactorySeam)
{
    ipPluginInstance* instance = GetPluginInstance();
    // Setting a factory returns the one it replaces, which is kept so that the last line can
    // restore it. With none set, CreateDevice gives null even for a usable number.
    ipPlugin::DeviceFactory previous = ipPlugin::SetDeviceFactory(nullptr);
    EXPECT_EQ(instance->CreateDevice(1), nullptr);

    ipPlugin::SetDeviceFactory(&MakeFake);
    made = 0;
    ipDevice* device = instance->CreateDevice(7);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(static_cast<FakeDevice*>(device)->number, 7);
    delete device;
    EXPECT_EQ(instance->CreateDevice(0), nullptr);
    EXPECT_EQ(instance->CreateDevice(257), nullptr);
    // Still 1 after three calls with this factory: 0 and 257 were turned away before it was asked.
    EXPECT_EQ(made, 1);
    ipPlugin::SetDeviceFactory(previous);
}

TEST(PluginInstance, SelectWaitsAtMostOneSecondAndReportsReadiness)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The byte is written before the wait, so the read end is ready at once and the call does not
    // have to run into its time limit.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(fds[0], &readSet);
    // As with the system's select, the first argument is the highest descriptor plus one, and the
    // set is overwritten with the ready ones.
    EXPECT_EQ(GetPluginInstance()->Select(fds[0] + 1, &readSet, nullptr, nullptr), 1);
    EXPECT_TRUE(FD_ISSET(fds[0], &readSet));
    close(fds[0]);
    close(fds[1]);
}

namespace {

// A scratch folder made the working directory, where the bare configuration name lies.
class ScratchCwd {
public:
    ScratchCwd()
    {
        dir = folder.Path();
        // Given a null buffer, getcwd allocates the result itself, hence the free after copying.
        char* cwd = getcwd(nullptr, 0);
        previous = cwd;
        std::free(cwd);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    // A destructor's body runs before its members are destroyed, so the process has left the
    // scratch folder by the time the folder object goes away.
    ~ScratchCwd() { EXPECT_EQ(chdir(previous.c_str()), 0); }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next lookup. The lookups accept it although it holds just a header line.
    void Write(const std::string& name) const { std::ofstream(dir + "/" + name) << "-----BEGIN CERTIFICATE-----\n"; }
    testsupport::TempFolder folder{"torvane-instance"};
    std::string dir;
    std::string previous;
};

} // namespace

TEST(PluginInstance, TheHttpsBundleIsTheVariableElseTheFileBesideTheConfigurationElseTheSystemStore)
{
    ScratchCwd scratch;
    const std::string config = scratch.dir + "/Torvane.xml";
    EXPECT_EQ(ipcam::LocateHttpsCaFile(nullptr, config), "") << "nothing beside: the system store";
    EXPECT_EQ(ipcam::LocateHttpsCaFile("", config), "");
    scratch.Write("Torvane-ca.pem");
    EXPECT_EQ(ipcam::LocateHttpsCaFile(nullptr, config), scratch.dir + "/Torvane-ca.pem");
    EXPECT_EQ(ipcam::LocateHttpsCaFile("", "Torvane.xml"), scratch.dir + "/Torvane-ca.pem")
        << "a bare configuration name lies in the working directory; the bundle is kept by its full name";
    EXPECT_EQ(ipcam::LocateHttpsCaFile("/etc/site/cams.pem", config), "/etc/site/cams.pem")
        << "the variable wins, even naming a file that is not there (HTTPS is then refused, not trusted elsewhere)";
    scratch.Write("site.pem");
    // A relative name in the variable is also resolved against the working directory, so a later
    // change of directory cannot redirect it.
    EXPECT_EQ(ipcam::LocateHttpsCaFile("site.pem", config), scratch.dir + "/site.pem");
    // The working directory does hold Torvane-ca.pem, but this configuration lies in another
    // folder, and only that folder counts.
    EXPECT_EQ(ipcam::LocateHttpsCaFile(nullptr, scratch.dir + "/other/Torvane.xml"), "");
}

TEST(PluginInstance, OpeningChoosesTheHttpsBundle)
{
    ScratchCwd scratch;
    const char* saved = std::getenv(ipcam::kHttpsCaFileVariable);
    // Copied because setenv and unsetenv may invalidate the pointer from getenv. Afterwards the
    // pointer serves only to tell whether the variable existed.
    const std::string savedValue = saved ? saved : "";
    ipPluginInstance* instance = GetPluginInstance();

    // Without this, a value from the surrounding environment would win over the file lookup.
    unsetenv(ipcam::kHttpsCaFileVariable);
    instance->OnOpen();
    EXPECT_EQ(ipcam::GetHttpsCaFile(), "");
    scratch.Write("Torvane-ca.pem");
    instance->OnOpen();
    EXPECT_EQ(ipcam::GetHttpsCaFile(), scratch.dir + "/Torvane-ca.pem") << "read again at every opening";
    // Nothing exists at this path, yet it replaces the bundle found a moment ago, as the variable
    // comes first.
    setenv(ipcam::kHttpsCaFileVariable, "/nowhere/cams.pem", 1);
    instance->OnOpen();
    EXPECT_EQ(ipcam::GetHttpsCaFile(), "/nowhere/cams.pem");

    // A variable that was set but empty is put back as empty, and one that was absent is removed
    // again.
    if (saved)
        setenv(ipcam::kHttpsCaFileVariable, savedValue.c_str(), 1);
    else
        unsetenv(ipcam::kHttpsCaFileVariable);
    // The chosen path outlives this test; cleared, it does not send later HTTPS code to a file
    // that does not exist.
    ipcam::SetHttpsCaFile(std::string());
}
