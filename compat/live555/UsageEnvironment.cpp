#include "UsageEnvironment.hh"

TaskScheduler::~TaskScheduler() = default;

void TaskScheduler::rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc, void* clientData)
{
    unscheduleDelayedTask(task);
    task = scheduleDelayedTask(microseconds, proc, clientData);
}

UsageEnvironment::~UsageEnvironment() = default;

Boolean UsageEnvironment::reclaim()
{
    // Media still registered here would be left with a dangling environment.
    if (liveMediaPriv != nullptr || groupsockPriv != nullptr)
        return False;
    delete this;
    return True;
}
