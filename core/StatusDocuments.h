#pragma once
// Status documents: what changes on a device while it runs reaches the host as a small Qarn
// document (packet type 4) naming the plug-in, the device and the element that changed.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TiXmlElement;

// Where a status goes.
struct StatusTarget {
    int32_t kind = 0; // 0 the device itself, 1 a channel, 2 a channel inside a context
    int32_t device = 0;
    int32_t channel = 0; // kinds 1 and 2
    int32_t context = 0; // kind 2; 0 for none
};

// Values of Status attributes: 0 ok, 1 connection lost, 2 network error, 3 streaming error,
// 4 reboot required, 200..600 the HTTP status the device answered with.
using StatusCode = int32_t;

StatusCode StatusOk();
StatusCode StatusConnectionLost();
StatusCode StatusNetworkError();
StatusCode StatusStreamError();
StatusCode StatusRebootRequired();
StatusCode StatusFromHttpCode(int32_t code);
StatusCode CheckHttpStatus(const int32_t& code);

namespace ipPlugin {
// Wraps a copy of the device element into Qarn / Devices (ID) and sends it (type 4).
void SendDeviceStatus(const TiXmlElement& device);
} // namespace ipPlugin

void NotifyInputMotion(int32_t device, int32_t input, int32_t context, int32_t motion, int64_t time,
                       uint16_t milliseconds);
void NotifyInputMotionSimple(int32_t device, int32_t input, int32_t motion, int64_t time, uint16_t milliseconds);
void NotifyInputLoss(int32_t device, int32_t input, int32_t loss, int64_t time, uint16_t milliseconds);
void NotifyAudioChannel(int32_t device, int32_t channel, int32_t connected, int64_t time, uint16_t milliseconds);
void NotifyChannel(int32_t device, int32_t channel, int32_t connected, int64_t time, uint16_t milliseconds);
void NotifyChannelInContext(int32_t device, int32_t channel, int32_t context, int32_t connected, int64_t time,
                            uint16_t milliseconds);
void NotifyHttpStatus(int32_t device, int32_t scheme);
void NotifyTransportStatus(int32_t device, int32_t value);
// mode 0: Connected, Time, Milliseconds, Status; 1: Status only; 2: Connected, Time, Milliseconds.
void NotifyChannelStatus(int32_t kind, int32_t mode, int32_t device, int32_t channel, int32_t context,
                         int32_t connected, StatusCode status, int64_t time, uint16_t milliseconds);
void NotifyConnectedState(const StatusTarget& target, StatusCode status, int32_t connected);
void NotifyStatus(const StatusTarget& target, StatusCode status);
void NotifyAlarm(int32_t device, int32_t number, bool isInput, int32_t alarm, int64_t time, uint16_t milliseconds);
void NotifyInputAlarm(int32_t device, int32_t number, int32_t alarm, int64_t time, uint16_t milliseconds);
void NotifyOutputAlarm(int32_t device, int32_t number, int32_t alarm, int64_t time, uint16_t milliseconds);
void NotifyAnalyticsRule(int32_t device, int32_t input, int32_t ruleId, int32_t alarm, int64_t time,
                         uint16_t milliseconds);
void NotifyAuxCommands(int32_t device, int32_t input, const std::vector<std::pair<std::string, std::string>>& commands);
