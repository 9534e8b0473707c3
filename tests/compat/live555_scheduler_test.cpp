/*
 * Exercises the scheduler, media sources and sinks, the environment's messages and datagram
 * sockets. The scheduler tests advance a clock by hand and call pass, which gathers descriptors
 * with fdset and gives them to perform, where due tasks, triggered events and socket handlers run.
 * The media tests need no pass, because their source delivers inside getNextFrame itself.
 * SchedulerTest's teardown requires reclaim to succeed, so each test must close the media it
 * creates.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liveMedia.hh"

namespace {

// Time moves only when a test adds to it, in the same unit as task delays: a delay of 1000 set at
// 1000000 falls due at 1001000.
struct FakeClock {
    int64_t now = 1000000;
};

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scheduler = FdSetTaskScheduler::createNew();
        ASSERT_TRUE(scheduler->valid());
        // The lambda reads a fixture member, which outlives the scheduler because TearDown deletes
        // that first.
        scheduler->setClock([this] { return clock.now; });
        env = BasicUsageEnvironment::createNew(*scheduler);
    }
    void TearDown() override
    {
        EXPECT_TRUE(env->reclaim());
        delete scheduler;
    }
    void pass()
    {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        // No select runs between these calls, so the bits given to perform are those asked for,
        // not confirmed as ready, and the pass does not wait for a socket.
        scheduler->fdset(&r, &w, &e);
        scheduler->perform(&r, &w, &e);
    }

    FakeClock clock;
    FdSetTaskScheduler* scheduler = nullptr;
    BasicUsageEnvironment* env = nullptr;
};

// A task receives only a void pointer, already used for its text, so the log is reached through
// this global. Each test must point it at its own vector before logTask can run.
std::vector<std::string>* gLog = nullptr;

void logTask(void* data)
{
    gLog->push_back(static_cast<char const*>(data));
}

} // namespace

TEST_F(SchedulerTest, DelayedTasksRunInTimeOrderWhenDue)
{
    std::vector<std::string> log;
    gLog = &log;
    // The tasks are queued out of time order and fall due at 1003000, 1001000 and 1002000, so the
    // log's order must come from the due times.
    scheduler->scheduleDelayedTask(3000, logTask, const_cast<char*>("c"));
    scheduler->scheduleDelayedTask(1000, logTask, const_cast<char*>("a"));
    TaskToken b = scheduler->scheduleDelayedTask(2000, logTask, const_cast<char*>("b"));
    TaskToken gone = scheduler->scheduleDelayedTask(1500, logTask, const_cast<char*>("gone"));
    scheduler->unscheduleDelayedTask(gone);
    // Unscheduling takes the token by reference and clears it, which keeps a cancelled token from
    // being used again.
    EXPECT_EQ(gone, nullptr);
    pass();
    EXPECT_TRUE(log.empty());
    // This lands exactly on the due time of "b", so a task due now must run and not wait for a
    // later pass. The cancelled task, due at 1001500, would have shown up between "a" and "b".
    clock.now += 2000;
    pass();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    scheduler->unscheduleDelayedTask(b); // already ran: no effect
    clock.now += 5000;
    pass();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(scheduler->delayedTaskCount(), 0u);
}

namespace {
struct Rescheduler {
    TaskScheduler* scheduler;
    int runs = 0;
    static void run(void* self)
    {
        auto* r = static_cast<Rescheduler*>(self);
        ++r->runs;
        // A zero delay makes the new task due at once. If perform also took tasks added during the
        // pass, it would never return.
        r->scheduler->scheduleDelayedTask(0, run, r);
    }
};
} // namespace

TEST_F(SchedulerTest, TaskThatReschedulesItselfRunsOncePerPass)
{
    Rescheduler r{scheduler};
    scheduler->scheduleDelayedTask(0, Rescheduler::run, &r);
    pass();
    EXPECT_EQ(r.runs, 1);
    pass();
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(scheduler->delayedTaskCount(), 1u);
}

TEST_F(SchedulerTest, EventTriggersRunOnTheNextPassWithTheirData)
{
    std::vector<std::string> log;
    gLog = &log;
    EventTriggerId first = scheduler->createEventTrigger(logTask);
    EventTriggerId second = scheduler->createEventTrigger(logTask);
    // An id of 0 means that no trigger could be made; the loop further down relies on it.
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    scheduler->triggerEvent(second, const_cast<char*>("second"));
    fd_set r;
    FD_ZERO(&r);
    int fd = scheduler->fdset(&r, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // The scheduler's descriptor is readable, so the loop's select would return at once.
    timeval zero{0, 0};
    EXPECT_EQ(select(fd + 1, &r, nullptr, nullptr, &zero), 1);
    // The trigger must run even with no descriptor sets at all, so perform cannot depend on the
    // bits select left.
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"second"});
    pass();
    // A trigger fires once for each triggerEvent, so the second pass adds nothing.
    EXPECT_EQ(log.size(), 1u);
    scheduler->deleteEventTrigger(first);
    scheduler->triggerEvent(first, const_cast<char*>("deleted"));
    pass();
    EXPECT_EQ(log.size(), 1u);
    std::vector<EventTriggerId> all;
    // Forty attempts exceed the limit: "second" holds one of 32 places, so 31 succeed and the last
    // nine return 0.
    for (int i = 0; i < 40; ++i) {
        EventTriggerId id = scheduler->createEventTrigger(logTask);
        if (id)
            all.push_back(id);
    }
    EXPECT_EQ(all.size(), 31u); // 32 in all, one still held
    for (EventTriggerId id : all)
        scheduler->deleteEventTrigger(id);
    scheduler->deleteEventTrigger(second);
}

namespace {
// Owns both ends and closes them on destruction. A copy would close the same descriptors twice, so
// pairs must stay where they were built. The sockets do not block, so reading an empty one returns
// at once.
struct SocketPair {
    int fds[2];
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds); }
    ~SocketPair()
    {
        if (fds[0] >= 0)
            close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
};

struct Reader {
    Reader(TaskScheduler* s, int f)
        : scheduler(s),
          fd(f)
    {
    }
    TaskScheduler* scheduler;
    int fd;
    int calls = 0;
    std::string got;
    int* otherFd = nullptr; // a handler that stops another socket's handling
    static void handler(void* self, int mask)
    {
        auto* r = static_cast<Reader*>(self);
        // Calls are counted even when the read yields nothing, so a needless call shows up in the
        // count though not in the text.
        ++r->calls;
        char buf[16];
        ssize_t n = read(r->fd, buf, 1); // one byte per call: the pass must drain the rest
        if (n > 0)
            r->got.append(buf, static_cast<std::size_t>(n));
        if (r->otherFd) {
            r->scheduler->disableBackgroundHandling(*r->otherFd);
            // Cleared after one use, so further calls of this handler leave the other socket
            // alone.
            r->otherFd = nullptr;
        }
    }
};
} // namespace

TEST_F(SchedulerTest, ReadySocketsAreDrainedInOnePass)
{
    SocketPair a;
    Reader reader{scheduler, a.fds[0]};
    scheduler->setBackgroundHandling(a.fds[0], SOCKET_READABLE, Reader::handler, &reader);
    // Five bytes at one per call take at least five handler calls, all within the next pass.
    ASSERT_EQ(write(a.fds[1], "hello", 5), 5);
    pass();
    EXPECT_EQ(reader.got, "hello");
    scheduler->disableBackgroundHandling(a.fds[0]);
    // With handling switched off the byte stays unread in the socket, so the text must not change.
    ASSERT_EQ(write(a.fds[1], "x", 1), 1);
    pass();
    EXPECT_EQ(reader.got, "hello");
    EXPECT_EQ(scheduler->watchedSocketCount(), 0u);
}

TEST_F(SchedulerTest, HandlerRemovedDuringThePassIsNotCalled)
{
    SocketPair a, b;
    Reader second{scheduler, b.fds[0]};
    Reader first{scheduler, a.fds[0]};
    // Each handler disables the other, so the test holds whichever event comes first. A sum of 1
    // also requires that a socket emptied by its handler is not offered to it again in the same
    // pass.
    first.otherFd = &b.fds[0];
    second.otherFd = &a.fds[0];
    scheduler->setBackgroundHandling(a.fds[0], SOCKET_READABLE, Reader::handler, &first);
    scheduler->setBackgroundHandling(b.fds[0], SOCKET_READABLE, Reader::handler, &second);
    ASSERT_EQ(write(a.fds[1], "1", 1), 1);
    ASSERT_EQ(write(b.fds[1], "2", 1), 1);
    pass();
    // Whichever ran first switched the other off before its turn.
    EXPECT_EQ(first.calls + second.calls, 1);
    // One of the two was already disabled by a handler; disabling it again must do no harm.
    scheduler->disableBackgroundHandling(a.fds[0]);
    scheduler->disableBackgroundHandling(b.fds[0]);
}

namespace {

// A handler that hands another socket to a new handler before that socket's event is reached.
struct Replacer {
    TaskScheduler* scheduler;
    int fd;
    int otherFd;
    Reader* replacement;
    int calls = 0;
    static void handler(void* self, int)
    {
        auto* r = static_cast<Replacer*>(self);
        ++r->calls;
        char buf[16];
        // Emptying the socket keeps it from being ready again, so the handler runs once per pass.
        ssize_t ignored = read(r->fd, buf, sizeof buf);
        (void)ignored;
        // The other descriptor is still registered here, so this call replaces its handler and
        // data in place.
        r->scheduler->setBackgroundHandling(r->otherFd, SOCKET_READABLE, Reader::handler, r->replacement);
    }
};

} // namespace

// Both readers read the same descriptor, so the single byte "2" can reach only one of them. If the
// old handler runs first, it takes the byte and the replacement gets nothing; if the replacing
// handler runs first, the replacement must read it within the same pass.
TEST_F(SchedulerTest, AHandlerReplacedDuringThePassNeverGetsTheOldRegistrationsEvent)
{
    for (int order = 0; order < 2; ++order) {
        SocketPair a, b;
        Reader old{scheduler, b.fds[0]};
        Reader replacement{scheduler, b.fds[0]};
        Replacer replacer{scheduler, a.fds[0], b.fds[0], &replacement};
        // Both orders of registration, so that the replaced socket's event comes after the replacing one.
        if (order == 0) {
            scheduler->setBackgroundHandling(a.fds[0], SOCKET_READABLE, Replacer::handler, &replacer);
            scheduler->setBackgroundHandling(b.fds[0], SOCKET_READABLE, Reader::handler, &old);
        } else {
            scheduler->setBackgroundHandling(b.fds[0], SOCKET_READABLE, Reader::handler, &old);
            scheduler->setBackgroundHandling(a.fds[0], SOCKET_READABLE, Replacer::handler, &replacer);
        }
        ASSERT_EQ(write(a.fds[1], "1", 1), 1);
        ASSERT_EQ(write(b.fds[1], "2", 1), 1);
        pass();
        EXPECT_EQ(replacer.calls, 1);
        // The old handler may have run before it was replaced, never after.
        EXPECT_EQ(old.got + replacement.got, "2") << order;
        if (!replacement.got.empty()) {
            EXPECT_EQ(old.calls, 0) << order;
        }
        // One registration per descriptor, however often it changed hands.
        EXPECT_EQ(scheduler->watchedSocketCount(), 2u);
        scheduler->disableBackgroundHandling(a.fds[0]);
        scheduler->disableBackgroundHandling(b.fds[0]);
        scheduler->disableBackgroundHandling(b.fds[0]);
        EXPECT_EQ(scheduler->watchedSocketCount(), 0u);
    }
}

TEST_F(SchedulerTest, AHighDescriptorFindsItsHandler)
{
    SocketPair a;
    // Far above every descriptor watched so far.
    const int high = fcntl(a.fds[0], F_DUPFD_CLOEXEC, 900);
    // The duplicate is the lowest free number from 900 up and shares the socket of a.fds[0], so
    // bytes written to a.fds[1] arrive on it. The call fails when the process may not open
    // descriptors that high.
    ASSERT_GE(high, 900);
    Reader reader{scheduler, high};
    scheduler->setBackgroundHandling(high, SOCKET_READABLE, Reader::handler, &reader);
    ASSERT_EQ(write(a.fds[1], "hi", 2), 2);
    pass();
    EXPECT_EQ(reader.got, "hi");
    scheduler->disableBackgroundHandling(high);
    // The pair does not own the duplicate, so it is closed here, after its handling has ended.
    close(high);
}

TEST_F(SchedulerTest, DescriptorsBeyondTheSelectLimitStayOutOfTheSets)
{
    // Many sockets, one descriptor in the sets.
    std::vector<SocketPair> pairs(50);
    // All fifty registrations share this reader, which reads only the last pair's socket, the one
    // written to below.
    Reader reader{scheduler, pairs[49].fds[0]};
    for (auto& p : pairs)
        scheduler->setBackgroundHandling(p.fds[0], SOCKET_READABLE, Reader::handler, &reader);
    fd_set r;
    FD_ZERO(&r);
    int highest = scheduler->fdset(&r, nullptr, nullptr);
    int inSet = 0;
    for (int fd = 0; fd < FD_SETSIZE; ++fd)
        inSet += FD_ISSET(fd, &r) ? 1 : 0;
    // The single bit is the scheduler's own descriptor, which stands for all fifty sockets; that
    // is how sockets numbered beyond FD_SETSIZE can still be watched.
    EXPECT_EQ(inSet, 1);
    EXPECT_TRUE(FD_ISSET(highest, &r));
    ASSERT_EQ(write(pairs[49].fds[1], "z", 1), 1);
    pass();
    EXPECT_EQ(reader.got, "z");
    for (auto& p : pairs)
        scheduler->disableBackgroundHandling(p.fds[0]);
}

// Media objects.

namespace {

// A source that has 'available' units ready and delivers them synchronously.
class CountingSource : public FramedSource {
public:
    // The constructor and destructor are protected, so a source is made here and ended through
    // Medium::close.
    static CountingSource* createNew(UsageEnvironment& env, unsigned available, unsigned unitSize)
    {
        return new CountingSource(env, available, unitSize);
    }
    unsigned available;
    unsigned unitSize;
    unsigned maxDepth = 0;
    unsigned depth = 0;
    // Static so that it can be read after the object is gone; a test that checks it resets it
    // first.
    static int destroyed;

protected:
    CountingSource(UsageEnvironment& env, unsigned a, unsigned s)
        : FramedSource(env),
          available(a),
          unitSize(s)
    {
    }
    ~CountingSource() override { ++destroyed; }
    void doGetNextFrame() override
    {
        // Returning without afterGetting leaves the request pending, so an empty source counts as
        // waiting for data, not as closed.
        if (available == 0)
            return;
        --available;
        ++depth;
        // The depth stays raised until afterGetting returns, so a request served from inside the
        // callback would be seen as nesting.
        if (depth > maxDepth)
            maxDepth = depth;
        fFrameSize = unitSize;
        // A unit of 100 bytes against a request for 64 delivers 64 and reports 36 as truncated.
        if (fFrameSize > fMaxSize) {
            fNumTruncatedBytes = fFrameSize - fMaxSize;
            fFrameSize = fMaxSize;
        }
        if (fTo)
            memset(fTo, 0xAB, fFrameSize);
        fPresentationTime = {static_cast<time_t>(available), 0};
        fSecondTime = {7, 8};
        fFrameFlags = ext::FrameFlagMarker;
        // The callback receives the fields set above, so they must all be filled before this call.
        afterGetting(this);
        // Touching a member after the callback is valid only because a close made inside it is put
        // off until the delivery has ended.
        --depth;
    }
};
int CountingSource::destroyed = 0;

struct Consumer {
    explicit Consumer(CountingSource* s)
        : source(s)
    {
    }
    CountingSource* source;
    unsigned char buffer[64];
    unsigned units = 0;
    unsigned truncated = 0;
    unsigned closeAfter = 0;
    ext::FrameFlags flags = 0;
    timeval second{0, 0};
    static void onFrame(void* self, unsigned size, unsigned numTruncated, timeval, unsigned, timeval secondTime,
                        ext::FrameFlags f)
    {
        auto* c = static_cast<Consumer*>(self);
        ++c->units;
        c->truncated += numTruncated;
        c->flags = f;
        c->second = secondTime;
        // A closeAfter of 0 means never close. After closing, the consumer must return without
        // asking again, since the source is no longer its to use.
        if (c->closeAfter && c->units == c->closeAfter) {
            Medium::close(c->source);
            c->source = nullptr;
            return;
        }
        // Asking again from inside the callback is the pattern that would recurse if the source
        // delivered straight away.
        c->source->getNextFrame(c->buffer, sizeof c->buffer, onFrame, c, nullptr, nullptr);
    }
};

} // namespace

TEST_F(SchedulerTest, ThePumpDeliversEveryQueuedUnitWithoutRecursing)
{
    // One nested delivery per unit would pile up 100000 calls on the stack, so the count makes a
    // missing loop obvious.
    CountingSource* source = CountingSource::createNew(*env, 100000, 10);
    Consumer consumer{source};
    source->getNextFrame(consumer.buffer, sizeof consumer.buffer, Consumer::onFrame, &consumer, nullptr, nullptr);
    EXPECT_EQ(consumer.units, 100000u);
    // The request made in the first call and the delivery loop: a constant depth, whatever the count.
    EXPECT_LE(source->maxDepth, 2u);
    EXPECT_EQ(consumer.flags, ext::FrameFlagMarker);
    EXPECT_EQ(consumer.second.tv_sec, 7);
    Medium::close(source);
}

TEST_F(SchedulerTest, UnitsLargerThanTheRequestAreTruncated)
{
    CountingSource* source = CountingSource::createNew(*env, 3, 100);
    Consumer consumer{source};
    source->getNextFrame(consumer.buffer, sizeof consumer.buffer, Consumer::onFrame, &consumer, nullptr, nullptr);
    EXPECT_EQ(consumer.units, 3u);
    // Three units each lose 100 - 64 = 36 bytes, 108 in all.
    EXPECT_EQ(consumer.truncated, 3u * (100 - sizeof consumer.buffer));
    Medium::close(source);
}

TEST_F(SchedulerTest, ClosingASourceFromItsOwnCallbackIsDeferred)
{
    CountingSource::destroyed = 0;
    CountingSource* source = CountingSource::createNew(*env, 10, 4);
    Consumer consumer{source};
    consumer.closeAfter = 3;
    source->getNextFrame(consumer.buffer, sizeof consumer.buffer, Consumer::onFrame, &consumer, nullptr, nullptr);
    EXPECT_EQ(consumer.units, 3u);
    // The close is put off only until the delivery unwinds: the source is gone once getNextFrame
    // returns, without a scheduler pass.
    EXPECT_EQ(CountingSource::destroyed, 1);
    Medium* found = nullptr;
    EXPECT_FALSE(Medium::lookupByName(*env, "liveMedia0", found));
}

TEST_F(SchedulerTest, MediaAreFoundByNameUntilClosed)
{
    CountingSource* source = CountingSource::createNew(*env, 0, 0);
    FramedSource* found = nullptr;
    EXPECT_TRUE(FramedSource::lookupByName(*env, source->name(), found));
    EXPECT_EQ(found, source);
    // A refused reclaim leaves the environment intact, so the test can go on using it and TearDown
    // can reclaim it later.
    EXPECT_FALSE(env->reclaim()); // still in use
    Medium::close(*env, source->name());
    EXPECT_FALSE(FramedSource::lookupByName(*env, "liveMedia99", found));
}

TEST(UsageEnvironmentTest, MessagesGoToTheOutputWhenOneIsSet)
{
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    std::string out;
    *env << "before"; // no output: dropped
    env->setOutput([&](char const* text) { out += text; });
    *env << "n=" << 5 << " " << std::string("s") << "\n";
    EXPECT_EQ(out, "n=5 s\n");
    env->setResultMsg("a", "b", "c");
    EXPECT_STREQ(env->getResultMsg(), "abc");
    std::string huge(10000, 'x');
    env->appendToResultMsg(huge.c_str());
    // The three characters already there plus 10000 exceed the limit, so the message must be cut
    // rather than grow.
    EXPECT_LE(strlen(env->getResultMsg()), 4096u);
    EXPECT_TRUE(env->reclaim());
    delete scheduler;
}

TEST(GroupsockTest, DatagramsTravelBetweenTwoSockets)
{
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    {
        // Port 0 lets the system pick a free port, which b.port() then reports. The inner scope
        // destroys the sockets before the environment they use is reclaimed.
        Groupsock a(*env, Port(0)), b(*env, Port(0));
        ASSERT_GE(a.socketNum(), 0);
        in_addr loopback{htonl(INADDR_LOOPBACK)};
        a.changeDestinationParameters(loopback, b.port(), 255);
        unsigned char const payload[] = "rtp";
        ASSERT_TRUE(a.output(*env, payload, 3));
        unsigned char buf[16];
        unsigned n = 0;
        sockaddr_storage from{};
        // A successful read with n still 0 means nothing has arrived yet, so the loop retries up
        // to 100 times, 1 ms apart.
        for (int i = 0; i < 100 && n == 0; ++i) {
            ASSERT_TRUE(b.handleRead(buf, sizeof buf, n, from));
            if (n == 0)
                usleep(1000);
        }
        EXPECT_EQ(n, 3u);
        Groupsock unconnected(*env, Port(0));
        // No destination was ever set on this socket, so sending must fail.
        EXPECT_FALSE(unconnected.output(*env, payload, 3));
    }
    EXPECT_TRUE(env->reclaim());
    delete scheduler;
}

namespace {

class PullingSink : public MediaSink {
public:
    static PullingSink* createNew(UsageEnvironment& env) { return new PullingSink(env); }
    unsigned units = 0;

protected:
    explicit PullingSink(UsageEnvironment& env)
        : MediaSink(env)
    {
    }
    // Called when playing starts and again after each unit, so it always asks for just one. It
    // returns False once the sink has let go of its source.
    Boolean continuePlaying() override
    {
        if (fSource == nullptr)
            return False;
        fSource->getNextFrame(fBuffer, sizeof fBuffer, afterGettingFrame, this, onSourceClosure, this);
        return True;
    }

private:
    // This shorter callback carries no second time or flags, so getNextFrame must serve both forms
    // from the same source.
    static void afterGettingFrame(void* self, unsigned, unsigned, timeval, unsigned)
    {
        auto* sink = static_cast<PullingSink*>(self);
        ++sink->units;
        sink->continuePlaying();
    }
    unsigned char fBuffer[32];
};

int gPlayedCount = 0;
void afterPlaying(void*)
{
    ++gPlayedCount;
}

} // namespace

TEST_F(SchedulerTest, SinkPlaysUntilTheSourceCloses)
{
    CountingSource* source = CountingSource::createNew(*env, 5, 8);
    PullingSink* sink = PullingSink::createNew(*env);
    gPlayedCount = 0;
    EXPECT_TRUE(sink->startPlaying(*source, afterPlaying, nullptr));
    // All five units arrive inside startPlaying; the sixth request finds the source empty and
    // stays pending, as the next check shows.
    EXPECT_EQ(sink->units, 5u);
    EXPECT_TRUE(source->isCurrentlyAwaitingData());
    EXPECT_FALSE(sink->startPlaying(*source, afterPlaying, nullptr)); // already playing
    // Closure completes that pending request through onSourceClosure: afterPlaying runs once and
    // the sink drops its source without closing it, so the test closes both.
    source->handleClosure();
    EXPECT_EQ(gPlayedCount, 1);
    EXPECT_EQ(sink->source(), nullptr);
    Medium::close(sink);
    Medium::close(source);
}
