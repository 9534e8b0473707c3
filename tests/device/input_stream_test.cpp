// The stream face of a video input on its RTSP session: the URL is built once per start and only for
// an enabled input, descriptors only while the stream may run, and against the main job's camera:
// frames reach the host, stopping the camera's RTSP server gives the host a lost connection and
// starting it again brings the frames back; motion from the camera's alert state marks the frames.

#include "device/InputStream.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/NotifyEvent.h"
#include "device/protocol/HikProtocol.h"
#include "tests/device/ServedCamera.h"
#include "tests/rtsp/RtspInputTestSupport.h"
#include "tests/rtsp/ScriptedRtspPeer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const kUser = "admin";
// Contains a colon and an at sign, both separators in the user part of a URL, so a password pasted
// in unescaped would break the address. The tests also search the log for this exact text.
const char* const kPassword = "Str3am:pw@cam";
const uint32_t kDevice = 6;

// Parameters for an H.264 stream over ISAPI; the remaining defaults lead to channel 101 in the
// URLs expected below.
SStreamUrlParams IsapiMain()
{
    SStreamUrlParams p;
    p.apiKind = hik::ApiKindIsapi;
    p.codec = VideoCodecH264;
    return p;
}

class InputStreamTest : public ::testing::Test {
protected:
    // The stream works on the session and event state passed in here, so both are declared before
    // it and destroyed after it.
    InputStreamTest()
        : session(nullptr, kDevice, 0, 0, true),
          stream(session, events)
    {
        session.SetName("Input 1");
        session.StreamUri().user = kUser;
        session.StreamUri().password = kPassword;
        target.kind = 2;
        target.device = int32_t(kDevice);
    }

    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    // The session is closed while the host callback is still set and the clock it may read still
    // exists. The callback is shared by the whole process, so it is cleared before this test's
    // host goes away.
    void TearDown() override
    {
        session.Disconnect(true);
        ipPlugin::SetHostCallback(nullptr);
    }

    // Options are given in the device address's own form, such as "#transport=udp"; an empty
    // string leaves the defaults.
    ipcam::SDeviceAddress Address(uint16_t port, const std::string& options = "")
    {
        ipcam::SDeviceAddress address(ipcam::HttpConfigHttp, "127.0.0.1", port, DeviceOptionTable, 7);
        address.ParseOptions(options);
        return address;
    }

    // One pass as the device runs its inputs: descriptors, select, the session's work, events.
    int Pass(const CNotifyEvent* sink = nullptr, int reconnectSeconds = 1)
    {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        const int highest = stream.FdSet(&r, &w, &e, reconnectSeconds);
        timeval tv{0, 20000};
        select(highest + 1, &r, &w, &e, &tv);
        stream.PollSession(&r, &w, &e, "(127.0.0.1)", target);
        if (sink != nullptr) {
            SInputEventTarget who;
            who.device = int32_t(kDevice);
            stream.ReportEvents(*sink, who, {}, AnalyticEventNames());
        }
        stream.FinishPass();
        return highest;
    }

    // Measures real time, even in tests that move the session's clock by hand. The condition is
    // tested after each pass and once more at the deadline.
    bool RunUntil(const std::function<bool()>& done, double seconds, const CNotifyEvent* sink = nullptr)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            Pass(sink);
            if (done())
                return true;
        }
        return done();
    }

    // Counts from the start of the test, as nothing clears the host's packets; callers note the
    // size before a step and compare with it later.
    std::vector<testhost::Packet> Frames()
    {
        return rtsptest::PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(kDevice, 0));
    }

    // Counts status packets, type 4, whose text contains the given piece. The count also runs from
    // the start of the test.
    size_t StatusesWith(const std::string& text)
    {
        size_t n = 0;
        for (const testhost::Packet& p : host.Packets())
            if (p.Type() == 4 && p.data.find(text) != std::string::npos)
                ++n;
        return n;
    }

    testhost::TestHost host;
    // A test that moves the session's clock by hand; it must outlive the session, which reads it
    // until it is disconnected in TearDown.
    rtsptest::ManualClock clock;
    ZelmarRTSPInput session;
    CInputEventState events;
    CInputStream stream;
    StatusTarget target;
};

// Walks through the conditions for connecting one at a time: streaming allowed, input enabled, URL
// built, stream wanted by the host. While one is missing FdSet returns -1 without touching the
// sets, which is why null pointers will do here.
TEST_F(InputStreamTest, TheUrlIsBuiltOncePerStartAndOnlyForAnEnabledInput)
{
    EXPECT_EQ(stream.FdSet(nullptr, nullptr, nullptr, 1), -1) << "not allowed yet";
    stream.SetStreamingAllowed(true);
    EXPECT_EQ(stream.FdSet(nullptr, nullptr, nullptr, 1), -1) << "no URL yet";

    session.SetEnabled(false);
    stream.Start(Address(80), 8554, IsapiMain(), "(127.0.0.1)");
    EXPECT_EQ(stream.GetUrl(), "") << "a disabled input builds nothing";
    session.SetEnabled(true);

    stream.Start(Address(80), 8554, IsapiMain(), "(127.0.0.1)");
    EXPECT_EQ(stream.GetUrl(), "rtsp://127.0.0.1:8554/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp");
    EXPECT_FALSE(session.settings.receiverReportOverride);
    // Port and transport both differ from the first call, yet the URL stays: Start builds one only
    // when there is none.
    stream.Start(Address(80, "#transport=udp"), 554, IsapiMain(), "(127.0.0.1)");
    EXPECT_EQ(stream.GetUrl(), "rtsp://127.0.0.1:8554/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp")
        << "kept until a restart clears it";

    // Clears the URL, so the next Start reads the address and options afresh.
    stream.Restart(true);
    EXPECT_EQ(stream.GetUrl(), "");
    stream.Start(Address(8080, "#transport=rtsph"), 554, IsapiMain(), "(127.0.0.1)");
    // The tunnelled form has no port and no transportmode in its text; the port is kept in the
    // session's URI instead, taken from the device address (8080) and not from the RTSP port
    // argument (554).
    EXPECT_EQ(stream.GetUrl(), "rtsp://127.0.0.1/Streaming/Channels/101#timestamp=rtcp&#transport=rtsph");
    EXPECT_EQ(session.StreamUri().port, "8080") << "the tunnel goes through the device's HTTP port";
    EXPECT_TRUE(session.settings.receiverReportOverride) << "a tunnel posts no receiver reports";

    stream.SetHostRequested(false);
    EXPECT_EQ(stream.FdSet(nullptr, nullptr, nullptr, 1), -1) << "a stream the host did not ask for never connects";

    const std::vector<std::string> logs = host.LogLines();
    // Start was called twice with this URL in force and once while disabled, but only the call
    // that built it writes the line.
    EXPECT_EQ(host.CountLogLines("(127.0.0.1) - Input(Input 1): Opening RTSP stream - "
                                 "rtsp://127.0.0.1:8554/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp."),
              1u);
    for (const std::string& line : logs)
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(InputStreamTest, StreamsFromTheCameraAndComesBackAfterItsRtspServerStopped)
{
    servedcamera::ServedCamera camera(kPassword);
    ASSERT_TRUE(camera.Start());
    CNotifyEvent sink(ipcam::SEndpoint("127.0.0.1", 1, 1, uint16_t(camera.http)), nullptr, nullptr, nullptr, "alert");

    stream.SetStreamingAllowed(true);
    stream.Start(Address(uint16_t(camera.http)), uint32_t(camera.rtsp), IsapiMain(), "(127.0.0.1)");
    // The sink is passed from the first pass on, so events are reported while the stream runs.
    ASSERT_TRUE(RunUntil([&] { return Frames().size() >= 20; }, 20, &sink)) << Frames().size() << " frames";
    EXPECT_EQ(Frames().front().Byte(50), FrameTypeI);
    EXPECT_TRUE(session.IsConnected());

    // Motion on the camera's channel marks the frames that follow.
    EventInfo motion;
    // The flag is inverted: 0 means the motion is active. The event time is in nanoseconds, hence
    // the factor on the seconds from time().
    motion.notActive = 0;
    motion.eventTime = int64_t(time(nullptr)) * 1000000000LL;
    static_cast<hik::IEventSink&>(sink).OnMotion(1, &motion);
    const size_t before = Frames().size();
    ASSERT_TRUE(RunUntil([&] { return Frames().size() >= before + 5; }, 10, &sink));
    // ReportEvents runs in every pass, but a state that stands is sent once, not once per pass.
    EXPECT_EQ(StatusesWith("Motion=\"1\""), 1u);
    const std::vector<testhost::Packet> marked = Frames();
    EXPECT_NE(marked.back().Byte(51) & ZelmarRTSPInput::kFlagMotion, 0) << "frames carry the motion flag";

    // The camera's RTSP service goes away: the host hears of the lost connection.
    ASSERT_TRUE(camera.Command("stop-rtsp"));
    // Either form of status counts as the news of the loss, so the test does not depend on which
    // of the two arrives first.
    ASSERT_TRUE(
        RunUntil([&] { return StatusesWith("Connected=\"0\"") > 0 || StatusesWith("Status=\"1\"") > 0; }, 20, &sink))
        << "no lost connection reported";
    EXPECT_FALSE(session.IsConnected());

    // It comes back: the stream reconnects by itself and frames flow again.
    const size_t down = Frames().size();
    ASSERT_TRUE(camera.Command("start-rtsp"));
    ASSERT_TRUE(RunUntil([&] { return Frames().size() >= down + 20; }, 30, &sink))
        << Frames().size() - down << " frames after the restart";
    EXPECT_TRUE(session.IsConnected());
    EXPECT_EQ(StatusesWith("Motion=\"1\""), 1u) << "a connection the session lost is no restart of the input";
    std::vector<testhost::Packet> after = Frames();
    after.erase(after.begin(), after.begin() + long(down));
    EXPECT_EQ(after.front().Byte(50), FrameTypeI) << "the reconnected stream starts with a key frame";
    // A decoder can only start at a key frame, so decoding just the frames after the reconnect
    // proves that they stand on their own.
    EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(after), "h264"), "");
    for (const std::string& line : host.LogLines())
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// Covers a loss that no socket error announces. The manual clock is set before Start, so the
// session's idle time is measured on it from the beginning and the test need not wait out the real
// limit.
TEST_F(InputStreamTest, ASilentStreamTimesOutIsReportedAsLostAndReconnects)
{
    servedcamera::ServedCamera camera(kPassword);
    ASSERT_TRUE(camera.Start());
    session.SetSecondsClock(clock.Function());
    CNotifyEvent sink(ipcam::SEndpoint("127.0.0.1", 1, 1, uint16_t(camera.http)), nullptr, nullptr, nullptr, "alert");
    EventInfo motion;
    motion.notActive = 0;
    motion.eventTime = int64_t(time(nullptr)) * 1000000000LL;
    static_cast<hik::IEventSink&>(sink).OnMotion(1, &motion);

    stream.SetStreamingAllowed(true);
    stream.Start(Address(uint16_t(camera.http)), uint32_t(camera.rtsp), IsapiMain(), "(127.0.0.1)");
    ASSERT_TRUE(RunUntil([&] { return Frames().size() >= 20; }, 20, &sink)) << Frames().size() << " frames";
    EXPECT_EQ(StatusesWith("Motion=\"1\""), 1u);

    // The server hangs: the connection stays open and carries nothing. The watchdog's clock moves on.
    ASSERT_TRUE(camera.Command("freeze-rtsp"));
    // One pass at the old time lets the session take in data still waiting before the clock jumps.
    Pass(&sink);
    // One second past the idle limit, so the limit itself is surely exceeded.
    clock.now += ZelmarRTSPInput::kIdleSeconds + 1;
    ASSERT_TRUE(RunUntil(
        [&] {
            return host.CountLogLines("Input 1 - RTSP Connection timeout detected. "
                                      "Attempting to reconnect") == 1;
        },
        10, &sink));
    EXPECT_GE(StatusesWith("Status=\"1\""), 1u) << "the host hears of the lost connection";
    // Differs from a connection the server closed, where the count stays at 1: the timeout
    // restarts the input, and the standing motion is sent again. Pass reports events after
    // polling, so the pass that logs the timeout can already send it.
    EXPECT_EQ(StatusesWith("Motion=\"1\""), 2u) << "the restart forgot the motion, which still stands";

    const size_t down = Frames().size();
    ASSERT_TRUE(camera.Command("thaw-rtsp"));
    ASSERT_TRUE(RunUntil([&] { return Frames().size() >= down + 20; }, 30, &sink))
        << Frames().size() - down << " frames after the server came back";
    EXPECT_TRUE(session.IsConnected());
}

} // namespace

// Uses a scripted peer that answers DESCRIBE with a 500, so the session fails after connecting.
// The clock is made before the session and therefore outlives it, and it moves only when the test
// says so.
TEST(InputStreamErrors, AFailedSessionGivesTheHostTheStreamErrorStatusAndKeepsItsReconnectPacing)
{
    testhost::TestHost host;
    host.Attach();
    ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    rtsptest::ScriptedRtspPeer peer;
    peer.SetAnswer("DESCRIBE", [](const rtsptest::PeerRequest&, std::string& status, std::string&, std::string&) {
        status = "500 Internal Server Error";
        return true;
    });
    rtsptest::ManualClock clock;
    ZelmarRTSPInput session(nullptr, kDevice, 0, 0, true);
    CInputEventState events;
    CInputStream stream(session, events);
    session.SetName("Input 1");
    session.SetSecondsClock(clock.Function());
    StatusTarget target;
    target.kind = 2;
    target.device = int32_t(kDevice);
    ipcam::SDeviceAddress address(ipcam::HttpConfigHttp, "127.0.0.1", 80, DeviceOptionTable, 7);
    address.ParseOptions("#transport=tcp");
    stream.SetStreamingAllowed(true);
    stream.Start(address, uint32_t(peer.Port()), IsapiMain(), "(127.0.0.1)");

    // The fixture's pass without event reports, and with 300 seconds as the reconnect time.
    auto pass = [&] {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        const int highest = stream.FdSet(&r, &w, &e, 300);
        timeval tv{0, 20000};
        select(highest + 1, &r, &w, &e, &tv);
        stream.PollSession(&r, &w, &e, "(127.0.0.1)", target);
        stream.FinishPass();
    };
    auto streamErrors = [&] {
        size_t n = 0;
        for (const testhost::Packet& p : host.Packets())
            n += p.Type() == 4 && p.data.find("Status=\"3\"") != std::string::npos;
        return n;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (streamErrors() == 0 && std::chrono::steady_clock::now() < end)
        pass();
    // The loop stops at the first such status, so more than one here would mean that a single pass
    // sent it twice.
    EXPECT_EQ(streamErrors(), 1u) << "the host never heard of the failed session";
    EXPECT_EQ(host.CountLogLines("Input 1 - Streaming Error 3 detected"), 1u);

    // The session's clock stands still during these passes, so however long they take, no retry
    // can fall due.
    for (int i = 0; i < 20; ++i)
        pass();
    EXPECT_EQ(peer.Urls("DESCRIBE").size(), 1u) << "the failed session is not retried at once";
    // 15 seconds are enough although 300 are passed to FdSet: after a failure of this kind the
    // retry policy sets the pace, not that value.
    clock.now += 15;
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The session's clock has already moved; this loop only gives the new connection real time to
    // reach the peer.
    while (peer.Urls("DESCRIBE").size() < 2 && std::chrono::steady_clock::now() < again)
        pass();
    EXPECT_EQ(peer.Urls("DESCRIBE").size(), 2u) << "retried after one step of the retry policy";
    // Same order as the fixture's TearDown: close the session while the callback still stands,
    // then clear the callback before the local host is destroyed.
    session.Disconnect(true);
    ipPlugin::SetHostCallback(nullptr);
}
