/*
 * Shares one live555 scheduler among the holders of Acquire's result and drives it from an outside
 * select loop. In each pass FdSet must run before ProcessFds, which tests the descriptor it
 * remembered.
 */
#include "rtsp/SharedRtspScheduler.h"

#include <cerrno>

#include "BasicUsageEnvironment.hh"

namespace {

std::weak_ptr<SharedRtspScheduler>& Current()
{
    // Weak, so the last holder's release destroys the scheduler and a later Acquire builds
    // another.
    static std::weak_ptr<SharedRtspScheduler> current;
    return current;
}

} // namespace

std::shared_ptr<SharedRtspScheduler> SharedRtspScheduler::Acquire()
{
    std::shared_ptr<SharedRtspScheduler> shared = Current().lock();
    if (shared)
        return shared;
    FdSetTaskScheduler* scheduler = FdSetTaskScheduler::createNew();
    if (scheduler == nullptr)
        return nullptr;
    if (!scheduler->valid()) {
        // Saved because the delete may change errno.
        const int error = errno;
        delete scheduler;
        errno = error != 0 ? error : EMFILE;
        return nullptr;
    }
    shared.reset(new SharedRtspScheduler(scheduler));
    Current() = shared;
    return shared;
}

SharedRtspScheduler::SharedRtspScheduler(FdSetTaskScheduler* scheduler)
    : m_scheduler(scheduler)
{
    ipcam::AddLoopSource(this);
}

SharedRtspScheduler::~SharedRtspScheduler()
{
    // Unregistered first, so the loop cannot call into a deleted scheduler.
    ipcam::RemoveLoopSource(this);
    delete m_scheduler;
}

int SharedRtspScheduler::FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet)
{
    m_selected = m_scheduler->fdset(readSet, writeSet, errorSet);
    return m_selected;
}

void SharedRtspScheduler::ProcessFds(const fd_set* readSet, const fd_set* writeSet, const fd_set* errorSet)
{
    // A descriptor the select could not watch is asked every pass.
    if (m_selected >= 0 && readSet != nullptr && !FD_ISSET(m_selected, readSet))
        return;
    m_scheduler->perform(readSet, writeSet, errorSet);
}
