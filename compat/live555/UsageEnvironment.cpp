#include "UsageEnvironment.hh"

TaskScheduler::~TaskScheduler() = default;

UsageEnvironment::~UsageEnvironment() = default;

Boolean UsageEnvironment::reclaim()
{
    // Media still registered here would be left with a dangling environment.
    if (liveMediaPriv != nullptr || groupsockPriv != nullptr)
        return False;
    delete this;
    return True;
}
