// A device from the host's Device element to a running device with its alert stream open, against
// the device simulator over real HTTP: first in-process (the test owns the loop, the executor's and
// the device's clocks), then through the test host and the plug-in library as the host loads it.

#include "core/ipPluginInstance.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/NotifyEvent.h"
#include "network/ChannelObserver.h"
#include "network/MetadataHttpChannel.h"
#include "tests/network/ChannelHarness.h"
#include "tests/network/HostCapture.h"
#include "tests/network/StreamSim.h"
#include "tools/testhost/TestHost.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string Scenario(const std::string& name)
{
    std::ifstream file(std::string(TORVANE_SOURCE_DIR) + "/tools/devicesim/scenarios/" + name + ".json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string AlertRule(const std::string& path)
{
    return "{\"method\": \"GET\", \"path\": \"" + path +
           "\", \"action\": \"stream\", \"stream\": \"alerts\", \"boundary\": \"boundary\"}";
}

std::string Part(const std::string& fields)
{
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                             "<EventNotificationAlert version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">" +
                             fields + "</EventNotificationAlert>\r\n";
    return "--boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Event(const char* type, const char* idName, int id, const char* state)
{
    return Part("<eventType>" + std::string(type) + "</eventType><" + idName + ">" + std::to_string(id) + "</" + idName +
                "><eventState>" + state + "</eventState><dateTime>2023-04-05T06:07:08+08:00</dateTime>");
}

// Motion on channel 1, a broken document, video loss on channel 1 and alarm port 1, fed in pieces
// that cut documents and their tags apart.
void FeedEvents(devicesim::Simulator& sim)
{
    const std::string body = Event("VMD", "channelID", 1, "active") +
                             Part("<eventType>VMD</eventType><channelID>2</channelID></eventState>") +
                             Event("videoloss", "channelID", 1, "active") + Event("IO", "inputIOPortID", 1, "active");
    const size_t cuts[] = {0, 23, 250, 251, 600, body.size() - 9, body.size()};
    for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i)
        streamsim::Feed(sim, "alerts", body.substr(cuts[i], cuts[i + 1] - cuts[i]));
}

std::string DeviceElement(int port, const char* options = "")
{
    return "<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1" + std::string(options) + "\" Port=\"" +
           std::to_string(port) + "\" username=\"admin\" password=\"secret\"/>";
}

// A loopback port whose server starts when the test says so: until then the port is bound but not
// listening, so connections are refused; afterwards each connection is relayed to the target port.
class LateServer {
public:
    explicit LateServer(int target) : m_target(target)
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind failed");
        socklen_t size = sizeof address;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }

    ~LateServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (auto& pair : m_pairs) {
            close(pair.first);
            close(pair.second);
        }
        close(m_listen);
    }

    int Port() const { return m_port; }

    void Start()
    {
        listen(m_listen, 16);
        m_thread = std::thread([this] { Run(); });
    }

private:
    void Run()
    {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (auto& pair : m_pairs) {
                fds.push_back({pair.first, POLLIN, 0});
                fds.push_back({pair.second, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int client = accept(m_listen, nullptr, nullptr);
                int server = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(uint16_t(m_target));
                if (client >= 0 && server >= 0 &&
                    connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    m_pairs.emplace_back(client, server);
                } else {
                    close(client);
                    close(server);
                }
                continue;
            }
            for (size_t i = 0; i < m_pairs.size(); ++i) {
                const pollfd& a = fds[1 + 2 * i];
                const pollfd& b = fds[2 + 2 * i];
                bool closed = false;
                if (a.revents & (POLLIN | POLLHUP | POLLERR))
                    closed = !Relay(m_pairs[i].first, m_pairs[i].second);
                if (!closed && (b.revents & (POLLIN | POLLHUP | POLLERR)))
                    closed = !Relay(m_pairs[i].second, m_pairs[i].first);
                if (closed) {
                    close(m_pairs[i].first);
                    close(m_pairs[i].second);
                    m_pairs.erase(m_pairs.begin() + long(i));
                    break;
                }
            }
        }
    }

    static bool Relay(int from, int to)
    {
        char buffer[16384];
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got <= 0)
            return false;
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
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::pair<int, int>> m_pairs;
};

class DeviceEndToEnd : public ::testing::Test {
protected:
    DeviceEndToEnd()
    {
        previousSeconds = GetPluginInstance()->GetSecondsPerConnect();
        GetPluginInstance()->SetSecondsPerConnect(5);
        device.reset(new CDevice(1));
        device->SetDelayedExecutor(&loop.delayed);
        device->SetClock([this] { return uint32_t(loop.delayed.now / 1000000); });
    }

    ~DeviceEndToEnd() override
    {
        device.reset();
        loop.RunFor(20);
        GetPluginInstance()->SetSecondsPerConnect(previousSeconds);
    }

    bool Configure(const std::string& xml)
    {
        TiXmlDocument document;
        document.Parse(xml.c_str());
        return device->ApplyConfig(document.RootElement(), false);
    }

    // Passes of the processing loop with the device's turns in them, until done() (about 15 s of real
    // time at most).
    bool Run(const std::function<bool()>& done)
    {
        auto start = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(15))
                return false;
            fd_set r, w, e;
            FD_ZERO(&r);
            FD_ZERO(&w);
            FD_ZERO(&e);
            device->FdSet(&r, &w, &e);
            loop.Pass(2);
            device->ProcessFds(&r, &w, &e);
        }
        return true;
    }

    bool StreamOpen()
    {
        return device->IsRunning() && device->GetEventSink() != nullptr && streamsim::Status(sim, "alerts").open >= 1;
    }

    int ConnectedState()
    {
        auto* observer = dynamic_cast<ipcam::CConnectedStateObserver*>(device->GetConnectedStateObserver());
        return observer != nullptr ? observer->State() : -2;
    }

    static size_t CountStatuses(const std::string& text)
    {
        size_t count = 0;
        for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketStatus))
            count += s.text.find(text) != std::string::npos;
        return count;
    }

    // Events fed to the stream set the sink's states and report the alarm input; two seconds of the
    // device's clock later the states are inactive again and the alarm input is reported inactive.
    void CheckEvents()
    {
        FeedEvents(sim);
        ASSERT_TRUE(Run([this] {
            CNotifyEvent* sink = device->GetEventSink();
            return sink != nullptr && sink->MotionStates().count(1) && sink->VideoLossStates().count(1) &&
                   CountStatuses("<Input Number=\"0\" Alarm=\"1\"") == 1;
        })) << "the events never reached the sink";
        CNotifyEvent* sink = device->GetEventSink();
        EXPECT_EQ(1, sink->MotionStates().at(1).state);
        EXPECT_EQ(1680674828, sink->MotionStates().at(1).eventTime);
        EXPECT_EQ(0u, sink->MotionStates().count(2)) << "the broken document is skipped";
        EXPECT_EQ(1, sink->VideoLossStates().at(1).state);
        EXPECT_EQ(1, sink->AlarmInput(1)->state);

        loop.delayed.AdvanceMs(2000);
        ASSERT_TRUE(Run([this] { return CountStatuses("<Input Number=\"0\" Alarm=\"0\"") == 1; }));
        EXPECT_EQ(-1, sink->MotionStates().at(1).state);
        EXPECT_EQ(-1, sink->VideoLossStates().at(1).state);
        EXPECT_EQ(-1, sink->AlarmInput(1)->state);
        EXPECT_EQ(device->GetEventSink(), sink) << "the sink lives on while the device runs";
    }

    hostcapture::Scope capture;
    harness::Loop loop;
    devicesim::Simulator sim;
    std::unique_ptr<CDevice> device;
    int previousSeconds = 300;
};

TEST_F(DeviceEndToEnd, AnIsapiCameraRunsWithItsAlertStreamOpenAndItsEventsReachTheSink)
{
    std::string rules = Scenario("isapi_camera");
    rules.insert(rules.find('[') + 1, AlertRule("/ISAPI/Event/notification/alertStream") + ",");
    sim.Rules(rules);
    ASSERT_TRUE(Configure(DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(Run([this] { return StreamOpen() && ConnectedState() == 1; })) << "never reached running";

    EXPECT_EQ(hik::ApiKindIsapi, device->GetProtocol()->GetApiKind());
    EXPECT_EQ("DS-2CD2142FWD", device->GetModel());
    EXPECT_EQ(1, device->GetVideoInputCount());
    EXPECT_EQ(1920, device->GetInput(0, 0)->GetWidth());
    EXPECT_FALSE(device->IsStarting());
    EXPECT_EQ(1u, CountStatuses("Connected=\"1\""));

    std::vector<std::string> requested;
    for (const devicesim::LoggedRequest& r : sim.Log())
        requested.push_back(r.method + " " + r.path);
    ASSERT_GE(requested.size(), 3u);
    EXPECT_EQ("GET /ISAPI/System/deviceInfo", requested[0]);
    EXPECT_EQ("GET /ISAPI/Streaming/channels", requested[1]);
    EXPECT_EQ("GET /ISAPI/System/Video/inputs/channels", requested[2]);
    EXPECT_EQ("GET /ISAPI/Event/notification/alertStream", requested.back());

    CheckEvents();

    // Deleting the device closes its stream, reported once, and sends nothing more.
    const size_t before = sim.Log().size();
    device.reset();
    EXPECT_EQ(1u, CountStatuses("Connected=\"0\""));
    EXPECT_TRUE(loop.RunUntil([this] { return streamsim::Status(sim, "alerts").open == 0; }));
    EXPECT_EQ(before, sim.Log().size());
}

TEST_F(DeviceEndToEnd, ALegacyCameraRunsWithItsAlertStreamOpenAndItsEventsReachTheSink)
{
    std::string rules = Scenario("legacy_camera");
    rules.insert(rules.find('[') + 1, AlertRule("/Event/notification/alertStream") + ",");
    sim.Rules(rules);
    ASSERT_TRUE(Configure(DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(Run([this] { return StreamOpen(); })) << "never reached running";

    EXPECT_EQ(hik::ApiKindLegacyCamera, device->GetProtocol()->GetApiKind());
    EXPECT_EQ("DS-2CD852", device->GetModel());
    EXPECT_EQ("Event/notification/alertStream", device->GetEventSink()->Path());
    const std::vector<devicesim::LoggedRequest> log = sim.Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ("/ISAPI/System/deviceInfo", log[0].path);
    EXPECT_EQ("/System/deviceInfo", log[1].path);

    CheckEvents();
}

TEST_F(DeviceEndToEnd, AnUnreachableDeviceIsIdentifiedOnceItsServerStarts)
{
    std::string rules = Scenario("isapi_camera");
    rules.insert(rules.find('[') + 1, AlertRule("/ISAPI/Event/notification/alertStream") + ",");
    sim.Rules(rules);
    LateServer server(sim.HttpPort());
    ASSERT_TRUE(Configure(DeviceElement(server.Port())));

    // Refused: the identify list completes without a device type.
    ASSERT_TRUE(Run([this] {
        return device->GetPhase() == CDevice::PhaseIdentify && device->GetListState() == CDevice::ListDone;
    }));
    EXPECT_EQ(0, device->GetDeviceType());
    server.Start();
    loop.RunFor(50);
    EXPECT_EQ(CDevice::ListDone, device->GetListState());
    EXPECT_TRUE(sim.Log().empty()) << "not asked again before the reconnect interval";

    loop.delayed.AdvanceMs(5000);
    ASSERT_TRUE(Run([this] { return StreamOpen(); })) << "not identified after the server started";
    EXPECT_EQ("DS-2CD2142FWD", device->GetModel());
}

// The same through the plug-in library, as the host loads and drives it.
class PluginEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/wiring-e2eXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        ASSERT_EQ(getcwd(previous, sizeof previous), previous);
        ASSERT_EQ(chdir(folder.c_str()), 0);  // the configuration file lies in the working directory
        std::string error;
        ASSERT_TRUE(host.OpenLibrary(TORVANE_PLUGIN_PATH, &error)) << error;
        host.Load();
        host.Open();
        host.StartRead();
    }

    void TearDown() override
    {
        host.Close();
        host.JoinRead();
        host.Unload();
        host.CloseLibrary();
        EXPECT_EQ(chdir(previous), 0);
        unlink((folder + "/Torvane.xml").c_str());
        unlink((folder + "/Torvane.xml.pending").c_str());
        rmdir(folder.c_str());
    }

    bool WaitForPacket(uint32_t type, const std::string& text)
    {
        return host.WaitFor(
            [&](const std::vector<testhost::Packet>& packets) {
                for (const testhost::Packet& p : packets)
                    if (p.Type() == type && p.data.find(text) != std::string::npos)
                        return true;
                return false;
            },
            15000);
    }

    bool WaitForStream()
    {
        for (int i = 0; i < 750; ++i) {
            if (streamsim::Status(sim, "alerts").open >= 1)
                return true;
            usleep(20000);
        }
        return false;
    }

    void Run(const std::string& scenario, const std::string& alertPath, const std::string& model)
    {
        std::string rules = Scenario(scenario);
        rules.insert(rules.find('[') + 1, AlertRule(alertPath) + ",");
        sim.Rules(rules);
        ASSERT_TRUE(host.Ioctl(2, "<Qarn Delta=\"1\"><Devices ID=\"3473408\">" + DeviceElement(sim.HttpPort()) +
                                      "</Devices></Qarn>"));
        ASSERT_TRUE(WaitForStream()) << "the alert stream was never opened";
        EXPECT_TRUE(WaitForPacket(0x100, "Name=\"" + model + "\"")) << "no description of the identified device";
        EXPECT_TRUE(WaitForPacket(4, "Connected=\"1\"")) << "no connected state of the alert stream";

        streamsim::Feed(sim, "alerts", Event("IO", "inputIOPortID", 2, "active"));
        EXPECT_TRUE(WaitForPacket(4, "<Input Number=\"1\" Alarm=\"1\"")) << "the alarm input never reached the host";
        // The description is saved with the password in its stored (encrypted) form only.
        std::string saved;
        for (int i = 0; i < 500 && saved.find(model) == std::string::npos; ++i) {
            std::ifstream in(folder + "/Torvane.xml");
            saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            usleep(20000);
        }
        EXPECT_NE(std::string::npos, saved.find("Name=\"" + model + "\"")) << saved;
        EXPECT_EQ(std::string::npos, saved.find("secret")) << saved;
        EXPECT_NE(std::string::npos, saved.find("ipAddress=\"127.0.0.1\"")) << saved;
        for (const std::string& line : host.LogLines())
            EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    }

    devicesim::Simulator sim;
    testhost::TestHost host;
    std::string folder;
    char previous[4096] = {0};
};

TEST_F(PluginEndToEnd, AnIsapiCameraConfiguredByTheHostRunsAndReportsItsAlarmInput)
{
    Run("isapi_camera", "/ISAPI/Event/notification/alertStream", "DS-2CD2142FWD");
}

TEST_F(PluginEndToEnd, ALegacyCameraConfiguredByTheHostRunsAndReportsItsAlarmInput)
{
    Run("legacy_camera", "/Event/notification/alertStream", "DS-2CD852");
}

} // namespace
