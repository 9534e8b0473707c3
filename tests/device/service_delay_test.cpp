// How long a device may wait for its next periodic service: the tick while something of its own
// moves on the clock (a connection step, a PTZ move, an alarm preset, a relay pulse, a tour's next
// step), otherwise up to a second.

#include "tests/device/protocol/DeviceHarness.h"

#include "device/AlarmIO.h"
#include "core/ipPluginInstance.h"
#include "device/CInput.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

using deviceharness::Device;

namespace {

constexpr int64_t kTick = ipDevice::kServiceTickNs;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kNow = 1700000000;

// A running legacy speed dome with its main input and a relay, on a wall clock that stands still.
struct Dome : Device {
    Dome()
    {
        UseProtocol(1, 2, 0);
        MakeRunning();
        device->SetPtzSupported(true);
        device->SetWallClock([] { return kNow; });
        input = device->GetInput(0, 0);
    }
    CInput* input = nullptr;
};

TEST(DeviceServiceDelay, TheTickWhileSomethingOfTheDevicesOwnMovesOnTheClock)
{
    struct Case {
        const char* what;
        std::function<void(Dome&)> make;
        int64_t delay;
    };
    const Case cases[] = {
        {"nothing under way", [](Dome&) {}, kSecond},
        {"relays at rest",
         [](Dome& d) {
             d.device->SetRelayOutputCount(2);
             for (int i = 0; i < 2; ++i)
                 d.device->GetRelayOutput(i)->currentState = d.device->GetRelayOutput(i)->normalState;
         },
         kSecond},
        {"disabled", [](Dome& d) { d.device->SetEnabled(false); }, kSecond},
        {"identifying", [](Dome& d) { d.device->SetPhase(CDevice::PhaseIdentify); }, kTick},
        {"asking its capabilities", [](Dome& d) { d.device->SetListState(CDevice::ListPending); }, kTick},
        {"a description to send", [](Dome& d) { d.device->SetDescriptionPending(true); }, kTick},
        {"a PTZ move to push", [](Dome& d) { d.input->ptz.pan = 5; }, kTick},
        {"an alarm preset held", [](Dome& d) { d.input->alarmPresets[3].preset = 7; }, kTick},
        {"a relay pulse running",
         [](Dome& d) {
             d.device->SetRelayOutputCount(2);
             d.device->GetRelayOutput(1)->currentState = d.device->GetRelayOutput(1)->normalState + 1;
         },
         kTick},
        {"a tour step due",
         [](Dome& d) {
             d.input->tour.enabled = true;
             d.input->tour.dwell = 10;
             d.input->tour.lastMoveTime = kNow - 10;
         },
         kTick},
        {"a tour stepping over an empty slot (its step is overdue)",
         [](Dome& d) {
             d.input->tour.enabled = true;
             d.input->tour.dwell = 10;
             d.input->tour.lastMoveTime = kNow - 30;
         },
         kTick},
        {"a tour step ten seconds away",
         [](Dome& d) {
             d.input->tour.enabled = true;
             d.input->tour.dwell = 10;
             d.input->tour.lastMoveTime = kNow;
         },
         kSecond},
        {"a tour held by the idle time after a move",
         [](Dome& d) {
             d.input->tour.enabled = true;
             d.input->tour.dwell = 1;
             d.input->tour.idle = 30;
             d.input->presetState.lastMoveTime = kNow;
         },
         kSecond},
        {"a tour held by the operator",
         [](Dome& d) {
             d.input->tour.enabled = true;
             d.input->presetState.manual = true;
         },
         kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dome d;
        c.make(d);
        EXPECT_EQ(d.device->ServiceDelayNs(), c.delay);
    }
}

// A camera that never answered is asked again after the reconnect interval: until its last second
// it is looked at once a second, not on the tick.
TEST(DeviceServiceDelay, AnUnansweredDeviceWaitsForItsNextIdentificationUnhurried)
{
    Device d;
    d.UseProtocol(1, 2, 0);
    uint32_t ms = 50000;
    d.device->SetClock([&ms] { return ms; });
    d.device->SetDeviceType(0);
    d.device->SetPhase(CDevice::PhaseIdentify);
    d.device->SetListState(CDevice::ListPending);
    d.device->OnRequestListDone(false);
    EXPECT_EQ(d.device->ServiceDelayNs(), kTick) << "a list that failed is still pending an answer";
    d.device->OnRequestListDone(true);
    ASSERT_EQ(d.device->GetListState(), CDevice::ListDone);
    EXPECT_EQ(d.device->ServiceDelayNs(), kSecond);
    const uint32_t interval = uint32_t(GetPluginInstance()->GetSecondsPerConnect()) * 1000;
    ms += interval - 1000;
    EXPECT_EQ(d.device->ServiceDelayNs(), kTick) << "the retry's last second is watched on the tick";
}

// A device whose alert stream is being rebuilt still serves its sessions: a connection that could
// not be made ends its try, instead of waiting for the sink (or the idle time-out).
TEST(DeviceService, ASessionIsServedWhileTheDeviceHasNoAlertStream)
{
    hostcapture::Scope capture;
    const int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(closed); // nobody listens there now

    Dome d;
    ASSERT_EQ(d.device->GetEventSink(), nullptr);
    d.input->SetStreamingAllowed(true);
    d.input->Start(ipcam::SDeviceAddress(ipcam::HttpConfigHttp, "127.0.0.1", 80, DeviceOptionTable, 7),
                   ntohs(address.sin_port));
    bool tried = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && !(tried && !d.input->HasClient())) {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        const int highest = d.device->FdSet(&r, &w, &e);
        tried = tried || d.input->HasClient();
        timeval tv{0, 20000};
        select(highest + 1, &r, &w, &e, &tv);
        d.device->ProcessFds(&r, &w, &e);
    }
    EXPECT_TRUE(tried) << "the stream was never opened";
    EXPECT_FALSE(d.input->HasClient()) << "the failed connection still waits";
    d.input->Disconnect(true);
}

} // namespace
