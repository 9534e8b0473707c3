// The plug-in driven through its seven entry points by the test host, as the real host would.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/TempFolder.h"
#include "tools/testhost/TestHost.h"

namespace {

// Its low bytes are zero, so the tests OR a channel or device part into it to build an address.
const uint32_t kId = 0x350000;
const char kCommand[] = "<Qarn></Qarn>";

// Copies with memcpy because the offset need not be aligned; the caller keeps offset + 4 within
// the bytes, as nothing here checks it.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Gives each test its own folder as working directory and a library that is opened but not yet
// loaded, so that a test chooses when Load, Read, Close and Unload happen. Whatever the order,
// TearDown then requires that the host saw no problem.
class PluginBoundary : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.Ok());
        dir = folder.Path();
        // Saved before the change of directory, since TearDown goes back to it.
        ASSERT_NE(getcwd(previousDir, sizeof previousDir), nullptr);
        // The configuration file lies in the host's working directory.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        std::string error;
        ASSERT_TRUE(host.OpenLibrary(TORVANE_PLUGIN_PATH, &error)) << error;
    }
    void TearDown() override
    {
        // The message is evaluated only when the check fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(host.Problems().empty()) << host.Problems().front();
        // Leaves the folder before the fixture's destructor removes it.
        EXPECT_EQ(chdir(previousDir), 0);
    }

    // Writes and Unloads must never wait long; a bound keeps a regression from hanging.
    template <typename F> bool FinishesWithin(F f, int seconds = 20)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            f();
            done = true;
        });
        // Polls every 10 ms: 20 seconds make 2000 rounds, and the loop ends early once the call is
        // done.
        for (int i = 0; i < seconds * 100 && !done; ++i)
            usleep(10000);
        if (!done.load()) {
            // The call is stuck inside the plug-in: nothing can be torn down safely.
            ADD_FAILURE() << "entry point did not return within " << seconds << " s";
            // _exit flushes no stdio buffers, so the failure text would be lost without this.
            // Returning instead would destroy a joinable thread, which terminates the process,
            // while the call still uses the test's locals.
            std::fflush(stdout);
            _exit(1);
        }
        t.join();
        return true;
    }

    testhost::TestHost host;
    testsupport::TempFolder folder{"torvane-boundary"};
    std::string dir;
    char previousDir[4096];
};

} // namespace

TEST_F(PluginBoundary, LoadFillsOnlyItsPluginInfoFields)
{
    host.Load();
    std::vector<uint8_t> info = host.PluginInfoBytes();
    EXPECT_EQ(Word(info, 8), kId);
    EXPECT_EQ(Word(info, 12), 0x1000068u);
    EXPECT_EQ(Word(info, 16), 0x3000080u);
    EXPECT_EQ(Word(info, 20), 0x2000010u);
    EXPECT_EQ(Word(info, 24), 0x2000010u);
    EXPECT_EQ(info[54] | (info[55] << 8), 0x0101);
    // The five words cover bytes 8 to 27; every other byte except 54 and 55 must still hold the
    // 0xEE filler.
    for (size_t i = 0; i < info.size(); ++i) {
        bool named = (i >= 8 && i < 28) || i == 54 || i == 55;
        if (!named) {
            EXPECT_EQ(info[i], 0xEE) << "byte " << i;
        }
    }
    host.Unload();
}

TEST_F(PluginBoundary, WithoutManagerEntryPointsDoNothing)
{
    EXPECT_EQ(host.Read(), 0); // before Load
    EXPECT_TRUE(host.Packets().empty());
    host.Load();
    host.Unload();
    // Drops what Load and Unload sent, so the last check sees only packets from calls made after
    // Unload.
    host.ClearPackets();
    EXPECT_EQ(host.Read(), 0);
    EXPECT_FALSE(host.Write(0, kCommand));
    EXPECT_FALSE(host.Ioctl(2, kCommand));
    host.Open();
    host.Close();
    EXPECT_TRUE(host.Packets().empty());
}

TEST_F(PluginBoundary, WriteAndIoctlFiltersAndBufferRelease)
{
    host.Load();
    struct Case {
        uint32_t address;
        std::string data;
        bool taken;
    };
    const Case writes[] = {
        {kId, kCommand, false},           // exactly the plug-in id
        {kId | 0x05, kCommand, true},     // plug-in byte with a channel: a command
        {0x360100, "raw", false},         // another plug-in's device
        {0x70350900 | 24, "audio", true}, // our device 9, talk-back; context bits ignored
        {kId | 0x05, "", false},          // empty
        {0, kCommand, true},
    };
    for (const Case& c : writes)
        EXPECT_EQ(host.Write(c.address, c.data), c.taken) << std::hex << c.address;
    EXPECT_FALSE(host.WriteNullData(kId | 0x05, 10));

    EXPECT_FALSE(host.Ioctl(1, kCommand));
    EXPECT_FALSE(host.Ioctl(3, kCommand));
    EXPECT_FALSE(host.Ioctl(2, ""));
    EXPECT_TRUE(host.Ioctl(2, "<Qarn Delta=\"0\"/>"));
    // Three writes of the table and one Ioctl were taken; a refused call must not count as a
    // buffer handed over.
    EXPECT_EQ(host.TakenBuffers(), 4u);

    // Reading starts only now, so all four releases come from buffers that were already queued.
    host.StartRead();
    EXPECT_TRUE(host.WaitFor([](const std::vector<testhost::Packet>& all) {
        size_t releases = 0;
        for (const testhost::Packet& p : all)
            releases += p.Type() == 0x200;
        return releases == 4;
    }));
    EXPECT_EQ(host.UnreleasedBuffers(), 0u);
    // Close comes before JoinRead because it is what ends the loop that JoinRead waits for.
    host.Close();
    host.JoinRead();
    EXPECT_EQ(host.CountLogLines("Plug-in Read thread exiting."), 1u);
    host.Unload();
}

TEST_F(PluginBoundary, StallWarningOnceAndQueuedBuffersReleasedOnUnload)
{
    host.Load();
    // No Read runs here, so nothing drains the queue and every write adds to it.
    for (int i = 0; i < 4001; ++i)
        ASSERT_TRUE(host.Write(0, kCommand));
    EXPECT_EQ(host.CountLogLines("The plug-in appears to have stalled."), 1u);
    // Brings the total to 4901, still under the 5000 writes that the queue takes without waiting,
    // and must not repeat the warning.
    for (int i = 0; i < 900; ++i)
        ASSERT_TRUE(host.Write(0, kCommand));
    EXPECT_EQ(host.CountLogLines("The plug-in appears to have stalled."), 1u);
    for (const testhost::Packet& p : host.Packets()) {
        if (p.IsLogMessage() && p.Text() == "The plug-in appears to have stalled.") {
            EXPECT_EQ(p.Level(), 100u);
        }
    }
    EXPECT_EQ(host.UnreleasedBuffers(), 4901u);
    EXPECT_TRUE(FinishesWithin([&] { host.Unload(); }));
    EXPECT_EQ(host.UnreleasedBuffers(), 0u);
}

TEST_F(PluginBoundary, CloseBeforeReadAndWritesAfterClose)
{
    host.Load();
    host.Close();
    // A Read that starts after Close returns at once, yet still logs its exit line.
    EXPECT_EQ(host.Read(), 0);
    EXPECT_EQ(host.CountLogLines("Plug-in Read thread exiting."), 1u);
    EXPECT_FALSE(host.Write(0, kCommand));
    EXPECT_FALSE(host.Ioctl(2, kCommand));
    host.Unload();
    EXPECT_EQ(host.UnreleasedBuffers(), 0u);
}

TEST_F(PluginBoundary, WriteWaitingForRoomIsRefusedByClose)
{
    host.Load();
    // Fills the queue with no reader, so the next write has to wait for room.
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(host.Write(0, kCommand));
    // -1 means the write never returned, 0 refused and 1 taken.
    std::atomic<int> result{-1};
    EXPECT_TRUE(FinishesWithin([&] {
        std::thread blocked([&] { result = host.Write(0, kCommand) ? 1 : 0; });
        // May run before or after the other thread enters Write; the result must be a refusal
        // either way, so the test needs no timing.
        host.Close();
        blocked.join();
    }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(FinishesWithin([&] { host.Unload(); }));
    EXPECT_EQ(host.UnreleasedBuffers(), 0u);
}

TEST_F(PluginBoundary, SecondLoadKeepsTheLiveManager)
{
    host.Load();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(host.Write(0, kCommand));
    // Were the manager replaced here, the three queued buffers would stay unreleased at the end.
    host.Load();
    EXPECT_EQ(Word(host.PluginInfoBytes(), 8), kId);
    // The buffers queued before the second Load are still the live manager's to release.
    ASSERT_TRUE(host.Write(0, kCommand));
    host.Unload();
    EXPECT_EQ(host.UnreleasedBuffers(), 0u);
}

TEST_F(PluginBoundary, UnloadWaitsForAReadStillInTheLoop)
{
    host.Load();
    host.StartRead();
    ASSERT_TRUE(host.Write(0, kCommand));
    // A release packet proves that Read is inside its loop before Unload is called.
    ASSERT_TRUE(host.WaitFor([](const std::vector<testhost::Packet>& all) {
        for (const testhost::Packet& p : all)
            if (p.Type() == 0x200)
                return true;
        return false;
    }));
    // No Close: Unload itself must stop the loop and wait for Read before freeing anything.
    EXPECT_TRUE(FinishesWithin([&] { host.Unload(); }));
    host.JoinRead();
    EXPECT_FALSE(host.ReadRunning());
    EXPECT_EQ(host.CountLogLines("Plug-in Read thread exiting."), 1u);
    EXPECT_EQ(host.UnreleasedBuffers(), 0u);
}

TEST_F(PluginBoundary, OpenSendsTheModulesDocument)
{
    host.Load();
    host.Open();
    bool modules = false;
    // Checked straight after Open with no Read running and no wait, so the document must be sent
    // during the call itself.
    for (const testhost::Packet& p : host.Packets())
        if (p.Type() == 0x100 && p.Code() == 0x1000010 && p.data.find("<Modules>") != std::string::npos)
            modules = true;
    EXPECT_TRUE(modules);
    host.Close();
    host.Unload();
}
