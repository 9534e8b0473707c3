#pragma once
// Descriptor owners that serve many devices at once (the RTSP sessions' shared scheduler): the
// processing loop puts their descriptors into its select once per pass and lets each run what became
// ready, so that the pass does not cost a call per device and session. Everything here runs on the
// loop's thread.

#include <sys/select.h>

#include <cstdint>

namespace ipcam {

class ILoopSource {
public:
    virtual ~ILoopSource() = default;
    // Adds the source's descriptors; returns the highest one added, -1 for none.
    virtual int FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet) = 0;
    // After a select that did not fail: runs what became ready.
    virtual void ProcessFds(const fd_set* readSet, const fd_set* writeSet, const fd_set* errorSet) = 0;
};

// A source joins while it exists; the loop drives every source that joined.
void AddLoopSource(ILoopSource* source);
void RemoveLoopSource(ILoopSource* source);

// The loop calls these once per pass.
int LoopSourcesFdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet);
void LoopSourcesProcessFds(const fd_set* readSet, const fd_set* writeSet, const fd_set* errorSet);

// Whether a processing loop drives the sources (a manager exists). Without one, their users drive
// them themselves, as a test of a single session does.
bool LoopDrivesSources();
// Set by the manager while it exists; returns the previous value.
bool SetLoopDrivesSources(bool drives);

// The service interval of a device whose next step is near or not known: a session that connects,
// a pending retry, a PTZ move.
constexpr int64_t kServiceTickNs = 100 * 1000 * 1000;

// The wait for a deadline kept in whole seconds of a clock: until its last second, then the tick
// (the clock's second may turn at any moment of it).
int64_t SecondsDeadlineDelayNs(int64_t dueSeconds, int64_t nowSeconds);

// A device whose session or event stream has news for it between its timers (a status, a lost
// connection, an event) asks the loop to serve it in the next pass. Without a loop nothing happens:
// whoever drives the device then calls it anyway.
void RequestDeviceService(uint32_t device);
// The loop's receiver of those requests while it exists; returns the previous one.
struct DeviceServiceHook {
    void (*handler)(void* context, uint32_t device) = nullptr;
    void* context = nullptr;
};
DeviceServiceHook SetDeviceServiceHook(DeviceServiceHook hook);

} // namespace ipcam
