#include "network/DelayedExecutor.h"

#include <exception>
#include <time.h>

namespace ipcam {

CDelayedExecutor::CDelayedExecutor() = default;
CDelayedExecutor::~CDelayedExecutor() = default;

IDelayedExecution& CDelayedExecutor::Instance()
{
    static CDelayedExecutor instance;
    return instance;
}

IDelayedExecution& GetDelayedExecution()
{
    return CDelayedExecutor::Instance();
}

void CDelayedExecutor::SetLimits(uint32_t /*initial*/, uint32_t limit)
{
    m_limit = limit;
}

int32_t CDelayedExecutor::Schedule(uint32_t milliseconds, DelayedTask task)
{
    return Insert(Now() + static_cast<MonotonicNs>(milliseconds) * 1000000, std::move(task));
}

int32_t CDelayedExecutor::ScheduleNow(DelayedTask task)
{
    return Insert(Now(), std::move(task));
}

int32_t CDelayedExecutor::ScheduleAfter(MonotonicNs duration, DelayedTask task)
{
    return Insert(Now() + duration, std::move(task));
}

int32_t CDelayedExecutor::ScheduleAt(MonotonicNs timePoint, DelayedTask task)
{
    return Insert(timePoint, std::move(task));
}

int32_t CDelayedExecutor::Insert(MonotonicNs due, DelayedTask task)
{
    if (m_tasks.size() >= m_limit)
        return -1;
    int32_t id;
    if (!m_freeIds.empty()) {
        id = m_freeIds.front();
        m_freeIds.pop_front();
    } else {
        id = m_nextId++;
    }
    m_tasks.emplace(Key{due, m_sequence++}, Entry{id, std::move(task)});
    ++m_queued;
    if (m_tasks.size() > m_peak)
        m_peak = static_cast<uint32_t>(m_tasks.size());
    return id;
}

void CDelayedExecutor::FreeId(int32_t id)
{
    m_freeIds.push_back(id);
}

CDelayedExecutor::TaskQueue::iterator CDelayedExecutor::RunTask(TaskQueue::iterator it)
{
    // The entry stays queued while its function runs, so the task still counts as waiting and
    // its id is not handed out again to something the task schedules.
    m_running = &it->second;
    try {
        it->second.task();
        m_running = nullptr;
    } catch (...) {
        m_running = nullptr;
        // A failing task is taken out before the exception goes on: left in place it would be
        // the earliest due entry for ever and run again at every pass.
        FreeId(it->second.id);
        m_tasks.erase(it);
        throw;
    }
    ++m_performed;
    FreeId(it->second.id);
    return m_tasks.erase(it);
}

void CDelayedExecutor::RunOne()
{
    const MonotonicNs now = Now();
    auto it = m_tasks.begin();
    if (it != m_tasks.end() && it->first.due <= now)
        RunTask(it);
}

void CDelayedExecutor::RunDue()
{
    // The clock is read once, so tasks that keep scheduling new ones cannot keep this call going.
    const MonotonicNs now = Now();
    auto it = m_tasks.begin();
    while (it != m_tasks.end() && it->first.due <= now)
        it = RunTask(it);
}

void CDelayedExecutor::Cancel(int32_t id)
{
    if (id < 1)
        return;
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (it->second.id == id) {
            // A task cannot be withdrawn while it runs (a stale id held elsewhere may name it):
            // erasing it here would pull the entry from under the call that runs it.
            if (&it->second == m_running)
                return;
            FreeId(id);
            m_tasks.erase(it);
            ++m_canceled;
            return;
        }
    }
}

MonotonicNs CDelayedExecutor::Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<MonotonicNs>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ScheduleQueueStatistics CDelayedExecutor::GetStatistics()
{
    ScheduleQueueStatistics s;
    s.waiting = static_cast<uint32_t>(m_tasks.size());
    s.canceled = m_canceled;
    s.peak = m_peak;
    s.limit = m_limit;
    s.queued = m_queued;
    s.performed = m_performed;
    m_canceled = 0;
    m_queued = 0;
    m_performed = 0;
    return s;
}

bool CDelayedExecutor::HasPending() const
{
    return !m_tasks.empty();
}

bool CDelayedExecutor::NextDue(MonotonicNs& due) const
{
    if (m_tasks.empty())
        return false;
    due = m_tasks.begin()->first.due;
    return true;
}

void CDelayedExecutor::Post(PostedFunction function)
{
    m_posted.push_back(std::move(function));
}

bool CDelayedExecutor::RunPosted()
{
    // Functions posted while the batch runs go into the fresh list and wait for the next call.
    std::vector<PostedFunction> batch;
    batch.swap(m_posted);
    bool changed = m_carriedChange;
    m_carriedChange = false;
    std::exception_ptr failure;
    for (auto& function : batch) {
        // One failing completion must not cost the others of its batch their call.
        try {
            if (function())
                changed = true;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    batch.clear();
    if (failure) {
        m_carriedChange = changed;
        std::rethrow_exception(failure);
    }
    return changed;
}

void CDelayedExecutor::DropAll()
{
    // Task functions may own objects whose destructors cancel other tasks: detach first.
    TaskQueue tasks;
    tasks.swap(m_tasks);
    for (auto& entry : tasks)
        FreeId(entry.second.id);
    std::vector<PostedFunction> posted;
    posted.swap(m_posted);
    m_carriedChange = false;
    tasks.clear();
    posted.clear();
}

} // namespace ipcam
