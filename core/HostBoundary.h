#pragma once
// The checks the Write and IOCTL exports make before they queue a host buffer, and the
// once-per-process stall warning.

#include <cstdint>

namespace ipPlugin {

// More queued messages than this after a post mean the loop is not keeping up.
const uint32_t kStallThreshold = 4000;

// True when a Write with this address and length is for this plug-in and worth queueing:
// not addressed exactly to the plug-in id, not another plug-in's device, not empty.
bool AcceptWrite(uint32_t address, uint32_t length, uint32_t pluginId);
// True for a non-empty configuration document (request code 2).
bool AcceptIoctl(uint32_t code, uint32_t length);

// Logs "The plug-in appears to have stalled." at level 100 the first time queued exceeds the
// threshold in this process; true when it logged.
bool CheckStallWarning(uint32_t queued);

} // namespace ipPlugin
