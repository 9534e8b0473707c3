/*
 * Runs socket handlers, event triggers and delayed tasks from one epoll descriptor, and keeps
 * result messages and diagnostic output for its callers. SingleStep works out how long to wait and
 * hands over to runReady, which calls the handlers of ready sockets, then pending triggers, then
 * due tasks, and finally re-arms the timer. A host with its own select loop calls fdset before
 * select and perform after it. Tasks live in fTasks, and fTaskById finds them by token, so the two
 * containers must change together.
 */
#include "BasicUsageEnvironment.hh"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// epoll user data: the descriptor in the low half, the registration's generation in the high half,
// so that an event for a socket whose handler changed in the same pass is recognised as stale.
constexpr uint64_t kTimerTag = 0xFFFFFFFF00000000ull | 0xFFFFFFFEu;
// The high half of both tags is 0xFFFFFFFF, a generation that setBackgroundHandling does not hand
// out, so a socket's user data cannot equal a tag.
constexpr uint64_t kEventTag = 0xFFFFFFFF00000000ull | 0xFFFFFFFDu;
constexpr int kEventsPerRound = 64;
// Enough rounds to drain a burst of datagrams read one per handler call, few enough that a socket
// that never runs dry cannot hold the pass.
constexpr int kMaxRounds = 256;

int64_t monotonicMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// EPOLLRDHUP goes with reading so that a peer closing its sending side wakes the read handler.
// EPOLLERR and EPOLLHUP are absent because epoll reports them unasked.
uint32_t epollEventsFor(int conditionSet)
{
    uint32_t events = 0;
    if (conditionSet & SOCKET_READABLE)
        events |= EPOLLIN | EPOLLRDHUP;
    if (conditionSet & SOCKET_WRITABLE)
        events |= EPOLLOUT;
    if (conditionSet & SOCKET_EXCEPTION)
        events |= EPOLLPRI;
    return events;
}

} // namespace

// Returns an object even when its descriptors could not be made; valid() is then false, so the
// caller has to ask.
BasicTaskScheduler* BasicTaskScheduler::createNew()
{
    auto* scheduler = new BasicTaskScheduler();
    return scheduler;
}

BasicTaskScheduler::BasicTaskScheduler()
{
    fEpollFd = epoll_create1(EPOLL_CLOEXEC);
    fTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    fEventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fEpollFd < 0 || fTimerFd < 0 || fEventFd < 0) {
        // Out of descriptors: give back the ones that were made, and keep the reason for the caller.
        int error = errno;
        closeDescriptors();
        errno = error;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerTag;
    epoll_ctl(fEpollFd, EPOLL_CTL_ADD, fTimerFd, &ev);
    ev.data.u64 = kEventTag;
    epoll_ctl(fEpollFd, EPOLL_CTL_ADD, fEventFd, &ev);
}

BasicTaskScheduler::~BasicTaskScheduler()
{
    closeDescriptors();
}

void BasicTaskScheduler::closeDescriptors()
{
    // The -1 makes a second call harmless: after a failed setup the destructor closes nothing, not
    // even a descriptor that has since taken the same number.
    for (int* fd : {&fEpollFd, &fTimerFd, &fEventFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void BasicTaskScheduler::setClock(std::function<int64_t()> clock)
{
    fClock = std::move(clock);
    // Forgets the armed time, so that the next armTimer works out the delay again with the new
    // clock.
    fArmedFor = -1;
}

int64_t BasicTaskScheduler::now() const
{
    return fClock ? fClock() : monotonicMicroseconds();
}

// Only records the task; the timer descriptor follows at the next armTimer, which SingleStep,
// fdset and runReady call. Tasks with equal due times are queued in the order they were scheduled,
// as a multimap keeps equal keys in insertion order.
TaskToken BasicTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData)
{
    if (proc == nullptr)
        return nullptr;
    if (microseconds < 0)
        microseconds = 0;
    uint32_t id = fNextTaskId++;
    if (id == 0)
        id = fNextTaskId++; // 0 is the null token
    auto it = fTasks.emplace(now() + microseconds, Task{proc, clientData, id});
    fTaskById[id] = it;
    return reinterpret_cast<TaskToken>(static_cast<uintptr_t>(id));
}

// Clears the caller's token in every case. A null token, or one whose task has already run, finds
// no entry and nothing more happens; runDueTasks drops the entry before the call, so a task may
// unschedule its own token.
void BasicTaskScheduler::unscheduleDelayedTask(TaskToken& prevTask)
{
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(prevTask));
    prevTask = nullptr;
    auto found = fTaskById.find(id);
    if (found == fTaskById.end())
        return;
    fTasks.erase(found->second);
    fTaskById.erase(found);
}

void BasicTaskScheduler::updateEpoll(int socketNum, int conditionSet, bool existed)
{
    if (fEpollFd < 0)
        return;
    epoll_event ev{};
    ev.events = epollEventsFor(conditionSet);
    // Takes the generation from the table, so the handler must be stored there before this call.
    // Descriptor 7 with generation 3 gives 0x0000000300000007.
    ev.data.u64 = static_cast<uint32_t>(socketNum) | (static_cast<uint64_t>(fHandlers[socketNum].generation) << 32);
    if (epoll_ctl(fEpollFd, existed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socketNum, &ev) != 0 && errno == ENOENT) {
        // The descriptor was closed and reopened behind our back: register it afresh.
        epoll_ctl(fEpollFd, EPOLL_CTL_ADD, socketNum, &ev);
    }
}

// Adds or replaces the handler of a socket, or removes it when there are no conditions or no
// handler. A replacement takes the next generation, so an event epoll already returned for the
// previous handler no longer matches in runReady.
void BasicTaskScheduler::setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                                               void* clientData)
{
    if (socketNum < 0)
        return;
    const auto index = static_cast<std::size_t>(socketNum);
    const bool existed = index < fHandlers.size() && fHandlers[index].proc != nullptr;
    if (conditionSet == 0 || handlerProc == nullptr) {
        if (!existed)
            return;
        fHandlers[index] = Handler();
        --fHandlerCount;
        if (fEpollFd >= 0)
            epoll_ctl(fEpollFd, EPOLL_CTL_DEL, socketNum, nullptr);
        return;
    }
    uint32_t generation = fNextGeneration++;
    if (generation == 0xFFFFFFFFu)
        generation = fNextGeneration = 1; // keep clear of the tags
    // The descriptor is the index: watching 9 first makes ten entries, nine of them free.
    if (index >= fHandlers.size())
        fHandlers.resize(index + 1);
    if (!existed)
        ++fHandlerCount;
    fHandlers[index] = Handler{conditionSet, handlerProc, clientData, generation};
    updateEpoll(socketNum, conditionSet, existed);
}

// Each trigger is one bit of a 32-bit word, so ids can be combined with | for triggerEvent and
// deleteEventTrigger. Returns 0 without a handler or when all 32 bits are taken.
EventTriggerId BasicTaskScheduler::createEventTrigger(TaskFunc* eventHandlerProc)
{
    if (eventHandlerProc == nullptr)
        return 0;
    for (unsigned i = 0; i < 32; ++i) {
        uint32_t bit = 1u << i;
        if ((fTriggersInUse & bit) == 0) {
            fTriggersInUse |= bit;
            fTriggers[i].proc = eventHandlerProc;
            fTriggers[i].clientData = nullptr;
            return bit;
        }
    }
    return 0;
}

void BasicTaskScheduler::deleteEventTrigger(EventTriggerId eventTriggerId)
{
    fTriggersInUse &= ~eventTriggerId;
    // A trigger raised but not yet run is withdrawn too, so the next owner of the bit does not
    // inherit the call.
    fTriggersPending &= ~eventTriggerId;
    for (unsigned i = 0; i < 32; ++i) {
        if (eventTriggerId & (1u << i)) {
            fTriggers[i].proc = nullptr;
            fTriggers[i].clientData = nullptr;
        }
    }
}

void BasicTaskScheduler::triggerEvent(EventTriggerId eventTriggerId, void* clientData)
{
    // The data goes in before the pending bit is set, so that runTriggeredEvents finds it once it
    // has taken the bit. Raising a trigger again before it runs gives one call, with the latest
    // data.
    for (unsigned i = 0; i < 32; ++i) {
        if (eventTriggerId & (1u << i))
            fTriggers[i].clientData = clientData;
    }
    fTriggersPending |= eventTriggerId;
    // Makes the event descriptor readable, which ends an epoll_wait in progress or a select on the
    // epoll descriptor.
    if (fEventFd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(fEventFd, &one, sizeof one);
        (void)ignored;
    }
}

void BasicTaskScheduler::runTriggeredEvents()
{
    // Takes all pending bits at once, so a trigger raised by a handler below waits for the next
    // pass. Lower bits run first.
    uint32_t pending = fTriggersPending.exchange(0) & fTriggersInUse;
    for (unsigned i = 0; i < 32 && pending != 0; ++i) {
        uint32_t bit = 1u << i;
        if ((pending & bit) == 0)
            continue;
        pending &= ~bit;
        // A handler may delete a later trigger: look it up again each time.
        if ((fTriggersInUse & bit) && fTriggers[i].proc)
            fTriggers[i].proc(fTriggers[i].clientData.load());
    }
}

void BasicTaskScheduler::runDueTasks()
{
    int64_t t = now();
    // Only tasks that were due when the pass began: a task that schedules itself again with no
    // delay runs on the next pass, not in an endless loop here.
    uint32_t newestAtStart = fNextTaskId;
    // At most 100000 tasks run in one pass; the rest stay queued.
    unsigned guard = 0;
    while (!fTasks.empty() && guard++ < 100000) {
        auto it = fTasks.begin();
        if (it->first > t)
            break;
        if (it->second.id >= newestAtStart)
            break; // scheduled during this pass
        // Copied and removed from both containers before the call, because the task may schedule
        // or unschedule others.
        Task task = it->second;
        fTaskById.erase(task.id);
        fTasks.erase(it);
        task.proc(task.clientData);
    }
}

void BasicTaskScheduler::armTimer()
{
    if (fTimerFd < 0)
        return;
    // 0 stands for no task; the zeroed spec then disarms the timer.
    int64_t due = fTasks.empty() ? 0 : fTasks.begin()->first;
    if (due == fArmedFor)
        return;
    fArmedFor = due;
    itimerspec spec{};
    if (due != 0) {
        int64_t delay = due - now();
        // A zero time would disarm the timer, so an overdue task gets one microsecond.
        if (delay < 1)
            delay = 1;
        // A delay of 2500000 gives 2 s and 500000000 ns. The time is relative (flags 0), so due
        // times need not be on the kernel's clock.
        spec.it_value.tv_sec = static_cast<time_t>(delay / 1000000);
        spec.it_value.tv_nsec = static_cast<long>((delay % 1000000) * 1000);
    }
    timerfd_settime(fTimerFd, 0, &spec, nullptr);
}

void BasicTaskScheduler::runReady(int timeoutMs)
{
    if (fEpollFd < 0)
        return;
    epoll_event events[kEventsPerRound];
    bool timerFired = false;
    bool eventFired = false;
    for (int round = 0; round < kMaxRounds; ++round) {
        // Only the first round may wait; later ones collect what has become ready meanwhile. An
        // error, such as an interrupting signal, ends the rounds like an empty result, and
        // triggers and tasks still run.
        int n = epoll_wait(fEpollFd, events, kEventsPerRound, round == 0 ? timeoutMs : 0);
        if (n <= 0)
            break;
        int socketEvents = 0;
        for (int i = 0; i < n; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kTimerTag) {
                uint64_t expirations;
                // Reading resets the descriptor, which would otherwise stay readable and wake the
                // following waits. The one-shot timer has expired, so fArmedFor is cleared to make
                // armTimer set it again even for the same due time.
                ssize_t ignored = ::read(fTimerFd, &expirations, sizeof expirations);
                (void)ignored;
                fArmedFor = -1;
                timerFired = true;
                continue;
            }
            if (tag == kEventTag) {
                uint64_t count;
                ssize_t ignored = ::read(fEventFd, &count, sizeof count);
                (void)ignored;
                eventFired = true;
                continue;
            }
            int fd = static_cast<int>(tag & 0xFFFFFFFFu);
            uint32_t generation = static_cast<uint32_t>(tag >> 32);
            if (fd < 0 || static_cast<std::size_t>(fd) >= fHandlers.size())
                continue;
            const Handler& found = fHandlers[static_cast<std::size_t>(fd)];
            // A handler removed or replaced earlier in this round is not called for the old one's event.
            if (found.proc == nullptr || found.generation != generation)
                continue;
            int mask = 0;
            uint32_t e = events[i].events;
            // Errors and hang-ups count as both readable and writable, so the handler can learn of
            // them from its next read or write. After the filter below, a handler watching only
            // SOCKET_READABLE gets just that from EPOLLHUP.
            if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                mask |= SOCKET_READABLE;
            if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                mask |= SOCKET_WRITABLE;
            if (e & EPOLLPRI)
                mask |= SOCKET_EXCEPTION;
            mask &= found.mask;
            // An error or hang-up is told to whatever the handler watches.
            if (mask == 0 && (e & (EPOLLERR | EPOLLHUP)))
                mask = found.mask;
            if (mask == 0)
                continue;
            // A copy: the call may change the table.
            const Handler handler = found;
            ++socketEvents;
            handler.proc(handler.clientData, mask);
        }
        // A round of nothing but timer, trigger or stale events ends the draining.
        if (socketEvents == 0)
            break;
    }
    (void)timerFired;
    (void)eventFired;
    // Triggers and timers are checked every pass: cheap, and a timer clock replaced by a test has no
    // descriptor behind it.
    runTriggeredEvents();
    runDueTasks();
    // Comes last, since handlers and tasks may have changed the earliest due time.
    armTimer();
}

void BasicTaskScheduler::SingleStep(unsigned maxDelayTimeMicroseconds)
{
    int64_t wait = 1000000;
    if (!fTasks.empty()) {
        int64_t untilDue = fTasks.begin()->first - now();
        if (untilDue < wait)
            wait = untilDue < 0 ? 0 : untilDue;
    }
    if (maxDelayTimeMicroseconds > 0 && wait > maxDelayTimeMicroseconds)
        wait = maxDelayTimeMicroseconds;
    // A trigger that is already raised must run now, not after the timeout.
    if (fTriggersPending.load() != 0)
        wait = 0;
    armTimer();
    // Rounded up to whole milliseconds: 1500 microseconds wait 2 ms, as 1 ms would return before
    // the task is due.
    runReady(static_cast<int>((wait + 999) / 1000));
}

FdSetTaskScheduler* FdSetTaskScheduler::createNew()
{
    return new FdSetTaskScheduler();
}

int FdSetTaskScheduler::fdset(fd_set* readSet, fd_set* writeSet, fd_set* exceptSet)
{
    int fd = epollFd();
    // Tasks may have come or gone since the last pass, and the caller's select learns of due times
    // only through the timer descriptor.
    armTimer();
    // A descriptor beyond the set's size cannot go into it; perform still polls it each pass.
    if (fd < 0 || fd >= FD_SETSIZE || readSet == nullptr)
        return -1;
    FD_SET(fd, readSet);
    return fd;
}

int FdSetTaskScheduler::perform(fd_set const* readSet, fd_set const* writeSet, fd_set const* exceptSet)
{
    runReady(0);
    return 0;
}

// The environment.

BasicUsageEnvironment* BasicUsageEnvironment::createNew(TaskScheduler& taskScheduler)
{
    return new BasicUsageEnvironment(taskScheduler);
}

void BasicUsageEnvironment::setResultMsg(MsgString msg)
{
    fResultMsg = msg ? msg : "";
}

void BasicUsageEnvironment::setResultMsg(MsgString msg1, MsgString msg2)
{
    setResultMsg(msg1);
    appendToResultMsg(msg2);
}

void BasicUsageEnvironment::setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3)
{
    setResultMsg(msg1);
    appendToResultMsg(msg2);
    appendToResultMsg(msg3);
}

void BasicUsageEnvironment::setResultErrMsg(MsgString msg, int err)
{
    // errno is read before setResultMsg, whose string work may change it.
    if (err == 0)
        err = errno;
    setResultMsg(msg);
    char buf[128];
    // This is the GNU strerror_r, which returns the text's address; that need not be buf, so the
    // return value is what gets appended.
    appendToResultMsg(strerror_r(err, buf, sizeof buf));
}

// Appending stops at 4096 characters: with 4090 held, a text of 20 adds 6. A null text adds
// nothing.
void BasicUsageEnvironment::appendToResultMsg(MsgString msg)
{
    // Bounded: result messages may quote peer text.
    if (msg && fResultMsg.size() < 4096)
        fResultMsg.append(msg, strnlen(msg, 4096 - fResultMsg.size()));
}

void BasicUsageEnvironment::write(char const* text)
{
    if (fOutput && text)
        fOutput(text);
}

UsageEnvironment& BasicUsageEnvironment::operator<<(char const* str)
{
    write(str ? str : "(NULL)");
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%d", i);
    write(buf);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(unsigned u)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%u", u);
    write(buf);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(double d)
{
    char buf[64];
    // 1.5 is written as 1.500000; a value such as 1e300 is cut to the 63 characters that fit.
    snprintf(buf, sizeof buf, "%f", d);
    write(buf);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(void* p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    write(buf);
    return *this;
}
