#pragma once
// A device controller connected over real HTTP to the device simulator playing a scenario
// (tools/devicesim/scenarios), with the identify and capabilities steps the state machine takes.

#include "device/CDevice.h"
#include "device/CInput.h"
#include "network/DeviceHttpChannel.h"
#include "device/protocol/HikProtocolCommon.h"
#include "tests/network/ChannelHarness.h"
#include "tests/network/HostCapture.h"
#include "tests/device/SimulatedDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace scenariofixture {

using simdevice::Scenario;
using simdevice::Scenarios;

class ScenarioTest : public ::testing::Test {
protected:
    // A scenario name, or the rules themselves (a JSON array).
    void Connect(const std::string& scenario)
    {
        sim.Rules(!scenario.empty() && scenario[0] == '[' ? scenario : Scenario(scenario));
        device.reset(new CDevice(1));
        device->Endpoint().host = "127.0.0.1";
        device->Endpoint().port = uint16_t(sim.HttpPort());
        ipcam::SCredentials credentials;
        std::unique_ptr<ipcam::IHttpChannel> channel(
            ipcam::CreateChannel("cURL", credentials, 3, "AcceptHttpCode=403, AcceptHttpCode=404"));
        auto deviceChannel = std::make_unique<ipcam::CDeviceHttpChannel>(
            ipcam::SHostAddress(1, "127.0.0.1", uint16_t(sim.HttpPort())), ipcam::SRetryPolicy([] { return 300; }),
            channel.get(), &loop.delayed, device->GetStatusObserver());
        device->SetConnection(std::move(channel), std::move(deviceChannel), &loop.delayed);
        device->SetEnabled(true);
    }

    void RunList()
    {
        ASSERT_TRUE(loop.RunUntil([this] { return device->GetRequestList() == nullptr; })) << "list never completed";
    }

    // The identify step: ask for the device information, and choose the protocol again while the
    // reply shows that the ISAPI probe failed or that the object was made for another device type.
    void Identify()
    {
        device->SelectProtocol(true);
        for (int round = 0; round < 4; ++round) {
            RunList();
            hik::IHikProtocol* protocol = device->GetProtocol();
            const bool failedProbe =
                device->GetProbeState() == hik::ProbeNothing && protocol->GetApiKind() == hik::ApiKindIsapi;
            if (!failedProbe && protocol->GetDeviceType() == device->GetDeviceType())
                return;
            device->SelectProtocol(false);
            if (device->GetRequestList() == nullptr)
                return; // same kind: nothing to ask again
        }
        FAIL() << "identification did not settle";
    }

    void Capabilities()
    {
        device->RequestCapabilities();
        device->SetPhase(CDevice::PhaseCapabilities);
        device->SetListState(CDevice::ListPending);
        RunList();
    }

    // Connected, identified and through its capabilities, its first input at hand and the requests
    // so far counted as seen.
    void ConnectRunning(std::initializer_list<std::string> scenarios)
    {
        Connect(Scenarios(scenarios));
        Identify();
        Capabilities();
        ASSERT_TRUE(device->IsRunning());
        input = device->GetInput(0, 0);
        seen = sim.Log().size();
    }

    std::vector<std::string> Requested()
    {
        std::vector<std::string> out;
        for (const devicesim::LoggedRequest& r : sim.Log())
            out.push_back(r.method + " " + r.path);
        return out;
    }

    // The device list's requests since the last call (the alert stream has a channel of its own),
    // and the PUT bodies among them.
    std::vector<std::string> NewRequests()
    {
        const std::vector<devicesim::LoggedRequest> log = sim.Log();
        std::vector<std::string> out;
        puts.clear();
        for (size_t k = seen; k < log.size(); ++k) {
            if (log[k].path.find("/alertStream") != std::string::npos)
                continue;
            out.push_back(log[k].method + " " + log[k].path);
            if (log[k].method == "PUT")
                puts.push_back(log[k].body);
        }
        seen = log.size();
        return out;
    }

    static bool Contains(const std::vector<std::string>& list, const std::string& line)
    {
        return std::find(list.begin(), list.end(), line) != list.end();
    }

    hostcapture::Scope capture;
    harness::Loop loop;
    devicesim::Simulator sim;
    std::unique_ptr<CDevice> device;
    CInput* input = nullptr;
    // How much of the simulator's log NewRequests has read, and the PUT bodies it last found.
    size_t seen = 0;
    std::vector<std::string> puts;
};

} // namespace scenariofixture
