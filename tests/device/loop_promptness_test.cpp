// The processing loop keeps nobody waiting, through the test host and the plug-in library as the host
// loads them, against two simulated cameras: with a camera's alert stream open (an idle connection in
// the loop's select), a second camera reaches running about as fast as the first, the host's
// talk-back audio reaches the camera within a few tens of milliseconds of each buffer, and none of
// it is lost while the talk-back session opens or its upload meets the camera's Digest challenge. Before the loop had a wake-up descriptor, each of
// these waited for the select's full second. And talk-back whose open the camera refused comes back
// with the host's next audio a few seconds later.

#include "device/AudioOut.h"
#include "tests/device/PluginHostFixture.h"
#include "tests/network/StreamSim.h"
#include "tools/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kOpenPath = "/ISAPI/System/TwoWayAudio/channels/1/open";
const char* const kDataPath = "/ISAPI/System/TwoWayAudio/channels/1/audioData";
const uint32_t kPluginIdBits = 0x350000; // the plug-in's id in a media address

// The ISAPI camera with its alert stream and talk-back; 'first' rules go before all others.
std::string CameraRules(const std::string& first = std::string())
{
    std::ifstream file(std::string(TORVANE_SOURCE_DIR) + "/tools/devicesim/scenarios/isapi_camera.json");
    std::stringstream text;
    text << file.rdbuf();
    std::string rules = text.str();
    const std::string extra =
        first +
        "{\"method\": \"GET\", \"path\": \"/ISAPI/Event/notification/alertStream\", \"action\": \"stream\", "
        "\"stream\": \"alerts\", \"boundary\": \"boundary\"},"
        "{\"method\": \"PUT\", \"path\": \"" +
        std::string(kOpenPath) +
        "\", \"body\": \"<?xml version=\\\"1.0\\\"?>"
        "<TwoWayAudioSession><sessionId>7</sessionId></TwoWayAudioSession>\"},"
        "{\"method\": \"POST\", \"path\": \"" +
        std::string(kDataPath) + "\", \"action\": \"sink\", \"sink\": \"talk\"},";
    rules.insert(rules.find('[') + 1, extra);
    return rules;
}

std::string DeviceElement(int number, int port)
{
    return "<Device Number=\"" + std::to_string(number) + "\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"" +
           std::to_string(port) + "\" username=\"admin\" password=\"secret\"/>";
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

class LoopPromptness : public pluginhost::PluginHostFixture {
protected:
    // Seconds from adding the device until its alert stream is open (-1: not within 30 s).
    double AddAndWaitForRunning(int number, devicesim::Simulator& sim)
    {
        const Clock::time_point start = Clock::now();
        if (!host.Ioctl(2, "<Qarn Delta=\"1\"><Devices ID=\"3473408\">" + DeviceElement(number, sim.HttpPort()) +
                               "</Devices></Qarn>"))
            return -1;
        while (Clock::now() - start < std::chrono::seconds(30)) {
            if (streamsim::Status(sim, "alerts").open >= 1)
                return Seconds(Clock::now() - start);
            usleep(2000);
        }
        return -1;
    }

    size_t Logged(devicesim::Simulator& sim, const std::string& path)
    {
        size_t n = 0;
        for (const devicesim::LoggedRequest& r : sim.Log())
            n += r.path == path;
        return n;
    }

    size_t TalkBytes(devicesim::Simulator& sim)
    {
        const std::vector<streamsim::SinkRequest> requests = streamsim::Sink(sim, "talk");
        size_t n = 0;
        for (const streamsim::SinkRequest& r : requests)
            n += r.data.size();
        return n;
    }
};

TEST_F(LoopPromptness, ASecondCameraAndTheHostsTalkBackAreServedWithoutWaitingForTheSelect)
{
    devicesim::Simulator first;
    devicesim::Simulator second;
    first.Rules(CameraRules());
    second.Rules(CameraRules());
    // As real cameras do: every request, the talk-back upload too, meets a Digest challenge first.
    first.Config("{\"auth\": \"digest\", \"user\": \"admin\", \"password\": \"secret\"}");
    second.Config("{\"auth\": \"digest\", \"user\": \"admin\", \"password\": \"secret\"}");

    const double firstRunning = AddAndWaitForRunning(1, first);
    ASSERT_GE(firstRunning, 0) << "the first camera never ran";
    // The first camera's alert stream is open now and silent: the loop has an idle connection to
    // select on from here.
    const double secondRunning = AddAndWaitForRunning(2, second);
    ASSERT_GE(secondRunning, 0) << "the second camera never ran";
    EXPECT_LT(secondRunning, firstRunning + 3.0) << "first camera " << firstRunning << " s, second " << secondRunning
                                                 << " s (each request step waited for the select)";

    // Talk-back to camera 1, as the host sends it: 160 bytes every 20 ms.
    const uint32_t address = hik::TalkbackAddress(kPluginIdBits, 1, 0, 0);
    std::string sent;
    std::vector<double> latencies;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(host.Write(address, std::string(160, char(0x11))));
    sent += std::string(160, char(0x11));
    while (Logged(first, kOpenPath) == 0 && Clock::now() - start < std::chrono::seconds(10))
        usleep(1000);
    const double openAfter = Seconds(Clock::now() - start);
    ASSERT_EQ(Logged(first, kOpenPath), 1u) << "the talk-back session was never opened";
    for (int i = 1; i < 150; ++i) {
        const std::string chunk(160, char(i));
        const Clock::time_point written = Clock::now();
        ASSERT_TRUE(host.Write(address, chunk));
        sent += chunk;
        // Every tenth buffer is timed from the host's write to the camera's receipt.
        if (i % 10 == 0 && i >= 50) {
            while (TalkBytes(first) < sent.size() && Clock::now() - written < std::chrono::seconds(3))
                usleep(500);
            latencies.push_back(Seconds(Clock::now() - written));
        }
        std::this_thread::sleep_until(written + std::chrono::milliseconds(20));
    }
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (TalkBytes(first) < sent.size() && Clock::now() < end)
        usleep(2000);

    // The bounds leave room for a loaded machine; a loop that waits for its select's second misses
    // them by far (the open came after 2 s, buffers after about 3 s).
    EXPECT_LT(openAfter, 1.5) << "the first talk-back buffer waited " << openAfter << " s for the loop";
    ASSERT_FALSE(latencies.empty());
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    EXPECT_LT(median, 0.5) << "median " << median << " s from the host's write to the camera (max " << latencies.back()
                           << " s)";
    EXPECT_LT(latencies.back(), 2.5) << "a buffer waited for several of the select's seconds";

    const std::vector<streamsim::SinkRequest> uploads = streamsim::Sink(first, "talk");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].data.size(), sent.size()) << "talk-back lost " << (sent.size() - uploads[0].data.size()) / 160
                                                   << " of " << sent.size() / 160 << " buffers";
    EXPECT_TRUE(uploads[0].data == sent) << "the camera got other bytes than the host sent";
    std::printf("first camera running after %.3f s, second after %.3f s; talk-back open after %.3f s; "
                "buffer latency median %.1f ms, max %.1f ms\n",
                firstRunning, secondRunning, openAfter, median * 1000, latencies.back() * 1000);
}

TEST_F(LoopPromptness, TalkBackWhoseOpenTheCameraRefusedOpensAgainWithTheHostsNextAudio)
{
    devicesim::Simulator camera;
    camera.Rules(CameraRules("{\"method\": \"PUT\", \"path\": \"" + std::string(kOpenPath) +
                             "\", \"status\": 500, \"body\": \"\", \"times\": 1},"));
    ASSERT_GE(AddAndWaitForRunning(1, camera), 0) << "the camera never ran";

    // The host talks for 7 s; the camera answers the first open with 500.
    const uint32_t address = hik::TalkbackAddress(kPluginIdBits, 1, 0, 0);
    const Clock::time_point start = Clock::now();
    for (int i = 0; Clock::now() - start < std::chrono::seconds(7); ++i) {
        ASSERT_TRUE(host.Write(address, std::string(160, char(i))));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (TalkBytes(camera) == 0 && Clock::now() < end)
        usleep(2000);

    std::vector<int> opens;
    for (const devicesim::LoggedRequest& r : camera.Log())
        if (r.path == kOpenPath)
            opens.push_back(r.status);
    ASSERT_GE(opens.size(), 2u) << "talk-back stayed dead after the refused open";
    EXPECT_EQ(opens[0], 500);
    EXPECT_EQ(opens[1], 200);
    EXPECT_LE(opens.size(), 3u) << "the open is asked again at most once per few seconds";
    EXPECT_GT(TalkBytes(camera), 160u * 50) << "the host's audio after the new open reached the camera";
}

} // namespace
