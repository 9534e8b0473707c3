// How an RTSP input keeps a stream going against the GStreamer server: the watchdog drops a
// silent stream and reconnects at once when it had delivered media, a failed connection waits
// a step of the retry policy, wrong credentials reach the host as an error status, and keep-alives
// keep a session alive that would otherwise expire. The watchdog's clock is driven by the test.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "tests/support/ServiceRequests.h"

#include "RtspInputTestSupport.h"

namespace {

using rtsptest::PacketsFor;

constexpr int64_t kTick = ipcam::kServiceTickNs;
constexpr int64_t kSecondNs = 1000000000;

class InputRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }

    size_t VideoFrames(uint32_t device)
    {
        return PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(device, 0)).size();
    }
    size_t Logs(const std::string& text) { return host.CountLogLines(text); }
    // Status documents sent for a device, as text.
    std::vector<std::string> StatusDocuments()
    {
        std::vector<std::string> result;
        for (const auto& p : host.Packets()) {
            if (p.Type() == 4)
                result.push_back(p.data);
        }
        return result;
    }

    testhost::TestHost host;
    rtsptest::ServerProcess server;
    rtsptest::ManualClock clock;
};

TEST_F(InputRecovery, PausedServerTriggersStreamTimeoutAndImmediateReconnect)
{
    ASSERT_TRUE(server.Start({}));
    ZelmarRTSPInput input(nullptr, 7, 0, 0, true);
    input.SetName("Input 1");
    input.SetSecondsClock(clock.Function());
    rtsptest::ConfigureInput(input, server.Port(), "h264_none", StreamSchemeRtspTcp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{&input};

    EXPECT_EQ(input.ServiceDelayNs(300), 0) << "the first attempt is due at once";
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 15.0, [&] { return VideoFrames(7) >= 10; }));
    EXPECT_TRUE(input.IsConnected());
    EXPECT_EQ(Logs("Input 1 connecting to RTSP stream."), 1u);
    EXPECT_EQ(input.ServiceDelayNs(300), kTick) << "a stream just connected is looked at on the tick";

    // Later in a stream that delivers, the owner need not look before the watchdog could fire.
    for (int step = 0; step < 4; ++step) {
        clock.now += 5;
        const size_t delivered = VideoFrames(7);
        ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 15.0, [&] { return VideoFrames(7) >= delivered + 2; }));
    }
    EXPECT_EQ(Logs("Input 1 connecting to RTSP stream."), 1u);
    EXPECT_EQ(input.ServiceDelayNs(300), 9 * kSecondNs);

    server.Pause();
    rtsptest::RunUntil(inputs, 300, 0.5, [] { return false; });
    size_t before = VideoFrames(7);
    clock.now += 9;
    EXPECT_EQ(input.ServiceDelayNs(300), kTick) << "the watchdog's last second is watched on the tick";
    rtsptest::RunPass(inputs, 300);
    EXPECT_EQ(Logs("Input 1: stream timeout."), 0u) << "9 idle seconds are still within the limit";
    clock.now += 1;
    rtsptest::RunPass(inputs, 300);
    EXPECT_EQ(Logs("Input 1: stream timeout."), 1u);
    EXPECT_TRUE(input.IsConnectionTimeout());
    EXPECT_FALSE(input.IsConnected());
    bool lostReported = false;
    for (const auto& doc : StatusDocuments()) {
        lostReported |=
            doc.find("Connected=\"0\"") != std::string::npos && doc.find("Status=\"1\"") != std::string::npos;
    }
    EXPECT_TRUE(lostReported) << "the host learns that the channel is no longer connected";

    // A stream that had delivered media is connected again on the very next pass.
    EXPECT_EQ(input.ServiceDelayNs(300), 0);
    rtsptest::RunPass(inputs, 300);
    EXPECT_EQ(Logs("Input 1 connecting to RTSP stream."), 2u);
    EXPECT_TRUE(input.HasClient());
    EXPECT_FALSE(input.IsConnectionTimeout()) << "a new connection clears the time-out flag";

    server.Resume();
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 15.0, [&] { return VideoFrames(7) >= before + 10; }));
    auto frames = PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(7, 0));
    EXPECT_EQ(frames[before].Byte(50), FrameTypeI) << "the new session starts at a key frame";
    EXPECT_TRUE(input.IsConnected());
}

TEST_F(InputRecovery, SilentSessionTimesOutAndWaitsARetryStep)
{
    ASSERT_TRUE(server.Start({}));
    server.Pause(); // accepts the connection (the kernel does) but never answers
    ZelmarRTSPInput input(nullptr, 8, 0, 0, true);
    input.SetName("Input 2");
    input.SetSecondsClock(clock.Function());
    rtsptest::ConfigureInput(input, server.Port(), "h264_none", StreamSchemeRtspTcp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{&input};

    rtsptest::RunUntil(inputs, 300, 0.3, [] { return false; });
    EXPECT_TRUE(input.HasClient());
    clock.now += 10;
    rtsptest::RunPass(inputs, 300);
    EXPECT_EQ(Logs("Input 2: media session timeout."), 1u);
    EXPECT_FALSE(input.HasClient());
    EXPECT_EQ(input.ServiceDelayNs(300), 15 * kSecondNs) << "nothing to do before the retry step";

    clock.now += 14;
    EXPECT_EQ(input.ServiceDelayNs(300), kTick) << "the step's last second is watched on the tick";
    rtsptest::RunPass(inputs, 300);
    EXPECT_EQ(Logs("Input 2 connecting to RTSP stream."), 1u) << "no new attempt before the retry step";
    clock.now += 1;
    rtsptest::RunPass(inputs, 300);
    EXPECT_EQ(Logs("Input 2 connecting to RTSP stream."), 2u);

    server.Resume();
    EXPECT_TRUE(rtsptest::RunUntil(inputs, 300, 15.0, [&] { return VideoFrames(8) >= 5; }));
}

TEST_F(InputRecovery, StoppedServerReconnectsOnceThenWaits)
{
    ASSERT_TRUE(server.Start({}));
    ZelmarRTSPInput input(nullptr, 9, 0, 0, true);
    input.SetName("Input 3");
    input.SetSecondsClock(clock.Function());
    rtsptest::ConfigureInput(input, server.Port(), "h264_none", StreamSchemeRtspUdp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{&input};
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 60, 15.0, [&] { return VideoFrames(9) >= 5; }));

    testsupport::ServiceRequests requests;
    server.Stop();
    // The closed connection is an error: the stream that played is retried at once, the refused
    // retry then waits a step of the retry policy (15 s early in an outage, at most the interval).
    rtsptest::RunUntil(inputs, 60, 5.0,
                       [&] { return Logs("Input 3 connecting to RTSP stream.") >= 2 && !input.HasClient(); });
    EXPECT_EQ(Logs("Input 3 connecting to RTSP stream."), 2u);
    EXPECT_FALSE(input.IsConnected());
    EXPECT_GE(requests.counts[9], 2) << "the lost and the refused connection each asked for the owner's service";
    EXPECT_EQ(requests.counts.size(), 1u) << "under the session's own device number";
    rtsptest::RunUntil(inputs, 60, 0.5, [] { return false; });
    EXPECT_EQ(Logs("Input 3 connecting to RTSP stream."), 2u);
    clock.now += 14;
    rtsptest::RunPass(inputs, 60);
    EXPECT_EQ(Logs("Input 3 connecting to RTSP stream."), 2u);
    clock.now += 1;
    rtsptest::RunPass(inputs, 60);
    EXPECT_EQ(Logs("Input 3 connecting to RTSP stream."), 3u);
}

TEST_F(InputRecovery, WrongCredentialsGiveTheErrorStatusWithoutThePassword)
{
    ASSERT_TRUE(server.Start({"--auth", "digest", "--user", "admin", "--password", "right-one"}));
    ZelmarRTSPInput input(nullptr, 10, 1, 0, true);
    input.SetName("Input 2");
    input.SetSecondsClock(clock.Function());
    rtsptest::ConfigureInput(input, server.Port(), "h264_none", StreamSchemeRtspTcp, "admin", "Wr0ng-Secret");
    std::vector<ZelmarRTSPInput*> inputs{&input};

    ASSERT_TRUE(
        rtsptest::RunUntil(inputs, 300, 10.0, [&] { return Logs("Input 2: [401] RTSP DESCRIBE: Unauthorized.") > 0; }));
    bool reported = false;
    for (const auto& doc : StatusDocuments()) {
        reported |= doc.find("Status=\"401\"") != std::string::npos && doc.find("Connected=\"0\"") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    EXPECT_FALSE(input.HasClient()) << "the refused session is closed";
    EXPECT_EQ(VideoFrames(10), 0u);
    for (const auto& line : host.LogLines())
        EXPECT_EQ(line.find("Wr0ng-Secret"), std::string::npos) << line;
    for (const auto& doc : StatusDocuments())
        EXPECT_EQ(doc.find("Wr0ng-Secret"), std::string::npos) << doc;
}

TEST_F(InputRecovery, KeepAlivesArriveWithinTheSessionTimeout)
{
    // Without receiver reports only the keep-alive requests keep the server's session alive.
    ASSERT_TRUE(server.Start({"--session-timeout", "3"}));
    ZelmarRTSPInput kept(nullptr, 11, 0, 0, true);
    kept.SetName("kept");
    rtsptest::ConfigureInput(kept, server.Port(), "h264_none", StreamSchemeRtspUdp, "", "", "#RR_override=1");
    std::vector<ZelmarRTSPInput*> inputs{&kept};

    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 15.0, [&] { return VideoFrames(11) >= 1; }));
    auto start = std::chrono::steady_clock::now();
    rtsptest::RunUntil(inputs, 300, 8.0, [] { return false; });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // GStreamer lists GET_PARAMETER, so the automatic choice asks for it; one at least every
    // two seconds for a three-second time-out.
    size_t keepAlives = server.Count("REQ GET_PARAMETER");
    EXPECT_GE(keepAlives, static_cast<size_t>(seconds / 2.5)) << "over " << seconds << " s";
    EXPECT_EQ(server.Count("REQ SET_PARAMETER"), 0u);
    auto frames = PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(11, 0));
    ASSERT_FALSE(frames.empty());
    EXPECT_LT(std::llabs(rtsptest::PacketTimeMs(frames.back()) / 1000 - time(nullptr)), 2)
        << "frames still flow at the end: the session did not expire";
    EXPECT_EQ(server.Count("REQ OPTIONS"), 1u) << "one session throughout";
}

} // namespace
