#pragma once
// A device controller run in-process against the device simulator over real HTTP: the test owns the
// loop, the executor's clock and the device's wall clock. Scenarios are the simulator's rule files,
// laid one after the other (the first matching rule answers).

#include "core/ipPluginInstance.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/NotifyEvent.h"
#include "tests/network/ChannelHarness.h"
#include "tests/network/HostCapture.h"
#include "tests/network/StreamSim.h"

#include <tinyxml.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace simdevice {

inline std::string Scenario(const std::string& name)
{
    std::ifstream file(std::string(TORVANE_SOURCE_DIR) + "/tools/devicesim/scenarios/" + name + ".json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A rule that opens the alert stream "alerts" on the path.
inline std::string AlertRule(const std::string& path)
{
    return "{\"method\": \"GET\", \"path\": \"" + path +
           "\", \"action\": \"stream\", \"stream\": \"alerts\", \"boundary\": \"boundary\"}";
}

// The rules of one scenario file, or of several joined in order (the first matching rule answers).
inline std::string Scenarios(std::initializer_list<std::string> names)
{
    std::string joined;
    for (const std::string& name : names) {
        std::string rules = Scenario(name);
        const size_t open = rules.find('[');
        const size_t close = rules.rfind(']');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        rules = rules.substr(open + 1, close - open - 1);
        if (rules.find_first_not_of(" \n\r\t") == std::string::npos)
            continue;
        joined += (joined.empty() ? "" : ",") + rules;
    }
    return "[" + joined + "]";
}

// The rules of the scenarios in order, then the alert stream's rule.
inline std::string Rules(std::initializer_list<std::string> scenarios, const std::string& alertPath)
{
    std::string rules = Scenarios(scenarios);
    rules.insert(rules.size() - 1, (rules.size() > 2 ? "," : "") + AlertRule(alertPath));
    return rules;
}

// One alert-stream part holding an event document.
inline std::string AlertPart(const std::string& fields)
{
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<EventNotificationAlert version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">" +
        fields + "</EventNotificationAlert>\r\n";
    return "--boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string AlarmEvent(int port, const char* state)
{
    return AlertPart("<eventType>IO</eventType><inputIOPortID>" + std::to_string(port) +
                     "</inputIOPortID><eventState>" + state +
                     "</eventState><dateTime>2023-04-05T06:07:08+08:00</dateTime>");
}

inline std::string DeviceElement(int port, const char* options = "")
{
    return "<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1" + std::string(options) + "\" Port=\"" +
           std::to_string(port) + "\" username=\"admin\" password=\"secret\"/>";
}

inline size_t CountStatuses(const std::string& text)
{
    size_t count = 0;
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketStatus))
        count += s.text.find(text) != std::string::npos;
    return count;
}

class SimulatedDevice {
public:
    SimulatedDevice()
    {
        m_previousSeconds = GetPluginInstance()->GetSecondsPerConnect();
        GetPluginInstance()->SetSecondsPerConnect(5);
        device.reset(new CDevice(1));
        device->SetDelayedExecutor(&loop.delayed);
        device->SetClock([this] { return uint32_t(loop.delayed.now / 1000000); });
        device->SetWallClock([this] { return wallClock; });
    }

    ~SimulatedDevice()
    {
        device.reset();
        loop.RunFor(20);
        GetPluginInstance()->SetSecondsPerConnect(m_previousSeconds);
    }

    bool Configure(const std::string& xml)
    {
        TiXmlDocument document;
        document.Parse(xml.c_str());
        return device->ApplyConfig(document.RootElement(), false);
    }

    // A host command document's Device element.
    void Command(const std::string& children)
    {
        TiXmlDocument document;
        document.Parse(("<Device Number=\"1\">" + children + "</Device>").c_str());
        device->HandleCommand(document.RootElement());
    }

    // Passes of the processing loop with the device's turns in them, until done() (about 15 s of real
    // time at most).
    bool RunUntil(const std::function<bool()>& done)
    {
        auto start = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(15))
                return false;
            Pass();
        }
        return true;
    }

    void Pass()
    {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        device->FdSet(&r, &w, &e);
        loop.Pass(2);
        device->ProcessFds(&r, &w, &e);
    }

    // Running, with the alert stream open and the device's list drained.
    bool RunToIdle()
    {
        return RunUntil([this] {
            return device->IsRunning() && device->GetEventSink() != nullptr &&
                   streamsim::Status(sim, "alerts").open >= 1 && !device->GetRequestList();
        });
    }

    // "METHOD path" of the simulator's log whose path contains any of the parts.
    std::vector<std::string> Requests(std::initializer_list<const char*> parts)
    {
        std::vector<std::string> out;
        for (const devicesim::LoggedRequest& r : sim.Log())
            for (const char* part : parts)
                if (r.path.find(part) != std::string::npos) {
                    out.push_back(r.method + " " + r.path);
                    break;
                }
        return out;
    }

    // The body of the n-th request (from 0) of that method and path; empty when there is none.
    std::string Body(const std::string& method, const std::string& path, size_t n = 0)
    {
        for (const devicesim::LoggedRequest& r : sim.Log())
            if (r.method == method && r.path == path && n-- == 0)
                return r.body;
        return std::string();
    }

    size_t Count(const std::string& method, const std::string& path)
    {
        size_t count = 0;
        for (const devicesim::LoggedRequest& r : sim.Log())
            count += r.method == method && r.path == path;
        return count;
    }

    hostcapture::Scope capture;
    harness::Loop loop;
    devicesim::Simulator sim;
    std::unique_ptr<CDevice> device;
    int64_t wallClock = 1700000000;

private:
    int m_previousSeconds = 300;
};

} // namespace simdevice
