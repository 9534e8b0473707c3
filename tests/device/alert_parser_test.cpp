/*
 * Feeds an alert stream parser bytes in chosen chunks and compares the events it hands to a
 * recording sink with the expected ones. Small builders nest to make the input: elements go into a
 * document, a document into a multipart part, parts into a stream, so a test can damage one level
 * and keep the others well formed. The parser carries unfinished input from one call to the next,
 * so each scenario takes a fresh parser and sink. Other tests cover the time and boundary helpers,
 * the buffer limit and how reading resumes after damaged input.
 */
#include "device/AlertParser.h"

#include "core/Utilities.h"
#include "../network/HostCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One callback as the sink saw it. The event info is held by value, so a record stays valid after
// the callback returns, and analytic is -1 for the kinds that carry no analytic id.
struct Call {
    std::string kind; // "IO", "VMD", "videoloss", "analytic"
    int id;           // port or channel
    EventInfo info;
    int analytic;

    // Lets whole vectors of calls be compared, so a test checks order and number of events as well
    // as their content.
    bool operator==(const Call& o) const
    {
        return kind == o.kind && id == o.id && info.notActive == o.info.notActive &&
               info.eventTime == o.info.eventTime && info.activePostCount == o.info.activePostCount &&
               analytic == o.analytic;
    }
};

// Makes a failed comparison print readable events. It sits in the same namespace as Call so that
// the test framework finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Call& c)
{
    return out << c.kind << "(" << c.id << ", notActive " << c.info.notActive << ", time " << c.info.eventTime
               << ", post " << c.info.activePostCount << ", analytic " << c.analytic << ")";
}

// Stores the callbacks of all four kinds in one list, which keeps their order across kinds. Each
// callback dereferences info, so the parser must pass a real object.
class RecordingSink : public hik::IEventSink {
public:
    void OnMotion(int channel, const EventInfo* info) override { calls.push_back({"VMD", channel, *info, -1}); }
    void OnVideoLoss(int channel, const EventInfo* info) override
    {
        calls.push_back({"videoloss", channel, *info, -1});
    }
    void OnAlarmInput(int port, const EventInfo* info) override { calls.push_back({"IO", port, *info, -1}); }
    void OnAnalytic(int channel, const EventInfo* info, int id) override
    {
        calls.push_back({"analytic", channel, *info, id});
    }
    std::vector<Call> calls;
};

// A table of two analytics with ids 0 and 4. Id 0 is a valid analytic, so "not found" has to be
// kNone and cannot be tested as zero.
AnalyticEventNames TwoAnalytics()
{
    AnalyticEventNames names;
    names.idByAlertType = [](const char* type) {
        if (std::strcmp(type, "linedetection") == 0)
            return 0;
        if (std::strcmp(type, "attendedBaggage") == 0)
            return 4;
        return AnalyticEventNames::kNone;
    };
    names.name = [](int id) { return id == 0 ? std::string("Line Cross") : std::string("Object Removed"); };
    return names;
}

// One document with the given fields (each a complete element, or empty for none).
std::string Alert(const std::string& fields)
{
    return "<EventNotificationAlert version=\"2.0\" xmlns=\"urn:example:alerts\">" + fields +
           "</EventNotificationAlert>";
}

// The text goes in unescaped, so a test can pass an entity or markup through to the parser.
std::string Field(const char* name, const std::string& text)
{
    return std::string("<") + name + ">" + text + "</" + name + ">";
}

// A null state or time leaves the element out altogether, which the parser treats differently from
// an element it cannot read. The id element is named by the caller because alarm inputs use
// inputIOPortID and the other kinds channelID.
std::string Event(const char* type, const char* idName, const std::string& id, const char* state,
                  const char* time = "2023-04-05T06:07:08+08:00")
{
    std::string fields = Field("ipAddress", "10.0.0.5") + Field(idName, id) + Field("eventType", type);
    if (state != nullptr)
        fields += Field("eventState", state);
    if (time != nullptr)
        fields += Field("dateTime", time);
    return Alert(fields);
}

// A multipart part as the device sends it.
std::string Part(const std::string& document, const std::string& boundary = "--hikboundary")
{
    // The CR LF after the document belongs to the body and is counted in Content-Length. It
    // follows the end tag, so two bytes remain unread once the document has been dispatched.
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + document + "\r\n";
    return boundary +
           "\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The default time in Event carries +08:00, yet the expected value is 06:07:08 UTC: the parser
// does not apply the offset.
const int64_t kApril5 = 1680674828LL * 1000000000LL; // 2023-04-05 06:07:08 UTC

// Nanoseconds since 1970, the unit of eventTime. Tests take it before and after a parse to bracket
// a value that falls back to the current time.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The stream used by the chunking tests: motion, a broken document, video loss, a document whose end
// never came, an alarm input and the end of a motion event.
std::string MixedStream()
{
    // Six parts give four events. The second part closes eventState with the wrong tag, and the
    // fourth has no end tag, so the parser must give up port 9 when the next document starts and
    // still report port 3. The last two times are written without a zone and with Z, one and two
    // seconds after the first.
    return Part(Event("VMD", "channelID", "1", "active")) +
           Part(Alert(Field("eventType", "VMD") + Field("channelID", "3") + "<eventState>active</dateTime>")) +
           Part(Event("videoloss", "channelID", "2", "active")) +
           Part("<EventNotificationAlert><eventType>IO</eventType><inputIOPortID>9</inputIOPortID>") +
           Part(Event("IO", "inputIOPortID", "3", "active", "2023-04-05T06:07:09")) +
           Part(Event("VMD", "channelID", "1", "inactive", "2023-04-05T06:07:10Z"));
}

// The events of MixedStream in order. Channel 3 and port 9 are absent because their documents are
// broken, and the last entry has notActive 1 for the ended motion.
std::vector<Call> MixedCalls()
{
    return {
        {"VMD", 1, {0, kApril5, -1}, -1},
        {"videoloss", 2, {0, kApril5, -1}, -1},
        {"IO", 3, {0, kApril5 + 1000000000LL, -1}, -1},
        {"VMD", 1, {1, kApril5 + 2000000000LL, -1}, -1},
    };
}

TEST(AlertParser, DispatchesTheSameEventsHoweverTheStreamIsChunked)
{
    const std::string stream = MixedStream();
    const std::vector<Call> expected = MixedCalls();

    {
        RecordingSink sink;
        AlertParser parser(&sink, "--hikboundary");
        parser.Feed(stream.data(), unsigned(stream.size()));
        EXPECT_EQ(sink.calls, expected) << "in one chunk";
    }
    // The cut runs from 0 up to and including the full size, so the loop splits the stream at each
    // byte position and also covers an empty chunk before and after the whole stream.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        RecordingSink sink;
        AlertParser parser(&sink, "--hikboundary");
        parser.Feed(stream.data(), unsigned(cut));
        parser.Feed(stream.data() + cut, unsigned(stream.size() - cut));
        ASSERT_EQ(sink.calls, expected) << "cut at " << cut;
    }
    {
        RecordingSink sink;
        AlertParser parser(&sink, "--hikboundary");
        for (char c : stream)
            parser.Feed(&c, 1);
        EXPECT_EQ(sink.calls, expected) << "one byte at a time";
    }
    // The fixed seed lets a failing round be repeated. A chunk may have length 0, which must
    // change nothing; the loop still ends because later draws move it on.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        RecordingSink sink;
        AlertParser parser(&sink, "--hikboundary");
        size_t at = 0;
        while (at < stream.size()) {
            size_t n = std::min(stream.size() - at, size_t(random() % 300));
            parser.Feed(stream.data() + at, unsigned(n));
            at += n;
        }
        ASSERT_EQ(sink.calls, expected) << "random chunks, round " << round;
    }
}

TEST(AlertParser, DispatchesADocumentOnceWhenItsLastByteArrives)
{
    const std::string doc = Part(Event("VMD", "channelID", "1", "active"));
    // The first feed stops inside the Content-Type line and the second ten bytes into the end tag,
    // after "EventNot". Nothing may be dispatched until the third feed completes the tag.
    size_t endTag = doc.find("</EventNotificationAlert>");
    RecordingSink sink;
    AlertParser parser(&sink, "--hikboundary");
    parser.Feed(doc.data(), 40);
    parser.Feed(doc.data() + 40, unsigned(endTag + 10 - 40)); // the end tag split
    EXPECT_TRUE(sink.calls.empty());
    parser.Feed(doc.data() + endTag + 10, unsigned(doc.size() - endTag - 10));
    EXPECT_EQ(sink.calls.size(), 1u);
    // Line ends after a finished document must not dispatch it a second time.
    parser.Feed("\r\n", 2);
    EXPECT_EQ(sink.calls.size(), 1u);
}

TEST(AlertParser, SkipsTheTailOfADocumentWhoseStartWasLost)
{
    const std::string whole = Part(Event("videoloss", "channelID", "4", "active"));
    // Event writes the channel before the type, so this tail has a type, a state, a time and an
    // end tag but neither start tag nor channel. Only the document behind the next boundary may be
    // reported.
    const std::string tail = whole.substr(whole.find("<eventType>"));
    const std::string next = Part(Event("VMD", "channelID", "2", "active"));
    RecordingSink sink;
    AlertParser parser(&sink, "--hikboundary");
    std::string chunk = tail + next;
    parser.Feed(chunk.data(), unsigned(chunk.size()));
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].kind, "VMD");
    EXPECT_EQ(sink.calls[0].id, 2);
}

TEST(AlertParser, UsesItsOwnBoundaryToSkipALeftOverTail)
{
    // The tail begins in the middle of a tag name, as if the parser had joined the stream late.
    // The same bytes then go to two parsers that differ only in their boundary.
    const std::string tail = "ntState>active</eventState></EventNotificationAlert>\r\n";
    const std::string chunk = tail + Part(Event("VMD", "channelID", "2", "active"), "--myboundary");
    {
        RecordingSink sink;
        AlertParser parser(&sink, "--myboundary");
        parser.Feed(chunk.data(), unsigned(chunk.size()));
        EXPECT_EQ(sink.calls.size(), 1u);
    }
    {
        // Without its boundary the rest of the chunk is given up.
        RecordingSink sink;
        AlertParser parser(&sink, "--hikboundary");
        parser.Feed(chunk.data(), unsigned(chunk.size()));
        EXPECT_TRUE(sink.calls.empty());
        EXPECT_EQ(parser.Buffered(), 0u);
    }
}

TEST(AlertParser, ABrokenDocumentCostsOnlyItself)
{
    // Here channelID is closed by the wrong name while the document's own end tag is intact, so
    // the parser can find where the broken document stops. The good parts on both sides must come
    // through in order.
    const std::string broken = Part(Alert(Field("eventType", "VMD") + "<channelID>1</channel>"));
    const std::string good1 = Part(Event("VMD", "channelID", "2", "active"));
    const std::string good2 = Part(Event("IO", "inputIOPortID", "5", "active"));
    RecordingSink sink;
    AlertParser parser(&sink, "--hikboundary");
    std::string chunk = good1 + broken + good2;
    parser.Feed(chunk.data(), unsigned(chunk.size()));
    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(sink.calls[0].id, 2);
    EXPECT_EQ(sink.calls[1].kind, "IO");
    EXPECT_EQ(parser.Buffered(), 2u) << "only the last part's CR LF waits";
}

// One row of the table below; an empty expected list means that the document must reach no
// callback at all.
struct FieldCase {
    const char* name;
    std::string document;
    std::vector<Call> expected;
};

// An id must read as a number from 0 to 32767, with leading blanks and a plus sign accepted;
// otherwise the event is dropped. Narrower limits are left to the sink, which is why channel 0 and
// port 40 are passed on. Event types match with their case, so "vmd" is unknown.
TEST(AlertParser, ReadsTheFieldsOfEachEventKind)
{
    // Taken before the parsing below, so that it is a lower bound for the fallback time checked at
    // the end.
    const int64_t now = NowNs();
    // The state counts as active when its text starts with "active", so "activeX" does and
    // "inactive" does not; a missing or nested state gives notActive 1. A missing time gives 0. A
    // post count of 2147483648 is one more than a 32-bit int holds and leaves the default of -1.
    const std::vector<FieldCase> cases = {
        {"motion", Event("VMD", "channelID", "1", "active"), {{"VMD", 1, {0, kApril5, -1}, -1}}},
        {"motion, state text after active",
         Event("VMD", "channelID", "7", "activeX"),
         {{"VMD", 7, {0, kApril5, -1}, -1}}},
        {"motion ended", Event("VMD", "channelID", "1", "inactive"), {{"VMD", 1, {1, kApril5, -1}, -1}}},
        {"channel with blanks and sign",
         Event("VMD", "channelID", "  +12", "active"),
         {{"VMD", 12, {0, kApril5, -1}, -1}}},
        {"channel 32767", Event("VMD", "channelID", "32767", "active"), {{"VMD", 32767, {0, kApril5, -1}, -1}}},
        {"channel 0 reaches the sink", Event("VMD", "channelID", "0", "active"), {{"VMD", 0, {0, kApril5, -1}, -1}}},
        {"channel -1", Event("VMD", "channelID", "-1", "active"), {}},
        {"channel of letters", Event("VMD", "channelID", "one", "active"), {}},
        {"channel above 32767", Event("VMD", "channelID", "32768", "active"), {}},
        {"channel below -32768", Event("VMD", "channelID", "-32769", "active"), {}},
        {"channel without text", Alert(Field("eventType", "VMD") + "<channelID/>"), {}},
        {"channel holding markup", Alert(Field("eventType", "VMD") + "<channelID><n>1</n></channelID>"), {}},
        {"no channel", Alert(Field("eventType", "VMD") + Field("eventState", "active")), {}},
        {"video loss without state",
         Event("videoloss", "channelID", "2", nullptr),
         {{"videoloss", 2, {1, kApril5, -1}, -1}}},
        {"state holding markup",
         Alert(Field("eventType", "videoloss") + Field("channelID", "2") + "<eventState><b>active</b></eventState>"),
         {{"videoloss", 2, {1, 0, -1}, -1}}},
        {"no time", Event("videoloss", "channelID", "2", "active", nullptr), {{"videoloss", 2, {0, 0, -1}, -1}}},
        {"alarm input", Event("IO", "inputIOPortID", "3", "active"), {{"IO", 3, {0, kApril5, -1}, -1}}},
        {"alarm port outside 1 to 32 reaches the sink",
         Event("IO", "inputIOPortID", "40", "active"),
         {{"IO", 40, {0, kApril5, -1}, -1}}},
        {"alarm without port", Event("IO", "channelID", "3", "active"), {}},
        {"alarm port -1", Event("IO", "inputIOPortID", "-1", "active"), {}},
        {"unknown type", Event("shelteralarmX", "channelID", "1", "active"), {}},
        {"type without text", Alert("<eventType/>" + Field("channelID", "1")), {}},
        {"no type", Alert(Field("channelID", "1")), {}},
        {"type matched as written", Event("vmd", "channelID", "1", "active"), {}},
        {"analytic",
         Alert(Field("eventType", "linedetection") + Field("channelID", "2") + Field("eventState", "active") +
               Field("activePostCount", "5") + Field("dateTime", "2023-04-05T06:07:08")),
         {{"analytic", 2, {0, kApril5, 5}, 0}}},
        {"analytic post count out of range",
         Alert(Field("eventType", "attendedBaggage") + Field("channelID", "1") +
               Field("activePostCount", "2147483648")),
         {{"analytic", 1, {1, 0, -1}, 4}}},
        {"analytic without channel", Alert(Field("eventType", "linedetection") + Field("eventState", "active")), {}},
        {"entities are processed", Event("VMD", "channelID", "&#49;", "active"), {{"VMD", 1, {0, kApril5, -1}, -1}}},
    };
    // Each row gets its own parser with the analytics table in place, so the rows with unknown
    // types also show that a lookup ending in kNone dispatches nothing.
    for (const FieldCase& c : cases) {
        RecordingSink sink;
        AlertParser parser(&sink, "--hikboundary", TwoAnalytics());
        std::string part = Part(c.document);
        parser.Feed(part.data(), unsigned(part.size()));
        EXPECT_EQ(sink.calls, c.expected) << c.name;
    }
    // A time that does not read falls back to the current time.
    RecordingSink sink;
    // An unreadable time differs from a missing one, which gives 0 in the table above. The exact
    // value is unknown, so it is checked to lie between the two readings of the clock.
    AlertParser parser(&sink, "--hikboundary");
    std::string part = Part(Event("VMD", "channelID", "1", "active", "yesterday"));
    parser.Feed(part.data(), unsigned(part.size()));
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_GE(sink.calls[0].info.eventTime, now);
    EXPECT_LE(sink.calls[0].info.eventTime, NowNs());
}

// The same event type is reported when TwoAnalytics is passed; with the default table there is no
// lookup to call, and the parser has to drop the event without trying.
TEST(AlertParser, IgnoresAnalyticEventsWithoutATable)
{
    RecordingSink sink;
    AlertParser parser(&sink, "--hikboundary");
    std::string part = Part(Event("linedetection", "channelID", "1", "active"));
    parser.Feed(part.data(), unsigned(part.size()));
    EXPECT_TRUE(sink.calls.empty());
}

// The nineteen characters run from the year to the seconds, so a fraction or zone behind them has
// no effect. Text that is too short, has a blank in place of the T or names an impossible day
// gives the current time. The year 9999 is well formed but needs about 2.5e20 nanoseconds, while a
// signed 64-bit count ends near 9.2e18.
TEST(ParseAlertTime, ReadsTheFirstNineteenCharactersAsUtc)
{
    struct Case {
        const char* text;
        int64_t seconds; // -1: the current time
    };
    const Case cases[] = {
        {"2023-04-05T06:07:08+08:00", 1680674828},
        {"2023-04-05T06:07:08", 1680674828},
        {"2023-04-05T06:07:08.123Z", 1680674828},
        {"1970-01-01T00:00:00", 0},
        {"2024-02-29T12:00:00", 1709208000},
        {"2023-02-29T12:00:00", -1}, // no such day
        {"2023-04-05 06:07:08", -1},
        {"2023-04-05T06:07", -1},
        {"", -1},
        {"garbage", -1},
        {"9999-12-31T23:59:59", -1}, // beyond what the nanosecond count holds
    };
    for (const Case& c : cases) {
        // Read before the call, so a fallback value has to lie between this and a second reading
        // afterwards.
        int64_t before = NowNs();
        int64_t value = ParseAlertTime(c.text);
        if (c.seconds >= 0) {
            EXPECT_EQ(value, c.seconds * 1000000000LL) << c.text;
        } else {
            EXPECT_GE(value, before) << c.text;
            EXPECT_LE(value, NowNs()) << c.text;
        }
    }
    // A null text also falls back to the current time instead of being read.
    EXPECT_GT(ParseAlertTime(nullptr), 0);
}

// The result is what follows "boundary=" up to the line end, with two dashes put in front, as the
// parser's constructor expects it. Later parameters are not cut off, so "abc; charset=x" stays
// whole. An empty value gives an empty string and not a bare "--", which callers can tell apart
// from a real boundary.
TEST(BoundaryFromHeaderLine, TakesTheValueAsWritten)
{
    struct Case {
        const char* line;
        const char* boundary;
    };
    const Case cases[] = {
        {"Content-Type: multipart/mixed; boundary=boundary\r\n", "--boundary"},
        {"Content-Type: multipart/mixed; boundary=boundary\n", "--boundary"},
        {"Content-Type: multipart/mixed; boundary=abc", "--abc"},
        {"Content-Type: multipart/mixed; boundary=abc; charset=x\r\n", "--abc; charset=x"},
        {"Content-Type: multipart/mixed; boundary=\r\n", ""},
        {"Content-Type: multipart/mixed; boundary=\n", ""},
        {"Content-Type: multipart/mixed; boundary=", ""},
        {"Content-Type: multipart/mixed\r\n", ""},
        {"boundary=x\r\n", "--x"},
        {"\r\n", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BoundaryFromHeaderLine(c.line), c.boundary) << c.line;
}

// Covers one overlong document from start to recovery, then the limit on log messages. The log
// text is compared in full, so the name, the byte limit and the count are part of what the test
// fixes.
TEST(AlertParser, DropsAnOverlongDocumentLogsOnceAndResynchronises)
{
    hostcapture::Scope capture;
    RecordingSink sink;
    const size_t limit = 4096;
    AlertParser parser(&sink, "--hikboundary", {}, limit);
    parser.SetLogName("127.0.0.9");
    // The parser reads the time through a reference to this variable, so raising it later moves
    // the parser's clock without waiting.
    int64_t now = 5 * AlertParser::kLogIntervalNs;
    parser.SetClock([&now] { return now; });

    // Start tag, type and channel arrive but no end tag, so everything fed next counts as part of
    // this document.
    std::string start = Part("<EventNotificationAlert><eventType>VMD</eventType><channelID>1</channelID>");
    parser.Feed(start.data(), unsigned(start.size()));
    std::string filler(1000, 'x');
    for (int i = 0; i < 50; ++i) {
        parser.Feed(filler.data(), unsigned(filler.size()));
        // The buffer may exceed the limit by at most the chunk just fed: 50 chunks bring 50000
        // bytes, yet no more than 5096 may be held.
        ASSERT_LE(parser.Buffered(), limit + filler.size());
    }
    // The rest of the overlong document, then a good one.
    std::string rest = "<eventState>active</eventState></EventNotificationAlert>\r\n" +
                       Part(Event("videoloss", "channelID", "3", "active"));
    // The first bytes end the overlong document and must not revive it: only the video loss behind
    // it is reported, not the motion on channel 1.
    parser.Feed(rest.data(), unsigned(rest.size()));
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].kind, "videoloss");

    std::vector<hostcapture::Sent> logs = hostcapture::OfType(HostPacketLog);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, 50);
    EXPECT_EQ(logs[0].text, "127.0.0.9 - An alert document grew beyond 4096 bytes without ending; skipping to the "
                            "next one.");

    // Episodes within the interval are counted, not logged; the first one after it tells the count.
    auto episode = [&] {
        // The start and ten fillers bring over 10000 bytes, so each call passes the limit of 4096
        // once, and the rest then delivers one good document.
        parser.Feed(start.data(), unsigned(start.size()));
        for (int i = 0; i < 10; ++i)
            parser.Feed(filler.data(), unsigned(filler.size()));
        parser.Feed(rest.data(), unsigned(rest.size()));
    };
    // The clock stands still here, so these three episodes are counted silently. Their three
    // documents and the earlier one make the four calls expected below.
    for (int i = 0; i < 3; ++i)
        episode();
    EXPECT_EQ(hostcapture::OfType(HostPacketLog).size(), 1u);
    EXPECT_EQ(sink.calls.size(), 4u) << "the documents after each overlong one still arrive";
    // Moving on by exactly one interval is enough. The next episode is logged and reports the
    // three before it, without counting itself.
    now += AlertParser::kLogIntervalNs;
    episode();
    logs = hostcapture::OfType(HostPacketLog);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].text, "127.0.0.9 - An alert document grew beyond 4096 bytes without ending; skipping to the "
                            "next one. (3 more since 60 s ago)");
}

TEST(AlertParser, ResynchronisesAtAStartTagCutByAChunkEdge)
{
    RecordingSink sink;
    AlertParser parser(&sink, "--hikboundary", {}, 1024);
    std::string flood(3000, 'y');
    parser.Feed(flood.data(), unsigned(flood.size()));
    std::string doc = Event("VMD", "channelID", "6", "active"); // no boundary before it
    // The first ten bytes end after "EventNoti", inside the start tag. While skipping, the parser
    // must therefore keep the end of a chunk that could begin a start tag, or this document would
    // be lost.
    parser.Feed(doc.data(), 10);
    parser.Feed(doc.data() + 10, unsigned(doc.size() - 10));
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].id, 6);
}

// Each input is followed by one good part on the same parser, without any reset, so the part must
// be read from whatever state the input left behind.
TEST(AlertParser, HostileStreamsStayBoundedAndLaterDocumentsStillArrive)
{
    hostcapture::Scope capture;
    std::mt19937 random(11);
    const std::string good = Part(Event("VMD", "channelID", "2", "active"));

    struct Hostile {
        const char* name;
        std::string bytes;
    };
    std::string noise(300000, '\0');
    for (char& c : noise)
        c = char(random() % 256);
    std::string tags;
    while (tags.size() < 300000)
        tags += "<EventNotificationAlert><EventNotificationAlert></Event";
    // Five thousand elements are opened and none is closed, but the document's end tag is present,
    // so the parser does get a complete document to examine.
    std::string deep = "<EventNotificationAlert>";
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    deep += "</EventNotificationAlert>";
    std::string endTags;
    while (endTags.size() < 100000)
        endTags += "</EventNotificationAlert>";
    std::string huge = "<EventNotificationAlert>" + std::string(400000, 'z') + "</EventNotificationAlert>";
    const Hostile cases[] = {
        {"random bytes", noise},
        {"start tags without end", tags},
        {"deeply nested document", deep},
        {"end tags only", endTags},
        {"a document beyond the limit", huge},
        {"no boundary at all", std::string(100000, '-')},
    };
    for (const Hostile& c : cases) {
        RecordingSink sink;
        AlertParser parser(&sink, "--hikboundary");
        for (size_t at = 0; at < c.bytes.size(); at += 16384) {
            size_t n = std::min<size_t>(16384, c.bytes.size() - at);
            parser.Feed(c.bytes.data() + at, unsigned(n));
            // The same bound as for a small limit: the buffer holds at most the limit and the
            // chunk just added.
            ASSERT_LE(parser.Buffered(), AlertParser::kDefaultLimit + 16384) << c.name;
        }
        // Only the last call is compared, so the test does not fix how many events the input
        // itself may have produced.
        parser.Feed(good.data(), unsigned(good.size()));
        ASSERT_FALSE(sink.calls.empty()) << c.name;
        EXPECT_EQ(sink.calls.back().id, 2) << c.name;
        EXPECT_EQ(sink.calls.back().kind, "VMD") << c.name;
    }
}

} // namespace

namespace {

// Damaged copies of a real stream, fed in random chunks: the buffer stays within its limit and a good
// document sent afterwards is always read.
TEST(AlertParser, SurvivesDamagedStreams)
{
    const std::string stream = MixedStream();
    const std::string good = Part(Event("VMD", "channelID", "9", "active"));
    // Pieces that open something without closing it, such as a comment or a CDATA section, or that
    // look like half a tag. The zero byte is built by length because a C string would end before
    // it.
    const std::string fragments[] = {"<EventNotificationAlert",
                                     "</EventNotificationAlert>",
                                     "--hikboundary",
                                     "<!--",
                                     "<![CDATA[",
                                     "&",
                                     "<",
                                     ">",
                                     std::string(1, '\0'),
                                     "</Event"};
    std::mt19937 random(2024);
    const size_t limit = 2048;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = stream;
        int edits = 1 + int(random() % 8);
        // One to eight edits are made. The check for empty text protects the remainder by
        // bytes.size() from a division by zero after erasures.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            size_t at = random() % bytes.size();
            // The edits overwrite one byte, erase up to 63, copy up to 199 bytes from elsewhere in
            // the stream, or insert a fragment. Erasing and copying near the end are cut short by
            // std::string itself.
            switch (random() % 4) {
            case 0:
                bytes[at] = char(random() % 256);
                break;
            case 1:
                bytes.erase(at, random() % 64);
                break;
            case 2:
                bytes.insert(at, bytes.substr(random() % bytes.size(), random() % 200));
                break;
            default:
                bytes.insert(at, fragments[random() % (sizeof fragments / sizeof fragments[0])]);
                break;
            }
        }
        RecordingSink sink;
        AlertParser parser(&sink, "--hikboundary", TwoAnalytics(), limit);
        size_t at = 0;
        while (at < bytes.size()) {
            // Chunks have 1 to 700 bytes; the added 1 makes each step move forward.
            size_t n = std::min(bytes.size() - at, size_t(1 + random() % 700));
            parser.Feed(bytes.data() + at, unsigned(n));
            ASSERT_LE(parser.Buffered(), limit + n) << "round " << round;
            at += n;
        }
        parser.Feed(good.data(), unsigned(good.size()));
        ASSERT_FALSE(sink.calls.empty()) << "round " << round;
        // None of the events in MixedCalls has id 9, so finding it last shows that the good part
        // was read.
        ASSERT_EQ(sink.calls.back().id, 9) << "round " << round;
    }
}

} // namespace
