/*
 * Checks how the metadata stream opens its channel, stays open and comes back after an error or
 * silence. The stream queues its opening on a delayed executor, the channel then feeds header
 * lines, chunks and errors back into it, and from these it renews its inactivity check or queues a
 * reopening. The logic tests play the channel and move a fake clock themselves; the later ones put
 * a real curl channel and a simulated alert stream behind the same class. Recorder is the shared
 * witness of what the stream told its owner, and the closing test uses the real observer to look
 * at the host's log.
 */
#include "network/MetadataHttpChannel.h"

#include "ChannelHarness.h"
#include "HostCapture.h"
#include "QuietHttpChannel.h"
#include "StreamSim.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using ipcam::CMetadataHttpChannel;

namespace {

const int64_t kSecondNs = 1000000000LL;
// Has no leading slash, because the stream puts one between the host part and the path. The
// simulator's rule needs a full path and adds its own.
const char* const kAlertPath = "ISAPI/Event/notification/alertStream";

// Everything the observer heard, in order, with the details tests look at.
struct Recorder : ipcam::IChannelObserver {
    // One error report without its text. `retrying` is the stream's promise to its owner that it
    // will open again by itself.
    struct Error {
        uint16_t code;
        bool retrying;
        std::string path;
        uint32_t scheme;
    };
    void OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code, const char*, uint32_t) override
    {
        errors.push_back({code, retrying, path, scheme});
        // `events` keeps a short line per call, so a test can check the order across different
        // kinds of calls, which the separate lists cannot show.
        events.push_back("error " + std::to_string(code));
    }
    void OnHeaders(std::vector<std::string>& lines, const std::string&) override
    {
        blocks.push_back(lines);
        // Twelve characters take in the version and the status: "HTTP/1.1 401" is exactly that
        // long.
        events.push_back("headers " + (lines.empty() ? std::string() : lines.front().substr(0, 12)));
    }
    void OnConnected(uint32_t scheme, const std::string& path) override
    {
        ++connected;
        connectedScheme = scheme;
        connectedPath = path;
        // A good response reports the connection again with its chunks. Repeats in a row become
        // one entry in `events`, while `connected` counts them all.
        if (events.empty() || events.back() != "connected")
            events.push_back("connected");
    }
    void OnClosed() override
    {
        ++closed;
        events.push_back("closed");
    }
    void OnMessage(const char* text) override { messages.push_back(text); }
    void SetName(const std::string&) override { }

    // Compares whole messages, so a reworded message counts as not heard.
    bool Heard(const std::string& text) const
    {
        for (const std::string& m : messages)
            if (m == text)
                return true;
        return false;
    }

    std::vector<Error> errors;
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::string> messages;
    std::vector<std::string> events;
    int connected = 0;
    uint32_t connectedScheme = 0;
    std::string connectedPath;
    int closed = 0;
};

// Stands in for the continuous channel: records what the stream asks of it.
struct FakeChannel : testsupport::QuietHttpChannel {
    void Execute(std::string& url, uint32_t connect, uint32_t total, const ipcam::PrepareFunction& p,
                 ipcam::HeaderHandler& h, ipcam::DataHandler& d, ipcam::ErrorHandler& e) override
    {
        // Counted and stored before the optional throw, so a test can see that an opening was
        // attempted even when it failed. The handlers are copied, and calling the copies is how a
        // test plays the device.
        ++executes;
        lastUrl = url;
        connectTimeout = connect;
        totalTimeout = total;
        prepare = p;
        header = h;
        data = d;
        error = e;
        if (throwOnExecute)
            throw ipcam::ScheduledTaskLimitReached("full");
    }
    void Cancel() override { ++cancels; }
    const std::string& GetLocalAddress() override { return address; }

    // Passes the length separately, line end included and without a closing 0, as libcurl delivers
    // header lines.
    void Line(const std::string& text) { header(text.data(), uint32_t(text.size())); }

    int executes = 0;
    int cancels = 0;
    bool throwOnExecute = false;
    std::string lastUrl;
    uint32_t connectTimeout = 0;
    // Starts at 99 so that finding 0 later proves Execute was given 0.
    uint32_t totalTimeout = 99;
    ipcam::PrepareFunction prepare;
    ipcam::HeaderHandler header;
    ipcam::DataHandler data;
    ipcam::ErrorHandler error;
    std::string address;
};

// The stream's own logic on a fake channel and a clock the test moves.
class MetadataLogicTest : public ::testing::Test {
protected:
    std::unique_ptr<CMetadataHttpChannel> Make(int inactivity, uint32_t httpMode = 1, uint32_t scheme = 1,
                                               uint16_t port = 80)
    {
        ipcam::SEndpoint endpoint("192.0.2.7", scheme, httpMode, port);
        // The stream gets bare pointers to the fixture's channel, clock and observer, and its
        // destructor still uses them: it cancels the transfer and reports the closing. It must
        // therefore be destroyed before they are, as a local in the test body is.
        return std::make_unique<CMetadataHttpChannel>(
            endpoint, kAlertPath,
            [this](const char* d, unsigned n) {
                received.append(d, n);
                return false;
            },
            nullptr, &channel, &clock, &observer, inactivity);
    }

    // Moves the clock and runs what became due.
    void Advance(int64_t ms)
    {
        // The clock jumps in one step and due tasks run afterwards. A task queued by one of them
        // counts from the end of the jump, so a long jump does not play through a chain of delays.
        clock.AdvanceMs(ms);
        clock.RunDue();
    }

    // When the earliest task is due, relative to now (-1 when none waits).
    int64_t NextDueMs()
    {
        // The clock counts nanoseconds, so dividing by a million gives milliseconds. Two tasks
        // show up as the earlier one alone, which lets tests notice a leftover task that is due
        // sooner than expected.
        ipcam::MonotonicNs due = 0;
        return clock.NextDue(due) ? (due - clock.now) / 1000000 : -1;
    }

    harness::FakeClockExecutor clock;
    FakeChannel channel;
    Recorder observer;
    std::string received;
};

TEST_F(MetadataLogicTest, OpensInTheNextRunWithTheFixedTimeOutsAndFreshConnections)
{
    auto stream = Make(60);
    EXPECT_EQ(channel.executes, 0) << "never opened inside the constructor";
    // The id of the waiting task; it becomes -1 once the opening has run or when none could be
    // queued.
    EXPECT_GT(stream->PendingOpen(), 0);
    EXPECT_EQ(NextDueMs(), 0);
    clock.RunDue();
    ASSERT_EQ(channel.executes, 1);
    EXPECT_EQ(stream->PendingOpen(), -1);
    // The port is written out even though 80 is the standard one for http.
    EXPECT_EQ(channel.lastUrl, std::string("http://192.0.2.7:80/") + kAlertPath);
    EXPECT_EQ(channel.connectTimeout, 15u);
    // 0 means no total limit. An alert stream has no natural end, so a limit would cut off a
    // healthy one.
    EXPECT_EQ(channel.totalTimeout, 0u);
    ASSERT_FALSE(observer.messages.empty());
    EXPECT_EQ(observer.messages.front(),
              "attempting to open the metadata stream with the inactivity timeout set to 60 seconds");

    // The preparer forces a new connection and then runs the owner's own set-up.
    CURL* easy = curl_easy_init();
    bool ownerPrepared = false;
    ipcam::SEndpoint endpoint("h", 1, 1, 80);
    // The second stream gets its own fake, so its handlers and counts cannot mix with those of the
    // first.
    FakeChannel other;
    CMetadataHttpChannel withPrepare(
        endpoint, "p", [](const char*, unsigned) { return false; }, [&ownerPrepared](void*) { ownerPrepared = true; },
        &other, &clock, &observer, 0);
    withPrepare.PrepareStream(easy);
    EXPECT_TRUE(ownerPrepared);
    curl_easy_cleanup(easy);
}

TEST_F(MetadataLogicTest, InactivitySecondsDecideEveryCheck)
{
    struct Case {
        int given;
        int32_t kept;
        // The first check after an opening comes at 60 seconds whatever limit was given, except
        // that 0 or a negative limit means no check at all.
        int64_t afterOpenMs;   // first check after the open (-1: none)
        int64_t afterHeaderMs; // check after a header line or chunk (-1: none)
    } cases[] = {
        {60, 60, 60000, 60000},    {5, 10, 60000, 10000}, {10, 10, 60000, 10000},
        {120, 120, 60000, 120000}, {0, 0, -1, -1},        {-4, -4, -1, -1},
    };
    for (const Case& c : cases) {
        FakeChannel fresh;
        channel.executes = 0;
        ipcam::SEndpoint endpoint("192.0.2.7", 1, 1, 80);
        CMetadataHttpChannel stream(
            endpoint, kAlertPath, [](const char*, unsigned) { return false; }, nullptr, &fresh, &clock, &observer,
            c.given);
        EXPECT_EQ(stream.InactivitySeconds(), c.kept) << c.given;
        clock.RunDue();
        ASSERT_EQ(fresh.executes, 1);
        EXPECT_EQ(NextDueMs(), c.afterOpenMs) << c.given;
        // The line must replace the waiting check and not add one. With a limit of 120 the
        // earliest task moves from 60000 to 120000 ms; a leftover first check would still show
        // 60000.
        fresh.Line("HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(NextDueMs(), c.afterHeaderMs) << c.given;
        fresh.data("x", 1);
        EXPECT_EQ(NextDueMs(), c.afterHeaderMs) << c.given;
        // The id of the waiting check, positive exactly in those cases where a check is expected.
        EXPECT_EQ(stream.InactivityTimer() > 0, c.afterHeaderMs >= 0) << c.given;
    }
}

TEST_F(MetadataLogicTest, UrlForms)
{
    struct Case {
        uint32_t scheme;
        uint32_t mode;
        uint16_t port;
        const char* url;
        uint32_t observerScheme;
    } cases[] = {
        {1, 1, 8080, "http://192.0.2.7:8080/", 1}, {2, 3, 8443, "https://192.0.2.7:8443/", 2},
        {2, 2, 8443, "https://192.0.2.7:443/", 2}, // the port stays in the url in the HTTPS-first mode
        {1, 2, 8443, "http://192.0.2.7:80/", 1},   {1, 1, 0, "http://192.0.2.7/", 1},
    };
    for (const Case& c : cases) {
        // Url, Scheme and Path answer without an opening. The clock is not run here, so each
        // stream goes away with its opening still waiting.
        auto stream = Make(60, c.mode, c.scheme, c.port);
        EXPECT_EQ(stream->Url(), std::string(c.url) + kAlertPath);
        EXPECT_EQ(stream->Scheme(), c.observerScheme);
        EXPECT_EQ(stream->Path(), kAlertPath);
    }

    const std::string url = "https://198.51.100.1:7443/Event/alert";
    // The other constructor takes a finished URL. It has no separate path, so Path and the
    // observer get the whole URL, and the scheme is the one passed as the last argument.
    CMetadataHttpChannel ready(
        url, [](const char*, unsigned) { return false; }, nullptr, &channel, &clock, &observer, 30, 2);
    EXPECT_EQ(ready.Url(), url);
    EXPECT_EQ(ready.Path(), url);
    EXPECT_EQ(ready.Scheme(), 2u);
    clock.RunDue();
    EXPECT_EQ(channel.lastUrl, url);
    channel.Line("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(observer.connectedPath, url);
    EXPECT_EQ(observer.connectedScheme, 2u);
}

TEST_F(MetadataLogicTest, AFullExecutorLeavesTheStreamClosedAndSaysSo)
{
    // With both limits at 0 the executor takes no task, so a constructor can only report that its
    // opening was not queued. It does not throw.
    clock.SetLimits(0, 0);
    {
        auto stream = Make(60);
        EXPECT_EQ(stream->PendingOpen(), -1);
        CMetadataHttpChannel ready(
            "http://h/p", [](const char*, unsigned) { return false; }, nullptr, &channel, &clock, &observer, 60, 1);
    }
    EXPECT_TRUE(observer.Heard("build url constructor unable to queue a send request"));
    EXPECT_TRUE(observer.Heard("url constructor unable to queue a send request"));
    EXPECT_EQ(channel.executes, 0);

    // Refused reopen and refused inactivity check.
    clock.SetLimits(0, 16);
    auto stream = Make(30);
    clock.RunDue();
    clock.SetLimits(0, 0);
    channel.Line("HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(observer.Heard("failed to queue inactivity check"));
    // The old check is gone and the new one was refused, so the id must be -1 and not the id of a
    // task that no longer waits.
    EXPECT_EQ(stream->InactivityTimer(), -1);
    channel.error(503, "", 1);
    EXPECT_TRUE(observer.Heard("OnError unable to queue a send request"));
    EXPECT_EQ(stream->PendingOpen(), -1);
    // Called directly, because with a full executor no check is left to call it.
    stream->OnInactivity();
    EXPECT_TRUE(observer.Heard("OnInactivity unable to queue a send request"));
}

TEST_F(MetadataLogicTest, FinalStatusesStopAndOthersReopenOnceAfterFifteenSeconds)
{
    struct Case {
        // 401 and 490 are final, since repeating a request with the same credentials would not
        // help. Other statuses, libcurl's codes such as 7 and 18, and the local codes 101 and 102
        // lead to another attempt.
        uint16_t code;
        bool final;
    } cases[] = {{401, true}, {490, true}, {403, false}, {503, false},
                 {7, false},  {18, false}, {101, false}, {102, false}};
    for (const Case& c : cases) {
        FakeChannel fresh;
        Recorder heard;
        ipcam::SEndpoint endpoint("192.0.2.7", 2, 3, 443);
        CMetadataHttpChannel stream(
            endpoint, kAlertPath, [](const char*, unsigned) { return false; }, nullptr, &fresh, &clock, &heard, 60);
        clock.RunDue();
        ASSERT_EQ(fresh.executes, 1);
        EXPECT_FALSE(fresh.error(c.code, "", 1));
        EXPECT_EQ(stream.InactivityTimer(), -1) << "an error ends the inactivity check";
        // Reported to the observer as well, but it must find the reopening already queued and not
        // add a second one.
        fresh.error(c.code, "", 1); // a second report before the reopen
        ASSERT_EQ(heard.errors.size(), 2u);
        EXPECT_EQ(heard.errors[0].retrying, !c.final) << c.code;
        EXPECT_EQ(heard.errors[0].code, c.code);
        EXPECT_EQ(heard.errors[0].scheme, 2u);
        EXPECT_EQ(heard.errors[0].path, kAlertPath);
        if (c.final) {
            EXPECT_EQ(NextDueMs(), -1) << c.code;
            // An hour in one jump: with nothing queued there is nothing to run, and the count
            // stays at the first opening.
            Advance(3600 * 1000);
            EXPECT_EQ(fresh.executes, 1) << c.code << " is never retried";
        } else {
            EXPECT_EQ(NextDueMs(), 15000) << c.code;
            // One millisecond before the 15 seconds are over nothing may happen yet.
            Advance(14999);
            EXPECT_EQ(fresh.executes, 1);
            Advance(1);
            EXPECT_EQ(fresh.executes, 2) << c.code;
            // After the reopening the earliest task is its first check. A second reopening left
            // from the second error would be due sooner and show up here.
            EXPECT_EQ(NextDueMs(), 60000) << "one reopen per error spell, not one per error";
            // This jump runs the check, which closes the stream and queues an opening for one
            // second after the jump's end. That is why the count is still 2.
            Advance(3600 * 1000);
            EXPECT_EQ(fresh.executes, 2);
        }
    }
}

TEST_F(MetadataLogicTest, InactivityClosesReportsAndReopensAfterOneSecond)
{
    auto stream = Make(10);
    clock.RunDue();
    channel.Line("HTTP/1.1 200 OK\r\n");
    channel.Line("\r\n");
    // Five rounds of 9999 ms make almost 50 seconds, five times the limit, and yet no check fires,
    // because each chunk starts the ten seconds again.
    for (int i = 0; i < 5; ++i) { // data keeps the stream open
        Advance(9999);
        channel.data("--boundary\r\n", 12);
    }
    EXPECT_EQ(channel.cancels, 0);
    EXPECT_TRUE(observer.errors.empty());
    Advance(10000);
    EXPECT_TRUE(observer.Heard("closing metadata stream due to inactivity"));
    ASSERT_EQ(observer.errors.size(), 1u);
    // 103 is the local code for a silent stream. No device reply is involved, and the stream
    // reports it itself before it opens again.
    EXPECT_EQ(observer.errors[0].code, 103);
    EXPECT_TRUE(observer.errors[0].retrying);
    EXPECT_EQ(channel.cancels, 1);
    // Silence waits one second, while an error waits fifteen.
    EXPECT_EQ(NextDueMs(), 1000);
    Advance(1000);
    EXPECT_EQ(channel.executes, 2);
    EXPECT_EQ(NextDueMs(), 60000) << "a reopen again waits 60 s for its first check";

    // A check that finds an open already pending only says so.
    channel.error(503, "", 1);
    observer.errors.clear();
    stream->OnInactivity();
    EXPECT_TRUE(observer.Heard("OnInactivity send request already pending"));
    EXPECT_TRUE(observer.errors.empty());
    // Still the one cancel from before: with an opening pending, the check leaves the channel
    // alone and reports no error.
    EXPECT_EQ(channel.cancels, 1);
}

TEST_F(MetadataLogicTest, OnlyASuccessfulStatusLineIsAConnectionAndEachHeaderBlockGoesOnAlone)
{
    auto stream = Make(60);
    clock.RunDue();
    // With digest login one transfer brings two responses, first the challenge and then the real
    // one. Both pass through the same header handler.
    channel.Line("HTTP/1.1 401 Unauthorized\r\n");
    channel.Line("WWW-Authenticate: Digest realm=\"d\"\r\n");
    channel.Line("\r\n");
    // The body of the refused response is passed on to the owner all the same; it just does not
    // count as a connection.
    channel.data("<userCheck/>", 12);
    EXPECT_EQ(observer.connected, 0) << "a 401 challenge is not a connection";
    channel.Line("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(observer.connected, 1);
    channel.Line("Content-Type: multipart/mixed; boundary=MIME_boundary\r\n");
    // Two dashes are put in front of the value from the header, which gives the line that
    // separates parts in a multipart body.
    EXPECT_EQ(stream->GetBoundary(), "--MIME_boundary");
    channel.Line("\r\n");
    channel.data("--MIME_boundary\r\n", 17);
    // One report for the status line and one for the chunk.
    EXPECT_EQ(observer.connected, 2) << "every chunk of a good response confirms the connection";
    ASSERT_EQ(observer.blocks.size(), 2u);
    EXPECT_EQ(observer.blocks[0],
              (std::vector<std::string>{"HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate: Digest realm=\"d\"\r\n"}));
    EXPECT_EQ(observer.blocks[1].size(), 2u);
    EXPECT_EQ(received, "<userCheck/>--MIME_boundary\r\n");
    // The boundary is looked up in the lines of the current block. They went to the observer with
    // it, so the default is returned again; an owner that needs the real boundary must take it
    // from that block.
    EXPECT_EQ(stream->GetBoundary(), "--boundary") << "the lines went with their block";

    // Short status lines are ordinary header lines.
    channel.Line("HTTP/1.1 200\r\n"); // 14 bytes: a status line
    EXPECT_EQ(observer.connected, 3);
    channel.Line("HTTP/1.0 20\r\n"); // 13 bytes: not one
    EXPECT_EQ(observer.connected, 3);
}

TEST_F(MetadataLogicTest, BoundaryForms)
{
    // The value ends at a semicolon, surrounding quotes are removed but a space inside them is
    // kept, and a header without a boundary gives the default.
    struct Case {
        const char* line;
        const char* boundary;
    } cases[] = {
        {"Content-Type: multipart/mixed; boundary=abc\r\n", "--abc"},
        {"Content-Type: multipart/mixed; boundary=abc; charset=x\r\n", "--abc"},
        {"Content-Type: multipart/mixed; boundary=\"q r\"\r\n", "--q r"},
        {"Content-Type: multipart/mixed\r\n", "--boundary"},
    };
    for (const Case& c : cases) {
        // A new stream per case, so lines collected for the previous case cannot supply its
        // boundary. Its opening also replaces the handlers stored in the fake channel.
        auto stream = Make(60);
        clock.RunDue();
        channel.Line("HTTP/1.1 200 OK\r\n");
        channel.Line(c.line);
        EXPECT_EQ(stream->GetBoundary(), c.boundary) << c.line;
    }
}

TEST_F(MetadataLogicTest, DestroyingCancelsThePendingOpenAndTheTransfer)
{
    {
        auto stream = Make(60);
        EXPECT_TRUE(clock.HasPending());
    }
    EXPECT_FALSE(clock.HasPending());
    // Cancel is called even though the opening has not run yet, so the destructor does not depend
    // on whether a transfer was started.
    EXPECT_EQ(channel.cancels, 1);
    EXPECT_EQ(observer.closed, 1);
    EXPECT_EQ(channel.executes, 0);
    {
        auto stream = Make(10);
        clock.RunDue();
        channel.Line("HTTP/1.1 200 OK\r\n");
    }
    EXPECT_FALSE(clock.HasPending()) << "nor does the inactivity check outlive the stream";
    // Nothing may run in this hour. A task left behind would call into a stream that no longer
    // exists.
    Advance(3600 * 1000);
    EXPECT_EQ(channel.executes, 1);
}

TEST_F(MetadataLogicTest, FaultsOfTheOwnerOrTheChannelStayInside)
{
    ipcam::SEndpoint endpoint("h", 1, 1, 80);
    // The return type has to be written out: a lambda that only throws would be deduced as
    // returning void and would not fit the handler type.
    CMetadataHttpChannel throwing(
        endpoint, "p", [](const char*, unsigned) -> bool { throw std::runtime_error("parser broke"); }, nullptr,
        &channel, &clock, &observer, 60);
    clock.RunDue();
    channel.Line("HTTP/1.1 200 OK\r\n");
    // The handler is called from inside libcurl's C code, which an exception must not pass
    // through. The stream catches it, tells the observer and answers false, as for a normal chunk.
    EXPECT_NO_THROW(EXPECT_FALSE(channel.data("x", 1)));
    EXPECT_TRUE(observer.Heard("metadata stream data handling failed: parser broke"));

    FakeChannel other;
    // Without an owner's handler a chunk is dropped. An unguarded call of an empty std::function
    // would throw.
    CMetadataHttpChannel empty(endpoint, "p", nullptr, nullptr, &other, &clock, &observer, 60);
    clock.RunDue();
    EXPECT_NO_THROW(EXPECT_FALSE(other.data("x", 1)));

    // An open that the channel could not even start is tried again later.
    FakeChannel refusing;
    refusing.throwOnExecute = true;
    CMetadataHttpChannel stream(endpoint, "p", nullptr, nullptr, &refusing, &clock, &observer, 60);
    EXPECT_NO_THROW(clock.RunDue());
    EXPECT_EQ(refusing.executes, 1);
    // The failed start is treated like an error, with a new attempt queued for 15 seconds later.
    // Without it the stream would stay closed, since no handler will ever report on a transfer
    // that did not begin.
    EXPECT_GT(stream.PendingOpen(), 0);
    Advance(15000);
    EXPECT_EQ(refusing.executes, 2);
}

// ---- against the device simulator's alert stream ----

class MetadataStreamTest : public ::testing::Test {
protected:
    // Rule for the stream, named "alerts".
    static std::string Rule(bool chunked)
    {
        // The flag chooses how the body is framed, and with that how its end looks: a chunked body
        // that is cut off is recognisably incomplete, while one without a length just ends.
        return std::string("[{\"path\": \"/") + kAlertPath +
               "\", \"action\": \"stream\", \"stream\": \"alerts\", \"boundary\": \"MIME_boundary\", \"chunked\": " +
               (chunked ? "true" : "false") + "}]";
    }

    std::unique_ptr<CMetadataHttpChannel> Make(int inactivity, const char* password = "secret")
    {
        ipcam::SCredentials credentials;
        credentials.userName = "admin";
        credentials.password = password;
        // This assignment deletes the previous channel. A stream built on it must be gone by then,
        // because its destructor cancels through that pointer.
        channel = std::make_unique<ipcam::CCurlContinuousChannel>(credentials, 3, loop.delayed);
        ipcam::SEndpoint endpoint("127.0.0.1", 1, 1, uint16_t(sim.HttpPort()));
        return std::make_unique<CMetadataHttpChannel>(
            endpoint, kAlertPath,
            [this](const char* d, unsigned n) {
                received.append(d, n);
                ++chunks;
                return false;
            },
            nullptr, channel.get(), &loop.delayed, &observer, inactivity);
    }

    bool WaitFor(const std::function<bool()>& done) { return loop.RunUntil(done); }
    bool WaitReceived(size_t size)
    {
        return WaitFor([&]() { return received.size() >= size; });
    }
    // The simulator's view changes on its own threads: ask it now and then while the loop runs.
    bool WaitStream(const std::function<bool(const streamsim::StreamStatus&)>& done)
    {
        // Gives up after 300 rounds of 20 ms, about 6 seconds. These are real milliseconds, and
        // the test's clock is not moved by them.
        for (int i = 0; i < 300; ++i) {
            if (done(streamsim::Status(sim, "alerts")))
                return true;
            loop.RunFor(20);
        }
        return false;
    }
    void Advance(int64_t ms)
    {
        loop.delayed.AdvanceMs(ms);
        // Pass and not RunDue alone, since a reopening also needs the executor to start the new
        // transfer.
        loop.Pass();
    }

    devicesim::Simulator sim;
    harness::Loop loop;
    // Declared after `loop` so that it is destroyed before it; the channel was given the loop's
    // delayed executor.
    std::unique_ptr<ipcam::IHttpChannel> channel;
    Recorder observer;
    std::string received;
    int chunks = 0;
};

const std::string kEventA =
    "--MIME_boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: 96\r\n\r\n"
    "<EventNotificationAlert><eventType>VMD</eventType><eventState>active</eventState></EventNotificationAlert>\r\n";
// Unlike the first event, this one has no Content-Length. The stream does not read the parts, so
// both forms must come through byte for byte.
const std::string kEventB =
    "--MIME_boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\n\r\n"
    "<EventNotificationAlert><eventType>IO</eventType><eventState>inactive</eventState></EventNotificationAlert>\r\n";

TEST_F(MetadataStreamTest, EventsReachTheDataHandlerAcrossChunkBoundaries)
{
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked body" : "body without length");
        sim.Reset();
        sim.Rules(Rule(chunked));
        received.clear();
        chunks = 0;
        // Replaced while no stream is alive, so no call from the previous round can land in the
        // new record.
        observer = Recorder();
        auto stream = Make(60);
        // Pieces cut inside the boundary line, inside a header and inside the document.
        const std::string all = kEventA + kEventB;
        // 7 lies in the boundary line, 40 in the Content-Type line and 130 in the XML of the first
        // event. The fourth cut is three bytes into the second event, so one piece ends the first
        // event and begins the next.
        const size_t cuts[] = {7, 40, 130, kEventA.size() + 3, all.size()};
        size_t from = 0;
        for (size_t cut : cuts) {
            streamsim::Feed(sim, "alerts", all.substr(from, cut - from));
            // Each piece is awaited before the next is fed. Otherwise two could arrive together,
            // and the count of chunks would prove nothing.
            ASSERT_TRUE(WaitReceived(cut)) << "got " << received.size() << " of " << cut;
            EXPECT_EQ(received, all.substr(0, cut)) << "bytes unchanged and in order";
            from = cut;
        }
        EXPECT_GE(chunks, 5) << "each piece arrived as a chunk of its own";
        EXPECT_GE(observer.connected, 1);
        ASSERT_FALSE(observer.blocks.empty());
        bool sawBoundary = false;
        for (const std::string& line : observer.blocks.back())
            if (line.find("boundary=MIME_boundary") != std::string::npos)
                sawBoundary = true;
        EXPECT_TRUE(sawBoundary) << "the owner reads the boundary from the headers";
        EXPECT_TRUE(observer.errors.empty());
        EXPECT_EQ(streamsim::Status(sim, "alerts").openings, 1);
    }
}

TEST_F(MetadataStreamTest, SilenceReopensTheStreamAndTrafficKeepsItOpen)
{
    sim.Rules(Rule(true));
    auto stream = Make(10);
    streamsim::Feed(sim, "alerts", kEventA);
    ASSERT_TRUE(WaitReceived(kEventA.size()));

    // Events every 9 s (on the test's clock) keep the stream as it is.
    for (int i = 1; i <= 4; ++i) {
        // 9 seconds are within the limit of 10, and the event that follows restarts the count. The
        // four rounds add up to 36 seconds without an error.
        loop.delayed.AdvanceMs(9000);
        streamsim::Feed(sim, "alerts", kEventB);
        ASSERT_TRUE(WaitReceived(kEventA.size() + i * kEventB.size()));
    }
    EXPECT_TRUE(observer.errors.empty());

    // Ten silent seconds: closed, reported as 103, reopened one second later on a new connection.
    Advance(10000);
    ASSERT_EQ(observer.errors.size(), 1u);
    EXPECT_EQ(observer.errors[0].code, 103);
    EXPECT_TRUE(observer.errors[0].retrying);
    // The simulator sees the close on its own side, so this shows that the connection really ended
    // and was not just forgotten.
    ASSERT_TRUE(WaitStream([](const streamsim::StreamStatus& s) { return s.open == 0; }))
        << "the silent connection is closed";
    // The reopening waits for a clock that has not moved since, so the real time spent waiting
    // above cannot have triggered it.
    EXPECT_EQ(streamsim::Status(sim, "alerts").openings, 1);
    Advance(1000);
    ASSERT_TRUE(WaitStream([](const streamsim::StreamStatus& s) { return s.openings == 2 && s.open == 1; }));
    const size_t before = received.size();
    streamsim::Feed(sim, "alerts", kEventA);
    ASSERT_TRUE(WaitReceived(before + kEventA.size()));
    EXPECT_EQ(received.substr(before), kEventA);
    EXPECT_EQ(observer.errors.size(), 1u);
}

TEST_F(MetadataStreamTest, ARefusedStreamIsNotRetriedPastTheFinalStatuses)
{
    struct Case {
        int status;
        bool retried;
    } cases[] = {{401, false}, {490, false}, {503, true}, {404, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        sim.Reset();
        sim.Rules(Rule(false));
        // The device answers the stream's request with this status. Setting 0 further down lifts
        // the refusal, so a second attempt would succeed and be visible as an opening.
        streamsim::Refuse(sim, "alerts", c.status);
        observer = Recorder();
        auto stream = Make(60);
        ASSERT_TRUE(WaitFor([&]() { return !observer.errors.empty(); }));
        EXPECT_EQ(observer.errors[0].code, c.status);
        EXPECT_EQ(observer.errors[0].retrying, c.retried);
        EXPECT_EQ(observer.connected, 0) << "a refusal is not a connection";
        streamsim::Refuse(sim, "alerts", 0);
        Advance(14999);
        EXPECT_EQ(streamsim::Status(sim, "alerts").openings, 1);
        Advance(1);
        if (c.retried) {
            ASSERT_TRUE(WaitStream([](const streamsim::StreamStatus& s) { return s.openings == 2 && s.open == 1; }));
            streamsim::Feed(sim, "alerts", kEventA);
            ASSERT_TRUE(WaitReceived(kEventA.size()));
        } else {
            // Two minutes on the test's clock, in steps no delay of the stream can slip between.
            for (int i = 0; i < 8; ++i)
                Advance(15000);
            EXPECT_FALSE(loop.delayed.HasPending()) << "nothing left that could reopen it";
            // Real time for a request that might already be on its way to reach the simulator.
            loop.RunFor(200);
            EXPECT_EQ(streamsim::Status(sim, "alerts").openings, 1) << "no second attempt";
            EXPECT_EQ(observer.errors.size(), 1u);
        }
        stream.reset();
        received.clear();
    }
}

TEST_F(MetadataStreamTest, DigestChallengeComesBeforeTheConnection)
{
    sim.Config("{\"auth\": \"digest\"}");
    sim.Rules(Rule(false));
    auto stream = Make(60);
    streamsim::Feed(sim, "alerts", kEventA);
    ASSERT_TRUE(WaitReceived(kEventA.size()));
    // Compares the end of the data alone, since the body of the 401 response may come before the
    // event.
    EXPECT_EQ(received.substr(received.size() - kEventA.size()), kEventA);
    ASSERT_GE(observer.events.size(), 3u);
    EXPECT_EQ(observer.events[0], "headers HTTP/1.1 401");
    // The connection is reported at the status line, while the block goes on only when it is
    // complete. "connected" therefore stands before the headers of the same response, and the 401
    // block before it has no such entry.
    EXPECT_EQ(observer.events[1], "connected");
    EXPECT_EQ(observer.events[2], "headers HTTP/1.1 200");
    // Must come before the next Make, which deletes the channel this stream still points to.
    stream.reset();

    // A wrong password ends in a final 401: no further requests reach the device.
    observer = Recorder();
    auto wrong = Make(60, "wrong");
    ASSERT_TRUE(WaitFor([&]() { return !observer.errors.empty(); }));
    EXPECT_EQ(observer.errors[0].code, 401);
    EXPECT_FALSE(observer.errors[0].retrying);
    EXPECT_EQ(observer.connected, 0);
    // Taken after the failure, because the login itself already made requests. What counts is that
    // this number no longer grows.
    const size_t requests = sim.Log().size();
    for (int i = 0; i < 8; ++i)
        Advance(15000);
    loop.RunFor(200);
    EXPECT_EQ(sim.Log().size(), requests);
}

TEST_F(MetadataStreamTest, ADroppedStreamIsOpenedAgain)
{
    // A chunked body cut short is an error (retried after 15 s); a body without length simply ends,
    // and the silence that follows reopens it.
    for (bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked body" : "body without length");
        sim.Reset();
        sim.Rules(Rule(chunked));
        observer = Recorder();
        received.clear();
        auto stream = Make(20);
        streamsim::Feed(sim, "alerts", kEventA);
        ASSERT_TRUE(WaitReceived(kEventA.size()));
        streamsim::Drop(sim, "alerts");
        if (chunked) {
            ASSERT_TRUE(WaitFor([&]() { return !observer.errors.empty(); }));
            EXPECT_TRUE(observer.errors[0].retrying);
            // A broken transfer is reported with the code of the failure and not as silence, so
            // the 15 second delay applies to it.
            EXPECT_NE(observer.errors[0].code, 103);
            Advance(14000);
            EXPECT_EQ(streamsim::Status(sim, "alerts").openings, 1);
            Advance(1000);
        } else {
            ASSERT_TRUE(
                WaitFor([&]() { return channel && static_cast<ipcam::CCurlHttpChannel*>(channel.get())->IsIdle(); }));
            EXPECT_TRUE(observer.errors.empty()) << "the end of such a body is no error";
            // The limit is 20 seconds here. The ended transfer brings no more data, so the check
            // fires, and its reopening follows one second later.
            Advance(20000);
            ASSERT_EQ(observer.errors.size(), 1u);
            EXPECT_EQ(observer.errors[0].code, 103);
            Advance(1000);
        }
        ASSERT_TRUE(WaitStream([](const streamsim::StreamStatus& s) { return s.openings == 2 && s.open == 1; }));
        const size_t before = received.size();
        streamsim::Feed(sim, "alerts", kEventB);
        ASSERT_TRUE(WaitReceived(before + kEventB.size()));
        EXPECT_EQ(received.substr(before), kEventB);
    }
}

} // namespace

// An alert stream over HTTPS whose certificate is not trusted: its refusal is explained once at
// level 75 with libcurl's text, not again at every reopening.
TEST(MetadataStreamHttps, AnUntrustedStreamIsExplainedOnce)
{
    const std::string certs = devicesim::MakeTempFolder("metadata-https-certs");
    ASSERT_TRUE(devicesim::MakeCertificates(certs));
    // The certificate is not signed by the CA set below, so each handshake ends in code 60 before
    // a request is sent.
    devicesim::Simulator sim(certs + "/selfsigned.pem", certs + "/selfsigned.key");
    ipcam::SetHttpsCaFile(certs + "/ca.pem");
    // Begins before the stream exists, so the first refusal is already captured.
    hostcapture::Scope capture;
    harness::Loop loop;
    ipcam::SCredentials credentials;
    credentials.userName = "admin";
    credentials.password = "secret";
    ipcam::CCurlContinuousChannel channel(credentials, 3, loop.delayed);
    ipcam::CConnectedStateObserver observer(3);
    observer.SetName("127.0.0.1");
    {
        CMetadataHttpChannel stream(
            ipcam::SEndpoint("127.0.0.1", 2, 3, uint16_t(sim.HttpsPort())), kAlertPath,
            [](const char*, unsigned) { return false; }, nullptr, &channel, &loop.delayed, &observer, 60);
        // Counts the messages captured so far that explain a refusal. It is evaluated again on
        // each call, so it can serve both as the waiting condition and as the final count.
        auto refusals = [] {
            size_t n = 0;
            for (const auto& sent : hostcapture::OfType(HostPacketLog))
                n += sent.text.find("HTTPS refused") != std::string::npos ? 1 : 0;
            return n;
        };
        ASSERT_TRUE(loop.RunUntil([&]() { return refusals() == 1; }));
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Moves the clock by exactly one retry delay. The loop then runs in real time for the
            // handshake to fail again.
            loop.delayed.AdvanceMs(CMetadataHttpChannel::kRetrySeconds * 1000);
            loop.RunFor(300);
        }
        size_t failures = 0;
        for (const auto& sent : hostcapture::OfType(HostPacketLog))
            failures += sent.text.find("network communication error 60") != std::string::npos ? 1 : 0;
        // The first opening and the two retries make three. This keeps the check for a single
        // explanation honest, as it would also hold if the stream had not been opened again.
        EXPECT_GE(failures, 3u) << "the stream was opened again";
        EXPECT_EQ(refusals(), 1u) << "the same refusal is not explained again";
        for (const auto& sent : hostcapture::OfType(HostPacketLog)) {
            if (sent.text.find("HTTPS refused") == std::string::npos)
                continue;
            EXPECT_EQ(sent.level, LogError);
            // rfind with position 0 can match at the start alone, so this tests the beginning of
            // the message and leaves the text after the code open.
            EXPECT_EQ(sent.text.rfind("127.0.0.1 - HTTPS refused: libcurl error 60", 0), 0u) << sent.text;
        }
    }
    EXPECT_TRUE(sim.Log().empty());
    // The setting outlives this test and names a file that the next line deletes, so it is set
    // back to empty first.
    ipcam::SetHttpsCaFile(std::string());
    devicesim::RunScript({"/bin/rm", "-rf", certs});
}
