#pragma once
// The devices that asked the processing loop for service, heard as a loop would hear them, for
// tests that drive sessions or devices without a manager. Only one may exist at a time.

#include "core/LoopSources.h"

#include <cstdint>
#include <map>

namespace testsupport {

struct ServiceRequests {
    ServiceRequests()
    {
        ipcam::DeviceServiceHook hook;
        hook.handler = [](void* self, uint32_t device) { ++static_cast<ServiceRequests*>(self)->counts[device]; };
        hook.context = this;
        previous = ipcam::SetDeviceServiceHook(hook);
    }
    ~ServiceRequests() { ipcam::SetDeviceServiceHook(previous); }
    ServiceRequests(const ServiceRequests&) = delete;
    ServiceRequests& operator=(const ServiceRequests&) = delete;

    std::map<uint32_t, int> counts;
    ipcam::DeviceServiceHook previous;
};

} // namespace testsupport
