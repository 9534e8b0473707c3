/*
 * Builds a controller on a fake transport, so a test can drive protocol handlers synchronously and
 * compare what they queue. A test constructs Device, picks a protocol with UseProtocol, feeds
 * parsed Reply documents to the handlers and reads the outcome from requests, Lines or LogLines.
 * UseProtocol has to come before Protocol, which dereferences the selected protocol, and it
 * empties requests so that selection traffic doesn't mix with the test's own.
 */
#pragma once
// A device controller with a connection that never sends: every request the device accepts is
// recorded, and tests hand reply documents straight to the protocol's handlers.

#include "device/CDevice.h"
#include "device/CInput.h"
#include "network/DelayedExecutor.h"
#include "network/DeviceHttpChannel.h"
#include "network/HttpChannel.h"
#include "device/protocol/HikProtocolCommon.h"
#include "tests/network/HostCapture.h"
#include "tests/network/QuietHttpChannel.h"

#include <tinyxml.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace deviceharness {

class FakePutData : public ipcam::IPutData {
public:
    // Swaps instead of copying, so the caller's string comes back holding the previous body, which
    // is empty on the first call.
    void SetBody(std::string& text) override { body.swap(text); }
    void SetHeaders(const std::vector<std::string>& lines) override { headers = lines; }
    std::string body;
    std::vector<std::string> headers;
};

// Takes transfers and never completes them.
class FakeHttpChannel : public testsupport::QuietHttpChannel {
public:
    // Leaves the handlers untouched: no header, data or error callback ever follows a transfer,
    // and replies have to come from the test.
    void Execute(std::string& url, uint32_t, uint32_t, const ipcam::PrepareFunction&, ipcam::HeaderHandler&,
                 ipcam::DataHandler&, ipcam::ErrorHandler&) override
    {
        urls.push_back(url);
    }
    void Cancel() override { }
    uint32_t GetPauseCode() override { return 0; }
    const std::string& GetLocalAddress() override { return localAddress; }
    bool IsRedirected() override { return redirected; }
    std::shared_ptr<ipcam::IPutData> CreatePutData() override
    {
        // Shared ownership keeps the body and headers readable here after the caller has dropped
        // its pointer.
        auto data = std::make_shared<FakePutData>();
        putData.push_back(data);
        return data;
    }

    std::vector<std::string> urls;
    std::vector<std::shared_ptr<FakePutData>> putData;
    std::string localAddress;
    bool redirected = false;
};

// Parses a reply the way the device does before it calls a handler.
class Reply {
public:
    explicit Reply(const std::string& xml)
    {
        document.Parse(xml.c_str());
        if (document.Error())
            throw std::runtime_error("test reply does not parse: " + xml);
    }
    // The handle points into document, so the Reply must outlive its use; hence the tests name
    // their replies.
    TiXmlHandle Handle() { return TiXmlHandle(&document); }
    TiXmlDocument document;
};

struct Device {
    explicit Device(const std::string& host = "10.1.2.3", int number = 7)
    {
        device.reset(new CDevice(number));
        device->Endpoint().host = host;
        auto curl = std::make_unique<FakeHttpChannel>();
        // Taken before the move below, which hands ownership to the device and leaves curl empty.
        channel = curl.get();
        auto deviceChannel = std::make_unique<ipcam::CDeviceHttpChannel>(
            ipcam::SHostAddress(1, host, 80), ipcam::SRetryPolicy([] { return 300; }), curl.get(), &executor,
            device->GetStatusObserver());
        device->SetConnection(std::move(curl), std::move(deviceChannel), &executor);
        device->SetEnabled(true);
        device->SetRequestRecorder([this](const SRecordedRequest& r) { requests.push_back(r); });
    }

    // Members die in reverse order, which would destroy requests before the device whose recorder
    // appends to it. Resetting first keeps requests, capture and executor alive while the device
    // shuts down.
    ~Device() { device.reset(); }

    // Makes a protocol of the given kind (through the factory) for the device.
    void UseProtocol(int32_t apiMode, int32_t deviceType, int32_t probeState)
    {
        device->SetApiOverride(apiMode);
        device->SetDeviceType(deviceType);
        device->SetProbeState(probeState);
        device->SelectProtocol(false);
        // Set again so the test's type holds whatever the selection did to it.
        device->SetDeviceType(deviceType);
        requests.clear();
    }

    // The phase in which replies are treated as those of a running device.
    void MakeRunning()
    {
        device->SetPhase(CDevice::PhaseRunning);
        device->SetListState(CDevice::ListDone);
    }

    hik::IHikProtocol& Protocol() { return *device->GetProtocol(); }

    // Renders method and path, such as "GET ISAPI/Event/triggers"; bodies must be checked through
    // requests.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        for (const SRecordedRequest& r : requests)
            out.push_back(r.method + " " + r.path);
        return out;
    }

    ipcam::CDelayedExecutor executor;
    hostcapture::Scope capture;
    std::unique_ptr<CDevice> device;
    FakeHttpChannel* channel = nullptr;
    std::vector<SRecordedRequest> requests;
};

// Matches the level exactly rather than as a threshold, and keeps the captured order, so back() is
// the latest line.
inline std::vector<std::string> LogLines(int32_t level)
{
    std::vector<std::string> out;
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketLog))
        if (s.level == level)
            out.push_back(s.text);
    return out;
}

} // namespace deviceharness
