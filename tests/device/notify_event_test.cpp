/*
 * Feeds CNotifyEvent multipart alert bytes, ready-made events and observer calls, then checks its
 * states, alarm queue, log lines and expiry times. The document builders below produce the bytes,
 * and a clock moved by hand stands in for real time, so the two-second expiry is tested without
 * waiting. The fixture's sinks have no channel or executor and take their input straight from the
 * test. The last test gives the sink a stub channel and an executor, and follows a stream from its
 * delayed opening to its cancellation. The clock and the observer are shared by reference or
 * pointer, so they have to outlive the sink.
 */
#include "device/NotifyEvent.h"

#include "network/DelayedExecutor.h"
#include "network/HttpChannel.h"
#include "network/MetadataHttpChannel.h"
#include "../network/HostCapture.h"
#include "../network/QuietHttpChannel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A clock the test moves by hand.
struct ManualClock {
    // Milliseconds: moving it on by 400 takes 400 * 1000000 ns off ExpiryDelayNs.
    uint32_t now = 5000;
    // The function captures this, so a sink sees later changes to now, and the clock must live as
    // long as the sink that holds the function.
    CNotifyEvent::Clock Function()
    {
        return [this]() { return now; };
    }
};

// Turns the calls into strings in one list, so a single comparison checks their order and
// arguments together.
class RecordingObserver : public ipcam::IChannelObserver {
public:
    // The error text and the last number are left out of the record, so a test cannot check them
    // here.
    void OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code, const char*, uint32_t) override
    {
        calls.push_back("error " + std::to_string(scheme) + " " + path + " " + (retrying ? "retry " : "final ") +
                        std::to_string(code));
    }
    void OnHeaders(std::vector<std::string>&, const std::string&) override { calls.push_back("headers"); }
    void OnConnected(uint32_t scheme, const std::string& path) override
    {
        calls.push_back("connected " + std::to_string(scheme) + " " + path);
    }
    void OnClosed() override { calls.push_back("closed"); }
    void OnMessage(const char* text) override { calls.push_back(std::string("message ") + text); }
    void SetName(const std::string& name) override { calls.push_back("name " + name); }
    std::vector<std::string> calls;
};

// Stands in for the continuous channel: keeps the handlers of the one transfer.
class StreamChannel : public testsupport::QuietHttpChannel {
public:
    // Starts no transfer. The handlers are copied because the test calls them after Execute has
    // returned; the prepare function is not called.
    void Execute(std::string& u, uint32_t, uint32_t, const ipcam::PrepareFunction&, ipcam::HeaderHandler& h,
                 ipcam::DataHandler& d, ipcam::ErrorHandler& e) override
    {
        url = u;
        header = h;
        data = d;
        error = e;
        ++opens;
    }
    // Counts the call and keeps the handlers, so the last test can tell one cancellation from none
    // or two.
    void Cancel() override { ++cancels; }

    // Header and Data need the handlers that Execute stored, so call them after the stream was
    // opened.
    void Header(const std::string& line) { header(line.data(), uint32_t(line.size())); }
    void Data(const std::string& bytes) { data(bytes.data(), uint32_t(bytes.size())); }

    std::string url;
    ipcam::HeaderHandler header;
    ipcam::DataHandler data;
    ipcam::ErrorHandler error;
    int opens = 0;
    int cancels = 0;
};

// The flag is inverted and the time is in nanoseconds, while states and queue entries give whole
// seconds: Info(true, kT) is read back as state 1 at kT.
EventInfo Info(bool active, int64_t seconds)
{
    EventInfo info;
    info.notActive = active ? 0 : 1;
    info.eventTime = seconds * 1000000000LL;
    return info;
}

// The dateTime strings in these tests carry no zone and are expected to be taken as UTC: T06:07:08
// gives kT and T06:07:09 gives kT + 1.
const int64_t kT = 1680674828; // 2023-04-05 06:07:08 UTC

// The text is inserted without escaping, so it must not contain characters such as < or & unless
// they are meant as markup.
std::string Field(const char* name, const std::string& text)
{
    return std::string("<") + name + ">" + text + "</" + name + ">";
}

// Content-Length counts the whole body with its closing line break, so the next part's boundary
// follows directly after it. The boundary argument includes the two leading dashes.
std::string Part(const std::string& fields, const std::string& boundary = "--hikboundary")
{
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<EventNotificationAlert version=\"2.0\">" +
                       fields + "</EventNotificationAlert>\r\n";
    return boundary + "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// idName decides what the number means: channelID for a video channel, inputIOPortID for an alarm
// input.
std::string Event(const char* type, const char* idName, int id, const char* state, const char* time,
                  const std::string& boundary = "--hikboundary")
{
    return Part(Field("eventType", type) + Field(idName, std::to_string(id)) + Field("eventState", state) +
                    Field("dateTime", time),
                boundary);
}

// Motion on channels 1 and 6, video loss on channel 2, alarm inputs 3 (active, then ended) and 4, with a
// document between them that does not parse.
std::string DeviceStream()
{
    // The broken document closes its port field with a misspelled tag. It sits in the middle so
    // that the events after it show that parsing goes on with the next part.
    return Event("VMD", "channelID", 1, "active", "2023-04-05T06:07:08") +
           Event("videoloss", "channelID", 2, "active", "2023-04-05T06:07:08") +
           Part(Field("eventType", "IO") + "<inputIOPortID>7</inputIOPortI>") +
           Event("IO", "inputIOPortID", 3, "active", "2023-04-05T06:07:08") +
           Event("VMD", "channelID", 6, "active", "2023-04-05T06:07:09") +
           Event("IO", "inputIOPortID", 3, "inactive", "2023-04-05T06:07:09") +
           Event("IO", "inputIOPortID", 4, "active", "2023-04-05T06:07:09");
}

// One entry of the alarm queue: state 1 for a start and -1 for an end, the input's number, and the
// time in seconds.
struct Queued {
    int32_t state;
    int32_t port;
    int64_t time;
    bool operator==(const Queued& o) const { return state == o.state && port == o.port && time == o.time; }
};

// GoogleTest finds this operator and prints the entries readably when two queues differ, instead
// of dumping their bytes.
std::ostream& operator<<(std::ostream& out, const Queued& q)
{
    return out << "{" << q.state << ", port " << q.port << ", " << q.time << "}";
}

// The three getters read the entry at the front, so they come before PopAlarm. The queue is left
// empty, which lets a later call show just what was added since.
std::vector<Queued> Drain(CNotifyEvent& sink)
{
    std::vector<Queued> out;
    for (int n = sink.PendingAlarmCount(); n > 0; --n) {
        out.push_back({sink.AlarmQueueState(), sink.AlarmQueuePort(), sink.AlarmQueueTime()});
        sink.PopAlarm();
    }
    return out;
}

// The host name heads the sink's log lines, and host and port together form the stream's address
// in the last test.
const ipcam::SEndpoint kEndpoint("cam.example", ipcam::HttpSchemeHttp, ipcam::HttpConfigHttp, 8080);

// The sinks are locals of the test bodies, so they are gone before the clock and the observer they
// point to.
class NotifyEventTest : public ::testing::Test {
protected:
    // Without a channel and an executor there is no stream to open; the test plays the network's
    // part by calling the sink's methods.
    std::unique_ptr<CNotifyEvent> MakeSink(AnalyticEventNames names = {})
    {
        return std::unique_ptr<CNotifyEvent>(new CNotifyEvent(kEndpoint, nullptr, nullptr, &observer,
                                                              "ISAPI/Event/notification/alertStream", std::move(names),
                                                              clock.Function()));
    }
    ManualClock clock;
    RecordingObserver observer;
};

TEST_F(NotifyEventTest, AStreamSplitAnywhereSetsAndExpiresTheRightStates)
{
    const std::string stream = DeviceStream();
    // The cut runs from 0 to the full size, so it falls inside boundaries, part headers, tags and
    // values, and at both ends one of the two pieces is empty.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // Each round moves the clock on by 2000, so it is set back to give the new sink the same
        // start.
        clock.now = 5000;
        std::unique_ptr<CNotifyEvent> sink = MakeSink();
        sink->OnAlertData(stream.data(), unsigned(cut));
        sink->OnAlertData(stream.data() + cut, unsigned(stream.size() - cut));
        SCOPED_TRACE("cut at " + std::to_string(cut));

        const CNotifyEvent::StateMap& motion = sink->MotionStates();
        ASSERT_EQ(motion.size(), 2u);
        EXPECT_EQ(motion.at(1).state, 1);
        EXPECT_EQ(motion.at(1).eventTime, kT);
        EXPECT_EQ(motion.at(6).state, 1);
        // Slots count from 0 within a group of four channels: channel 6 is the second of its
        // group, so (6 - 1) % 4 = 1.
        EXPECT_EQ(motion.at(6).slot, 1);
        ASSERT_EQ(sink->VideoLossStates().size(), 1u);
        EXPECT_EQ(sink->VideoLossStates().at(2).state, 1);
        // An ended input reads -1, which differs from the 0 of an input that has had no event, as
        // with input 7 below.
        EXPECT_EQ(sink->AlarmInput(3)->state, -1);
        EXPECT_EQ(sink->AlarmInput(4)->state, 1);
        EXPECT_EQ(sink->AlarmInput(7)->state, 0) << "the broken document changed nothing";
        EXPECT_EQ(sink->LastEventTime(), kT + 1);

        // Nothing refreshes the states: the first run two seconds on ends every active one.
        clock.now += 1000;
        // At 6000 a run is due, but the states set at 5000 are 1000 ms old and stay. At 6999 the
        // last run is 999 ms ago, so none is made. At 7000 the states are 2000 ms old and end.
        ASSERT_TRUE(sink->ExpireIfDue());
        EXPECT_EQ(sink->MotionStates().at(1).state, 1);
        clock.now += 999;
        EXPECT_FALSE(sink->ExpireIfDue()) << "at most one run a second";
        clock.now += 1;
        ASSERT_TRUE(sink->ExpireIfDue());
        EXPECT_EQ(sink->MotionStates().at(1).state, -1);
        EXPECT_EQ(sink->MotionStates().at(6).state, -1);
        EXPECT_EQ(sink->VideoLossStates().at(2).state, -1);
        EXPECT_EQ(sink->AlarmInput(4)->state, -1);
        EXPECT_EQ(sink->MotionStates().at(1).eventTime, kT) << "only the state changes";

        // Input 3 was ended by its own document, so expiry adds an end for input 4 alone. Motion
        // and video loss put nothing in this queue.
        std::vector<Queued> expected = {{1, 3, kT}, {-1, 3, kT + 1}, {1, 4, kT + 1}, {-1, 4, kT + 1}};
        ASSERT_EQ(Drain(*sink), expected);
    }
}

// The device is served when alert data changed something (at once, through the news handler)
// and while a state is active at the next expiry run; an idle sink asks for nothing.
TEST_F(NotifyEventTest, TellsItsDeviceOfNewsAndWhenTheNextExpiryIsDue)
{
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    int news = 0;
    sink->SetNewsHandler([&news] { ++news; });
    EXPECT_EQ(sink->ExpiryDelayNs(), INT64_MAX) << "nothing active, nothing to expire";

    const std::string motion = Event("VMD", "channelID", 1, "active", "2023-04-05T06:07:08");
    sink->OnAlertData(motion.data(), unsigned(motion.size() / 2));
    EXPECT_EQ(news, 0) << "half a document changes nothing";
    sink->OnAlertData(motion.data() + motion.size() / 2, unsigned(motion.size() - motion.size() / 2));
    EXPECT_EQ(news, 1);
    // Starts the one-second wait at 5000, so the next run is due at 6000: 1000 ms away now, and
    // 600 ms away once the clock reads 5400.
    sink->SetLastExpiry(clock.now);
    EXPECT_EQ(sink->ExpiryDelayNs(), 1000 * 1000000LL);
    clock.now += 400;
    EXPECT_EQ(sink->ExpiryDelayNs(), 600 * 1000000LL);

    // An inactive video loss without a channel, while no video loss is active, leaves the states
    // as they were and must not wake the device.
    const std::string heartbeat = Part(Field("eventType", "videoloss") + Field("eventState", "inactive"));
    const std::string alarm = Event("IO", "inputIOPortID", 2, "active", "2023-04-05T06:07:08");
    sink->OnAlertData(heartbeat.data(), unsigned(heartbeat.size()));
    sink->OnAlertData(alarm.data(), unsigned(alarm.size()));
    EXPECT_EQ(news, 2) << "an alarm queued for the host is news; a document that changes no state is not";

    clock.now += 600;
    EXPECT_EQ(sink->ExpiryDelayNs(), 0);
    // The clock now reads 7000. The motion of 5000 is 2000 ms old and ends; the alarm of 5400 is
    // 1600 ms old and stays until the run at 8000. Both carry the same event time, so age alone
    // separates them.
    clock.now += 1000;
    ASSERT_TRUE(sink->ExpireIfDue());
    EXPECT_EQ(sink->MotionStates().at(1).state, -1);
    EXPECT_EQ(sink->AlarmInput(2)->state, 1) << "the alarm came later";
    EXPECT_EQ(sink->ExpiryDelayNs(), 1000 * 1000000LL);
    clock.now += 1000;
    ASSERT_TRUE(sink->ExpireIfDue());
    EXPECT_EQ(sink->AlarmInput(2)->state, -1);
    EXPECT_EQ(sink->ExpiryDelayNs(), INT64_MAX) << "all ended";
}

TEST_F(NotifyEventTest, RefreshedStatesStayActive)
{
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    EventInfo on = Info(true, kT);
    // A repeated event restarts the state's age. The rounds span 7500 ms, yet at each expiry run
    // the last event is just 1500 ms old, below the limit of 2000.
    for (int i = 0; i < 5; ++i) {
        sink->OnMotion(2, &on);
        sink->OnVideoLoss(2, &on);
        clock.now += 1500;
        sink->ExpireIfDue();
        EXPECT_EQ(sink->MotionStates().at(2).state, 1);
        EXPECT_EQ(sink->VideoLossStates().at(2).state, 1);
    }
    // With no new event the age grows to 1500 + 1000 = 2500 ms, and the state ends.
    clock.now += 1000;
    sink->ExpireIfDue();
    EXPECT_EQ(sink->MotionStates().at(2).state, -1);
}

TEST_F(NotifyEventTest, AMotionOrAlarmEventFarFromTheLatestOneExpiresAtOnce)
{
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    EventInfo late = Info(true, kT - 3);
    EventInfo close = Info(true, kT - 2);
    EventInfo latest = Info(true, kT);
    sink->OnMotion(1, &late);
    sink->OnMotion(3, &close);
    sink->OnAlarmInput(5, &late);
    sink->OnVideoLoss(1, &late);
    // Arrives last and sets the latest event time to kT, against which the earlier events are
    // measured at the next expiry run.
    sink->OnAlarmInput(6, &latest);
    // Takes out the starts of inputs 5 and 6, so the queue checked at the end holds just what
    // expiry added.
    Drain(*sink);
    // One second makes a run due but is too short to end a state by age, so an end seen here comes
    // from the distance between event times.
    clock.now += 1000;
    sink->ExpireIfDue();
    EXPECT_EQ(sink->MotionStates().at(1).state, -1) << "3 s from the latest event";
    EXPECT_EQ(sink->MotionStates().at(3).state, 1) << "2 s is not more than 2";
    EXPECT_EQ(sink->AlarmInput(5)->state, -1);
    EXPECT_EQ(sink->AlarmInput(6)->state, 1);
    EXPECT_EQ(sink->VideoLossStates().at(1).state, 1) << "video loss goes by its age only";
    // The end queued by expiry carries the latest event time kT, not the kT - 3 of input 5's own
    // event.
    std::vector<Queued> expected = {{-1, 5, kT}};
    EXPECT_EQ(Drain(*sink), expected);
}

TEST_F(NotifyEventTest, AlarmQueueKeepsEveryEventInOrderAndIgnoresForeignPorts)
{
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    EventInfo on = Info(true, kT);
    EventInfo off = Info(false, kT + 1);
    sink->OnAlarmInput(3, &on);
    // A repeated start is queued again rather than merged with the first, so the host gets one
    // entry per event.
    sink->OnAlarmInput(3, &on);
    sink->OnAlarmInput(3, &off);
    // Inputs run from 1 to 32. Numbers outside that range, on either side, must neither add to the
    // queue nor yield a state.
    for (int port : {0, 33, -4, 40000}) {
        sink->OnAlarmInput(port, &on);
        EXPECT_EQ(sink->AlarmInput(port), nullptr);
    }
    std::vector<Queued> expected = {{1, 3, kT}, {1, 3, kT}, {-1, 3, kT + 1}};
    EXPECT_EQ(Drain(*sink), expected);
    EXPECT_EQ(sink->AlarmInput(3)->state, -1);
    EXPECT_EQ(sink->PendingAlarmCount(), 0);
    // The highest valid input: it has a state from the start, and 0 means that no event has come
    // for it.
    EXPECT_EQ(sink->AlarmInput(32)->state, 0);

    sink->OnAlarmInput(32, &on);
    sink->ClearAlarmQueue();
    EXPECT_EQ(sink->PendingAlarmCount(), 0);
}

TEST_F(NotifyEventTest, AnalyticEventsAreStoredPerIdAndLogged)
{
    hostcapture::Scope capture;
    AnalyticEventNames names;
    // Id 4 is the one with a name here. The answer for other ids is written in capitals so that it
    // can be told from the sink's own wording in the log.
    names.name = [](int id) { return id == 4 ? std::string("Object Removed") : std::string("UNKNOWN"); };
    std::unique_ptr<CNotifyEvent> sink = MakeSink(names);
    // The table has an entry for each id from 0 to 10 before the first event arrives.
    ASSERT_EQ(sink->AnalyticStates().size(), 11u);
    EXPECT_EQ(sink->AnalyticStates().begin()->first, 0);
    EXPECT_EQ(sink->AnalyticStates().rbegin()->first, 10);

    EventInfo info = Info(true, kT);
    sink->OnAnalytic(1, &info, 4);
    info.activePostCount = 7;
    // Id 11 lies just past the table. The event is still logged, as Unknown, though it stores no
    // state.
    sink->OnAnalytic(2, &info, 11);
    // The outer key is the analytic id and the inner one the channel.
    EXPECT_EQ(sink->AnalyticStates().at(4).at(1).state, 1);
    EXPECT_EQ(sink->AnalyticStates().size(), 11u) << "an unknown id stores nothing";

    std::vector<hostcapture::Sent> logs = hostcapture::OfType(HostPacketLog);
    ASSERT_EQ(logs.size(), 2u);
    // An event whose post count was not set is logged with post -1.
    EXPECT_EQ(logs[0].text, "cam.example - Analytic event [Object Removed] channel 1 post -1");
    EXPECT_EQ(logs[0].level, 0);
    EXPECT_EQ(logs[1].text, "cam.example - Analytic event [Unknown] channel 2 post 7");

    clock.now += 2000;
    sink->ExpireIfDue();
    EXPECT_EQ(sink->AnalyticStates().at(4).at(1).state, -1);
}

TEST(NotifyEventChannels, MapDeviceChannelsToInputsOfABank)
{
    struct Case {
        int channel;
        int input;
        uint32_t bank;
        bool matches;
    };
    // A bank holds four inputs: channel = (bank - 1) * 4 + input + 1, so channel 6 is input 1 of
    // bank 2. Input -1 of bank 1 and input 3 of bank 0 both work out to channel 0, and must still
    // not match.
    const Case cases[] = {
        {1, 0, 1, true},  {4, 3, 1, true},  {5, 0, 2, true},   {6, 1, 2, true},  {6, 1, 1, false},
        {6, 2, 2, false}, {16, 3, 4, true}, {0, -1, 1, false}, {0, 0, 1, false}, {0, 3, 0, false},
    };
    for (const Case& c : cases) {
        EventState state;
        state.channel = c.channel;
        state.slot = CNotifyEvent::ChannelSlot(c.channel);
        EXPECT_EQ(CNotifyEvent::MatchesChannel(c.input, c.bank, state), c.matches)
            << "channel " << c.channel << " input " << c.input << " bank " << c.bank;
    }
    EXPECT_EQ(CNotifyEvent::ChannelSlot(0), -1);
    EXPECT_EQ(CNotifyEvent::ChannelSlot(6), 1);
}

TEST_F(NotifyEventTest, ObserverCallsAreLoggedOrPassedOn)
{
    hostcapture::Scope capture;
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    sink->OnMessage("closing metadata stream due to inactivity");
    std::vector<hostcapture::Sent> logs = hostcapture::OfType(HostPacketLog);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "cam.example - closing metadata stream due to inactivity on the metadata channel");
    EXPECT_EQ(logs[0].level, 50);
    EXPECT_TRUE(observer.calls.empty());

    std::string doc = Event("VMD", "channelID", 1, "active", "2023-04-05T06:07:08");
    // Cuts inside the document, after its root tag has opened, so the parser holds an unfinished
    // document when the error comes.
    const size_t cut = doc.find("<eventType>");
    sink->OnAlertData(doc.data(), unsigned(cut));
    EXPECT_TRUE(sink->HasParser());
    sink->OnConnected(2, "p");
    sink->OnError(2, "p", true, 103, nullptr, 0);
    EXPECT_FALSE(sink->HasParser()) << "an error drops what the parser held";
    sink->SetName("cam");
    sink->OnClosed();
    std::vector<std::string> headerLines = {"Content-Type: multipart/mixed; boundary=b\r\n"};
    sink->OnHeaders(headerLines, "p");
    // Messages and headers are missing from the list because the sink keeps them for itself: the
    // first go to the log, the second are searched for the boundary.
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"connected 2 p", "error 2 p retry 103", "name cam", "closed"}));

    // The rest of the interrupted document is no document.
    sink->OnAlertData(doc.data() + cut, unsigned(doc.size() - cut));
    EXPECT_TRUE(sink->MotionStates().empty());
}

TEST_F(NotifyEventTest, TheBoundaryComesFromTheHeadersAndServesTheNextParser)
{
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    // The sink has to find the boundary among other header lines, and the values differ so that
    // the result shows which line was used.
    std::vector<std::string> lines = {
        "HTTP/1.1 200 OK\r\n",
        "Content-Type: multipart/mixed; boundary=first\r\n",
        "Content-Type: multipart/mixed; boundary=custom\r\n",
        "Content-Type: multipart/mixed; boundary=\r\n",
    };
    sink->OnHeaders(lines, "p");
    EXPECT_EQ(sink->Boundary(), "--custom") << "the last named one wins; an empty one changes nothing";
    std::vector<std::string> overlong = {"Content-Type: multipart/mixed; boundary=" + std::string(300, 'b') + "\r\n"};
    sink->OnHeaders(overlong, "p");
    EXPECT_EQ(sink->Boundary(), "--custom") << "an overlong boundary is refused";

    // A tail left from a lost start is skipped to the stream's own boundary.
    std::string chunk = "</eventType></EventNotificationAlert>\r\n" +
                        Event("VMD", "channelID", 2, "active", "2023-04-05T06:07:08").replace(0, 13, "--custom");
    // The replace above swaps the 13 characters of --hikboundary for --custom. The event is found
    // only if the new parser was given the boundary from the headers.
    sink->OnAlertData(chunk.data(), unsigned(chunk.size()));
    EXPECT_EQ(sink->MotionStates().count(2), 1u);

    std::unique_ptr<CNotifyEvent> plain = MakeSink();
    // One byte is enough to start a parser, and with no headers seen the default boundary applies.
    std::string one = "x";
    plain->OnAlertData(one.data(), 1);
    EXPECT_EQ(plain->Boundary(), "--hikboundary");
}

TEST_F(NotifyEventTest, TheAlertParsersLinesNameTheDevice)
{
    hostcapture::Scope capture;
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    const std::string broken = Part(Field("eventType", "IO") + "<inputIOPortID>7</inputIOPortI>");
    sink->OnAlertData(broken.data(), unsigned(broken.size()));
    const std::vector<hostcapture::Sent> logs = hostcapture::OfType(HostPacketLog);
    ASSERT_EQ(logs.size(), 1u);
    // Position 0 makes this a check of how the line begins; the parser's reason in the brackets is
    // left open.
    EXPECT_EQ(logs[0].text.rfind("cam.example - Skipping an alert document that does not parse (", 0), 0u)
        << logs[0].text;
}

TEST_F(NotifyEventTest, AnExceptionInTheFeedDropsTheParserAndIsLogged)
{
    hostcapture::Scope capture;
    AnalyticEventNames names;
    // The lookup runs while the alert data is being parsed, so its exception arises in the middle
    // of the feed.
    names.idByAlertType = [](const char*) -> int { throw std::runtime_error("table unavailable"); };
    std::unique_ptr<CNotifyEvent> sink = MakeSink(names);
    std::string doc = Event("linedetection", "channelID", 1, "active", "2023-04-05T06:07:08");
    // The exception stays inside the sink: the caller gets false and the log gets the reason.
    EXPECT_FALSE(sink->OnAlertData(doc.data(), unsigned(doc.size())));
    EXPECT_FALSE(sink->HasParser());
    std::vector<hostcapture::Sent> logs = hostcapture::OfType(HostPacketLog);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "(cam.example): error 'table unavailable' parsing metadata response.");
    EXPECT_EQ(logs[0].level, 75);

    // Motion does not depend on the throwing lookup, so the same sink can show that it has
    // recovered.
    std::string motion = Event("VMD", "channelID", 3, "active", "2023-04-05T06:07:08");
    sink->OnAlertData(motion.data(), unsigned(motion.size()));
    EXPECT_EQ(sink->MotionStates().count(3), 1u) << "the next data starts a new parser";
}

TEST(NotifyEventStream, OpensTheAlertStreamAndTakesItsHeadersAndData)
{
    // These four are declared outside the inner block so that they outlive the sink, whose
    // destructor still cancels the transfer and reports to the observer.
    ipcam::CDelayedExecutor executor;
    StreamChannel channel;
    RecordingObserver observer;
    ManualClock clock;
    {
        CNotifyEvent sink(kEndpoint, &channel, &executor, &observer, "ISAPI/Event/notification/alertStream", {},
                          clock.Function());
        ASSERT_NE(sink.Channel(), nullptr);
        EXPECT_EQ(sink.Channel()->InactivitySeconds(), 60);
        EXPECT_EQ(channel.opens, 0) << "never opened inside the constructor";
        // The constructor left the opening to the executor, so the request goes out when the due
        // work is run.
        executor.RunDue();
        ASSERT_EQ(channel.opens, 1);
        EXPECT_EQ(channel.url, "http://cam.example:8080/ISAPI/Event/notification/alertStream");

        channel.Header("HTTP/1.1 200 OK\r\n");
        channel.Header("Content-Type: multipart/mixed; boundary=alerts\r\n");
        // The empty line ends the headers; the boundary is checked after it.
        channel.Header("\r\n");
        EXPECT_EQ(sink.Boundary(), "--alerts");
        std::string body = Event("VMD", "channelID", 4, "active", "2023-04-05T06:07:08", "--alerts") +
                           Event("IO", "inputIOPortID", 2, "active", "2023-04-05T06:07:08", "--alerts");
        // Pieces of 100 bytes do not line up with the parts, much as data arrives from a network.
        for (size_t at = 0; at < body.size(); at += 100)
            channel.Data(body.substr(at, 100));
        EXPECT_EQ(sink.MotionStates().at(4).state, 1);
        EXPECT_EQ(sink.PendingAlarmCount(), 1);
        ASSERT_FALSE(observer.calls.empty());
        EXPECT_EQ(observer.calls.front(), "connected 1 ISAPI/Event/notification/alertStream");
        // Clears the list so that what the observer gets from here on comes from the sink's end.
        observer.calls.clear();
    }
    EXPECT_EQ(channel.cancels, 1) << "the sink's end ends the transfer";
    EXPECT_EQ(observer.calls, std::vector<std::string>{"closed"});
}

} // namespace
