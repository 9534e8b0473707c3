// The connection state machine as the processing loop drives it: each pass of the periodic service
// (CDevice::FdSet) and each completed request list moves the device from identify through
// capabilities to running. The device's channel is scripted: the test sees every transfer the
// device starts and answers or fails it, and moves the device's clock itself.

#include "core/ipPluginInstance.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/NotifyEvent.h"
#include "network/DeviceHttpChannel.h"
#include "device/protocol/HikProtocolCommon.h"
#include "tests/network/ChannelHarness.h"
#include "tests/network/HostCapture.h"
#include "tests/network/QuietHttpChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test alternates two moves on a real CDevice: a pass of the service, which may queue
// transfers on the scripted channel, and an answer or failure for the oldest transfer, followed by
// Settle so that its consequences run. What the device asked for is seen twice: the recorder notes
// each request as method and path, the channel notes each transfer it is handed, so a repeated
// transfer shows up in the second without the first. Time is split as well: clockMs drives the
// device's own intervals, loop.delayed the retry steps. Moving one leaves the other where it was.
const std::string kDeviceInfoIsapi =
    "<DeviceInfo><deviceName>Camera</deviceName><model>DS-2CD2142FWD</model><serialNumber>S1</serialNumber>"
    "<macAddress>44:19:b6:00:00:01</macAddress><firmwareVersion>V5.4.5</firmwareVersion>"
    "<deviceType>IPCamera</deviceType></DeviceInfo>";
// The legacy documents carry the type in deviceDescription, where the ISAPI one uses deviceType.
const std::string kDeviceInfoLegacy =
    "<DeviceInfo><deviceName>Camera</deviceName><model>DS-2CD852</model><serialNumber>S2</serialNumber>"
    "<macAddress>44:19:b6:00:00:02</macAddress><firmwareVersion>V5.4.5</firmwareVersion>"
    "<deviceDescription>IPCamera</deviceDescription></DeviceInfo>";
const std::string kDeviceInfoLegacyDome =
    "<DeviceInfo><deviceName>Dome</deviceName><model>DS-2DE4220</model><serialNumber>S3</serialNumber>"
    "<macAddress>44:19:b6:00:00:03</macAddress><firmwareVersion>V5.4.5</firmwareVersion>"
    "<deviceDescription>IPDome</deviceDescription></DeviceInfo>";
// Reaches the device through the data handler, so it counts as an answer that completes the
// request, unlike a failure passed to the error handler.
const std::string kNotFound = "<ResponseStatus><statusCode>4</statusCode><statusString>Invalid Operation</statusString>"
                              "</ResponseStatus>";
const std::string kVideoInputs =
    "<VideoInputChannelList><VideoInputChannel><id>1</id><inputPort>1</inputPort></VideoInputChannel>"
    "</VideoInputChannelList>";

// Takes transfers and keeps them until the test answers or fails them.
class ScriptedChannel : public testsupport::QuietHttpChannel {
public:
    // Holds copies of the address and both handlers, because they are called long after Execute
    // has returned.
    struct Transfer {
        std::string url;
        ipcam::DataHandler data;
        ipcam::ErrorHandler error;
    };

    // Calls neither handler, so nothing completes inside the device's own send; the test decides
    // when the reply comes.
    void Execute(std::string& url, uint32_t, uint32_t, const ipcam::PrepareFunction&, ipcam::HeaderHandler&,
                 ipcam::DataHandler& data, ipcam::ErrorHandler& error) override
    {
        pending.push_back(Transfer{url, data, error});
        urls.push_back(url);
    }
    // Drops the waiting handlers without calling them. The addresses in urls stay.
    void Cancel() override { pending.clear(); }
    uint32_t GetPauseCode() override { return 0; }
    const std::string& GetLocalAddress() override { return local; }
    // 7 is libcurl's code for a connection that could not be made; other failures are not
    // connection failures to the device's channel.
    bool IsConnectFailure(uint16_t code) override { return code == 7; }
    std::shared_ptr<ipcam::IPutData> CreatePutData() override { return std::make_shared<Body>(); }

    // The oldest transfer, answered with the body (handed on with its terminating zero byte).
    std::string Answer(const std::string& body)
    {
        // The transfer leaves the queue before its handler runs, since the handler may start
        // another transfer and so change the queue.
        Transfer t = Take();
        std::string text = body;
        text.push_back('\0');
        // The size counts the zero byte: a body of 10 characters is handed on as 11 bytes. The
        // buffer lives only until this function returns.
        t.data(text.data(), uint32_t(text.size()));
        return t.url;
    }
    // The code may be a libcurl error or an HTTP status; the tests pass 7 for a refused connection
    // and 401 for a refusal by the device. No body is delivered.
    std::string Fail(uint16_t code)
    {
        Transfer t = Take();
        t.error(code, "", 0);
        return t.url;
    }

    std::vector<Transfer> pending;
    // Every address ever handed over, in order. It is never emptied, so an empty list proves that
    // no transfer was started at all.
    std::vector<std::string> urls;

private:
    class Body : public ipcam::IPutData {
    public:
        // Swapping moves the text in without a copy and leaves the caller with the previous body.
        void SetBody(std::string& text) override { body.swap(text); }
        void SetHeaders(const std::vector<std::string>&) override { }
        std::string body;
    };

    // Throws on an empty queue, where front() would be undefined; the test then fails with the
    // message instead of crashing.
    Transfer Take()
    {
        if (pending.empty())
            throw std::runtime_error("no transfer to answer");
        Transfer t = pending.front();
        pending.erase(pending.begin());
        return t;
    }

    std::string local = "127.0.0.1";
};

class StateMachine : public ::testing::Test {
protected:
    StateMachine()
    {
        // The plug-in instance is shared by all tests in the process, so the interval is kept here
        // and put back in the destructor.
        previousSeconds = GetPluginInstance()->GetSecondsPerConnect();
        GetPluginInstance()->SetSecondsPerConnect(30);
        device.reset(new CDevice(3));
        device->Endpoint().host = "127.0.0.1";
        // Nothing listens on the discard port: an alert stream opened in a test goes nowhere.
        device->Endpoint().port = 9;
        // The device reads the fixture's clock through this pointer at each call, so a test moves
        // time just by adding to clockMs.
        device->SetClock([this] { return clockMs; });
        auto curl = std::make_unique<ScriptedChannel>();
        // Borrowed: ownership passes to the device below, and the pointer is good until the device
        // is reset.
        channel = curl.get();
        // Built before curl is moved away, because it needs the raw pointer. The retry policy gets
        // a function rather than a number, so a test can still change the reconnect interval after
        // the fixture is built.
        auto deviceChannel = std::make_unique<ipcam::CDeviceHttpChannel>(
            ipcam::SHostAddress(1, "127.0.0.1", 9),
            ipcam::SRetryPolicy([] { return GetPluginInstance()->GetSecondsPerConnect(); }), curl.get(), &loop.delayed,
            device->GetStatusObserver());
        device->SetConnection(std::move(curl), std::move(deviceChannel), &loop.delayed);
        device->SetDelayedExecutor(&loop.delayed);
        device->SetRequestRecorder([this](const SRecordedRequest& r) { requests.push_back(r.method + " " + r.path); });
    }

    ~StateMachine() override
    {
        // The device must go first. Its recorder writes to requests, which is declared after the
        // device and would otherwise be destroyed before it.
        device.reset();
        GetPluginInstance()->SetSecondsPerConnect(previousSeconds);
    }

    // One pass of the periodic service, then the deferred work it caused (sends, list completions).
    int Pass()
    {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        // The result is -1 when the device has no descriptor to watch, as for a disabled device.
        const int highest = device->FdSet(&r, &w, &e);
        Settle();
        return highest;
    }

    void Settle()
    {
        // One callback may post another, so a single round is not enough: a reply can complete a
        // list, which sends the next batch. The fixed count ends the loop even if work keeps
        // reposting itself. No time passes here.
        for (int i = 0; i < 8; ++i) {
            loop.delayed.RunPosted();
            loop.delayed.RunDue();
        }
    }

    // Answers every transfer the device sends, by path, until it sends none; unknown paths get the
    // device's "not found" status document.
    void AnswerAll(const std::map<std::string, std::string>& replies)
    {
        // The guard stops a device that would keep asking forever; in that case transfers remain
        // in the queue.
        for (int guard = 0; guard < 200 && !channel->pending.empty(); ++guard) {
            const std::string url = channel->pending.front().url;
            const std::string path = url.substr(url.find('/', std::string("http://").size()) + 1);
            auto reply = replies.find(path);
            channel->Answer(reply != replies.end() ? reply->second : kNotFound);
            Settle();
        }
    }

    // Phase and list state are compared as a pair, so a failed check shows both.
    std::pair<int32_t, int32_t> State() const { return {device->GetPhase(), device->GetListState()}; }

    // Hands over the requests recorded since the last call and empties the list, so each check
    // sees just what its own step caused.
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        out.swap(requests);
        return out;
    }

    hostcapture::Scope capture;
    harness::Loop loop;
    // Milliseconds on the device's clock. It stands still unless a test adds to it, and does not
    // move loop.delayed.
    uint32_t clockMs = 500000;
    std::unique_ptr<CDevice> device;
    ScriptedChannel* channel = nullptr;
    std::vector<std::string> requests;
    int previousSeconds = 300;
};

const std::pair<int32_t, int32_t> kIdentifyPending{CDevice::PhaseIdentify, CDevice::ListPending};
// Says that the batch is finished, not that the device was identified: a refused or unknown
// request ends here too.
const std::pair<int32_t, int32_t> kIdentifyDone{CDevice::PhaseIdentify, CDevice::ListDone};
const std::pair<int32_t, int32_t> kCapabilitiesPending{CDevice::PhaseCapabilities, CDevice::ListPending};
const std::pair<int32_t, int32_t> kRunningDone{CDevice::PhaseRunning, CDevice::ListDone};

TEST_F(StateMachine, ADisabledDeviceAsksNothingButItsInputsAreStillServed)
{
    CInput* input = device->GetInput(0, 0);
    // Set to true first, so that the false seen after the pass can only have come from the pass.
    input->SetStreamingAllowed(true);
    EXPECT_EQ(-1, Pass());
    EXPECT_TRUE(requests.empty());
    // Checked on the history rather than on pending, which a cancelled transfer would have left.
    EXPECT_TRUE(channel->urls.empty());
    EXPECT_FALSE(input->IsStreamingAllowed()) << "the device's Enabled flag reaches its inputs";
    EXPECT_EQ(std::make_pair(int32_t(CDevice::PhaseIdentify), int32_t(CDevice::ListIdle)), State());
}

TEST_F(StateMachine, AnIsapiCameraGoesFromIdentifyThroughCapabilitiesToRunning)
{
    device->SetEnabled(true);

    // The first pass asks for the device information only, with the ISAPI object.
    Pass();
    EXPECT_EQ(std::vector<std::string>{"GET ISAPI/System/deviceInfo"}, Take());
    EXPECT_EQ(kIdentifyPending, State());
    ASSERT_EQ(1u, channel->pending.size());
    EXPECT_EQ("http://127.0.0.1:9/ISAPI/System/deviceInfo", channel->pending[0].url);
    Pass();
    EXPECT_TRUE(Take().empty()) << "a pending identify batch is not sent twice";

    channel->Answer(kDeviceInfoIsapi);
    Settle();
    EXPECT_EQ(kIdentifyDone, State());
    EXPECT_EQ(hik::DeviceTypeIPCamera, device->GetDeviceType());

    // The next pass makes the protocol object for the reported type without asking again and sends
    // the capabilities batch in the same pass.
    Pass();
    // The reported type now belongs to the protocol object too; before this pass only the device
    // had it.
    EXPECT_EQ(hik::DeviceTypeIPCamera, device->GetProtocol()->GetDeviceType());
    EXPECT_EQ(hik::ApiKindIsapi, device->GetProtocol()->GetApiKind());
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Streaming/channels", "GET ISAPI/System/Video/inputs/channels"}),
              Take());
    EXPECT_EQ(kCapabilitiesPending, State());
    EXPECT_EQ(nullptr, device->GetEventSink());

    // The video-inputs reply appends the per-input batch to the same list; its completion starts
    // streaming: inputs, the continuous channel, the connected-state observer and the event sink.
    channel->Answer(kNotFound); // streaming channels
    Settle();
    channel->Answer(kVideoInputs);
    Settle();
    // The phase is already running while the list is still pending, because the appended per-input
    // requests have yet to be answered. This gap is what IsStarting reports.
    EXPECT_EQ(CDevice::PhaseRunning, device->GetPhase());
    EXPECT_EQ(CDevice::ListPending, device->GetListState());
    const std::vector<std::string> perInput = Take();
    ASSERT_FALSE(perInput.empty());
    EXPECT_NE(perInput.end(), std::find(perInput.begin(), perInput.end(), "GET ISAPI/System/Audio/channels"));
    EXPECT_EQ("GET ISAPI/System/time", perInput.back());
    EXPECT_TRUE(device->IsStarting());
    // With no replies given, every per-input request gets the status document. The device must
    // still reach running, so none of these answers is required for it.
    AnswerAll({});
    // The time reply asks for the NTP server list again, to bring it to the plug-in's server.
    EXPECT_EQ(std::vector<std::string>{"GET ISAPI/System/time/ntpServers"}, Take());
    EXPECT_EQ(kRunningDone, State());
    EXPECT_TRUE(device->IsRunning());
    EXPECT_FALSE(device->IsStarting());
    // Passes call FdSet alone; the description stays pending until ProcessFds reports it, which
    // this test never calls.
    EXPECT_TRUE(device->IsDescriptionPending());
    ASSERT_NE(nullptr, device->GetEventSink());
    EXPECT_NE(nullptr, device->GetContinuousChannel());
    EXPECT_NE(nullptr, device->GetConnectedStateObserver());
    EXPECT_EQ("ISAPI/Event/notification/alertStream", device->GetEventSink()->Path());
    EXPECT_EQ("127.0.0.1", device->GetEventSink()->Host());

    // Running: later passes send nothing of their own.
    Pass();
    Pass();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(kRunningDone, State());
}

TEST_F(StateMachine, AFailedIsapiProbeFallsBackToTheLegacyClassOnTheNextPass)
{
    device->SetEnabled(true);
    Pass();
    Take();
    channel->Answer(kNotFound);
    Settle();
    // The list is done although nothing was identified, and the probe state is what tells the next
    // pass to change class.
    EXPECT_EQ(hik::ProbeNothing, device->GetProbeState());
    EXPECT_EQ(kIdentifyDone, State());

    Pass();
    EXPECT_EQ(std::vector<std::string>{"GET System/deviceInfo"}, Take());
    EXPECT_EQ(hik::ApiKindLegacyCamera, device->GetProtocol()->GetApiKind());
    channel->Answer(kDeviceInfoLegacy);
    Settle();
    // The reported type fits the legacy camera class already in use, so this pass goes straight on
    // to capabilities instead of asking for the device information again.
    Pass();
    EXPECT_EQ((std::vector<std::string>{"GET Image/channels/1/powerLineFrequency", "GET Video/inputs/channels"}),
              Take());
    EXPECT_EQ(kCapabilitiesPending, State());
}

TEST_F(StateMachine, ALegacyCameraThatReportsADomeIsAskedAgainWithTheDomeClass)
{
    // With this override the first request already takes the legacy path, without an ISAPI probe
    // before it.
    device->SetApiOverride(1);
    device->SetEnabled(true);
    Pass();
    EXPECT_EQ(std::vector<std::string>{"GET System/deviceInfo"}, Take());
    EXPECT_EQ(hik::ApiKindLegacyCamera, device->GetProtocol()->GetApiKind());
    channel->Answer(kDeviceInfoLegacyDome);
    Settle();
    EXPECT_EQ(hik::DeviceTypeIPDome, device->GetDeviceType());

    // The reported dome needs another API kind than the object in use, so the device stays in
    // identify and starts a new batch.
    Pass();
    EXPECT_EQ(hik::ApiKindLegacyDome, device->GetProtocol()->GetApiKind());
    EXPECT_EQ(std::vector<std::string>{"GET System/deviceInfo"}, Take()) << "a new API kind asks again";
    EXPECT_EQ(kIdentifyPending, State());
    channel->Answer(kDeviceInfoLegacyDome);
    Settle();
    Pass();
    EXPECT_EQ(std::vector<std::string>{"GET Video/inputs/channels"}, Take()) << "no power-line request on a dome";
    EXPECT_EQ(kCapabilitiesPending, State());
}

TEST_F(StateMachine, WithSupportIsapiAFailedProbeKeepsTheIsapiObject)
{
    device->SetApiOverride(2);
    device->SetEnabled(true);
    Pass();
    Take();
    channel->Answer(kNotFound);
    Settle();
    // The device's clock stands still during these passes, so the reconnect interval cannot run
    // out, however many passes there are.
    for (int i = 0; i < 3; ++i)
        Pass();
    EXPECT_EQ(hik::ApiKindIsapi, device->GetProtocol()->GetApiKind());
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(kIdentifyDone, State());

    // Not identified: asked again after the reconnect interval, still on the ISAPI path.
    clockMs += 30000;
    // The clock has moved by 30000 ms, exactly the 30 s set in the fixture, so reaching the
    // interval is enough.
    Pass();
    EXPECT_EQ(std::vector<std::string>{"GET ISAPI/System/deviceInfo"}, Take());
}

TEST_F(StateMachine, AnUnreachableDeviceIsAskedAgainByTheRetryPolicyUntilItAnswers)
{
    device->SetEnabled(true);
    Pass();
    Take();
    // Connection refused, twice: the request is kept and sent again after a step of the retry policy
    // (15 s while the outage is young), without a new identify batch.
    for (int attempt = 0; attempt < 2; ++attempt) {
        channel->Fail(7);
        Settle();
        EXPECT_EQ(kIdentifyPending, State()) << "the failed request was given up";
        EXPECT_EQ(0, device->GetDeviceType());
        // Only the loop's time moves. clockMs stays put, so a request seen below comes from the
        // retry policy and not from the reconnect interval.
        loop.delayed.AdvanceMs(14999);
        Pass();
        EXPECT_TRUE(channel->pending.empty()) << "asked again before the retry step passed";
        loop.delayed.AdvanceMs(1);
        Pass();
        ASSERT_EQ(1u, channel->pending.size()) << "attempt " << attempt;
        EXPECT_NE(std::string::npos, channel->pending.front().url.find("ISAPI/System/deviceInfo"));
        // The recorder stays silent because the kept request is handed to the channel again, which
        // the recorder does not count as a new request.
        EXPECT_TRUE(Take().empty()) << "the same request again, not a new one";
    }

    // The device comes up and answers.
    channel->Answer(kDeviceInfoIsapi);
    Settle();
    Pass();
    EXPECT_EQ(kCapabilitiesPending, State());
    EXPECT_EQ("GET ISAPI/Streaming/channels", Take().front());
}

TEST_F(StateMachine, TheRetryStepsAreNeverLongerThanTheHostsReconnectInterval)
{
    // Takes effect although the channel already exists, since its policy asks for the interval
    // when needed. The step is the smaller of 15 s and 5 s: nothing after 4999 ms, the request
    // again at 5000 ms.
    GetPluginInstance()->SetSecondsPerConnect(5);
    device->SetEnabled(true);
    Pass();
    channel->Fail(7);
    Settle();
    Take();
    loop.delayed.AdvanceMs(4999);
    Pass();
    EXPECT_TRUE(channel->pending.empty());
    loop.delayed.AdvanceMs(1);
    Pass();
    ASSERT_EQ(1u, channel->pending.size());
    EXPECT_NE(std::string::npos, channel->pending.front().url.find("ISAPI/System/deviceInfo"));
}

TEST_F(StateMachine, OnlyFailuresWithoutAnAnswerOrFromABusyDeviceAreRetried)
{
    struct Case {
        uint16_t code;
        bool retried;
    };
    // 7, 28 and 56 are libcurl's failed connection, timeout and receive error; 500 and 503 are
    // server errors. The 4xx codes mean that the device understood and refused, so repeating the
    // request at once would bring the same answer.
    const Case cases[] = {{7, true},   {28, true},  {56, true},   {101, true},  {102, true},
                          {500, true}, {503, true}, {400, false}, {401, false}, {405, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.retried, IsRetriedRequestFailure(c.code));
    }

    // A refusal is an answer: the identify batch completes and waits for the reconnect interval.
    device->SetEnabled(true);
    Pass();
    channel->Fail(401);
    Settle();
    EXPECT_EQ(kIdentifyDone, State());
    EXPECT_TRUE(channel->pending.empty());
}

class RunningDevice : public StateMachine {
protected:
    void SetUp() override
    {
        device->SetEnabled(true);
        Pass();
        channel->Answer(kDeviceInfoIsapi);
        Settle();
        Pass();
        // Answers both the capabilities batch and the per-input batch that the video-inputs reply
        // adds; everything else gets the status document.
        AnswerAll({{"ISAPI/System/Video/inputs/channels", kVideoInputs}});
        ASSERT_TRUE(device->IsRunning());
        ASSERT_NE(nullptr, device->GetEventSink());
        sink = device->GetEventSink();
        // Requests and packets of the start-up are thrown away, so the tests count only what they
        // cause themselves.
        Take();
        hostcapture::Packets().clear();
    }

    static EventInfo Info(bool active)
    {
        EventInfo info;
        // The flag is inverted: 0 stands for an active event, 1 for one that has ended.
        info.notActive = active ? 0 : 1;
        // Seconds scaled to nanoseconds. The product, about 1.7e18, needs the 64-bit factors.
        info.eventTime = 1680674828LL * 1000000000LL;
        return info;
    }

    // Reads the captured packets without removing them, so the result grows over a test: a second
    // change makes two entries, not one.
    static std::vector<std::string> Statuses()
    {
        std::vector<std::string> out;
        // The inputs' streams tell the host about their own connection attempts; only the
        // device's event reports count here.
        for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketStatus))
            if (s.text.find("TransportStatus=") == std::string::npos && s.text.find("Connected=") == std::string::npos)
                out.push_back(s.text);
        return out;
    }

    // Owned by the device and gone once the protocol is chosen again.
    CNotifyEvent* sink = nullptr;
};

TEST_F(RunningDevice, EventExpiryRunsAtMostOncePerSecondOfTheDevicesClock)
{
    Pass();
    const uint32_t first = sink->LastExpiry();
    EXPECT_EQ(clockMs, first);
    EventInfo active = Info(true);
    // The refresh happens at 500000, the same moment as the first expiry run, so the ages below
    // equal the time since that run.
    sink->OnMotion(2, &active);
    for (int i = 0; i < 5; ++i) {
        clockMs += 199;
        Pass();
    }
    EXPECT_EQ(first, sink->LastExpiry()) << "995 ms: not due yet";
    // 5 times 199 plus 5 makes 1000 ms, which is the first moment a new run is due.
    clockMs += 5;
    Pass();
    EXPECT_EQ(clockMs, sink->LastExpiry());
    EXPECT_EQ(1, sink->MotionStates().at(2).state) << "refreshed 1000 ms ago: still active";

    clockMs += 999;
    Pass();
    EXPECT_EQ(1, sink->MotionStates().at(2).state) << "the expiry run is not due";
    // At 502000 the run is due again and the motion is 2000 ms old, so it expires. One millisecond
    // earlier its state was still 1 because no run had looked at it.
    clockMs += 1;
    Pass();
    EXPECT_EQ(-1, sink->MotionStates().at(2).state) << "2000 ms without a refresh";
}

TEST_F(RunningDevice, AlarmInputChangesReachTheHostOnceEach)
{
    device->SetOem(""); // the plug-in manages the time zone: the device's event time is reported
    EventInfo active = Info(true);
    EventInfo inactive = Info(false);
    sink->OnAlarmInput(3, &active);
    // The repeated active report must not produce a second status or log line.
    sink->OnAlarmInput(3, &active);
    Pass();
    std::vector<std::string> statuses = Statuses();
    ASSERT_EQ(1u, statuses.size());
    // The device counts alarm inputs from 1 and the host from 0, so input 3 is reported as number
    // 2.
    EXPECT_NE(std::string::npos, statuses[0].find("<Input Number=\"2\" Alarm=\"1\""));
    EXPECT_NE(std::string::npos, statuses[0].find("<Device Number=\"3\""));
    EXPECT_EQ(0, sink->PendingAlarmCount()) << "the queue is drained every pass";

    sink->OnAlarmInput(3, &inactive);
    Pass();
    statuses = Statuses();
    ASSERT_EQ(2u, statuses.size());
    EXPECT_NE(std::string::npos, statuses[1].find("<Input Number=\"2\" Alarm=\"0\""));
    size_t activeLines = 0;
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketLog))
        activeLines += s.text.find("(127.0.0.1) Alarm-In Active") == 0;
    EXPECT_EQ(1u, activeLines);
}

TEST_F(RunningDevice, ChoosingTheProtocolAgainTearsTheAlertStreamDown)
{
    // Called directly, without a pass: the teardown and the new identify request happen within the
    // call itself.
    device->SelectProtocol(true);
    EXPECT_EQ(nullptr, device->GetEventSink());
    EXPECT_EQ(nullptr, device->GetContinuousChannel());
    EXPECT_EQ(nullptr, device->GetConnectedStateObserver());
    EXPECT_EQ(kIdentifyPending, State());
    EXPECT_EQ(std::vector<std::string>{"GET ISAPI/System/deviceInfo"}, Take());
}

TEST_F(RunningDevice, ADescriptionIsReportedOnceTheSinkExists)
{
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    // The sets are empty, so the true result cannot come from socket activity; it is the
    // description left pending by the start-up. Reporting it clears it, and the second call
    // returns false.
    EXPECT_TRUE(device->ProcessFds(&r, &w, &e));
    EXPECT_FALSE(device->ProcessFds(&r, &w, &e));
}

} // namespace
