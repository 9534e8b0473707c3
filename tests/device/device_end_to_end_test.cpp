// A device from the host's Device element to a running device with its alert stream open, against
// the device simulator over real HTTP: first in-process (the test owns the loop, the executor's and
// the device's clocks), then through the test host and the plug-in library as the host loads it.

#include "network/ChannelObserver.h"
#include "network/MetadataHttpChannel.h"
#include "tests/device/PluginFixture.h"
#include "tests/device/SimulatedDevice.h"
#include "tests/network/StreamSim.h"
#include "tests/support/ServiceRequests.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The name of the id element is a parameter because detections carry a channelID while alarm ports
// carry an inputIOPortID. Values go into the XML unescaped, so callers must pass plain text. The
// fixed dateTime lets CheckEvents compare the event time with a constant.
std::string Event(const char* type, const char* idName, int id, const char* state)
{
    return simdevice::AlertPart("<eventType>" + std::string(type) + "</eventType><" + idName + ">" +
                                std::to_string(id) + "</" + idName + "><eventState>" + state +
                                "</eventState><dateTime>2023-04-05T06:07:08+08:00</dateTime>");
}

// Motion on channel 1, a broken document, video loss on channel 1 and alarm port 1, fed in pieces
// that cut documents and their tags apart.
void FeedEvents(devicesim::Simulator& sim)
{
    // The broken part closes an eventState that was not opened and names channel 2, which no other
    // part uses, so a state for channel 2 could come only from it. The valid parts behind it show
    // that reading goes on after a broken document.
    const std::string body = Event("VMD", "channelID", 1, "active") +
                             simdevice::AlertPart("<eventType>VMD</eventType><channelID>2</channelID></eventState>") +
                             Event("videoloss", "channelID", 1, "active") + Event("IO", "inputIOPortID", 1, "active");
    // Each pair of neighbouring offsets bounds one piece, so seven offsets give six pieces: bytes
    // 0 to 22, 23 to 249, the single byte 250, and so on, with the last nine bytes on their own.
    // The offsets must not fall, so the body needs at least 609 bytes; below that a piece length
    // would wrap around.
    const size_t cuts[] = {0, 23, 250, 251, 600, body.size() - 9, body.size()};
    for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i)
        streamsim::Feed(sim, "alerts", body.substr(cuts[i], cuts[i + 1] - cuts[i]));
}

// A loopback port whose server starts when the test says so: until then the port is bound but not
// listening, so connections are refused; afterwards each connection is relayed to the target port.
class LateServer {
public:
    // Reserves the port before anything serves it, so a device can be configured with a real port
    // number while connections to it are still refused. Throws when the socket cannot be made or
    // bound.
    explicit LateServer(int target)
        : m_target(target)
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind failed");
        socklen_t size = sizeof address;
        // The address was bound with port 0, which lets the system pick a free port; getsockname
        // reads back which one it chose. It arrives in network byte order, hence ntohs.
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }

    // The order matters: the relay thread uses m_pairs and the listening socket without a lock, so
    // it has to be stopped and joined before the descriptors are closed. The wait is short because
    // Run looks at m_stop at least about every 20 ms while it is idle.
    ~LateServer()
    {
        m_stop = true;
        // The thread is not joinable when the test ended before Start was called; joining it then
        // would throw.
        if (m_thread.joinable())
            m_thread.join();
        for (auto& pair : m_pairs) {
            close(pair.first);
            close(pair.second);
        }
        close(m_listen);
    }

    int Port() const { return m_port; }

    // Call it once: assigning to m_thread while it still holds a running thread ends the program.
    // Since listen comes first, a connection made before the thread reaches poll waits in the
    // backlog instead of being refused.
    void Start()
    {
        listen(m_listen, 16);
        m_thread = std::thread([this] { Run(); });
    }

private:
    void Run()
    {
        while (!m_stop) {
            // The list is rebuilt on each round because m_pairs grows and shrinks. Entry 0 is the
            // listening socket and pair i has its client at 1 + 2i and its server at 2 + 2i, so
            // pair 1 sits at entries 3 and 4.
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (auto& pair : m_pairs) {
                fds.push_back({pair.first, POLLIN, 0});
                fds.push_back({pair.second, POLLIN, 0});
            }
            // The timeout of 20 ms bounds how long a stop request goes unnoticed. A timeout and a
            // failed poll both lead back to the check of m_stop.
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int client = accept(m_listen, nullptr, nullptr);
                int server = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(uint16_t(m_target));
                // A pair is kept only when both ends are connected. Otherwise both are closed at
                // once, which the device sees as a connection that ends without an answer; closing
                // a descriptor of -1 merely fails.
                if (client >= 0 && server >= 0 &&
                    connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    m_pairs.emplace_back(client, server);
                } else {
                    close(client);
                    close(server);
                }
                // m_pairs may now hold one pair more than fds has entries for, so going on to the
                // relay loop would read past the end of fds. Data waiting on the other pairs is
                // still reported by the next poll.
                continue;
            }
            for (size_t i = 0; i < m_pairs.size(); ++i) {
                const pollfd& a = fds[1 + 2 * i];
                const pollfd& b = fds[2 + 2 * i];
                bool closed = false;
                // A hang-up or an error is handled by reading as well: Relay then gets an end of
                // file or a failure and reports the pair as finished.
                if (a.revents & (POLLIN | POLLHUP | POLLERR))
                    closed = !Relay(m_pairs[i].first, m_pairs[i].second);
                // Once the first direction has failed the pair is given up, so the second
                // direction is not tried even if it has data.
                if (!closed && (b.revents & (POLLIN | POLLHUP | POLLERR)))
                    closed = !Relay(m_pairs[i].second, m_pairs[i].first);
                if (closed) {
                    close(m_pairs[i].first);
                    close(m_pairs[i].second);
                    // Erasing moves the later pairs down by one, so they no longer match their
                    // entries in fds. The loop is left here and the next round polls the remaining
                    // pairs with fresh indexes.
                    m_pairs.erase(m_pairs.begin() + long(i));
                    break;
                }
            }
        }
    }

    // Moves one chunk of at most 16384 bytes and returns false when the pair is finished. Run
    // calls it after poll has reported the source, so the read does not wait for data. An end of
    // file in one direction closes both, so a half-closed connection is not kept up.
    static bool Relay(int from, int to)
    {
        char buffer[16384];
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        // write may take fewer bytes than offered, so the rest is offered again until the chunk is
        // out. Stopping early would lose bytes in the middle of an HTTP message.
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t n = write(to, buffer + sent, size_t(got - sent));
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    int m_target;
    int m_listen = -1;
    int m_port = 0;
    // Atomic because the test's thread sets it while the relay thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Client and server descriptors of each open connection, owned here. The relay thread alone
    // touches them while it runs; the destructor takes over after the join.
    std::vector<std::pair<int, int>> m_pairs;
};

class DeviceEndToEnd : public ::testing::Test, public simdevice::SimulatedDevice {
protected:
    // Checks both sides: the device must count itself as running and have an event sink, and the
    // simulator must hold an open connection on its "alerts" stream. Either side alone could be
    // ahead of the other.
    bool StreamOpen()
    {
        return device->IsRunning() && device->GetEventSink() != nullptr && streamsim::Status(sim, "alerts").open >= 1;
    }

    int ConnectedState()
    {
        // A dynamic_cast of a null pointer gives null, so a missing observer and one of another
        // type both end in -2. A test waiting for state 1 then keeps waiting instead of crashing.
        auto* observer = dynamic_cast<ipcam::CConnectedStateObserver*>(device->GetConnectedStateObserver());
        return observer != nullptr ? observer->State() : -2;
    }

    // Events fed to the stream set the sink's states and report the alarm input; two seconds of the
    // device's clock later the states are inactive again and the alarm input is reported inactive.
    void CheckEvents()
    {
        // Made before the events are fed, so that the service requests they cause are counted.
        testsupport::ServiceRequests requests;
        FeedEvents(sim);
        // Waits for all three effects together because the pieces arrive over several turns of the
        // loop. Alarm port 1 is the host's input number 0. An ASSERT in this helper leaves only
        // the helper; the calling test goes on.
        ASSERT_TRUE(RunUntil([this] {
            CNotifyEvent* sink = device->GetEventSink();
            return sink != nullptr && sink->MotionStates().count(1) && sink->VideoLossStates().count(1) &&
                   simdevice::CountStatuses("<Input Number=\"0\" Alarm=\"1\"") == 1;
        })) << "the events never reached the sink";
        CNotifyEvent* sink = device->GetEventSink();
        EXPECT_EQ(1, sink->MotionStates().at(1).state);
        // 1680674828 is 06:07:08 on 2023-04-05 counted as if it were UTC: the +08:00 in the event
        // is not subtracted, which would have given 28800 less.
        EXPECT_EQ(1680674828, sink->MotionStates().at(1).eventTime);
        // This cannot pass merely by looking too early: the broken document was fed before the
        // video loss and alarm port events, and both of those have already had their effect.
        EXPECT_EQ(0u, sink->MotionStates().count(2)) << "the broken document is skipped";
        EXPECT_EQ(1, sink->VideoLossStates().at(1).state);
        EXPECT_EQ(1, sink->AlarmInput(1)->state);
        EXPECT_GE(requests.counts[1], 1) << "the events asked for the device's service at once";

        // The delayed work runs on a clock that the test moves by hand, so the two seconds cost no
        // real time. RunUntil then gives the loop its turns until the inactive report is out.
        loop.delayed.AdvanceMs(2000);
        ASSERT_TRUE(RunUntil([this] { return simdevice::CountStatuses("<Input Number=\"0\" Alarm=\"0\"") == 1; }));
        // The entries stay in the maps and change to -1, so at() still finds them after the states
        // have expired.
        EXPECT_EQ(-1, sink->MotionStates().at(1).state);
        EXPECT_EQ(-1, sink->VideoLossStates().at(1).state);
        EXPECT_EQ(-1, sink->AlarmInput(1)->state);
        EXPECT_EQ(device->GetEventSink(), sink) << "the sink lives on while the device runs";
    }
};

TEST_F(DeviceEndToEnd, AnIsapiCameraRunsWithItsAlertStreamOpenAndItsEventsReachTheSink)
{
    sim.Rules(simdevice::Rules({"isapi_camera"}, "/ISAPI/Event/notification/alertStream"));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    // The observer's state is waited for as well, since the simulator can see the open stream
    // before the device has noted the connection.
    ASSERT_TRUE(RunUntil([this] { return StreamOpen() && ConnectedState() == 1; })) << "never reached running";

    EXPECT_EQ(hik::ApiKindIsapi, device->GetProtocol()->GetApiKind());
    EXPECT_EQ("DS-2CD2142FWD", device->GetModel());
    EXPECT_EQ(1, device->GetVideoInputCount());
    EXPECT_EQ(1920, device->GetInput(0, 0)->GetWidth());
    EXPECT_FALSE(device->IsStarting());
    EXPECT_EQ(1u, simdevice::CountStatuses("Connected=\"1\""));

    std::vector<std::string> requested;
    for (const devicesim::LoggedRequest& r : sim.Log())
        requested.push_back(r.method + " " + r.path);
    // An assertion rather than an expectation, because the lines below index the first three
    // entries.
    ASSERT_GE(requested.size(), 3u);
    EXPECT_EQ("GET /ISAPI/System/deviceInfo", requested[0]);
    EXPECT_EQ("GET /ISAPI/Streaming/channels", requested[1]);
    EXPECT_EQ("GET /ISAPI/System/Video/inputs/channels", requested[2]);
    // The alert stream is asked for last, after the requests that read the device's configuration.
    EXPECT_EQ("GET /ISAPI/Event/notification/alertStream", requested.back());

    CheckEvents();

    // Deleting the device closes its stream, reported once, and sends nothing more.
    const size_t before = sim.Log().size();
    device.reset();
    // The report is expected as soon as reset returns, without a turn of the loop. The simulator
    // notices the closed connection in its own time, so that part is waited for.
    EXPECT_EQ(1u, simdevice::CountStatuses("Connected=\"0\""));
    EXPECT_TRUE(loop.RunUntil([this] { return streamsim::Status(sim, "alerts").open == 0; }));
    EXPECT_EQ(before, sim.Log().size());
}

TEST_F(DeviceEndToEnd, ALegacyCameraRunsWithItsAlertStreamOpenAndItsEventsReachTheSink)
{
    sim.Rules(simdevice::Rules({"legacy_camera"}, "/Event/notification/alertStream"));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(RunUntil([this] { return StreamOpen(); })) << "never reached running";

    EXPECT_EQ(hik::ApiKindLegacyCamera, device->GetProtocol()->GetApiKind());
    EXPECT_EQ("DS-2CD852", device->GetModel());
    EXPECT_EQ("Event/notification/alertStream", device->GetEventSink()->Path());
    const std::vector<devicesim::LoggedRequest> log = sim.Log();
    ASSERT_GE(log.size(), 2u);
    // Identification tries the ISAPI path first and falls back to the path without the prefix,
    // which makes this camera a legacy one. The order of the two log entries shows the fallback.
    EXPECT_EQ("/ISAPI/System/deviceInfo", log[0].path);
    EXPECT_EQ("/System/deviceInfo", log[1].path);

    CheckEvents();
}

TEST_F(DeviceEndToEnd, AnUnreachableDeviceIsIdentifiedOnceItsServerStarts)
{
    sim.Rules(simdevice::Rules({"isapi_camera"}, "/ISAPI/Event/notification/alertStream"));
    LateServer server(sim.HttpPort());
    ASSERT_TRUE(Configure(simdevice::DeviceElement(server.Port())));

    // Refused: the identify request waits for its retry under the retry policy.
    const auto refusedBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    RunUntil([&] { return std::chrono::steady_clock::now() > refusedBy; });
    EXPECT_EQ(CDevice::PhaseIdentify, device->GetPhase());
    EXPECT_EQ(CDevice::ListPending, device->GetListState());
    EXPECT_EQ(0, device->GetDeviceType());
    server.Start();
    // The server now accepts, but the delayed clock has not moved. An empty log after 50 ms of
    // turns shows that the retry waits for its timer and not for the port to open.
    loop.RunFor(50);
    EXPECT_TRUE(sim.Log().empty()) << "not asked again before the retry step";

    loop.delayed.AdvanceMs(5000);
    ASSERT_TRUE(RunUntil([this] { return StreamOpen(); })) << "not identified after the server started";
    EXPECT_EQ("DS-2CD2142FWD", device->GetModel());
}

// The camera's clock goes to NTP with the plug-in's server, its two enabled detections become the
// input's rules (the disabled one does not), and an alarm of one reaches the host under its rule.
TEST_F(DeviceEndToEnd, AnIsapiCamerasClockAndAnalyticRulesAreSetUpFromItsPages)
{
    sim.Rules(simdevice::Rules({"isapi_time_analytics", "isapi_camera"}, "/ISAPI/Event/notification/alertStream"));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort(), "#osd_override=on")));
    CInput* input = device->GetInput(0, 0);
    // The rules are part of the condition so that the checks below do not depend on whether they
    // or the open stream come first.
    ASSERT_TRUE(RunUntil([&] { return StreamOpen() && input->AnalyticRules().size() == 2; }))
        << "never reached running";

    ASSERT_EQ(2u, input->AnalyticRules().size());
    EXPECT_EQ(1, input->AnalyticRules()[0].ID);
    EXPECT_EQ("Line Cross", input->AnalyticRules()[0].Name);
    EXPECT_EQ(2, input->AnalyticRules()[1].ID);
    EXPECT_EQ("Intrusion", input->AnalyticRules()[1].Name);
    EXPECT_TRUE(input->GetAnalyticsStatus().empty());

    std::vector<std::string> requested;
    std::string timeBody, ntpBody;
    for (const devicesim::LoggedRequest& r : sim.Log()) {
        requested.push_back(r.method + " " + r.path);
        if (r.method == "PUT" && r.path == "/ISAPI/System/time")
            timeBody = r.body;
        if (r.method == "PUT" && r.path == "/ISAPI/System/time/ntpServers")
            ntpBody = r.body;
    }
    // Gives the position of the first matching request, or the size of the list when there is
    // none. So at(x) < end says that x was sent, and at(x) < at(y) fails when x is missing.
    auto at = [&](const std::string& line) {
        return std::find(requested.begin(), requested.end(), line) - requested.begin();
    };
    const long end = long(requested.size());
    EXPECT_EQ(2, std::count(requested.begin(), requested.end(), "GET /ISAPI/Event/triggers"));
    EXPECT_LT(at("GET /ISAPI/Smart/LineDetection/1"), at("GET /ISAPI/Smart/FieldDetection/1"));
    EXPECT_LT(at("GET /ISAPI/Smart/DefocusDetection/1"), end);
    EXPECT_LT(at("GET /ISAPI/System/Video/inputs/channels/1/overlays/dateTimeOverlay"), end);
    EXPECT_LT(at("GET /ISAPI/System/time/ntpServers"), at("GET /ISAPI/System/time"));
    // The time reply asks for the NTP list again before it writes the time settings back.
    const auto time = std::find(requested.begin(), requested.end(), "GET /ISAPI/System/time");
    const auto again = std::find(time, requested.end(), "GET /ISAPI/System/time/ntpServers");
    EXPECT_LT(again, std::find(time, requested.end(), "PUT /ISAPI/System/time"));
    EXPECT_LT(at("PUT /ISAPI/System/time/ntpServers"), end);
    EXPECT_NE(std::string::npos, timeBody.find("<timeMode>NTP</timeMode>")) << timeBody;
    EXPECT_NE(std::string::npos, timeBody.find("<timeZone>CST+0:00:00</timeZone>")) << timeBody;
    EXPECT_NE(std::string::npos, ntpBody.find("<addressingFormatType>ipaddress</addressingFormatType>")) << ntpBody;
    // A numeric server goes out as an ipAddress with the matching format type, and the hostName
    // element must then be absent.
    EXPECT_NE(std::string::npos, ntpBody.find("<ipAddress>127.0.0.1</ipAddress>")) << ntpBody;
    EXPECT_NE(std::string::npos, ntpBody.find("<synchronizeInterval>1440</synchronizeInterval>")) << ntpBody;
    EXPECT_EQ(std::string::npos, ntpBody.find("hostName")) << ntpBody;
    EXPECT_EQ(1, std::count(requested.begin(), requested.end(), "PUT /ISAPI/System/time/ntpServers"));
    EXPECT_EQ("127.0.0.1", device->GetDeviceNtpServer());

    TiXmlElement analytics("Analytics");
    device->AddAnalyticsDescription(&analytics);
    TiXmlPrinter printer;
    // Stream printing leaves out indentation and line breaks, so the two Rule elements stand
    // directly next to each other and can be searched for as one string.
    printer.SetStreamPrinting();
    analytics.Accept(&printer);
    EXPECT_NE(std::string::npos,
              printer.Str().find("<Rule ID=\"1\" Name=\"Line Cross\" /><Rule ID=\"2\" Name=\"Intrusion\" />"))
        << printer.Str();

    streamsim::Feed(sim, "alerts", Event("linedetection", "channelID", 1, "active"));
    ASSERT_TRUE(RunUntil([this] { return simdevice::CountStatuses("<Rule ID=\"1\" Alarm=\"1\"") == 1; }))
        << "the line crossing never reached the host";
    EXPECT_EQ(1u, simdevice::CountStatuses("<Input Number=\"0\"><Rule ID=\"1\" Alarm=\"1\""));

    // The host names an NTP server later: the list is written once more, with that server.
    const std::string previousServer = GetPluginInstance()->GetNtpServer();
    GetPluginInstance()->SetNtpServer("192.0.2.50");
    device->OnNtpServerChanged();
    // The plug-in instance is shared by the tests of this process, so its server is put back
    // before the first assertion that could leave the test. The device has already taken its
    // choice in OnNtpServerChanged, so the PUT sent later still carries 192.0.2.50.
    GetPluginInstance()->SetNtpServer(previousServer);
    std::string hostBody;
    ASSERT_TRUE(RunUntil([&] {
        size_t puts = 0;
        // The log is counted from its start on each call. The first PUT is the one from the
        // device's setup, so the body of the second is the one to keep.
        for (const devicesim::LoggedRequest& r : sim.Log())
            if (r.method == "PUT" && r.path == "/ISAPI/System/time/ntpServers" && ++puts == 2)
                hostBody = r.body;
        return puts == 2;
    })) << "the host's server never reached the device";
    EXPECT_NE(std::string::npos, hostBody.find("<ipAddress>192.0.2.50</ipAddress>")) << hostBody;
}

TEST_F(DeviceEndToEnd, OneBusyAnswerWhileReadingCapabilitiesIsRetriedAndTheDeviceRuns)
{
    std::string rules = simdevice::Scenario("isapi_camera");
    // The added rules go right behind the opening bracket, ahead of the scenario's own rule for
    // the same path. The trailing comma joins them to the first existing rule. With "times" at 1
    // the busy answer is given once and the retry gets the normal page.
    rules.insert(rules.find('[') + 1,
                 simdevice::AlertRule("/ISAPI/Event/notification/alertStream") +
                     ", {\"method\": \"GET\", \"path\": \"/ISAPI/System/Video/inputs/channels\", \"status\": 503, "
                     "\"body\": \"busy\", \"times\": 1},");
    sim.Rules(rules);
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    auto asked = [this](const std::string& path) {
        size_t n = 0;
        for (const devicesim::LoggedRequest& r : sim.Log())
            n += r.path == path;
        return n;
    };
    ASSERT_TRUE(RunUntil([&] { return asked("/ISAPI/System/Video/inputs/channels") == 1; }));
    // The request is logged before its answer has been handled. These 100 ms let the 503 arrive,
    // so the phase is checked after the device has seen it.
    loop.RunFor(100);
    EXPECT_EQ(CDevice::PhaseCapabilities, device->GetPhase());
    EXPECT_EQ(CDevice::ListPending, device->GetListState()) << "the busy answer stopped the device";

    loop.delayed.AdvanceMs(5000); // one retry step (the reconnect interval of 5 s is shorter than 15 s)
    ASSERT_TRUE(RunUntil([this] { return StreamOpen(); })) << "never running after the busy answer";
    EXPECT_EQ(2u, asked("/ISAPI/System/Video/inputs/channels"));
    EXPECT_EQ(1920, device->GetInput(0, 0)->GetWidth());
}

// The same through the plug-in library, as the host loads and drives it.
class PluginEndToEnd : public plugintest::PluginFixture {
protected:
    bool WaitForStream() { return WaitForOpenStream("alerts"); }

    // Shared by the ISAPI and the legacy test. Packets of type 0x100 carry descriptions and those
    // of type 4 carry states. A failed ASSERT returns from here, and the tests have nothing after
    // the call.
    void Run(const std::string& scenario, const std::string& alertPath, const std::string& model)
    {
        sim.Rules(simdevice::Rules({scenario}, alertPath));
        ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
        ASSERT_TRUE(WaitForStream()) << "the alert stream was never opened";
        EXPECT_TRUE(WaitForPackets(0x100, "Name=\"" + model + "\"")) << "no description of the identified device";
        EXPECT_TRUE(WaitForPackets(4, "Connected=\"1\"")) << "no connected state of the alert stream";

        streamsim::Feed(sim, "alerts", Event("IO", "inputIOPortID", 2, "active"));
        EXPECT_TRUE(WaitForPackets(4, "<Input Number=\"1\" Alarm=\"1\"")) << "the alarm input never reached the host";
        // The description is saved with the password in its stored (encrypted) form only.
        std::string saved;
        // The file is written in the background, so it is read again from the start up to 500
        // times, 20 ms apart, which is about ten seconds. A file that does not exist yet reads as
        // empty.
        for (int i = 0; i < 500 && saved.find(model) == std::string::npos; ++i) {
            std::ifstream in(folder + "/Torvane.xml");
            saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            usleep(20000);
        }
        EXPECT_NE(std::string::npos, saved.find("Name=\"" + model + "\"")) << saved;
        // The check above has shown that the description is in the text, so a missing password is
        // not just the result of an empty file.
        EXPECT_EQ(std::string::npos, saved.find("secret")) << saved;
        EXPECT_NE(std::string::npos, saved.find("ipAddress=\"127.0.0.1\"")) << saved;
        for (const std::string& line : host.LogLines())
            EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    }
};

TEST_F(PluginEndToEnd, AnIsapiCameraConfiguredByTheHostRunsAndReportsItsAlarmInput)
{
    Run("isapi_camera", "/ISAPI/Event/notification/alertStream", "DS-2CD2142FWD");
}

TEST_F(PluginEndToEnd, AnIsapiCamerasAnalyticRulesAreDescribedChangedByTheHostAndReportedUnderTheirIds)
{
    sim.Rules(simdevice::Rules({"isapi_time_analytics", "isapi_camera"}, "/ISAPI/Event/notification/alertStream"));
    ASSERT_TRUE(host.Ioctl(2, "<Qarn Delta=\"1\"><Devices ID=\"3473408\">" + simdevice::DeviceElement(sim.HttpPort()) +
                                  "</Devices></Qarn>"));
    ASSERT_TRUE(WaitForStream()) << "the alert stream was never opened";
    ASSERT_TRUE(WaitForPackets(0x100, "<Analytics ID=\"3473408\"><Device Number=\"1\"><Input Number=\"0\" "
                                      "DevicesID=\"3473408\" DeviceNumber=\"1\" InputNumber=\"0\"><Rule ID=\"1\" "
                                      "Name=\"Line Cross\" /><Rule ID=\"2\" Name=\"Intrusion\" /></Input>"))
        << "the rules were never described";

    streamsim::Feed(sim, "alerts", Event("linedetection", "channelID", 1, "active"));
    EXPECT_TRUE(WaitForPackets(4, "<Rule ID=\"1\" Alarm=\"1\"")) << "the line crossing never reached the host";

    // The host gives the line crossing another id: the description and later reports carry it.
    ASSERT_TRUE(host.Ioctl(2, "<Qarn Delta=\"1\"><Analytics ID=\"3473408\"><Device Number=\"1\"><Input Number=\"0\">"
                              "<Rule ID=\"4\" Name=\"Line Cross\"/><Rule ID=\"x\" Name=\"Broken\"/>"
                              "<Rule ID=\"2\" Name=\"Intrusion\"/></Input>"
                              "</Device></Analytics></Qarn>"));
    EXPECT_TRUE(WaitForPackets(0x100, "<Rule ID=\"4\" Name=\"Line Cross\" />")) << "the change was not taken over";
    // Whether the first alarm has expired by now or not, the next report of the line crossing uses the new id.
    streamsim::Feed(sim, "alerts", Event("linedetection", "channelID", 1, "active"));
    // The search text stops at Alarm= so that a report of either alarm value passes.
    EXPECT_TRUE(WaitForPackets(4, "<Rule ID=\"4\" Alarm=")) << "no report under the host's id";
    // The intrusion rule kept its id 2 in the host's change, so its reports must be unaffected by
    // the new id of the other rule.
    streamsim::Feed(sim, "alerts", Event("fielddetection", "channelID", 1, "active"));
    EXPECT_TRUE(WaitForPackets(4, "<Rule ID=\"2\" Alarm=\"1\"")) << "the intrusion never reached the host";
    bool logged = false;
    for (const std::string& line : host.LogLines())
        logged = logged || line.find("Analytic rule of input 0 skipped") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(PluginEndToEnd, ALegacyCameraConfiguredByTheHostRunsAndReportsItsAlarmInput)
{
    Run("legacy_camera", "/Event/notification/alertStream", "DS-2CD852");
}

} // namespace
