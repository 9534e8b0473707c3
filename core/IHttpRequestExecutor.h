#pragma once

#include <sys/select.h>

#include <cstdint>
#include <functional>
#include <string>

namespace ipcam {

// Table counters of the request executor, logged by the processing loop once a minute.
struct RequestQueueStatistics {
    uint32_t active = 0;     // transfers added and not yet removed or completed
    uint32_t peakActive = 0; // never reset
    uint32_t inUse = 0;      // table entries holding a transfer
    uint32_t low = 0;        // lowest index in use; the table size when none is
    uint32_t high = 0;       // highest index in use; 0 when none is
    uint32_t size = 0;       // table entries
    uint32_t limit = 0;      // largest number of table entries

    bool operator==(const RequestQueueStatistics& o) const
    {
        return active == o.active && peakActive == o.peakActive && inUse == o.inUse && low == o.low && high == o.high &&
               size == o.size && limit == o.limit;
    }
    bool operator!=(const RequestQueueStatistics& o) const { return !(*this == o); }
};

// Receives texts about failures inside the executor (the manager logs them at error level).
using ErrorReporter = std::function<void(const std::string&)>;

// The one executor that runs every HTTP transfer inside the processing loop's select pass.
class IHttpRequestExecutor {
public:
    virtual ~IHttpRequestExecutor() = default;
    // Drives the transfers; completions are posted to the delayed executor, never run here.
    virtual bool Perform() = 0;
    // Adds the transfers' descriptors; returns the highest one, -1 for none.
    virtual int32_t FdSet(fd_set* read, fd_set* write, fd_set* error) = 0;
    virtual bool HandleReady(int /*unused*/) { return Perform(); }
    virtual void SetLimits(uint32_t initial, uint32_t limit) = 0;
    virtual RequestQueueStatistics GetStatistics() const = 0;
    // Replaces the error reporter (the previous one is dropped).
    virtual void SetErrorReporter(ErrorReporter reporter) = 0;
};

// Makes the request executor; every type name gives the libcurl executor. Defined with it.
IHttpRequestExecutor* CreateRequestExecutor(const std::string& type);

// The manager's request executor, valid between Load and Unload. Throws std::bad_cast when
// no executor is registered (so channel code that tolerates "wrong kind" tolerates "none").
IHttpRequestExecutor& GetRequestExecutor();
// Registers the executor GetRequestExecutor returns (the manager, or a test); returns the previous.
IHttpRequestExecutor* SetRequestExecutor(IHttpRequestExecutor* executor);

} // namespace ipcam
