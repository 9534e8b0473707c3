#pragma once

#include "core/IDelayedExecution.h"

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace ipcam {

// The process-wide queue of timed tasks and posted functions. Single-threaded by design: it is used
// on the Read thread, on the Open thread before the loop starts and on the Unload thread after it ends.
class CDelayedExecutor : public IDelayedExecution {
public:
    CDelayedExecutor();
    ~CDelayedExecutor() override;

    CDelayedExecutor(const CDelayedExecutor&) = delete;
    CDelayedExecutor& operator=(const CDelayedExecutor&) = delete;

    // The one executor of the process, made by the first call.
    static IDelayedExecution& Instance();

    void SetLimits(uint32_t initial, uint32_t limit) override;
    int32_t Schedule(uint32_t milliseconds, DelayedTask task) override;
    int32_t ScheduleNow(DelayedTask task) override;
    int32_t ScheduleAfter(MonotonicNs duration, DelayedTask task) override;
    int32_t ScheduleAt(MonotonicNs timePoint, DelayedTask task) override;
    void RunOne() override;
    void RunDue() override;
    void Cancel(int32_t id) override;
    MonotonicNs Now() override;
    ScheduleQueueStatistics GetStatistics() override;
    bool HasPending() const override;
    void Post(PostedFunction function) override;
    bool RunPosted() override;
    void DropAll() override;
    bool NextDue(MonotonicNs& due) const override;

private:
    struct Key {
        MonotonicNs due;
        uint64_t sequence;
        bool operator<(const Key& o) const { return due != o.due ? due < o.due : sequence < o.sequence; }
    };
    struct Entry {
        int32_t id;
        DelayedTask task;
    };
    using TaskQueue = std::map<Key, Entry>;

    int32_t Insert(MonotonicNs due, DelayedTask task);
    TaskQueue::iterator RunTask(TaskQueue::iterator it);
    void FreeId(int32_t id);

    TaskQueue m_tasks;
    int32_t m_nextId = 1;
    std::deque<int32_t> m_freeIds;
    uint64_t m_sequence = 0;
    uint32_t m_canceled = 0;
    uint32_t m_peak = 0;
    uint32_t m_limit = 1024;
    uint32_t m_queued = 0;
    uint32_t m_performed = 0;
    std::vector<PostedFunction> m_posted;
    // Set when a batch of posted functions ended in an exception after one of them reported a
    // change: the change is handed on by the next RunPosted instead of being lost.
    bool m_carriedChange = false;
    // The entry whose function is running now, if any.
    const Entry* m_running = nullptr;
};

} // namespace ipcam
