// Which subsessions a session sets up, with which packet handlers, and how it answers the
// server's refusals, against a scripted RTSP peer.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "MediaSession.hh"
#include "RtspInputTestSupport.h"
#include "ScriptedRtspPeer.h"
#include "TransportRTSPClient.h"
#include "media/AudioPacketHandlers.h"
#include "media/H264PacketHandler.h"
#include "media/H265PacketHandler.h"
#include "rtsp/BackchannelAudioSource.h"

namespace {

using rtsptest::MakeSdp;
using rtsptest::MediaSection;
using rtsptest::VideoSection;

// Runs whole RTSP sessions against a scripted peer on the loopback address and checks them from
// both ends: the requests the peer recorded, and the input's handlers, status, URI and host log
// lines. A test sets the peer's description and any special answers first, then connects an input,
// since the session reads them as it runs. Play drives an input until a further PLAY request is
// seen; BeginConnect takes just the first step and leaves the rest to the test. The fixture is new
// for each test, but within one test the peer's requests and the log lines add up, so tests with
// several inputs compare against a count taken earlier.
class SessionSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    // The callback is process-wide while the host belongs to one test, so it is cleared before the
    // host goes. Inputs are locals of the test bodies and are already destroyed by then.
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }

    // Connects and runs passes until PLAY went out (or a status needs the owner).
    void Play(ZelmarRTSPInput& input, const std::string& fragment = std::string(), double seconds = 5.0)
    {
        rtsptest::ConfigureInput(input, peer.Port(), "cam", StreamSchemeRtspTcp, "", "", fragment);
        std::vector<ZelmarRTSPInput*> inputs{&input};
        // Counted before the passes, so that with several inputs on one peer the wait ends at this
        // input's own PLAY and not at an earlier one. Running out of time is not reported here;
        // the caller's expectations have to show it.
        size_t plays = peer.Urls("PLAY").size();
        rtsptest::RunUntil(inputs, 300, seconds, [&] { return peer.Urls("PLAY").size() > plays; });
    }
    // Gives the control paths of all SETUP requests so far, in the order sent. A URL outside the
    // stream's base is kept whole, so a wrongly built one shows up in the failed comparison.
    std::vector<std::string> SetupPaths()
    {
        std::vector<std::string> paths;
        std::string base = "rtsp://127.0.0.1:" + std::to_string(peer.Port()) + "/cam/";
        for (const auto& url : peer.Urls("SETUP"))
            paths.push_back(url.compare(0, base.size(), base) == 0 ? url.substr(base.size()) : url);
        return paths;
    }

    // An input's first connect to a one-video peer, begun by one watchdog step; the test takes the
    // steps after it with these sets.
    void BeginConnect(ZelmarRTSPInput& input)
    {
        peer.sdp = MakeSdp({VideoSection("H264", 96, "track1")});
        rtsptest::ConfigureInput(input, peer.Port(), "cam", StreamSchemeRtspTcp, "", "");
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        // This step starts the connect and fills the sets; a test that goes on by hand passes the
        // same sets to Perform.
        input.CheckTimeouts(&r, &w, &e, 300);
    }

    testhost::TestHost host;
    rtsptest::ScriptedRtspPeer peer;
    fd_set r, w, e;
};

// Comparing these lists checks the order of the SETUP requests as well as their paths.
typedef std::vector<std::string> Paths;

TEST_F(SessionSetup, VideoChoiceByOverrides)
{
    // A null codec means that no video subsession is expected.
    struct Row {
        const char* fragment;
        Paths setups;
        const char* codec;
    } rows[] = {
        {"", {"track1"}, "H264"},
        {"#stream=2", {"track2"}, "H265"},
        {"#track=2", {"track2"}, "H265"},
        {"#track=7", {}, nullptr}, // no such track: no video at all
    };
    peer.sdp = MakeSdp({VideoSection("H264", 96, "track1"), VideoSection("H265", 97, "track2")});
    uint32_t device = 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fragment);
        // The peer keeps the requests of earlier rows, so only the paths beyond this count belong
        // to the row.
        size_t before = peer.Urls("SETUP").size();
        ZelmarRTSPInput input(nullptr, device++, 0, 0, true);
        // The expected codec is set beforehand, because a session that finds another codec than
        // the input's would reconnect. The null check comes first since a std::string must not be
        // built from a null pointer; that row simply takes H264.
        input.SetCodec(row.codec && std::string(row.codec) == "H265" ? VideoCodecH265 : VideoCodecH264);
        Play(input, row.fragment);
        Paths all = SetupPaths();
        EXPECT_EQ(Paths(all.begin() + static_cast<long>(before), all.end()), row.setups);
        if (row.codec) {
            ASSERT_NE(input.GetVideoHandler(), nullptr);
            EXPECT_EQ(input.GetVideoHandler()->GetCodecName(), row.codec);
        } else {
            EXPECT_EQ(input.GetVideoSubsession(), nullptr);
        }
    }
}

TEST_F(SessionSetup, TrackIdMatchesTheWholeId)
{
    // The wanted id 3 stands second, between two ids that begin with the same digit. A comparison
    // by prefix would stop at trackID=30, the first section.
    peer.sdp = MakeSdp({VideoSection("H264", 96, "trackID=30"), VideoSection("H264", 97, "trackID=3"),
                        VideoSection("H264", 98, "trackID=31/sub")});
    ZelmarRTSPInput input(nullptr, 30, 0, 0, true);
    Play(input, "#trackID=3");
    EXPECT_EQ(SetupPaths(), Paths{"trackID=3"});
    EXPECT_GE(host.CountLogLines(
                  "Stream: trackID override: 3 setup video media session codec: H264 control path: trackID=3\n"),
              1u);
}

TEST_F(SessionSetup, UnsupportedFirstVideoGivesWayToASupportedOne)
{
    // The order matters: simply taking the first video section would choose H263, so track2 as the
    // only SETUP shows that the choice goes by support.
    peer.sdp = MakeSdp({VideoSection("H263", 34, "track1"), VideoSection("H264", 96, "track2")});
    ZelmarRTSPInput input(nullptr, 31, 0, 0, true);
    Play(input);
    EXPECT_EQ(SetupPaths(), Paths{"track2"});
    EXPECT_NE(dynamic_cast<H264PacketHandler*>(input.GetVideoHandler()), nullptr);
}

TEST_F(SessionSetup, HandlersByCodecName)
{
    peer.sdp = MakeSdp({VideoSection("H265", 96, "v",
                                     "sprop-vps=QAEMAf//"
                                     "AWAAAAMAkAAAAwAAAwA8lZgJ;sprop-sps="
                                     "QgEBAWAAAAMAkAAAAwAAAwA8oBQgQcWWVmSSTK8BAAADAAEAAAMAFAg=;sprop-pps=RAHBcrRiQA=="),
                        MediaSection("audio", "PCMA", 8, 8000, "a"),
                        MediaSection("application", "VND.ONVIF.METADATA", 107, 90000, "m")});
    ZelmarRTSPInput input(nullptr, 32, 0, 0, true);
    input.SetCodec(VideoCodecH265); // as after an earlier session: no reconnect for the codec
    Play(input);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(SetupPaths(), (Paths{"v", "a", "m"}));
    auto* h265 = dynamic_cast<ipcam::H265PacketHandler*>(input.GetVideoHandler());
    ASSERT_NE(h265, nullptr);
    // A-law and mu-law audio share one handler class, so the type alone does not prove that PCMA
    // was recognised; IsALaw tells the two apart.
    auto* pcm = dynamic_cast<PcmMuLawAudioPacketHandler*>(input.GetAudioHandler());
    ASSERT_NE(pcm, nullptr);
    EXPECT_TRUE(pcm->IsALaw());
    auto* metadata = dynamic_cast<MetadataPacketHandler*>(input.GetMetadataHandler());
    ASSERT_NE(metadata, nullptr);
    EXPECT_EQ(metadata->GetCodecName(), "VND.ONVIF.METADATA");
    // The handler reports a changed format right after set-up, before the test has done anything
    // to change it.
    EXPECT_TRUE(metadata->GetFormatChanged());
    EXPECT_EQ(input.VideoCodecs(), Paths{"H265"});
    EXPECT_EQ(input.AudioCodecs(), Paths{"PCMA"});
    EXPECT_EQ(input.MetadataCodecs(), Paths{"VND.ONVIF.METADATA"});
}

TEST_F(SessionSetup, AudioNotInTheListIsSetUpWithoutHandlerAndUnwantedAudioIsLeftOut)
{
    peer.sdp = MakeSdp({VideoSection("H264", 96, "v"), MediaSection("audio", "G726-16", 97, 8000, "a")});
    ZelmarRTSPInput input(nullptr, 33, 0, 0, true);
    Play(input);
    // The SETUP goes out although no handler exists for the codec, so a subsession that is set up
    // does not imply a handler: code using GetAudioHandler has to expect null.
    EXPECT_EQ(SetupPaths(), (Paths{"v", "a"}));
    EXPECT_EQ(input.GetAudioHandler(), nullptr);
    EXPECT_TRUE(input.AudioCodecs().empty()) << "only supported codecs are noted";

    ZelmarRTSPInput silent(nullptr, 34, 0, 0, true);
    // Set before the connect, because the choice is made while the subsessions are set up; the
    // audio section then gets no SETUP at all.
    silent.settings.audioWanted = false;
    size_t before = peer.Urls("SETUP").size();
    Play(silent);
    Paths all = SetupPaths();
    EXPECT_EQ(Paths(all.begin() + static_cast<long>(before), all.end()), Paths{"v"});
}

// Turns down every subsession through the overridable hook, which is how a test reaches a session
// that has a description but nothing to set up.
class RefusingInput : public ZelmarRTSPInput {
public:
    using ZelmarRTSPInput::ZelmarRTSPInput;
    bool AcceptSubsession(MediaSubsession&) override { return false; }
};

TEST_F(SessionSetup, AllSubsessionsRefusedStillPlays)
{
    peer.sdp = MakeSdp({VideoSection("H264", 96, "v"), MediaSection("audio", "PCMU", 0, 8000, "a")});
    RefusingInput input(nullptr, 35, 0, 0, true);
    Play(input);
    EXPECT_TRUE(peer.Urls("SETUP").empty());
    // Without any SETUP the session must still move on from the description to PLAY, once, and not
    // wait for a set-up answer that cannot come.
    EXPECT_EQ(peer.Urls("PLAY").size(), 1u);
    EXPECT_EQ(input.GetState(), RtspStatePlay);
}

TEST_F(SessionSetup, BackchannelSetUpWithBoundedSettings)
{
    // The sendonly attribute marks the audio that flows from the client to the device, which is
    // what makes this section a back channel and not ordinary audio.
    peer.sdp = MakeSdp({VideoSection("H264", 96, "v"), MediaSection("audio", "PCMU", 0, 8000, "bc", "a=sendonly\r\n")});
    // Expected values after the bounds are applied. In the first row 128 and 1000 are not accepted
    // and become 1000 and 8000; in the second 8047 and 31999 pass unchanged. The third gives
    // neither, so the same defaults hold, and its upper-case TS is not recognised, leaving mode 1
    // where the lower-case ts gives 2.
    struct Row {
        const char* fragment;
        uint16_t size, rate;
        uint32_t mode;
    } rows[] = {
        {"#bc_audio=supported&#bc_samplesize=128&#bc_samplerate=1000", 1000, 8000, 1},
        {"#bc_audio=supported&#bc_samplesize=8047&#bc_samplerate=31999&#bc_mode=ts", 8047, 31999, 2},
        {"#bc_audio=supported&#bc_mode=TS", 1000, 8000, 1},
    };
    uint32_t device = 40;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fragment);
        ZelmarRTSPInput input(nullptr, device++, 0, 0, true);
        input.settings.backchannelWanted = true;
        Play(input, row.fragment);
        ASSERT_NE(input.GetBackchannelSource(), nullptr);
        EXPECT_EQ(input.GetBackchannelSource()->GetSampleSize(), row.size);
        EXPECT_EQ(input.GetBackchannelSource()->GetSampleRate(), row.rate);
        EXPECT_EQ(input.GetBackchannelSource()->GetMode(), row.mode);
        bool required = false;
        for (const auto& r : peer.Requests()) {
            // Each DESCRIBE overwrites the flag, so after the loop it speaks for the latest one,
            // which is this row's; the requests of earlier rows come before it.
            if (r.method == "DESCRIBE")
                required = r.headers.find("Require: www.onvif.org/ver20/backchannel") != std::string::npos;
        }
        EXPECT_TRUE(required);
    }
    ZelmarRTSPInput without(nullptr, device++, 0, 0, true);
    without.settings.backchannelWanted = true;
    size_t before = peer.Urls("SETUP").size();
    Play(without); // the URI does not say the device supports it
    EXPECT_EQ(without.GetBackchannelSource(), nullptr);
    // Just the video is set up: the back-channel section must not be taken for normal audio when
    // the back channel is not used.
    EXPECT_EQ(peer.Urls("SETUP").size(), before + 1);
}

TEST_F(SessionSetup, RefusedSetupsReachTheStatusAndA461SwitchesTheTransport)
{
    peer.sdp = MakeSdp({VideoSection("H264", 96, "v")});
    // Returning true makes the peer send the answer filled in here, so each SETUP is refused until
    // the script is replaced below.
    peer.SetAnswer("SETUP", [](const rtsptest::PeerRequest&, std::string& status, std::string&, std::string&) {
        status = "461 Unsupported Transport";
        return true;
    });
    ZelmarRTSPInput input(nullptr, 50, 0, 0, true);
    input.SetSecondsClock([] { return static_cast<int64_t>(time(nullptr)); });
    rtsptest::ConfigureInput(input, peer.Port(), "cam", StreamSchemeRtspTcp, "", "", "#transport=tcp");
    EXPECT_TRUE(input.StreamUri().IsTransportExplicit());
    std::vector<ZelmarRTSPInput*> inputs{&input};
    ASSERT_TRUE(rtsptest::RunUntil(
        inputs, 300, 5.0, [&] { return host.CountLogLines("Stream: [461] RTSP SETUP: Unsupported Transport.") > 0; }));
    // The switch is written into the input's own URI and drops the explicit mark, so even a
    // transport demanded by the fragment gives way after a 461 and later connects use UDP.
    EXPECT_EQ(input.StreamUri().streamScheme, StreamSchemeRtspUdp);
    EXPECT_FALSE(input.StreamUri().IsTransportExplicit());
    // No PLAY had succeeded: the switched session starts on the next pass.
    rtsptest::RunPass(inputs, 300);
    EXPECT_TRUE(input.HasClient());
    // One line for the TCP attempt and one for the UDP attempt that follows it.
    EXPECT_EQ(host.CountLogLines("Stream connecting to RTSP stream."), 2u);

    peer.SetAnswer("SETUP", [](const rtsptest::PeerRequest&, std::string& status, std::string&, std::string&) {
        status = "454 Session Not Found";
        return true;
    });
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 5.0, [&] {
        return host.CountLogLines("Stream: [454] RTSP SETUP: Session Not Found.") > 0;
    })) << "every refused SETUP is reported";
    // Unlike the 461, this refusal offers no other transport to try, so the session is closed.
    EXPECT_FALSE(input.HasClient());
}

// A description announced beyond the bound is refused as its head arrives, not after the stream's
// time-out: one level-50 line, and the session reconnects after the reconnect interval.
TEST_F(SessionSetup, AnOversizedDescriptionIsRefusedAtOnceAndTheSessionReconnects)
{
    peer.sdp = MakeSdp({VideoSection("H264", 96, "v")});
    peer.SetAnswer("DESCRIBE", [](const rtsptest::PeerRequest&, std::string&, std::string& headers, std::string&) {
        // Only the head announces 5000000 bytes; the body argument is left alone. The refusal
        // therefore has to come from comparing Content-Length with the limit of 262144.
        headers = "Content-Type: application/sdp\r\nContent-Length: 5000000\r\n";
        return true;
    });
    rtsptest::ManualClock clock; // stands still: no time-out can be what ends the session
    ZelmarRTSPInput input(nullptr, 53, 0, 0, true);
    input.SetSecondsClock(clock.Function());
    rtsptest::ConfigureInput(input, peer.Port(), "cam", StreamSchemeRtspTcp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{&input};
    const std::string line =
        "Stream: [-90] RTSP DESCRIBE: RTSP reply refused: a body of 5000000 bytes (Content-Length) is above the "
        "limit of 262144.";
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 5.0, [&] { return host.CountLogLines(line) > 0; }));
    size_t atWarning = 0;
    // Counts exact matches at warning level, so a repeated line or one logged at another level
    // fails the check.
    for (const auto& p : host.Packets())
        if (p.IsLogMessage() && p.Text() == line)
            atWarning += p.Level() == LogWarning ? 1 : 0;
    EXPECT_EQ(atWarning, 1u);
    EXPECT_FALSE(input.HasClient()) << "the refused session is closed";
    EXPECT_TRUE(peer.Urls("SETUP").empty());
    EXPECT_EQ(peer.Urls("DESCRIBE").size(), 1u) << "no new attempt while the clock stands";

    // Connected again as the retry delays pass, within the reconnect interval at the latest.
    int waited = 0;
    // Each turn moves the clock by one second and runs a pass that does not wait, so up to 300
    // seconds of retry delay go by almost at once. The loop ends at the second connecting line.
    for (; waited < 300 && host.CountLogLines("Stream connecting to RTSP stream.") < 2; ++waited) {
        clock.now += 1;
        rtsptest::RunPass(inputs, 300, 0);
    }
    // Zero would mean that the reconnect had happened before the clock moved, that is, without any
    // delay.
    EXPECT_GT(waited, 0);
    // The connecting line alone does not prove that the new session works; passes that wait again
    // let its DESCRIBE reach the peer.
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 5.0, [&] { return peer.Urls("DESCRIBE").size() >= 2; }));
}

TEST_F(SessionSetup, A461OnATunnelKeepsTheTunnel)
{
    ZelmarRTSPInput input(nullptr, 51, 0, 0, true);
    input.StreamUri().streamScheme = StreamSchemeRtspHttps;
    // The status is planted by hand, so no connection is needed: Perform is the step in which the
    // input acts on a recorded status. A tunnel must not take part in the switch between TCP and
    // UDP.
    input.StatusRecord().code = 461;
    input.StatusRecord().text = "RTSP SETUP: Unsupported Transport";
    input.Perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(input.StreamUri().streamScheme, StreamSchemeRtspHttps);
}

TEST_F(SessionSetup, NotFoundFallsBackToPlainRtspOn554)
{
    peer.sdp = MakeSdp({VideoSection("H264", 96, "v")});
    peer.SetAnswer("DESCRIBE", [](const rtsptest::PeerRequest&, std::string& status, std::string&, std::string&) {
        status = "404 Not Found";
        return true;
    });
    ZelmarRTSPInput input(nullptr, 52, 0, 0, true);
    rtsptest::ConfigureInput(input, peer.Port(), "cam", StreamSchemeRtspUdp, "", "");
    // Passes by hand: the fallback transport is looked at right after the reconnect made it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string port, name;
    while (std::chrono::steady_clock::now() < end && port.empty()) {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        int highest = input.CheckTimeouts(&r, &w, &e, 300);
        // Looked at before select and Perform can move the new transport on, so the result does
        // not depend on whether anything listens on port 554 of this machine.
        if (host.CountLogLines("Stream connecting to RTSP stream.") == 2 && input.GetTransport()) {
            port = input.GetTransport()->GetUri().port;
            name = input.GetTransport()->GetName();
            break;
        }
        // A wait of at most 20 ms brings the loop back to CheckTimeouts quickly, which is where
        // the reconnect is made.
        timeval tv{0, 20000};
        select(highest + 1, &r, &w, &e, &tv);
        input.Perform(&r, &w, &e);
    }
    // If no second connect came within five seconds, the port is still empty and this check fails.
    EXPECT_EQ(port, "554") << "the first 404 reconnects at once, to plain RTSP on port 554";
    EXPECT_EQ(name, "StreamsockTransport");
    EXPECT_EQ(input.StreamUri().port, std::to_string(peer.Port())) << "the configured URI stays as it was";
}

TEST_F(SessionSetup, KeepAliveMethodsAndGetParameterDetection)
{
    peer.sdp = MakeSdp({VideoSection("H264", 96, "v")});
    peer.SetAnswer("OPTIONS",
                   [](const rtsptest::PeerRequest&, std::string& status, std::string& headers, std::string&) {
                       status = "200 OK";
                       headers = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, get_parameter\r\n";
                       return true;
                   });
    ZelmarRTSPInput input(nullptr, 53, 0, 0, true);
    Play(input);
    ASSERT_NE(input.GetClient(), nullptr);
    // The peer lists get_parameter in lower case, which is not counted as support: the server's
    // list is matched with its case.
    EXPECT_FALSE(input.GetClient()->GetParameterSupported()) << "the method list is read as written";
    // The user's option, in contrast, is read without regard to case but as a whole word:
    // Get_Parameter is accepted while OPTION, lacking its last letter, is unknown. The word none
    // is a valid choice of its own and differs from unknown.
    EXPECT_EQ(KeepAliveMethodFromText("none"), KeepAliveNone);
    EXPECT_EQ(KeepAliveMethodFromText("options"), KeepAliveOptions);
    EXPECT_EQ(KeepAliveMethodFromText("OPTION"), KeepAliveUnknown);
    EXPECT_EQ(KeepAliveMethodFromText("Get_Parameter"), KeepAliveGetParameter);
}

} // namespace

// A session closed after its transport reported the connection but before the session's next step
// (an owner that restarts the stream, served on its own tick) must start afresh on the next
// connect, not take up the old connection's step and tear the new one down.
TEST_F(SessionSetup, ASessionClosedRightAfterItsTransportConnectedStartsAfresh)
{
    ZelmarRTSPInput input(nullptr, 31, 0, 0, true);
    BeginConnect(input);
    ASSERT_TRUE(input.HasClient());
    // Only the transport's own work runs: the session takes no step of its own meanwhile.
    for (int i = 0; i < 500 && input.GetState() != RtspStateTransportConnected; ++i) {
        // The sets are not refilled and no select runs in between, so they keep naming the
        // descriptors as BeginConnect left them. The 500 turns of 2 ms allow the connection at
        // least a second.
        input.Perform(&r, &w, &e);
        usleep(2000);
    }
    ASSERT_EQ(input.GetState(), RtspStateTransportConnected);
    // Closes in the very gap under test: the transport has reported its connection, but the
    // session has not yet sent its first request.
    input.Disconnect(true);

    std::vector<ZelmarRTSPInput*> inputs{&input};
    // The retry policy at 300 s would hold a failed try far beyond this.
    EXPECT_TRUE(rtsptest::RunUntil(inputs, 300, 5.0, [&] { return !peer.Urls("PLAY").empty(); }))
        << "state " << input.GetState();
    // The single OPTIONS belongs to the second connection; two would mean that the first had gone
    // on before it was closed.
    EXPECT_EQ(peer.Urls("OPTIONS").size(), 1u) << "the closed connection sent nothing";
}

// A status the closed session left for its owner (a refused DESCRIBE) belongs to that session: an
// owner that restarts the stream before reading it must not see it close the new one.
TEST_F(SessionSetup, AStatusOfAClosedSessionDoesNotCloseTheNextOne)
{
    // Atomic, so that the count holds even if the peer answers on another thread than the test's.
    std::atomic<int> describes{0};
    peer.SetAnswer("DESCRIBE", [&](const rtsptest::PeerRequest&, std::string& status, std::string&, std::string&) {
        // The first DESCRIBE finds 0, raises the count to 1 and gets the 401. Later ones find 1 or
        // more, and returning false leaves them to the peer's normal answer, so the second session
        // can succeed.
        if (describes++ > 0)
            return false;
        status = "401 Unauthorized";
        return true;
    });
    ZelmarRTSPInput input(nullptr, 32, 0, 0, true);
    BeginConnect(input);
    // The session's own steps only: the owner does not look at the status meanwhile.
    for (int i = 0; i < 1000 && input.StatusRecord().code != 401; ++i) {
        // The qualified names call the base class versions and bypass the input's overrides, which
        // would act on the 401 and use it up before the test can close the session.
        input.ZelmarRtspCommandHandler::FdSet(&r, &w, &e);
        input.ZelmarRtspCommandHandler::Perform(&r, &w, &e);
        usleep(2000);
    }
    ASSERT_EQ(input.StatusRecord().code, 401);
    // The 401 is still unread here, so Disconnect has to drop it along with the session; left in
    // the record, it would be applied to the next one.
    input.Disconnect(true);

    std::vector<ZelmarRTSPInput*> inputs{&input};
    EXPECT_TRUE(rtsptest::RunUntil(inputs, 300, 5.0, [&] { return !peer.Urls("PLAY").empty(); }))
        << "state " << input.GetState();
}
