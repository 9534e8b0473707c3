#pragma once
// Descriptor owners that serve many devices at once (the RTSP sessions' shared scheduler): the
// processing loop puts their descriptors into its select once per pass and lets each run what became
// ready, so that the pass does not cost a call per device and session. Everything here runs on the
// loop's thread.

#include <sys/select.h>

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

} // namespace ipcam
