#pragma once

#include <cstdint>
#include <string>
#include <sys/time.h>

#include "Boolean.hh"

// A task run by the scheduler: a delayed task, an event trigger's handler.
typedef void TaskFunc(void* clientData);
// Opaque handle of a scheduled delayed task; null when nothing is scheduled.
typedef void* TaskToken;
// An event trigger: one bit of a 32-bit mask, 0 = none.
typedef uint32_t EventTriggerId;

#define SOCKET_READABLE (1 << 1)
#define SOCKET_WRITABLE (1 << 2)
#define SOCKET_EXCEPTION (1 << 3)

class TaskScheduler {
public:
    virtual ~TaskScheduler();

    // Runs 'proc' once, about 'microseconds' from now. Returns a token for unscheduling.
    virtual TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) = 0;
    // Cancels the task (no effect on a null token or a task that already ran); sets the token null.
    virtual void unscheduleDelayedTask(TaskToken& prevTask) = 0;

    // Called with the conditions that are met (SOCKET_READABLE, ...).
    typedef void BackgroundHandlerProc(void* clientData, int mask);
    // Watches 'socketNum' for the conditions in 'conditionSet'; a 0 set or a null proc stops watching.
    virtual void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                                       void* clientData) = 0;
    void disableBackgroundHandling(int socketNum) { setBackgroundHandling(socketNum, 0, nullptr, nullptr); }
    void turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc* handlerProc, void* clientData)
    {
        setBackgroundHandling(socketNum, SOCKET_READABLE, handlerProc, clientData);
    }
    void turnOffBackgroundReadHandling(int socketNum) { disableBackgroundHandling(socketNum); }

    // Event triggers: at most 32 per scheduler. createEventTrigger returns 0 when none is left.
    virtual EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) = 0;
    virtual void deleteEventTrigger(EventTriggerId eventTriggerId) = 0;
    // Makes the handler run on the next pass of the scheduler with 'clientData'. Safe to call from
    // any thread.
    virtual void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) = 0;

protected:
    TaskScheduler() = default;
};

// The environment of a set of media objects: its scheduler, a result message and message output.
class UsageEnvironment {
public:
    // Deletes the environment when nothing is registered in it any more; returns whether it did.
    Boolean reclaim();

    TaskScheduler& taskScheduler() const { return fScheduler; }

    typedef char const* MsgString;
    virtual MsgString getResultMsg() const = 0;
    virtual void setResultMsg(MsgString msg) = 0;
    virtual void setResultMsg(MsgString msg1, MsgString msg2) = 0;
    virtual void setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3) = 0;
    // The message followed by the text of 'err' (errno when 0).
    virtual void setResultErrMsg(MsgString msg, int err = 0) = 0;
    virtual void appendToResultMsg(MsgString msg) = 0;

    // Message output (diagnostics). The plug-in's environments write nowhere unless told to.
    virtual UsageEnvironment& operator<<(char const* str) = 0;
    virtual UsageEnvironment& operator<<(int i) = 0;
    virtual UsageEnvironment& operator<<(unsigned u) = 0;
    virtual UsageEnvironment& operator<<(double d) = 0;
    virtual UsageEnvironment& operator<<(void* p) = 0;
    UsageEnvironment& operator<<(std::string const& s) { return *this << s.c_str(); }

    // Per-library private state, owned by the media library (the table of named media).
    void* liveMediaPriv = nullptr;
    void* groupsockPriv = nullptr;

protected:
    explicit UsageEnvironment(TaskScheduler& scheduler)
        : fScheduler(scheduler)
    {
    }
    virtual ~UsageEnvironment();

private:
    TaskScheduler& fScheduler;
};
