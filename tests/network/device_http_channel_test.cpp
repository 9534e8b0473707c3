/*
 * Tests CDeviceHttpChannel, which sends the requests of a CRequestList one after another, retries
 * failures and chooses between HTTP and HTTPS. The first fixture replaces the transport with
 * FakeChannel and the time with a clock the test moves: Due() or After() runs the scheduled step,
 * then Succeed() or Fail() answers the transfer it started. The wire tests use the real libcurl
 * channel against a device simulator, with retry delays still on the moved clock. The last group
 * follows TLS refusals and the fallback to plain HTTP up to the operator's log line, and checks
 * that no password goes out in clear after a fallback.
 */
#include "network/DeviceHttpChannel.h"

#include "ChannelHarness.h"
#include "HostCapture.h"
#include "QuietHttpChannel.h"

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using harness::FakeClockExecutor;
using ipcam::CDeviceHttpChannel;
using ipcam::CRequestList;
using ipcam::SRetryPolicy;

namespace {

const int64_t kMs = 1000000LL;

// Stands in for the libcurl channel: records each transfer; the test then answers it.
class FakeChannel : public testsupport::QuietHttpChannel {
public:
    // The handlers are stored as copies, because the test calls them long after Execute has
    // returned.
    struct Transfer {
        std::string url;
        ipcam::DataHandler data;
        ipcam::ErrorHandler error;
        uint32_t connectTimeout = 0;
        uint32_t totalTimeout = 0;
    };

    void Execute(std::string& url, uint32_t connectTimeout, uint32_t totalTimeout, const ipcam::PrepareFunction&,
                 ipcam::HeaderHandler&, ipcam::DataHandler& data, ipcam::ErrorHandler& error) override
    {
        // Checks on every send that the previous transfer was answered or cancelled first.
        EXPECT_FALSE(running) << "one transfer at a time";
        running = true;
        Transfer t;
        t.url = url;
        t.data = data;
        t.error = error;
        t.connectTimeout = connectTimeout;
        t.totalTimeout = totalTimeout;
        transfers.push_back(t);
    }
    // Calls no handler and leaves the transfer in the list, so tests can still count what was
    // sent.
    void Cancel() override
    {
        ++cancels;
        running = false;
    }
    bool IsRedirected() override { return redirected; }
    // These codes allow a mode 2 channel to try the other scheme; a code such as 60 does not.
    bool IsConnectFailure(uint16_t code) override { return code == 7 || code == 28 || code == 35; }
    // 1 stands for HTTP and 2 for HTTPS; without a redirect the answer is 0, whatever
    // redirectScheme holds.
    uint32_t GetRedirectScheme() override { return redirected ? redirectScheme : 0; }

    // Answers the last transfer as the channel's completion would.
    bool Succeed(const std::string& body = "<ok/>")
    {
        // A copy, so the handler being called stays valid even if the call adds a transfer to the
        // vector.
        Transfer t = Last();
        // Cleared before the handler runs, as the transfer is over by then and a new one would be
        // legitimate.
        running = false;
        std::string data = body;
        // Bodies are delivered with a closing zero byte that counts in the size: "A" arrives with
        // size 2. Handlers therefore use size - 1.
        data.push_back('\0');
        return t.data(data.data(), uint32_t(data.size()));
    }
    bool Fail(uint16_t code, const std::string& body = "")
    {
        Transfer t = Last();
        running = false;
        std::string data = body;
        data.push_back('\0');
        return t.error(code, data.data(), uint32_t(data.size()));
    }
    // With no transfer made it reports the failure and returns an empty record instead of reading
    // from an empty vector.
    Transfer Last()
    {
        EXPECT_FALSE(transfers.empty());
        return transfers.empty() ? Transfer() : transfers.back();
    }
    std::vector<std::string> Urls() const
    {
        std::vector<std::string> out;
        for (const Transfer& t : transfers)
            out.push_back(t.url);
        return out;
    }

    std::vector<Transfer> transfers;
    bool running = false;
    int cancels = 0;
    bool redirected = false;
    uint32_t redirectScheme = 2;
};

class RecordingObserver : public ipcam::IChannelObserver {
public:
    void OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code, const char*, uint32_t) override
    {
        // Gives entries such as "error 1 b retry 500": scheme, path, whether the request will be
        // retried, and the code.
        events.push_back("error " + std::to_string(scheme) + " " + path + " " + (retrying ? "retry " : "giveup ") +
                         std::to_string(code));
    }
    void OnHeaders(std::vector<std::string>&, const std::string&) override { }
    void OnConnected(uint32_t scheme, const std::string& path) override
    {
        events.push_back("ok " + std::to_string(scheme) + " " + path);
    }
    void OnClosed() override { }
    void OnMessage(const char*) override { }
    void SetName(const std::string&) override { }
    std::vector<std::string> events;
};

class DeviceHttpChannelTest : public ::testing::Test {
protected:
    // The channel keeps pointers to the fixture's fake, clock and observer. Tests hold it in a
    // local variable, so it is gone before they are.
    std::unique_ptr<CDeviceHttpChannel> Make(uint32_t mode, uint16_t port = 81, const char* host = "cam")
    {
        return std::make_unique<CDeviceHttpChannel>(ipcam::SHostAddress(mode, host, port),
                                                    SRetryPolicy([]() { return 300; }), &fake, &clock, &observer);
    }

    // The completion only counts and notes its argument, which shows both a missing and a repeated
    // call.
    std::shared_ptr<CRequestList> List()
    {
        return std::make_shared<CRequestList>(
            [this](bool ok) {
                ++completions;
                lastOk = ok;
            },
            &clock);
    }

    ipcam::SuccessHandler Record(const char* name)
    {
        // Cuts off the closing zero byte before noting the body, and returns true so that a test
        // can see the result travel back through Succeed.
        return [this, name](const char* data, uint32_t size) {
            replies.push_back(std::string(name) + ":" + std::string(data, size - 1));
            return true;
        };
    }

    // Runs what is due now, without moving the clock.
    void Due() { clock.RunDue(); }
    // Moves the clock first and then runs what became due; replies still have to be given by the
    // test.
    void After(int64_t ms)
    {
        clock.AdvanceMs(ms);
        clock.RunDue();
    }

    FakeClockExecutor clock;
    FakeChannel fake;
    RecordingObserver observer;
    int completions = 0;
    bool lastOk = false;
    std::vector<std::string> replies;
};

TEST_F(DeviceHttpChannelTest, RequestsGoOneAtATimeInOrderAndTheListCompletesOnce)
{
    auto channel = Make(1, 81);
    auto list = List();
    list->AddGet("ISAPI/System/deviceInfo", 1, Record("a"));
    list->AddGet("b", 1, Record("b"));
    list->AddGet("c", 1, Record("c"));
    EXPECT_EQ(channel->Start(list), ipcam::StartStarted);
    EXPECT_TRUE(fake.transfers.empty()) << "sends run from the executor, never inside Start";
    // The channel holds one list at a time: a second one is refused, not queued.
    EXPECT_EQ(channel->Start(List()), ipcam::StartBusy);
    Due();
    ASSERT_EQ(fake.transfers.size(), 1u);
    EXPECT_EQ(fake.Last().url, "http://cam:81/ISAPI/System/deviceInfo");
    EXPECT_EQ(fake.Last().connectTimeout, 13u);
    EXPECT_EQ(fake.Last().totalTimeout, 60u);
    EXPECT_TRUE(fake.Succeed("A")) << "the reply handler's result is the completion's";
    EXPECT_EQ(fake.transfers.size(), 1u) << "the next request is not sent inside the completion";
    Due();
    fake.Succeed("B");
    Due();
    fake.Succeed("C");
    // The channel lets go of the list with its last success, before the list's completion has run.
    EXPECT_FALSE(channel->IsBusy());
    EXPECT_EQ(completions, 0) << "the completion is a task of its own";
    auto next = List();
    next->AddGet("d", 1, Record("d"));
    EXPECT_EQ(channel->Start(next), ipcam::StartStarted) << "free at once after the last success";
    // One call covers both the completion of the first list and the first send of the next.
    Due();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(lastOk);
    EXPECT_EQ(replies, (std::vector<std::string>{"a:A", "b:B", "c:C"}));
    EXPECT_EQ(fake.Urls().back(), "http://cam:81/d");
    EXPECT_EQ(observer.events[0], "ok 1 ISAPI/System/deviceInfo");
}

TEST_F(DeviceHttpChannelTest, RetriesWaitForThePolicyAndErrorHandlersDecide)
{
    struct Case {
        bool giveUp;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        // Each case has its own fake and observer, so counting starts at zero. They are declared
        // before the channel, which uses them until it is destroyed.
        FakeChannel local;
        RecordingObserver seen;
        CDeviceHttpChannel channel(ipcam::SHostAddress(1, "cam", 80), SRetryPolicy([]() { return 300; }), &local,
                                   &clock, &seen);
        auto list = List();
        int handlerCalls = 0;
        list->AddGet("a", 1, Record("a"));
        list->AddGet("b", 1, Record("b"), ipcam::InsertBack, [&](bool& retry, uint16_t code, const char*, uint32_t) {
            ++handlerCalls;
            EXPECT_EQ(code, 500);
            // Left alone, retry means the request is sent again; setting it to false gives the
            // request up and moves on. The return value false decides neither.
            if (c.giveUp)
                retry = false;
            return false;
        });
        list->AddGet("c", 1, Record("c"));
        channel.Start(list);
        Due();
        local.Succeed();
        Due();
        After(2000); // the failing request's send was 2 s ago when it fails
        local.Fail(500, "<err/>");
        EXPECT_EQ(seen.events.back(), std::string("error 1 b ") + (c.giveUp ? "giveup" : "retry") + " 500");
        if (c.giveUp) {
            Due();
            EXPECT_EQ(local.Urls().back(), "http://cam:80/c") << "given up: the next request goes at once";
            continue;
        }
        // The delay of 15 s counts from the send, not from the failure. Two seconds are already
        // gone, so 13 s remain: nothing happens after 12999 ms, and the send comes with the next
        // one.
        After(12999);
        EXPECT_EQ(local.transfers.size(), 2u) << "15 s from the last send, not yet";
        After(1);
        ASSERT_EQ(local.transfers.size(), 3u);
        EXPECT_EQ(local.Urls().back(), "http://cam:80/b") << "the same request again; c waits";
        // This time the failure follows the send without any time passing, so the full 15 s have
        // to go by.
        local.Fail(500);
        After(14999);
        EXPECT_EQ(local.transfers.size(), 3u);
        After(1);
        EXPECT_EQ(local.transfers.size(), 4u);
        local.Succeed();
        Due();
        EXPECT_EQ(local.Urls().back(), "http://cam:80/c");
        // One call per failure: the error handler is asked again on every attempt, not just the
        // first.
        EXPECT_EQ(handlerCalls, 2);
    }
}

TEST_F(DeviceHttpChannelTest, UnhandledFailuresSkipOrRestartTheList)
{
    // A PUT without error handler (continue on failure 1) as the last request ends the list.
    {
        auto channel = Make(1);
        auto list = List();
        list->AddGet("a", 1, Record("a"));
        // With no error handler and 1 as the second argument, a failure costs only this request:
        // it is given up and not retried.
        list->AddDelete("b", 1, Record("b"));
        channel->Start(list);
        Due();
        fake.Succeed();
        Due();
        fake.Fail(403);
        EXPECT_EQ(observer.events.back(), "error 1 b giveup 403");
        Due();
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(lastOk) << "a list's completion always gets true";
        EXPECT_FALSE(channel->IsBusy());
        EXPECT_EQ(channel->Start(List()), ipcam::StartStarted);
    }
    // continue on failure 0: the whole list again, after the retry delay.
    fake.transfers.clear();
    auto channel = Make(1);
    auto list = List();
    list->AddGet("first", 1, Record("first"));
    // With 0 as the second argument the list must not go on past a failure, so even the request
    // that already succeeded is sent again.
    list->AddGet("strict", 0, Record("strict"));
    channel->Start(list);
    Due();
    fake.Succeed();
    Due();
    fake.Fail(7);
    Due();
    // Restarting is not immediate either: nothing more goes out until the clock has moved.
    EXPECT_EQ(fake.transfers.size(), 2u);
    After(15000);
    ASSERT_EQ(fake.transfers.size(), 3u);
    EXPECT_EQ(fake.Urls().back(), "http://cam:81/first");
}

TEST_F(DeviceHttpChannelTest, ModeTwoFallsBackToHttpUntilTheFirstSuccess)
{
    // The port given here does not appear in the URLs below: mode 2 uses the default port of the
    // scheme it is trying.
    auto channel = Make(2, 8443);
    auto list = List();
    list->AddGet("a", 1, Record("a"));
    list->AddGet("b", 1, Record("b"));
    channel->Start(list);
    Due();
    // An HTTPS attempt that cannot connect is followed by HTTP without waiting.
    fake.Fail(7);
    Due();
    // When HTTP fails as well, both have been tried, so the channel waits for the retry delay
    // before it starts again with HTTPS.
    fake.Fail(28);
    Due();
    EXPECT_EQ(fake.transfers.size(), 2u) << "back to HTTPS only after the retry delay";
    After(15000);
    fake.Fail(35);
    Due();
    EXPECT_EQ(fake.Urls(),
              (std::vector<std::string>{"https://cam/a", "http://cam/a", "https://cam/a", "http://cam/a"}));
    EXPECT_EQ(observer.events[0], "error 2 a retry 7");
    EXPECT_EQ(observer.events[1], "error 1 a retry 28");
    // The first success settles the scheme: from now on the channel stays with HTTP.
    fake.Succeed();
    EXPECT_EQ(channel->LastSuccessScheme(), 1u);
    Due();
    // The same code 7 that switched the scheme above now counts as an ordinary failure, and b,
    // having no error handler, is given up.
    fake.Fail(7);
    EXPECT_EQ(observer.events.back(), "error 1 b giveup 7") << "after a success a connect failure is any failure";
    EXPECT_EQ(completions, 0);
    Due();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(fake.transfers.size(), 5u) << "no switch after a success";

    // Mode 2 with a refused certificate (libcurl 60) never switches.
    FakeChannel tls;
    CDeviceHttpChannel strict(ipcam::SHostAddress(2, "cam", 443), SRetryPolicy([]() { return 300; }), &tls, &clock,
                              &observer);
    auto one = List();
    one->AddGet("x", 1, Record("x"));
    strict.Start(one);
    Due();
    // Falling back here would send requests in plain to a peer whose certificate was just refused.
    // The minute that passes below shows that no later attempt over HTTP follows either.
    tls.Fail(60);
    Due();
    After(60000);
    EXPECT_EQ(tls.Urls(), (std::vector<std::string>{"https://cam/x"}));
}

TEST_F(DeviceHttpChannelTest, BaseUrlsAndTheRedirectedScheme)
{
    // Modes 1 and 3 keep a given port, mode 2 drops it, and port 0 leaves the port out of the URL.
    EXPECT_EQ(Make(1, 444)->BaseUrl(), "http://cam:444/");
    EXPECT_EQ(Make(3, 444)->BaseUrl(), "https://cam:444/");
    EXPECT_EQ(Make(2, 444)->BaseUrl(), "https://cam/");
    EXPECT_EQ(Make(1, 0)->BaseUrl(), "http://cam/");

    // The scheme of a redirected success is the scheme the redirect led to.
    for (uint32_t redirectScheme : {1u, 2u}) {
        fake.redirected = true;
        fake.redirectScheme = redirectScheme;
        // Mode 3 asks over HTTPS, so a result of 1 in the first round can only come from the
        // redirect.
        auto channel = Make(3, 443);
        auto list = List();
        list->AddGet("a", 1, Record("a"));
        channel->Start(list);
        Due();
        fake.Succeed();
        EXPECT_EQ(channel->LastSuccessScheme(), redirectScheme);
        EXPECT_EQ(observer.events.back(), "ok " + std::to_string(redirectScheme) + " a");
        Due();
    }
}

TEST_F(DeviceHttpChannelTest, RequestsAddedByReplyHandlers)
{
    auto channel = Make(1);
    auto list = List();
    // The handler is stored in the list itself. Capturing the shared pointer would make the list
    // own itself and never be freed.
    std::weak_ptr<CRequestList> weak = list;
    list->AddGet("last", 1, [&](const char*, uint32_t) {
        auto l = weak.lock();
        l->AddGet("x", 1, Record("x"));
        l->AddGet("y", 1, Record("y"));
        // InsertCurrent puts a request in front of those waiting, so of two inserted this way the
        // later one goes first. The order becomes before, front, x, y.
        l->AddGet("front", 1, Record("front"), ipcam::InsertCurrent);
        l->AddGet("before", 1, Record("before"), ipcam::InsertCurrent);
        return false;
    });
    channel->Start(list);
    Due();
    // The handler adds its requests while the last one is being completed; the list must notice
    // them before it decides that it is finished.
    fake.Succeed();
    // Answers the four added requests; the completion has to stay away until the last of them is
    // done.
    for (int i = 0; i < 4; ++i) {
        Due();
        EXPECT_EQ(completions, 0);
        fake.Succeed();
    }
    Due();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(fake.Urls(), (std::vector<std::string>{"http://cam:81/last", "http://cam:81/before",
                                                     "http://cam:81/front", "http://cam:81/x", "http://cam:81/y"}));
}

TEST_F(DeviceHttpChannelTest, RequestsAddedAfterTheFinishWasScheduledAreSent)
{
    // After the last success: the list was let go, its finish is pending.
    auto channel = Make(1);
    auto list = List();
    list->AddGet("a", 1, Record("a"));
    channel->Start(list);
    Due();
    fake.Succeed();
    // The channel no longer holds the list, but the pending finish does its check when it runs, so
    // the late request goes out and the completion waits for it.
    list->AddGet("late", 1, Record("late"));
    Due(); // the finish runs and finds the new request
    EXPECT_EQ(completions, 0);
    Due();
    EXPECT_EQ(fake.Urls().back(), "http://cam:81/late");
    fake.Succeed();
    Due();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(channel->IsBusy());

    // After the last request was given up: the list is still attached and busy until the finish.
    auto given = List();
    given->AddDelete("gone", 1, Record("gone"));
    EXPECT_EQ(channel->Start(given), ipcam::StartStarted);
    Due();
    // No error handler, so the DELETE is given up, and as it was the last request the finish is
    // scheduled.
    fake.Fail(500);
    given->AddGet("late2", 1, Record("late2"));
    Due();
    Due();
    EXPECT_EQ(fake.Urls().back(), "http://cam:81/late2");
    fake.Succeed();
    Due();
    // Two in total, one for each list: the postponed finish did not complete a list twice.
    EXPECT_EQ(completions, 2);
    EXPECT_FALSE(channel->IsBusy()) << "never busy for good";
    EXPECT_EQ(channel->Start(List()), ipcam::StartStarted);
}

TEST_F(DeviceHttpChannelTest, AbortAndDeletionStopEverything)
{
    // Abort while a transfer runs.
    auto channel = Make(1);
    auto list = List();
    list->AddGet("a", 1, Record("a"));
    list->AddGet("b", 1, Record("b"));
    channel->Start(list);
    Due();
    FakeChannel::Transfer running = fake.Last();
    // Cancels the transfer in the transport and drops the list, so the channel can be started
    // again at once.
    channel->Abort();
    EXPECT_EQ(fake.cancels, 1);
    EXPECT_FALSE(channel->IsBusy());
    const size_t events = observer.events.size();
    // Far beyond the retry delay of 15 s, so a retry or a send of b that was left scheduled would
    // show up.
    After(100000);
    EXPECT_EQ(fake.transfers.size(), 1u);
    EXPECT_EQ(observer.events.size(), events);

    // Abort with the list's finish pending: no completion reaches a stopped device.
    auto done = List();
    done->AddGet("c", 1, Record("c"));
    EXPECT_EQ(channel->Start(done), ipcam::StartStarted);
    Due();
    fake.Succeed();
    // Between the last success and the completion the only thing left is a scheduled task, and
    // Abort has to remove that as well.
    channel->Abort();
    After(1000);
    EXPECT_EQ(completions, 0);

    // Deleting the channel with a finish pending (the given-up path) leaves nothing to run.
    auto last = List();
    last->AddDelete("d", 1, Record("d"));
    channel->Start(last);
    Due();
    fake.Fail(404);
    // The destructor must cancel the scheduled finish; otherwise the executor would later call
    // into a deleted channel.
    channel.reset();
    After(1000);
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(clock.HasPending());
}

// Walks through the steps at which the channel schedules a task and lets the executor refuse. The
// exception text tells the operator which step failed, so the texts are compared exactly.
TEST_F(DeviceHttpChannelTest, SchedulingRefusalsNameTheirStep)
{
    auto channel = Make(1);
    auto list = List();
    list->AddGet("a", 1, Record("a"));
    // With a limit of 0 the executor takes no task at all, so Start fails at its first send.
    clock.SetLimits(0, 0);
    try {
        channel->Start(list);
        FAIL() << "no exception";
    } catch (const ipcam::ScheduledTaskLimitReached& e) {
        EXPECT_STREQ(e.what(), "http channel queue send");
    }
    clock.SetLimits(0, 1024);
    // Clears what the failed Start left behind, so the next list is not answered with busy.
    channel->Abort();
    auto retried = List();
    // The error handler leaves retry untouched, which leads the failure below into the retry
    // branch.
    retried->AddGet("r", 1, Record("r"), ipcam::InsertBack,
                    [](bool&, uint16_t, const char*, uint32_t) { return false; });
    channel->Start(retried);
    Due();
    clock.SetLimits(0, 0);
    try {
        // The exception passes through the channel's error handler and reaches whoever reported
        // the failure.
        fake.Fail(500);
        FAIL() << "no exception";
    } catch (const ipcam::ScheduledTaskLimitReached& e) {
        EXPECT_STREQ(e.what(), "http channel retry");
    }
    clock.SetLimits(0, 1024);
    channel->Abort();
    auto two = List();
    two->AddGet("a", 1, Record("a"));
    channel->Start(two);
    Due();
    clock.SetLimits(0, 0);
    try {
        // The only request succeeded, so what has to be scheduled here is the end of the list.
        fake.Succeed();
        FAIL() << "no exception";
    } catch (const ipcam::ScheduledTaskLimitReached& e) {
        EXPECT_STREQ(e.what(), "http channel request list on error 1");
    }
    clock.SetLimits(0, 1024);
}

// The same over the wire: a real channel, the device simulator, Digest, HTTP and HTTPS.
class DeviceHttpChannelWireTest : public ::testing::Test {
protected:
    // Runs real transfers, while its member delayed is an executor whose clock moves only when a
    // test advances it.
    harness::Loop loop;
};

TEST_F(DeviceHttpChannelWireTest, ListsOverHttpAndHttpsWithRetries)
{
    const std::string certs = devicesim::MakeTempFolder("device-channel-certs");
    ASSERT_TRUE(devicesim::MakeCertificates(certs));
    // Has to come before the channels are made, because each reads the file name when it is
    // created.
    ipcam::SetHttpsCaFile(certs + "/ca.pem");
    devicesim::Simulator sim(certs + "/server.pem", certs + "/server.key");
    sim.Config("{\"auth\": \"digest\"}");
    for (uint32_t mode : {1u, 3u}) {
        // Empties the request log between the two rounds; the comparison below expects the
        // requests of one mode only.
        sim.Reset();
        sim.Config("{\"auth\": \"digest\"}");
        // The first rule that fits answers. The 503 rule holds for one request only, and the
        // success rule behind it would answer a second PUT, so a retry would be visible in the
        // log.
        sim.Rules("[{\"path\": \"/ISAPI/System/deviceInfo\", \"body\": \"<DeviceInfo/>\"},"
                  " {\"method\": \"PUT\", \"path\": \"/ISAPI/Image/channels/1\", \"status\": 503, \"times\": 1},"
                  " {\"method\": \"PUT\", \"path\": \"/ISAPI/Image/channels/1\", \"body\": \"<ResponseStatus/>\"},"
                  " {\"method\": \"DELETE\", \"path\": \"/ISAPI/x\", \"status\": 404, \"body\": \"<nf/>\"}]");
        ipcam::SCredentials credentials;
        credentials.userName = "admin";
        credentials.password = "secret";
        // The accepted codes turn 403 and 404 into successes, so the DELETE below ends in the
        // reply handler.
        ipcam::CCurlHttpChannel http(credentials, 3, "AcceptHttpCode=403, AcceptHttpCode=404", loop.delayed);
        RecordingObserver observer;
        const uint16_t port = uint16_t(mode == 1 ? sim.HttpPort() : sim.HttpsPort());
        CDeviceHttpChannel channel(ipcam::SHostAddress(mode, "127.0.0.1", port), SRetryPolicy([]() { return 300; }),
                                   &http, &loop.delayed, &observer);
        std::vector<std::string> replies;
        bool completed = false;
        auto list = std::make_shared<CRequestList>([&](bool ok) { completed = ok; }, &loop.delayed);
        auto handler = [&](const char* data, uint32_t size) {
            replies.push_back(std::string(data, size - 1));
            return false;
        };
        list->AddGet("ISAPI/System/deviceInfo", 1, handler, ipcam::InsertBack,
                     [](bool&, uint16_t, const char*, uint32_t) { return false; });
        std::shared_ptr<ipcam::IPutData> put = http.CreatePutData();
        std::string body = "<ImageChannel/>";
        put->SetBody(body);
        list->AddPut("ISAPI/Image/channels/1", put, 1, handler);
        list->AddDelete("ISAPI/x", 1, handler);
        ASSERT_EQ(channel.Start(list), ipcam::StartStarted);
        // The PUT is refused once with 503; without an error handler (continue on failure 1) the list
        // moves on to the DELETE.
        ASSERT_TRUE(loop.RunUntil([&]() { return completed; }));
        const auto log = sim.Log();
        std::vector<std::string> answered;
        // The 401 answers are the first half of the Digest exchange and would only clutter the
        // list.
        for (const auto& r : log)
            if (r.status != 401)
                answered.push_back(r.method + " " + r.path + " " + std::to_string(r.status) + " " + r.scheme);
        const std::string scheme = mode == 1 ? "http" : "https";
        EXPECT_EQ(answered, (std::vector<std::string>{"GET /ISAPI/System/deviceInfo 200 " + scheme,
                                                      "PUT /ISAPI/Image/channels/1 503 " + scheme,
                                                      "DELETE /ISAPI/x 404 " + scheme}));
        EXPECT_EQ(replies, (std::vector<std::string>{"<DeviceInfo/>", "<nf/>"})) << "404 reaches the reply handler";
        EXPECT_EQ(channel.LastSuccessScheme(), mode == 1 ? 1u : 2u);
    }
    // The setting is not tied to a channel, so it is cleared for the tests that follow.
    ipcam::SetHttpsCaFile(std::string());
    devicesim::RunScript({"/bin/rm", "-rf", certs});
}

TEST_F(DeviceHttpChannelWireTest, AFailedRequestIsRetriedAfterTheDelayOnTheFakeClock)
{
    devicesim::Simulator sim;
    // The first request gets the 500, every later one the rule behind it.
    sim.Rules("[{\"path\": \"/a\", \"status\": 500, \"times\": 1, \"body\": \"busy\"}, {\"path\": \"/a\", \"body\": "
              "\"fine\"}]");
    ipcam::CCurlHttpChannel http(ipcam::SCredentials(), 3, "", loop.delayed);
    RecordingObserver observer;
    CDeviceHttpChannel channel(ipcam::SHostAddress(1, "127.0.0.1", uint16_t(sim.HttpPort())),
                               SRetryPolicy([]() { return 300; }), &http, &loop.delayed, &observer);
    std::string reply;
    bool completed = false;
    auto list = std::make_shared<CRequestList>([&](bool ok) { completed = ok; }, &loop.delayed);
    list->AddGet(
        "a", 1,
        [&](const char* d, uint32_t size) {
            reply.assign(d, size - 1);
            return true;
        },
        ipcam::InsertBack, [](bool&, uint16_t, const char*, uint32_t) { return false; });
    channel.Start(list);
    ASSERT_TRUE(loop.RunUntil([&]() { return observer.events.size() == 1; }));
    // The failure was reported as one to be retried, because the error handler did not change
    // retry.
    EXPECT_EQ(observer.events[0], "error 1 a retry 500");
    // Real time passes here but the executor's clock stands still, so a retry now would mean that
    // the delay was ignored.
    loop.RunFor(200);
    EXPECT_EQ(sim.Log().size(), 1u) << "no retry before the delay";
    loop.delayed.AdvanceMs(15000);
    ASSERT_TRUE(loop.RunUntil([&]() { return completed; }));
    EXPECT_EQ(reply, "fine");
    EXPECT_EQ(sim.Log().size(), 2u);
}

TEST_F(DeviceHttpChannelWireTest, TheStatusObserverReportsAnOutageAndTheRecovery)
{
    hostcapture::Scope capture;
    devicesim::Simulator sim;
    // Two requests fail and the third succeeds, which makes one repeated failure and one recovery.
    sim.Rules("[{\"path\": \"/i\", \"status\": 503, \"times\": 2, \"body\": \"<busy/>\"}, {\"path\": \"/i\", \"body\": "
              "\"<ok/>\"}]");
    ipcam::CCurlHttpChannel http(ipcam::SCredentials(), 3, "", loop.delayed);
    ipcam::CConnectionStatusObserver observer(7);
    observer.SetName("Cam7");
    CDeviceHttpChannel channel(ipcam::SHostAddress(1, "127.0.0.1", uint16_t(sim.HttpPort())),
                               SRetryPolicy([]() { return 300; }), &http, &loop.delayed, &observer);
    bool completed = false;
    auto list = std::make_shared<CRequestList>([&](bool) { completed = true; }, &loop.delayed);
    list->AddGet(
        "i", 1, [](const char*, uint32_t) { return false; }, ipcam::InsertBack,
        [](bool&, uint16_t, const char*, uint32_t) { return false; });
    channel.Start(list);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_TRUE(loop.RunUntil([&]() { return sim.Log().size() == size_t(attempt); }));
        loop.RunFor(100); // the reply's completion runs and schedules the retry on the fake clock
        // Jumps over the retry delay, so the next attempt starts without a real wait.
        loop.delayed.AdvanceMs(15000);
    }
    ASSERT_TRUE(loop.RunUntil([&]() { return completed; }));
    std::vector<std::string> documents;
    for (const auto& sent : hostcapture::OfType(HostPacketStatus)) {
        TiXmlDocument doc;
        doc.Parse(sent.text.c_str());
        const TiXmlElement* device =
            TiXmlHandle(&doc).FirstChild("Qarn").FirstChild("Devices").FirstChild("Device").ToElement();
        ASSERT_NE(device, nullptr) << sent.text;
        // HttpStatus is present only in the document for a success, so it is added only when
        // found.
        documents.push_back(std::string(device->Attribute("Number")) + " " +
                            (device->Attribute("HttpStatus")
                                 ? std::string("HttpStatus=") + device->Attribute("HttpStatus") + " "
                                 : "") +
                            "Status=" + device->Attribute("Status"));
    }
    EXPECT_EQ(documents, (std::vector<std::string>{"7 Status=503", "7 HttpStatus=1 Status=0"}))
        << "the repeated 503 is logged only; the recovery is announced";
    EXPECT_EQ(sim.Log().size(), 3u);
}

// The trust store and TLS failures as the operator sees them: one level-75 line per device and
// change that says what libcurl saw and what to do, and no password in clear after a downgrade.
class DeviceHttpsTest : public harness::WithCertificates<DeviceHttpChannelWireTest> {
protected:
    // The password is a fixed word, so that a test can search everything sent to the host for it.
    static ipcam::SCredentials Admin()
    {
        ipcam::SCredentials credentials;
        credentials.userName = "admin";
        credentials.password = "secret";
        return credentials;
    }

    // Runs one list of one GET on a new device channel; the request is given up after a failure.
    bool RunOnce(ipcam::IHttpChannel& http, const ipcam::SHostAddress& address, ipcam::IChannelObserver& observer)
    {
        // The channel lives only for this call. The observer belongs to the caller and keeps its
        // memory over several runs, which the once-per-change tests rely on.
        CDeviceHttpChannel channel(address, SRetryPolicy([]() { return 300; }), &http, &loop.delayed, &observer);
        bool completed = false;
        bool answered = false;
        auto list = std::make_shared<CRequestList>([&](bool) { completed = true; }, &loop.delayed);
        list->AddGet(
            "ISAPI/System/deviceInfo", 1, [&](const char*, uint32_t) { return answered = true; }, ipcam::InsertBack,
            [](bool& retry, uint16_t, const char*, uint32_t) {
                // Without this a failed request would wait for the moved clock and the list would
                // never complete. It does not prevent the switch of a mode 2 channel from HTTPS to
                // HTTP, as the fallback tests below show.
                retry = false;
                return false;
            });
        EXPECT_EQ(channel.Start(list), ipcam::StartStarted);
        // The list completes after success and failure alike; the returned flag tells the two
        // apart.
        EXPECT_TRUE(loop.RunUntil([&]() { return completed; }));
        return answered;
    }

    static std::vector<std::string> Lines(int32_t level)
    {
        std::vector<std::string> out;
        for (const auto& sent : hostcapture::OfType(HostPacketLog))
            if (sent.level == level)
                out.push_back(sent.text);
        return out;
    }
};

TEST_F(DeviceHttpsTest, ACertificateRefusalIsExplainedOncePerChange)
{
    hostcapture::Scope capture;
    devicesim::Simulator sim(Cert("server.pem"), Cert("server.key"));
    sim.Rules("[{\"path\": \"/ISAPI/System/deviceInfo\", \"body\": \"<DeviceInfo/>\"}]");
    const ipcam::SHostAddress address(3, "127.0.0.1", uint16_t(sim.HttpsPort()));
    ipcam::CConnectionStatusObserver observer(4);
    observer.SetName("127.0.0.1");
    // The line count follows the changes: the first refusal gives 1, its repeat and the success
    // add nothing, the missing bundle is a different failure and makes 2, and the self-signed
    // bundle differs from that again and makes 3.
    struct Phase {
        const char* bundle;
        bool reached;
        size_t lines; // level-75 lines so far
    } phases[] = {{"selfsigned.pem", false, 1},
                  {"selfsigned.pem", false, 1},
                  {"ca.pem", true, 1},
                  {"missing.pem", false, 2},
                  {"selfsigned.pem", false, 3}};
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.bundle);
        ipcam::SetHttpsCaFile(Cert(p.bundle)); // read by each channel as it is made
        // A new channel for each phase picks up the new bundle, while the single observer
        // remembers the last failure from one phase to the next.
        ipcam::CCurlHttpChannel http(Admin(), 3, "", loop.delayed);
        EXPECT_EQ(RunOnce(http, address, observer), p.reached);
        EXPECT_EQ(Lines(LogError).size(), p.lines);
    }
    const std::vector<std::string> lines = Lines(LogError);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("127.0.0.1 - HTTPS refused: libcurl error 60 (SSL certificate problem", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("TORVANE_CA_FILE"), std::string::npos) << lines[0];
    // The second line comes from the missing bundle: libcurl could not load it and never got to
    // judge the certificate, so the advice differs as well.
    EXPECT_NE(lines[1].find("libcurl error 77"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("ca-certificates"), std::string::npos) << lines[1];
    // Looks at every packet, status documents included, not just the log lines.
    for (const auto& sent : hostcapture::Packets())
        EXPECT_EQ(sent.text.find("secret"), std::string::npos) << sent.text;
    EXPECT_EQ(sim.Log().size(), 1u) << "only the verified channel sent a request";
}

TEST_F(DeviceHttpsTest, TheWrongHostNameIsRefusedWithItsReason)
{
    hostcapture::Scope capture;
    devicesim::Simulator sim(Cert("wronghost.pem"), Cert("wronghost.key"));
    // The same bundle verifies the server in the test above, so here it is the host name that
    // fails.
    ipcam::SetHttpsCaFile(Cert("ca.pem"));
    ipcam::CCurlHttpChannel http(Admin(), 3, "", loop.delayed);
    ipcam::CConnectionStatusObserver observer(4);
    observer.SetName("127.0.0.1");
    EXPECT_FALSE(RunOnce(http, ipcam::SHostAddress(3, "127.0.0.1", uint16_t(sim.HttpsPort())), observer));
    const std::vector<std::string> lines = Lines(LogError);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("libcurl error 60"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << "libcurl names the host it checked: " << lines[0];
    // The handshake was refused before a request was sent, so the simulator saw no credentials.
    EXPECT_TRUE(sim.Log().empty());
}

// A mode-2 device whose HTTPS port refuses connections (libcurl 7) also falls back to plain HTTP:
// that move too offers only Digest, so whoever can close port 443 gets no password in clear.
TEST_F(DeviceHttpsTest, ModeTwoFallsBackAfterARefusedHttpsPortOfferingOnlyDigest)
{
    hostcapture::Scope capture;
    ipcam::SetHttpsCaFile(Cert("ca.pem"));
    // Bound but not listening: every connection to it is refused.
    const int closed = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system chooses a free one; getsockname below finds out which.
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string refused = std::to_string(ntohs(address.sin_port));

    devicesim::Simulator sim;
    // The simulator accepts Basic only, the one method the channel must not use after a fallback.
    sim.Config("{\"auth\": \"basic\"}");
    sim.Rules("[{\"path\": \"/ISAPI/System/deviceInfo\", \"body\": \"<DeviceInfo/>\"}]");
    const std::string port = std::to_string(sim.HttpPort());
    // An entry reads host:port:target host:target port. Requests to 443 go to the refusing port
    // and those to 80 to the simulator, so default ports can be tested without owning them.
    ipcam::CurlSlist connectTo =
        ipcam::MakeCurlSlist({"127.0.0.1:443:127.0.0.1:" + refused, "127.0.0.1:80:127.0.0.1:" + port});
    ipcam::CConnectionStatusObserver observer(5);
    observer.SetName("127.0.0.1");
    ipcam::CCurlHttpChannel http(Admin(), 3, "", loop.delayed);
    // libcurl does not copy this list, so connectTo is declared before the channel and outlives
    // it.
    curl_easy_setopt(http.GetHandle(), CURLOPT_CONNECT_TO, connectTo.get());
    EXPECT_FALSE(RunOnce(http, ipcam::SHostAddress(2, "127.0.0.1", 0), observer)) << "a Basic-only peer is not served";
    // Without this the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(sim.Log().empty()) << "the fallback reached plain HTTP";
    for (const auto& r : sim.Log()) {
        EXPECT_EQ(r.scheme, "http");
        EXPECT_NE(r.auth, "basic") << "no password in clear after a downgrade";
    }
    // The socket is kept open until here so that no other process can take the port and start
    // listening on it.
    close(closed);
}

// HTTP mode 2 asks the default ports; libcurl's connect-to map points them at the simulator, whose
// plain HTTP port answers the TLS handshake with garbage (libcurl 35).
TEST_F(DeviceHttpsTest, ModeTwoFallsBackAfterATlsFailureOfferingOnlyDigest)
{
    hostcapture::Scope capture;
    // A readable bundle, so the handshake is tried (without any trust store libcurl stops at 77 first).
    ipcam::SetHttpsCaFile(Cert("ca.pem"));
    devicesim::Simulator sim;
    const char* rules = "[{\"path\": \"/ISAPI/System/deviceInfo\", \"body\": \"<DeviceInfo/>\"}]";
    const std::string port = std::to_string(sim.HttpPort());
    // Both default ports lead to the same plain HTTP port: the TLS handshake fails there, and the
    // fallback then finds a working server.
    ipcam::CurlSlist connectTo =
        ipcam::MakeCurlSlist({"127.0.0.1:443:127.0.0.1:" + port, "127.0.0.1:80:127.0.0.1:" + port});
    ipcam::CConnectionStatusObserver observer(5);
    observer.SetName("127.0.0.1");
    const ipcam::SHostAddress modeTwo(2, "127.0.0.1", 0);
    // After the fallback only a peer that offers Digest can be served: Basic alone fails, and with
    // "any" the channel has to pick Digest although Basic is on offer too.
    struct Phase {
        const char* offered; // what the simulator asks for
        bool reached;
    } phases[] = {{"basic", false}, {"digest", true}, {"any", true}};
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.offered);
        sim.Reset();
        sim.Config(std::string("{\"auth\": \"") + p.offered + "\"}");
        sim.Rules(rules);
        // A success settles the scheme for a channel and a fallback restricts its methods, so each
        // phase starts with a new one.
        ipcam::CCurlHttpChannel http(Admin(), 3, "", loop.delayed);
        curl_easy_setopt(http.GetHandle(), CURLOPT_CONNECT_TO, connectTo.get());
        EXPECT_EQ(RunOnce(http, modeTwo, observer), p.reached);
        for (const auto& r : sim.Log()) {
            EXPECT_EQ(r.scheme, "http");
            EXPECT_NE(r.auth, "basic") << "no password in clear after a downgrade";
        }
    }
    const std::vector<std::string> lines = Lines(LogError);
    // All three phases fail with 35 first. The first is explained; the second is the same failure
    // with no success in between and stays silent, but then succeeds, so the third is explained
    // again.
    ASSERT_EQ(lines.size(), 2u) << "once per change: the successes in between announce the connection again";
    EXPECT_NE(lines[0].find("libcurl error 35"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("plain HTTP, offering only Digest"), std::string::npos) << lines[0];

    // Plain HTTP by the operator's choice keeps every method.
    sim.Reset();
    sim.Config("{\"auth\": \"basic\"}");
    sim.Rules(rules);
    ipcam::CCurlHttpChannel http(Admin(), 3, "", loop.delayed);
    // Mode 1 reaches the simulator by its own port, so no connect-to map is needed, and as nothing
    // was downgraded Basic is allowed.
    EXPECT_TRUE(RunOnce(http, ipcam::SHostAddress(1, "127.0.0.1", uint16_t(sim.HttpPort())), observer));
    ASSERT_FALSE(sim.Log().empty());
    EXPECT_EQ(sim.Log().back().auth, "basic");
}

} // namespace
