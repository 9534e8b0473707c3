// The main job end to end: the plug-in, loaded by the test host program, records the simulated ISAPI
// camera; the host gets playable H.264 (checked by ffprobe and a decode), the camera's motion and,
// when the camera's RTSP server stops for a while, the lost connection and then frames again; the
// talk-back audio the host sends reaches the camera; the host's PTZ, relay, alarm input, restart
// from Torvane.xml and removal steps each pass.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/Command.h"

namespace {

long SummaryNumber(const std::string& output, const std::string& name)
{
    const size_t summary = output.rfind("SUMMARY ");
    if (summary == std::string::npos)
        return -1;
    const size_t at = output.find(" " + name + "=", summary);
    return at == std::string::npos ? -1 : atol(output.c_str() + at + name.size() + 2);
}

// The main job's output for the given options; status receives its exit status.
std::string RunMainJob(const std::string& options, int* status)
{
    const std::string host = std::string(TORVANE_BINARY_DIR) + "/tools/testhost/torvane_host";
    struct stat info;
    if (stat(host.c_str(), &info) != 0)
        return "build torvane_host first: " + host;
    const std::string video = std::string("/tmp/mainjob_e2e_") + std::to_string(getpid()) + ".264";
    const std::string output = testsupport::RunCommand(
        "/usr/bin/python3 " + std::string(TORVANE_SOURCE_DIR) + "/tools/mainjob.py --no-build --strict --plugin " +
            std::string(TORVANE_PLUGIN_PATH) + " --host " + host + " " + options + " --video-out " + video,
        status);
    remove(video.c_str());
    return output;
}

TEST(MainJob, RecordsTheCameraWithMotionAndTalkBackAndComesBackAfterAnOutage)
{
    int status = 0;
    const std::string output = RunMainJob("--seconds 40 --motion-at 6 --outage 8:4 --talkback 4:3", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_GE(SummaryNumber(output, "frames"), 300) << output;
    EXPECT_GE(SummaryNumber(output, "motion_events"), 1) << output;
    EXPECT_GE(SummaryNumber(output, "connection_lost"), 1) << output;
    EXPECT_GE(SummaryNumber(output, "rtsp_connections"), 2) << "a reconnect after the outage\n" << output;
    EXPECT_GE(SummaryNumber(output, "talkback_bytes"), 1) << output;
    EXPECT_NE(output.find("decodes cleanly"), std::string::npos) << output;
    // The host's steps: each one checked by the job and printed.
    for (const char* step : {"ptz", "relay", "alarm", "restart", "remove"})
        EXPECT_NE(output.find("STEP " + std::string(step) + std::string(10 - std::string(step).size(), ' ') + " ok:"),
                  std::string::npos)
            << step << "\n"
            << output;
    EXPECT_NE(output.find("STEP resolution"), std::string::npos) << output;
    EXPECT_NE(output.find("STEP channel-ids ok:"), std::string::npos) << "frames carry the described IDs\n" << output;
    EXPECT_NE(output.find("progress  5.0 s"), std::string::npos) << "a progress line while it records\n" << output;
    EXPECT_NE(output.find("RESULT: ok"), std::string::npos) << output;
    EXPECT_EQ(output.find("PROBLEM"), std::string::npos) << output;
}

// Through the camera's HTTP port: the tunnel, its outage and the new tunnel after it.
void RecordsThroughTheTunnel(const char* transport)
{
    int status = 0;
    const std::string output = RunMainJob(
        std::string("--transport ") + transport + " --seconds 35 --outage 9:3 --talkback none --steps none", &status);
    EXPECT_EQ(status, 0) << output;
    // The try made at once when the stream was lost meets the outage; the next waits a step of the
    // retry policy (15 s early in an outage), so the run lasts long enough for frames after it, which
    // alone make the count on a machine slow to start the first stream.
    EXPECT_GE(SummaryNumber(output, "frames"), 150) << output;
    EXPECT_GE(SummaryNumber(output, "connection_lost"), 1) << output;
    EXPECT_GE(SummaryNumber(output, "rtsp_connections"), 2) << "a new tunnel after the outage\n" << output;
    EXPECT_NE(output.find("decodes cleanly"), std::string::npos) << output;
    EXPECT_NE(output.find("RESULT: ok"), std::string::npos) << output;
}

TEST(MainJob, RecordsThroughTheHttpTunnel)
{
    RecordsThroughTheTunnel("rtsph");
}

// The plug-in trusts the run's test CA through TORVANE_CA_FILE.
TEST(MainJob, RecordsThroughTheHttpsTunnel)
{
    RecordsThroughTheTunnel("rtsphs");
}

} // namespace
