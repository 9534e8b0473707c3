#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace ipcam {

// Counters of the delayed executor, read (and partly reset) once a minute by the processing loop.
struct ScheduleQueueStatistics {
    uint32_t waiting = 0;   // tasks in the queue now
    uint32_t canceled = 0;  // since the last read
    uint32_t peak = 0;      // most waiting tasks ever seen; never reset
    uint32_t limit = 0;     // largest number of waiting tasks
    uint32_t queued = 0;    // since the last read
    uint32_t performed = 0; // since the last read

    bool operator==(const ScheduleQueueStatistics& o) const
    {
        return waiting == o.waiting && canceled == o.canceled && peak == o.peak && limit == o.limit &&
               queued == o.queued && performed == o.performed;
    }
    bool operator!=(const ScheduleQueueStatistics& o) const { return !(*this == o); }
};

// Raised by users of the executor when a schedule operation returned no id (queue full).
class ScheduledTaskLimitReached : public std::runtime_error {
public:
    explicit ScheduledTaskLimitReached(const std::string& what)
        : std::runtime_error(what)
    {
    }
};

// A timed task: no arguments, no result.
using DelayedTask = std::function<void()>;
// A posted function: returns true when what it did changed the description for the host.
using PostedFunction = std::function<bool()>;

// Time points and durations are signed 64-bit nanoseconds of the monotonic clock.
using MonotonicNs = int64_t;

// The plug-in's one queue of deferred work. Nothing in the plug-in waits inside an operation:
// retries, time-outs and completions are handed over here and run by the processing loop.
// Task ids are 1 and above, -1 means "no task" (and is what a full queue returns); ids are reused
// oldest-freed first, so an owner forgets its id as the first step of its task and when it cancels.
class IDelayedExecution {
public:
    virtual void SetLimits(uint32_t initial, uint32_t limit) = 0;
    virtual int32_t Schedule(uint32_t milliseconds, DelayedTask task) = 0;
    virtual int32_t ScheduleNow(DelayedTask task) = 0;
    virtual int32_t ScheduleAfter(MonotonicNs duration, DelayedTask task) = 0;
    virtual int32_t ScheduleAt(MonotonicNs timePoint, DelayedTask task) = 0;
    virtual void RunOne() = 0;
    virtual void RunDue() = 0;
    virtual void Cancel(int32_t id) = 0;
    virtual MonotonicNs Now() = 0;
    virtual ScheduleQueueStatistics GetStatistics() = 0;
    virtual bool HasPending() const = 0;
    virtual void Post(PostedFunction function) = 0;
    virtual bool RunPosted() = 0;
    virtual ~IDelayedExecution() = default;
    // Drops every waiting task and posted function without running any (the plug-in's work all
    // belongs to the manager, which calls this when it goes, so nothing stale runs later).
    virtual void DropAll() = 0;
    // The due time of the earliest waiting task; false when none waits.
    virtual bool NextDue(MonotonicNs& due) const = 0;
};

// The process-wide delayed executor (made on first use). Defined with the executor itself.
IDelayedExecution& GetDelayedExecution();

} // namespace ipcam
