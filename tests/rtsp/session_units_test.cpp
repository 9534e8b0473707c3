// The session's pieces that need no server: frame times by timestamp mode, status texts, the
// input's reading of stream options, record marks, the back-channel source and the client map.

#include <gtest/gtest.h>

#include <tinyxml.h>

#include <memory>

#include "BasicUsageEnvironment.hh"
#include "RtspInputTestSupport.h"
#include "ScriptedRtspPeer.h"
#include "ptime.h"
#include "rtsp/BackchannelAudioSource.h"

namespace {

// Checks the pieces of a session by calling their methods directly. ToWallClock rewrites a timeval
// in place, so the frame-time tests use NowMs, Tv and Ms to go between milliseconds since 1970 and
// timevals. The option tests go through Connect on a scheme that has no RTSP transport, which
// reads the options and then stops. The back-channel tests queue audio in a source and let a
// scheduler of their own deliver it. The client map test is the exception: it plays a real session
// against the scripted peer, then starts and closes sessions to watch their entries.
int64_t NowMs()
{
    // Both values count milliseconds; taking away the epoch's offset turns the library's time into
    // milliseconds since 1970.
    return static_cast<int64_t>(pt::now(true)) - pt::unixepoch;
}

// Splits into whole seconds and the rest in microseconds: 1000000000123 becomes 1000000000 s and
// 123000 us.
timeval Tv(int64_t ms)
{
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// The inverse of Tv; anything below a millisecond is cut off.
int64_t Ms(const timeval& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000;
}

// An input without a listener that these tests never connect. The using declaration makes
// SetStatus callable from a test.
class Probe : public ZelmarRTSPInput {
public:
    Probe()
        : ZelmarRTSPInput(nullptr, 90, 0, 0, true)
    {
    }
    using ZelmarRtspCommandHandler::SetStatus;
};

TEST(FrameTimes, ServerModeTimesUnitsOnArrival)
{
    Probe p;
    p.settings.timestampArrival = true;
    timeval a = Tv(NowMs() - 3600 * 1000);
    timeval b = Tv(NowMs());
    p.ToWallClock(&a);
    p.ToWallClock(&b);
    // The 100 ms allow for the time that passes between the calls; the real difference to detect
    // is an hour.
    EXPECT_LT(std::llabs(Ms(a) - NowMs()), 100);
    EXPECT_LT(std::llabs(Ms(b) - Ms(a)), 100) << "an hour of camera time apart, arriving together";
}

TEST(FrameTimes, TrustedModeKeepsTheCameraTime)
{
    Probe p;
    p.settings.timestampTrusted = true;
    timeval t = Tv(1000000000123LL);
    int64_t result = p.ToWallClock(&t);
    EXPECT_EQ(Ms(t), 1000000000123LL);
    // The return value is the same moment in the library's own count, hence the added epoch
    // offset, while the timeval stays in Unix time.
    EXPECT_EQ(result, 1000000000123LL + pt::unixepoch);
}

TEST(FrameTimes, DefaultModeAnchorsToNowAndKeepsTheCameraSpacing)
{
    Probe p;
    int64_t camera = NowMs() - 5 * 60 * 1000; // five minutes behind
    timeval first = Tv(camera);
    // The first unit fixes the offset between camera and clock, here about 300000 ms. The same
    // object carries it into the calls below, so their order matters.
    p.ToWallClock(&first);
    EXPECT_LT(std::llabs(Ms(first) - NowMs()), 100) << "re-anchored to now";
    timeval second = Tv(camera + 1000);
    p.ToWallClock(&second);
    EXPECT_EQ(Ms(second) - Ms(first), 1000) << "later units keep the camera's spacing";

    timeval small = Tv(camera + 60500); // 60.5 s ahead of the clock: still within the window
    p.ToWallClock(&small);
    // With the offset added, the unit lands 60500 ms after the first and is kept, although it lies
    // in the future. At 61500 ms the window is exceeded, and the unit is placed at the present
    // time instead.
    EXPECT_EQ(Ms(small) - Ms(first), 60500);
    timeval big = Tv(camera + 61500); // 61.5 s ahead re-anchors
    p.ToWallClock(&big);
    EXPECT_LT(std::llabs(Ms(big) - NowMs()), 100);

    timeval zero = {0, 0}; // no camera time at all: arrival time
    p.ToWallClock(&zero);
    EXPECT_LT(std::llabs(Ms(zero) - NowMs()), 100);
}

TEST(StatusRecord, TextsAndClasses)
{
    Probe p;
    p.SetStatus(461, "RTSP SETUP", "Unsupported Transport");
    EXPECT_EQ(p.StatusRecord().code, 461);
    EXPECT_EQ(p.StatusRecord().text, "RTSP SETUP: Unsupported Transport");
    // With an empty message the text is built from the source's name and the number, so the record
    // never ends in a bare colon.
    p.SetStatus(-104, "StreamsockTransport", "");
    EXPECT_EQ(p.StatusRecord().text, "StreamsockTransport error code -104");
    // The informational range is exactly these four codes. The neighbours 2000 and 2005 below
    // count as errors, and 0 is neither.
    for (int code : {2001, 2002, 2003, 2004}) {
        EXPECT_TRUE(ZelmarRtspCommandHandler::IsInformational(code));
        EXPECT_FALSE(ZelmarRtspCommandHandler::IsError(code));
    }
    for (int code : {-1, 404, 2000, 2005})
        EXPECT_TRUE(ZelmarRtspCommandHandler::IsError(code)) << code;
    EXPECT_FALSE(ZelmarRtspCommandHandler::IsError(0));
}

// Keeps what the input reports, in order. Of a status only the value is stored; its first argument
// is dropped.
class RecordingListener : public ipcam::IErrorStatus {
public:
    void OnTransportError(int32_t code, const std::string& text) override { errors.emplace_back(code, text); }
    void OnTransportStatus(uint32_t, int32_t value) override { statuses.push_back(value); }
    std::vector<std::pair<int32_t, std::string>> errors;
    std::vector<int32_t> statuses;
};

class StreamOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }
    // Connects with the given options on a scheme without transport, so nothing goes out.
    void ConnectWith(ZelmarRTSPInput& input, const std::string& fragment)
    {
        input.StreamUri().ParseFragment(fragment);
        // Set after the fragment has been parsed, so this scheme holds whatever the options say.
        input.StreamUri().streamScheme = StreamSchemeHttp;
        input.Connect();
    }
    testhost::TestHost host;
};

TEST_F(StreamOptions, ConnectReadsTheOptions)
{
    RecordingListener listener;
    // One input serves all rows on purpose: it shows which settings a later connect resets and
    // which it keeps.
    ZelmarRTSPInput input(&listener, 91, 0, 0, true);
    // A size of 70000 does not fit 16 bits and must give the default 1000 instead of a wrapped
    // value; -5 and abc fall back to defaults too. The third row names no sample rate, so the
    // 16000 of the second row stays, while its http=0 turns HTTP/1.0 off again.
    struct Row {
        const char* fragment;
        uint16_t size, rate;
        EKeepAliveMethod method;
        bool http10;
    } rows[] = {
        {"#bc_samplesize=70000&#bc_samplerate=abc&#tunnel_alive=options", 1000, 8000, KeepAliveOptions, false},
        {"#bc_samplesize=-5&#bc_samplerate=16000&#tunnel_alive=OPTION&#http=true", 1000, 16000, KeepAliveUnknown, true},
        {"#bc_samplesize=512&#http=0&#tunnel_alive=None", 512, 16000, KeepAliveNone, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fragment);
        ConnectWith(input, row.fragment);
        EXPECT_EQ(input.settings.backchannelSampleSize, row.size);
        EXPECT_EQ(input.settings.backchannelSampleRate, row.rate);
        EXPECT_EQ(input.GetKeepAliveMethod(), row.method);
        EXPECT_EQ(input.settings.http10, row.http10);
        EXPECT_FALSE(input.HasClient()) << "plain HTTP has no RTSP transport";
    }
    // One status of value 0 for each of the three connects, even though none of them got a
    // transport.
    EXPECT_EQ(listener.statuses, (std::vector<int32_t>{0, 0, 0}));

    // Numbers are read up to the first character that does not belong: 2x gives stream 2, and the
    // track id ends at the blank, giving 7.
    ConnectWith(input, "#timestamp=trusted&#stream=2x&#trackID=7 8");
    EXPECT_TRUE(input.settings.timestampTrusted);
    EXPECT_EQ(input.settings.streamIndexOverride, 2);
    EXPECT_EQ(input.settings.trackIdOverride, "7");
    ConnectWith(input, "#timestamp=camera");
    EXPECT_FALSE(input.settings.timestampTrusted);
    EXPECT_FALSE(input.settings.timestampArrival);
    EXPECT_FALSE(input.settings.timestampRtcpPending);
    // Unlike the sample rate, the stream and track overrides go back to unset when the new options
    // leave them out, so they cannot leak into another stream's connect.
    EXPECT_EQ(input.settings.streamIndexOverride, -1);
    EXPECT_EQ(input.settings.trackIdOverride, "");
}

TEST_F(StreamOptions, ExceptionsInConnectAreReportedNotThrown)
{
    RecordingListener listener;
    ZelmarRTSPInput input(&listener, 92, 0, 0, true);
    input.StreamUri().host = "127.0.0.1";
    // A port that is no number makes the connect fail on the way. Connect has to contain the
    // exception itself, and Disconnect must still work on what it leaves behind.
    input.StreamUri().port = "not-a-port";
    input.StreamUri().streamScheme = StreamSchemeRtsp;
    EXPECT_NO_THROW(input.Connect());
    input.Disconnect(true);
}

TEST_F(StreamOptions, RecordMarksSetFlagsUntilTheyEnd)
{
    ZelmarRTSPInput input(nullptr, 93, 0, 0, true);
    TiXmlElement open("Input");
    open.SetAttribute("Time", 0);
    open.SetAttribute("Milliseconds", 0);
    open.SetAttribute("Action", 3);
    open.SetAttribute("Record", 1);
    input.HandleRecordCommand(&open);
    // The command is ignored as a whole, so a message without its context cannot set a mark on the
    // wrong stream.
    EXPECT_TRUE(input.RecordMarks().empty()) << "a main-stream input needs the Context attribute";
    open.SetAttribute("Context", 0);
    input.HandleRecordCommand(&open);
    // Drops the marks whose end has passed and returns whether any are left. Asking twice shows
    // that the call itself does not use up an open mark.
    EXPECT_TRUE(input.ExpireRecordMarks());
    EXPECT_TRUE(input.ExpireRecordMarks()) << "a mark without end stays";

    TiXmlElement close("Input");
    close.SetAttribute("Context", 0);
    // An end five seconds back closes the mark opened above, which has the same Action value, so
    // the next expiry check removes it.
    close.SetAttribute("Time", static_cast<int>(time(nullptr) - 5));
    close.SetAttribute("Milliseconds", 250);
    close.SetAttribute("Action", 3);
    close.SetAttribute("Record", 0);
    input.HandleRecordCommand(&close);
    EXPECT_FALSE(input.ExpireRecordMarks()) << "the ended mark is dropped";

    // The earlier mark is already gone, so this end command stands alone, and it still keeps a
    // mark alive until its time 60 seconds ahead.
    close.SetAttribute("Time", static_cast<int>(time(nullptr) + 60));
    input.HandleRecordCommand(&close);
    EXPECT_TRUE(input.ExpireRecordMarks()) << "a mark ending later stays until then";
}

TEST_F(StreamOptions, ElementsAreDeepCopies)
{
    ZelmarRTSPInput input(nullptr, 94, 0, 0, true);
    // The constructor itself builds these default elements; nothing has been configured yet.
    ASSERT_NE(input.schedule, nullptr);
    EXPECT_STREQ(input.schedule->FirstChildElement("Entry")->Attribute("Record"), "2");
    EXPECT_STREQ(input.audioSchedule->FirstChildElement("Entry")->Attribute("Record"), "0");
    EXPECT_STREQ(input.digitalPtz->FirstChildElement("Presets")->Attribute("MaxPresets"), "16");
    TiXmlElement osd("OSD");
    osd.SetAttribute("Text", "Gate");
    // The source element lives on the stack and is changed right afterwards, so the input must
    // hold its own copy and not the pointer. Passing null below removes the element and sets the
    // member to null.
    ZelmarRTSPInput::ReplaceElement(input.osd, &osd);
    osd.SetAttribute("Text", "changed");
    EXPECT_STREQ(input.osd->Attribute("Text"), "Gate");
    ZelmarRTSPInput::ReplaceElement(input.osd, nullptr);
    EXPECT_EQ(input.osd, nullptr);
}

// Records the outcome of a frame request. After has the signature LIVE555 expects of its callback
// and finds its object through the client data pointer; calls shows whether and how often it ran.
struct Delivery {
    unsigned size = 0, truncated = 0, duration = 0, calls = 0;
    timeval time = {0, 0};
    static void After(void* data, unsigned size, unsigned truncated, timeval time, unsigned duration)
    {
        auto* d = static_cast<Delivery*>(data);
        d->size = size;
        d->truncated = truncated;
        d->time = time;
        d->duration = duration;
        ++d->calls;
    }
};

class Backchannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        scheduler = FdSetTaskScheduler::createNew();
        env = BasicUsageEnvironment::createNew(*scheduler);
    }
    void TearDown() override
    {
        // The environment uses the scheduler and so goes first. LIVE555 frees it only when no
        // media are registered in it any more, which is why the tests close their sources.
        env->reclaim();
        delete scheduler;
    }
    // PushAudio alone does not complete a waiting request. The event marks the source as having
    // data, and one pass of the scheduler then runs the delivery.
    void Trigger(transport::BackchannelAudioSource* source)
    {
        scheduler->triggerEvent(source->EventTrigger(), source);
        scheduler->perform(nullptr, nullptr, nullptr);
    }
    FdSetTaskScheduler* scheduler = nullptr;
    BasicUsageEnvironment* env = nullptr;
};

TEST_F(Backchannel, DeliversQueuedAudioWithItsDuration)
{
    auto* source = transport::BackchannelAudioSource::createNew(*env, 1, 1000, 8000);
    uint8_t out[2000];
    Delivery d;
    source->getNextFrame(out, sizeof out, &Delivery::After, &d, nullptr, nullptr);
    EXPECT_EQ(d.calls, 0u) << "nothing queued: the request waits";
    std::vector<uint8_t> audio(1000, 0x55);
    source->PushAudio(audio.data(), static_cast<uint32_t>(audio.size()));
    Trigger(source);
    ASSERT_EQ(d.calls, 1u);
    EXPECT_EQ(d.size, 1000u);
    // One byte is one sample here: 1000 * 1000000 / 8000 = 125000 us.
    EXPECT_EQ(d.duration, 125000u) << "1000 samples at 8000 per second";
    EXPECT_EQ(out[999], 0x55);

    // Larger than the request: cut, and the cut bytes reported.
    std::vector<uint8_t> big(3000, 1);
    source->getNextFrame(out, 500, &Delivery::After, &d, nullptr, nullptr);
    source->PushAudio(big.data(), static_cast<uint32_t>(big.size()));
    Trigger(source);
    EXPECT_EQ(d.calls, 2u);
    EXPECT_EQ(d.size, 500u);
    // 3000 bytes against room for 500 leaves 2500. They are dropped and not queued again, as the
    // count of exactly 2 after the next two pushes shows.
    EXPECT_EQ(d.truncated, 2500u);
    // Still queued audio goes with the source.
    source->PushAudio(big.data(), 10);
    source->PushAudio(big.data(), 10);
    EXPECT_EQ(source->QueuedCount(), 2u);
    Medium::close(source);
}

TEST_F(Backchannel, CaptureTimeModeKeepsTheQueueTime)
{
    auto* keeps = transport::BackchannelAudioSource::createNew(*env, 2, 1000, 8000);
    auto* stamps = transport::BackchannelAudioSource::createNew(*env, 1, 1000, 8000);
    uint8_t a[100], b[100];
    Delivery da, db;
    uint8_t audio[100] = {};
    // Queued before any request is made, so getNextFrame can deliver at once and no trigger is
    // needed.
    keeps->PushAudio(audio, sizeof audio);
    stamps->PushAudio(audio, sizeof audio);
    timeval queued;
    gettimeofday(&queued, nullptr);
    // The pause separates queue time from delivery time. Mode 2 must report a time within 50 ms of
    // queuing, mode 1 one at least 150 ms later, which leaves 50 ms of slack around the 200.
    usleep(200 * 1000);
    keeps->getNextFrame(a, sizeof a, &Delivery::After, &da, nullptr, nullptr);
    stamps->getNextFrame(b, sizeof b, &Delivery::After, &db, nullptr, nullptr);
    ASSERT_EQ(da.calls, 1u);
    ASSERT_EQ(db.calls, 1u);
    EXPECT_LT(std::llabs(Ms(da.time) - Ms(queued)), 50);
    EXPECT_GE(Ms(db.time) - Ms(queued), 150);
    Medium::close(keeps);
    Medium::close(stamps);
}

class ClientMap : public StreamOptions { };

TEST_F(ClientMap, EveryCloseErasesTheSessionsEntry)
{
    rtsptest::ScriptedRtspPeer peer;
    peer.sdp = rtsptest::MakeSdp({rtsptest::VideoSection("H264", 96, "v")});
    // Searches by the stored session and not by key, so it finds an entry wherever it is filed.
    auto entriesOf = [](const ZelmarRtspCommandHandler* session) {
        size_t n = 0;
        for (const auto& entry : GetClientHandlerMap())
            n += entry.second == session;
        return n;
    };
    // Held by pointer because the test destroys this session while the second one is still
    // registered.
    auto first = std::make_unique<ZelmarRTSPInput>(nullptr, 95, 0, 0, true);
    rtsptest::ConfigureInput(*first, peer.Port(), "cam", StreamSchemeRtspTcp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{first.get()};
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 5.0, [&] { return !peer.Urls("PLAY").empty(); }));
    EXPECT_EQ(entriesOf(first.get()), 1u);
    first->Disconnect(true);
    EXPECT_EQ(entriesOf(first.get()), 0u);
    EXPECT_EQ(first->GetTransport(), nullptr) << "the transport goes with its session";

    // A second session for the same stream takes the place of a stale entry.
    first->StartSession();
    EXPECT_EQ(entriesOf(first.get()), 1u);
    // The same device and stream numbers as the first input, so both compete for one entry and the
    // later start wins.
    ZelmarRTSPInput second(nullptr, 95, 0, 0, true);
    rtsptest::ConfigureInput(second, peer.Port(), "cam", StreamSchemeRtspTcp, "", "");
    second.StartSession();
    EXPECT_EQ(entriesOf(first.get()), 0u);
    EXPECT_EQ(entriesOf(&second), 1u);
    // The first session no longer owns the entry, so its destructor must leave the second one's in
    // place; erasing by key alone would remove it.
    first.reset();
    EXPECT_EQ(entriesOf(&second), 1u);
    second.Disconnect(true);
    EXPECT_EQ(entriesOf(&second), 0u);
}

} // namespace
