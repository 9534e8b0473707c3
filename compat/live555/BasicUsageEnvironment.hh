#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/select.h>
#include <unordered_map>
#include <vector>

#include "UsageEnvironment.hh"

// A scheduler on one epoll descriptor: every watched socket, the delayed-task timer and the event
// triggers live in it, so a caller's select needs only that one descriptor however many sockets
// (and whatever their numbers) the scheduler watches.
class BasicTaskScheduler : public TaskScheduler {
public:
    static BasicTaskScheduler* createNew();
    ~BasicTaskScheduler() override;

    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override;
    void unscheduleDelayedTask(TaskToken& prevTask) override;

    void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                               void* clientData) override;

    // One pass: waits at most 'maxDelayTimeMicroseconds' (0: until something is due, at most 1 s)
    // for work, then runs it.
    void SingleStep(unsigned maxDelayTimeMicroseconds = 0);

    EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) override;
    void deleteEventTrigger(EventTriggerId eventTriggerId) override;
    void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) override;

    // Whether the scheduler could be set up (its epoll, timer and event descriptors).
    bool valid() const { return fEpollFd >= 0; }
    std::size_t watchedSocketCount() const { return fHandlerCount; }
    std::size_t delayedTaskCount() const { return fTasks.size(); }

    // The clock of delayed tasks, in microseconds (monotonic). Tests replace it to drive time.
    void setClock(std::function<int64_t()> clock);
    int64_t now() const;

protected:
    BasicTaskScheduler();

    int epollFd() const { return fEpollFd; }
    // Runs what is ready: waits at most 'timeoutMs' for the first readiness (0: not at all), then
    // drains every ready socket (in bounded rounds), the triggered events and the due tasks.
    void runReady(int timeoutMs);
    // Arms the timer descriptor for the earliest delayed task.
    void armTimer();

private:
    // Closes the epoll, timer and event descriptors that are open and marks all three closed.
    void closeDescriptors();

    // A free entry has no proc.
    struct Handler {
        int mask = 0;
        BackgroundHandlerProc* proc = nullptr;
        void* clientData = nullptr;
        uint32_t generation = 0;
    };
    struct Task {
        TaskFunc* proc;
        void* clientData;
        uint32_t id;
    };
    struct Trigger {
        TaskFunc* proc = nullptr;
        std::atomic<void*> clientData{nullptr};
    };

    void runDueTasks();
    void runTriggeredEvents();
    void updateEpoll(int socketNum, int conditionSet, bool existed);

    int fEpollFd = -1;
    int fTimerFd = -1;
    int fEventFd = -1;
    uint32_t fNextGeneration = 1;
    uint32_t fNextTaskId = 1;
    // By descriptor: a ready socket finds its handler without a search. Descriptors are small and
    // dense, so the table is as long as the highest one watched.
    std::vector<Handler> fHandlers;
    std::size_t fHandlerCount = 0;
    std::multimap<int64_t, Task> fTasks; // by due time
    std::unordered_map<uint32_t, std::multimap<int64_t, Task>::iterator> fTaskById;
    Trigger fTriggers[32];
    uint32_t fTriggersInUse = 0;
    std::atomic<uint32_t> fTriggersPending{0};
    int64_t fArmedFor = -1;
    std::function<int64_t()> fClock;
};

// The scheduler of one RTSP session inside the host's processing loop: 'fdset' before the loop's
// select adds what must wake it, 'perform' after it runs everything that became ready. Neither
// blocks.
class FdSetTaskScheduler : public BasicTaskScheduler {
public:
    static FdSetTaskScheduler* createNew();

    // Adds the scheduler's descriptor to the read set (it becomes readable when a watched socket is
    // ready, a delayed task is due or an event was triggered). Returns the highest descriptor added,
    // or -1 when none could be added.
    int fdset(fd_set* readSet, fd_set* writeSet, fd_set* exceptSet);
    // Runs every ready handler, due task and triggered event without waiting. The sets are not
    // needed (readiness is taken from the scheduler's own descriptor) and may be null. Returns the
    // number of handler calls made.
    int perform(fd_set const* readSet, fd_set const* writeSet, fd_set const* exceptSet);

protected:
    FdSetTaskScheduler() = default;
};

// The environment used everywhere in the plug-in: a result message and an optional output for
// diagnostic messages (discarded unless a sink is set).
class BasicUsageEnvironment : public UsageEnvironment {
public:
    static BasicUsageEnvironment* createNew(TaskScheduler& taskScheduler);

    MsgString getResultMsg() const override { return fResultMsg.c_str(); }
    void setResultMsg(MsgString msg) override;
    void setResultMsg(MsgString msg1, MsgString msg2) override;
    void setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3) override;
    void setResultErrMsg(MsgString msg, int err = 0) override;
    void appendToResultMsg(MsgString msg) override;

    UsageEnvironment& operator<<(char const* str) override;
    UsageEnvironment& operator<<(int i) override;
    UsageEnvironment& operator<<(unsigned u) override;
    UsageEnvironment& operator<<(double d) override;
    UsageEnvironment& operator<<(void* p) override;
    using UsageEnvironment::operator<<;

    // Where message output goes; null discards it.
    void setOutput(std::function<void(char const*)> output) { fOutput = std::move(output); }

protected:
    explicit BasicUsageEnvironment(TaskScheduler& taskScheduler)
        : UsageEnvironment(taskScheduler)
    {
    }
    ~BasicUsageEnvironment() override = default;

private:
    void write(char const* text);

    std::string fResultMsg;
    std::function<void(char const*)> fOutput;
};
