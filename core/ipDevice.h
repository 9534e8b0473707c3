#pragma once
// One configured device as the manager drives it. Every operation runs on the Read thread.

#include "core/LoopSources.h"

#include <sys/select.h>

#include <cstdint>

class TiXmlElement;

// The mode word the manager writes right after creating a device: 2 when a host document
// created it, 0 when the configuration file did. Devices add bits of their own.
class ConfigMode {
public:
    uint32_t GetConfigMode() const { return configMode; }
    void SetConfigMode(uint32_t mode) { configMode = mode; }

    uint32_t configMode = 0;
};

class ipDevice : public ConfigMode {
public:
    virtual ~ipDevice() = default;

    // How long a device that holds no descriptors and has no work under way waits for its next
    // service when nothing is handed to it, unless it says otherwise.
    static constexpr int64_t kServiceTickNs = ipcam::kServiceTickNs;

    // Adds the device's descriptors; returns the highest one added, -1 for none. The device does its
    // periodic work here. Called before the select on every pass while the device holds descriptors
    // in the sets or has work under way, otherwise when its service timer is due (ServiceDelayNs)
    // and in the pass after something was handed to it or it asked for service
    // (ipcam::RequestDeviceService); ProcessFds and OnTimer follow in the same pass.
    virtual int FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet) = 0;
    // After a select that did not fail; true asks for a new description.
    virtual bool ProcessFds(fd_set* readSet, fd_set* writeSet, fd_set* errorSet) = 0;
    // At the end of every pass that served the device, with the UTC wall-clock time.
    virtual void OnTimer(int64_t unixSeconds, uint16_t milliseconds) = 0;
    // Asked after the device's FdSet: true while requests of the device are under way, so that each
    // reply's next step is taken in the next pass rather than at the next service tick.
    virtual bool HasWorkUnderWay() const { return false; }
    // Asked at the end of a pass that served the device and left it without descriptors or work
    // under way: nanoseconds until its next periodic service is due (its next watchdog, retry,
    // expiry or tour step). News between (a session's status, an event) ask for service themselves.
    virtual int64_t ServiceDelayNs() const { return kServiceTickNs; }
    // Appends the device's Device element to the Devices element; returns it (or null).
    virtual TiXmlElement* AddDescription(TiXmlElement* devices) = 0;
    // Applies a Device element; true when the description changed.
    virtual bool ApplyConfig(TiXmlElement* device, bool initial) = 0;
    // A Device element of a command document.
    virtual void HandleCommand(TiXmlElement* device) = 0;

    // Optional operations: the defaults are neutral, so calling them has no effect.
    virtual void HandleWebServices(TiXmlElement* device) { }
    virtual void AddAnalyticsDescription(TiXmlElement* analytics) { }
    virtual bool ApplyAnalyticsConfig(TiXmlElement* device, bool initial) { return false; }
    // Device data from Write, consumed before the call returns.
    virtual void HandleRawData(const void* data, uint32_t length, uint8_t channel) { }

    // The instance's NTP server text changed.
    virtual void OnNtpServerChanged() = 0;
    // The element AddDescription returned, after the document was sent and before it is saved.
    virtual void OnDescriptionSent(TiXmlElement* element) = 0;
};
