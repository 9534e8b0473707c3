/*
 * Filters host requests by address, code and length, and logs a stalled loop once per process
 * through an atomic flag that all callers share.
 */
#include "core/HostBoundary.h"

#include <atomic>

#include "core/HostRecords.h"
#include "core/ipPlugin.h"

namespace ipPlugin {

namespace {

// Armed when the library is loaded; disarmed for good by the first warning.
std::atomic<bool> stallWarningArmed{true};

} // namespace

bool AcceptWrite(uint32_t address, uint32_t length, uint32_t pluginId)
{
    if (address == pluginId)
        return false;
    // An address with no device part passes this test whatever plug-in it names.
    if (MediaAddressDevice(address) != 0 && MediaAddressPlugin(address) != pluginId)
        return false;
    return length != 0;
}

bool AcceptIoctl(uint32_t code, uint32_t length)
{
    return code == kIoctlConfiguration && length != 0;
}

bool CheckStallWarning(uint32_t queued)
{
    if (queued <= kStallThreshold)
        return false;
    // The exchange lets just one of several racing threads log. A queue of exactly 4000 never gets
    // here.
    if (!stallWarningArmed.exchange(false))
        return false;
    Log(LogSevere, "The plug-in appears to have stalled.");
    return true;
}

} // namespace ipPlugin
