// How an RTSP input comes back after its camera went away, against the GStreamer server behind a
// relay that plays the camera's power: a connection the server closes is reconnected at once, an
// outage is retried by the device's retry policy (15 s steps in the first 5 minutes, 30 s steps
// until 55 minutes, then the reconnect interval), so recording resumes within a step of the camera
// answering again; and a 404 falls back to port 554 for one attempt only. The watchdog's clock is
// the test's; the wire is real.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "OutageRelay.h"
#include "RtspInputTestSupport.h"
#include "ScriptedRtspPeer.h"

namespace {

using rtsptest::PacketsFor;

constexpr int kReconnectSeconds = 300;

// The session's owner as the video input is one: transport errors are only noted, so the session
// itself must act on a lost connection.
struct NotingOwner : ipcam::IErrorStatus {
    void OnTransportError(int32_t code, const std::string&) override { codes.push_back(code); }
    void OnTransportStatus(uint32_t, int32_t) override { }
    std::vector<int32_t> codes;
};

class InputOutage : public ::testing::Test {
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
    size_t Attempts(const std::string& name) { return host.CountLogLines(name + " connecting to RTSP stream."); }
    size_t StatusesWith(const std::string& text)
    {
        size_t n = 0;
        for (const auto& p : host.Packets())
            n += p.Type() == 4 && p.data.find(text) != std::string::npos;
        return n;
    }

    // Plays an input through the relay until frames flow.
    std::unique_ptr<ZelmarRTSPInput> Playing(uint32_t device, const std::string& name, int port,
                                             EStreamScheme scheme = StreamSchemeRtspTcp)
    {
        std::unique_ptr<ZelmarRTSPInput> input(new ZelmarRTSPInput(&owner, device, 0, 0, true));
        input->SetName(name);
        input->SetSecondsClock(clock.Function());
        rtsptest::ConfigureInput(*input, port, "h264_none", scheme, "", "");
        std::vector<ZelmarRTSPInput*> inputs{input.get()};
        EXPECT_TRUE(rtsptest::RunUntil(inputs, kReconnectSeconds, 15.0, [&] { return VideoFrames(device) >= 5; }));
        return input;
    }

    // Lets an attempt that is under way come to its end on the wire: refused, or playing.
    void Settle(ZelmarRTSPInput& input, uint32_t device, size_t frames)
    {
        std::vector<ZelmarRTSPInput*> inputs{&input};
        rtsptest::RunUntil(inputs, kReconnectSeconds, 5.0,
                           [&] { return !input.HasClient() || VideoFrames(device) > frames; });
    }

    // Moves the clock one second at a time to 'until', letting each attempt settle; returns the
    // clock's times of the attempts made.
    std::vector<int64_t> StepTo(ZelmarRTSPInput& input, uint32_t device, int64_t until, const std::string& name)
    {
        std::vector<int64_t> attempts;
        std::vector<ZelmarRTSPInput*> inputs{&input};
        const size_t frames = VideoFrames(device);
        while (clock.now < until) {
            ++clock.now;
            const size_t before = Attempts(name);
            rtsptest::RunPass(inputs, kReconnectSeconds, 0);
            if (Attempts(name) > before) {
                attempts.push_back(clock.now);
                Settle(input, device, frames);
            }
        }
        return attempts;
    }

    // Seconds of the test's clock from now until frames flow again (-1: none within 'limit').
    int64_t SecondsUntilRecording(ZelmarRTSPInput& input, uint32_t device, int64_t limit)
    {
        std::vector<ZelmarRTSPInput*> inputs{&input};
        const size_t frames = VideoFrames(device);
        const int64_t start = clock.now;
        for (;;) {
            rtsptest::RunPass(inputs, kReconnectSeconds, 0);
            if (input.HasClient()) {
                rtsptest::RunUntil(inputs, kReconnectSeconds, 10.0,
                                   [&] { return !input.HasClient() || VideoFrames(device) > frames; });
            }
            if (VideoFrames(device) > frames)
                return clock.now - start;
            if (clock.now - start >= limit)
                return -1;
            ++clock.now;
        }
    }

    testhost::TestHost host;
    rtsptest::ServerProcess server;
    rtsptest::ManualClock clock;
    NotingOwner owner;
};

TEST_F(InputOutage, AConnectionTheServerClosesIsReconnectedAtOnceNotByTheWatchdog)
{
    ASSERT_TRUE(server.Start({}));
    rtsptest::OutageRelay camera(server.Port());
    std::unique_ptr<ZelmarRTSPInput> input = Playing(21, "Closed 1", camera.Port(), StreamSchemeRtspUdp);
    std::vector<ZelmarRTSPInput*> inputs{input.get()};
    ASSERT_TRUE(input->IsConnected());
    const int64_t frozen = clock.now;

    // The camera's RTSP service goes down: its connection closes, its media stop without a goodbye
    // (no RTCP BYE), and it is back a moment later.
    server.Pause();
    camera.SwitchOff();
    ASSERT_TRUE(rtsptest::RunUntil(inputs, kReconnectSeconds, 5.0, [&] {
        return !input->IsConnected() && Attempts("Closed 1") >= 2;
    })) << "the closed connection was left to the watchdog";
    EXPECT_EQ(clock.now, frozen) << "no idle second had to pass";
    EXPECT_EQ(StatusesWith("Connected=\"0\""), 1u) << "the host hears of the loss at once";
    EXPECT_EQ(host.CountLogLines("Closed 1: stream timeout."), 0u);
    EXPECT_EQ(Attempts("Closed 1"), 2u) << "reconnected at once";
    EXPECT_NE(std::find(owner.codes.begin(), owner.codes.end(), -ECONNRESET), owner.codes.end())
        << "the server closed the connection";

    server.Resume();
    camera.SwitchOn();
    const size_t before = VideoFrames(21);
    const int64_t seconds = SecondsUntilRecording(*input, 21, 60);
    ASSERT_GE(seconds, 0) << "never recording again";
    EXPECT_LE(seconds, 15) << "a second failure waits one step of the retry policy, no more";
    EXPECT_TRUE(input->IsConnected());
    EXPECT_EQ(PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(21, 0))[before].Byte(50), FrameTypeI);
}

struct OutageCase {
    int64_t seconds; // how long the camera is off
    int64_t step;    // the retry policy's step at that age of the outage
};

TEST_F(InputOutage, ReconnectsFollowTheRetryPolicyAndRecordingResumesWithinAStepOfTheCamerasReturn)
{
    ASSERT_TRUE(server.Start({}));
    const OutageCase cases[] = {{20, 15}, {90, 15}, {240, 15}, {1200, 30}, {3000, 30}};
    uint32_t device = 30;
    for (const OutageCase& c : cases) {
        SCOPED_TRACE("outage of " + std::to_string(c.seconds) + " s");
        rtsptest::OutageRelay camera(server.Port());
        const std::string name = "Outage " + std::to_string(c.seconds);
        std::unique_ptr<ZelmarRTSPInput> input = Playing(++device, name, camera.Port());
        ASSERT_TRUE(input->IsConnected());

        camera.SwitchOff();
        const int64_t off = clock.now;
        std::vector<ZelmarRTSPInput*> inputs{input.get()};
        ASSERT_TRUE(rtsptest::RunUntil(inputs, kReconnectSeconds, 5.0, [&] { return !input->HasClient(); }));
        const std::vector<int64_t> attempts = StepTo(*input, device, off + c.seconds, name);
        ASSERT_FALSE(attempts.empty());
        // The step is the one for the outage's age when the next attempt falls due.
        const int64_t start = input->GetOutageStart();
        for (size_t i = 1; i < attempts.size(); ++i) {
            const int64_t expected = attempts[i - 1] + 15 - start < 300 ? 15 : 30;
            EXPECT_EQ(attempts[i] - attempts[i - 1], expected)
                << "attempt " << i << " at " << attempts[i] - start << " s";
        }
        EXPECT_LE(start - off, 1) << "the outage counts from the loss";

        camera.SwitchOn();
        const int64_t seconds = SecondsUntilRecording(*input, device, 400);
        ASSERT_GE(seconds, 0) << "never recording again";
        EXPECT_LE(seconds, c.step) << "recording again within one retry step of the camera's return";
        EXPECT_TRUE(input->IsConnected());
    }
}

TEST_F(InputOutage, PastFiftyFiveMinutesTheReconnectIntervalPacesTheAttempts)
{
    ASSERT_TRUE(server.Start({}));
    rtsptest::OutageRelay camera(server.Port());
    std::unique_ptr<ZelmarRTSPInput> input = Playing(40, "Long", camera.Port());
    camera.SwitchOff();
    const int64_t off = clock.now;
    std::vector<ZelmarRTSPInput*> inputs{input.get()};
    ASSERT_TRUE(rtsptest::RunUntil(inputs, kReconnectSeconds, 5.0, [&] { return !input->HasClient(); }));
    std::vector<int64_t> attempts = StepTo(*input, 40, off + 3300 + 2 * kReconnectSeconds + 1, "Long");
    std::vector<int64_t> late;
    for (size_t i = 1; i < attempts.size(); ++i)
        if (attempts[i - 1] + 30 - input->GetOutageStart() >= 3300)
            late.push_back(attempts[i] - attempts[i - 1]);
    ASSERT_FALSE(late.empty());
    for (int64_t step : late)
        EXPECT_EQ(step, kReconnectSeconds);
    EXPECT_GT(camera.Refused(), 100) << "every attempt reached the camera";
}

TEST_F(InputOutage, ANotFoundStreamTriesPort554OnceThenItsConfiguredPortAgain)
{
    rtsptest::ScriptedRtspPeer peer;
    peer.SetAnswer("DESCRIBE", [](const rtsptest::PeerRequest&, std::string& status, std::string&, std::string&) {
        status = "404 Not Found";
        return true;
    });
    ZelmarRTSPInput input(nullptr, 45, 0, 0, true);
    input.SetName("Missing");
    input.SetSecondsClock(clock.Function());
    rtsptest::ConfigureInput(input, peer.Port(), "cam", StreamSchemeRtspTcp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{&input};

    auto describes = [&] { return peer.Urls("DESCRIBE").size(); };
    ASSERT_TRUE(
        rtsptest::RunUntil(inputs, kReconnectSeconds, 5.0, [&] { return describes() == 1 && !input.HasClient(); }));
    // The fallback goes to 554 (where nothing of this test answers), then the configured port has
    // its turn again instead of being given up for the rest of the session.
    StepTo(input, 45, clock.now + 40, "Missing");
    EXPECT_GE(Attempts("Missing"), 3u);
    EXPECT_GE(describes(), 2u) << "one 404 pinned the stream to port 554";
    for (const std::string& url : peer.Urls("DESCRIBE"))
        EXPECT_NE(url.find(":" + std::to_string(peer.Port()) + "/cam"), std::string::npos) << url;
}

} // namespace
