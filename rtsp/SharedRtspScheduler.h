#pragma once
// The one scheduler of all RTSP sessions of the plug-in. A scheduler costs three descriptors (its
// epoll, timer and event descriptors); one per session would cost them per stream, and the loop
// would wait on each. This one is made when the first session connects and goes with the last
// session that used it. While a processing loop runs, the loop selects on its epoll descriptor and
// runs it once per pass: only the sockets that are ready get work.

#include <memory>

#include "core/LoopSources.h"

class FdSetTaskScheduler;

class SharedRtspScheduler : public ipcam::ILoopSource {
public:
    // The shared scheduler, made when none exists; null when it could not be made (no descriptors
    // left), in which case errno tells why.
    static std::shared_ptr<SharedRtspScheduler> Acquire();

    ~SharedRtspScheduler() override;
    SharedRtspScheduler(const SharedRtspScheduler&) = delete;
    SharedRtspScheduler& operator=(const SharedRtspScheduler&) = delete;

    FdSetTaskScheduler& Scheduler() { return *m_scheduler; }

    int FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet) override;
    void ProcessFds(const fd_set* readSet, const fd_set* writeSet, const fd_set* errorSet) override;

private:
    explicit SharedRtspScheduler(FdSetTaskScheduler* scheduler);

    FdSetTaskScheduler* m_scheduler;
    int m_selected = -1; // the descriptor this pass's select watches, -1 when none
};
