/*
 * Holds the state the processing loop shares with its sources: the joined list, the driven flag
 * and the hook for service requests. In a pass the loop collects descriptors from every source,
 * then after its select offers the resulting sets to each in joining order. Nothing is locked, so
 * calls must stay on one thread.
 */
#include "core/LoopSources.h"

#include <algorithm>
#include <vector>

namespace ipcam {

namespace {

struct Sources {
    std::vector<ILoopSource*> list;
    bool driven = false;
    DeviceServiceHook service;
};

Sources& TheSources()
{
    static Sources sources;
    return sources;
}

} // namespace

void AddLoopSource(ILoopSource* source)
{
    std::vector<ILoopSource*>& list = TheSources().list;
    // Null and repeated sources are ignored, so a source joined twice still runs once per pass and
    // one removal ends it.
    if (source != nullptr && std::find(list.begin(), list.end(), source) == list.end())
        list.push_back(source);
}

void RemoveLoopSource(ILoopSource* source)
{
    std::vector<ILoopSource*>& list = TheSources().list;
    list.erase(std::remove(list.begin(), list.end(), source), list.end());
}

int LoopSourcesFdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet)
{
    int highest = -1;
    for (ILoopSource* source : TheSources().list)
        highest = std::max(highest, source->FdSet(readSet, writeSet, errorSet));
    return highest;
}

void LoopSourcesProcessFds(const fd_set* readSet, const fd_set* writeSet, const fd_set* errorSet)
{
    // A source's work may make or end a source: the list is read afresh at every step.
    const std::vector<ILoopSource*>& list = TheSources().list;
    // An index survives the reallocation when a source joins here, and the newcomer still runs in
    // this pass.
    for (size_t i = 0; i < list.size(); ++i)
        list[i]->ProcessFds(readSet, writeSet, errorSet);
}

bool LoopDrivesSources()
{
    return TheSources().driven;
}

bool SetLoopDrivesSources(bool drives)
{
    const bool previous = TheSources().driven;
    TheSources().driven = drives;
    return previous;
}

int64_t SecondsDeadlineDelayNs(int64_t dueSeconds, int64_t nowSeconds)
{
    // Due at 10 and now 7 gives 2 s; with one second or less left, or overdue, the tick is used.
    const int64_t left = dueSeconds - nowSeconds;
    return left <= 1 ? kServiceTickNs : (left - 1) * 1000000000LL;
}

void RequestDeviceService(uint32_t device)
{
    const DeviceServiceHook& hook = TheSources().service;
    if (hook.handler != nullptr)
        hook.handler(hook.context, device);
}

DeviceServiceHook SetDeviceServiceHook(DeviceServiceHook hook)
{
    const DeviceServiceHook previous = TheSources().service;
    TheSources().service = hook;
    return previous;
}

} // namespace ipcam
