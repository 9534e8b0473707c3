// The benchmark's lean host counts what the plug-in really delivers: the frames of each configured
// device under that device's own source, on request while it runs and once more after the plug-in
// closed, with no fault in the handling of host buffers. Two devices on the main job's simulated
// camera stand in for the benchmark's many.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/device/ServedCamera.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace {

const uint32_t kFirstDeviceMain = 0x00350100;
const uint32_t kSecondDeviceMain = 0x00350200;
// More than the camera's 25 frames between key pictures: every stream has had one.
const uint64_t kEnough = 30;

struct Counted {
    uint64_t frames = 0;
    uint64_t keyFrames = 0;
    uint64_t bytes = 0;
};

// "[COUNTS] <seconds> 0x<source>=<frames>/<key frames>/<bytes> ... logs=<n> ..."
std::map<uint32_t, Counted> ParseCounts(const std::string& line)
{
    std::map<uint32_t, Counted> out;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        if (word.compare(0, 2, "0x") != 0)
            continue;
        Counted c;
        unsigned source = 0;
        unsigned long long frames = 0, keys = 0, bytes = 0;
        if (std::sscanf(word.c_str(), "0x%x=%llu/%llu/%llu", &source, &frames, &keys, &bytes) == 4) {
            c.frames = frames;
            c.keyFrames = keys;
            c.bytes = bytes;
            out[source] = c;
        }
    }
    return out;
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Configuration(int httpPort, const std::string& password)
{
    std::string devices;
    for (int number = 1; number <= 2; ++number)
        devices += "<Device Number=\"" + std::to_string(number) +
                   "\" Enabled=\"1\" ipAddress=\"127.0.0.1#transport=tcp\"" + " Port=\"" + std::to_string(httpPort) +
                   "\" HttpConfig=\"1\" username=\"admin\" password=\"" + password + "\" />";
    return "<?xml version=\"1.0\" ?>\n<Qarn Delta=\"1\"><Devices ID=\"3473408\">" + devices + "</Devices></Qarn>\n";
}

TEST(BenchHost, CountsTheFramesOfEachDeviceUnderItsOwnSource)
{
    const std::string password = "bench-host-pw";
    servedcamera::ServedCamera camera(password);
    ASSERT_TRUE(camera.Start());
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string config = folder.Path() + "/config.xml";
    std::ofstream(config) << Configuration(camera.http, password);

    const std::string log = folder.Path() + "/log.txt";
    // The plug-in keeps its configuration file in the host's working directory: the test's folder.
    char previous[4096] = {0};
    ASSERT_EQ(getcwd(previous, sizeof previous), previous);
    ASSERT_EQ(chdir(folder.Path().c_str()), 0);
    testsupport::ChildProcess host;
    const bool started = host.Start({std::string(TORVANE_BINARY_DIR) + "/tools/bench/torvane_bench_host", "--log", log,
                                     TORVANE_PLUGIN_PATH, config});
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_TRUE(started);

    // Asked while the plug-in runs: counts that grow for both devices.
    std::map<uint32_t, Counted> running;
    for (int asked = 0; asked < 240; ++asked) {
        ASSERT_TRUE(host.Write("counts\n"));
        const std::string line = host.WaitForLine("COUNTS ", 10000);
        ASSERT_FALSE(line.empty()) << "no answer to counts";
        running = ParseCounts(line);
        if (running[kFirstDeviceMain].frames >= kEnough && running[kSecondDeviceMain].frames >= kEnough)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_GE(running[kFirstDeviceMain].frames, kEnough) << FileText(log);
    ASSERT_GE(running[kSecondDeviceMain].frames, kEnough) << FileText(log);

    // The end: the plug-in closed, the last counts include the running ones, no fault printed, and
    // the host ends well.
    host.CloseInput();
    std::string last;
    for (std::string line; host.ReadLine(line, 30000);) {
        EXPECT_EQ(line.rfind("PROBLEM", 0), std::string::npos) << line;
        if (line.rfind("COUNTS ", 0) == 0)
            last = line;
    }
    EXPECT_EQ(host.Wait(), 0);
    ASSERT_FALSE(last.empty()) << "no counts at the end";
    // Every frame found its source's slot: none went to the table's overflow.
    EXPECT_NE(last.find(" uncounted=0"), std::string::npos) << last;
    const std::map<uint32_t, Counted> final = ParseCounts(last);
    for (uint32_t source : {kFirstDeviceMain, kSecondDeviceMain}) {
        ASSERT_TRUE(final.count(source)) << std::hex << source;
        const Counted& c = final.at(source);
        EXPECT_GE(c.frames, running[source].frames) << std::hex << source;
        EXPECT_GE(c.keyFrames, 1u) << std::hex << source;
        EXPECT_LE(c.keyFrames, c.frames) << std::hex << source;
        // A frame's bytes are counted by its data length, never as empty.
        EXPECT_GT(c.bytes, c.frames * 100) << std::hex << source;
    }
    for (const auto& entry : final)
        EXPECT_TRUE(entry.first == kFirstDeviceMain || entry.first == kSecondDeviceMain)
            << "frames under an unknown source 0x" << std::hex << entry.first;
}

} // namespace
