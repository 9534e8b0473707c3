/*
 * Pins down the contract of the delayed executor: tasks are queued with a due time and run only
 * when RunDue or RunOne is called, in order of due time and then of scheduling. Time comes from
 * Now(), which ClockedExecutor overrides, so no test has to sleep. Posted functions form a second
 * queue, run by RunPosted, that returns whether one of them reported a change. Much of the file is
 * about ids, because owners keep them to cancel tasks: when an id is freed, how it is reused, and
 * what a stale one does.
 */
#include "network/DelayedExecutor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using ipcam::CDelayedExecutor;
using ipcam::MonotonicNs;

namespace {

constexpr MonotonicNs kSecond = 1000000000;

// An executor whose clock the test moves.
class ClockedExecutor : public CDelayedExecutor {
public:
    MonotonicNs Now() override { return now; }
    // Starts well above zero, so a due time before now is still positive.
    MonotonicNs now = 1000 * kSecond;
};

class DelayedExecutorTest : public ::testing::Test {
protected:
    ClockedExecutor ex;
    std::vector<std::string> trace;

    ipcam::DelayedTask Mark(const std::string& name)
    {
        return [this, name] { trace.push_back(name); };
    }
};

// Running a frees id 1, which d takes. Cancelling 2 and then 3 frees them in that order, so e gets
// 2 and f gets 3; with none left to reuse, g gets the new id 4.
TEST_F(DelayedExecutorTest, IdsAreReusedOldestFreedFirst)
{
    EXPECT_EQ(ex.Schedule(0, Mark("a")), 1);
    EXPECT_EQ(ex.Schedule(10, Mark("b")), 2);
    EXPECT_EQ(ex.Schedule(20, Mark("c")), 3);
    ex.RunOne();
    EXPECT_EQ(trace, std::vector<std::string>{"a"});
    EXPECT_EQ(ex.Schedule(30, Mark("d")), 1);
    ex.Cancel(2);
    ex.Cancel(3);
    EXPECT_EQ(ex.Schedule(30, Mark("e")), 2);
    EXPECT_EQ(ex.Schedule(30, Mark("f")), 3);
    EXPECT_EQ(ex.Schedule(30, Mark("g")), 4);
}

TEST_F(DelayedExecutorTest, OrderIsDueTimeThenSchedulingOrder)
{
    // The clock stands at 1000 s, so this is 1005 s. ScheduleAfter takes nanoseconds and puts
    // "early" at 1002 s; Schedule takes milliseconds, so 5000 lands on 1005 s as well.
    const MonotonicNs at = ex.now + 5 * kSecond;
    ex.ScheduleAt(at, Mark("first"));
    ex.ScheduleAfter(2 * kSecond, Mark("early"));
    ex.ScheduleAt(at, Mark("second"));
    ex.Schedule(5000, Mark("third")); // same due time as `at`, scheduled last
    ex.now = at;
    ex.RunDue();
    EXPECT_EQ(trace, (std::vector<std::string>{"early", "first", "second", "third"}));
}

TEST_F(DelayedExecutorTest, NothingRunsInsideTheSchedulingCall)
{
    // A delay of 0 means due at once, not run at once: a caller can store the returned id before
    // the task starts.
    ex.Schedule(0, Mark("zero"));
    ex.ScheduleNow(Mark("now"));
    EXPECT_TRUE(trace.empty());
    ex.RunOne();
    EXPECT_EQ(trace, std::vector<std::string>{"zero"});
    ex.RunOne();
    EXPECT_EQ(trace, (std::vector<std::string>{"zero", "now"}));
}

TEST_F(DelayedExecutorTest, RunDueRunsWhatIsDueAtTheCallOnly)
{
    ex.ScheduleAt(ex.now - kSecond, Mark("past"));
    ex.ScheduleAt(ex.now, Mark("now"));
    ex.ScheduleAt(ex.now + kSecond, Mark("future"));
    ex.RunDue();
    EXPECT_EQ(trace, (std::vector<std::string>{"past", "now"}));
    EXPECT_TRUE(ex.HasPending());
    EXPECT_EQ(ex.GetStatistics().waiting, 1u);
}

TEST_F(DelayedExecutorTest, TasksScheduledByARunningTaskWaitUnlessDueBeforeTheCall)
{
    const MonotonicNs start = ex.now;
    // RunDue goes by due time, not by a snapshot of the queue: both inner tasks are due no later
    // than the moment of the call, so the same call still runs them.
    ex.ScheduleNow([&] {
        trace.push_back("outer");
        ex.ScheduleNow(Mark("rescheduled"));    // due "now" per the clock, which has not moved
        ex.ScheduleAt(start, Mark("at-start")); // sorts after the current entry, due at the call
    });
    ex.now = start;
    ex.RunDue();
    EXPECT_EQ(trace, (std::vector<std::string>{"outer", "rescheduled", "at-start"}));

    // A task that keeps rescheduling itself later never keeps RunDue going.
    trace.clear();
    // Declared before it is assigned so that the lambda can refer to itself; it captures by
    // reference and must therefore outlive the runs.
    std::function<void()> again;
    again = [&] {
        trace.push_back("tick");
        // One nanosecond past the moment of the call is enough to be left for the next RunDue.
        ex.ScheduleAfter(1, again);
    };
    ex.ScheduleNow(again);
    ex.RunDue();
    EXPECT_EQ(trace.size(), 1u);
}

TEST_F(DelayedExecutorTest, RunOneRunsAtMostOneDueTask)
{
    // RunOne looks at the due time too: a waiting task that is not due stays where it is.
    ex.ScheduleAt(ex.now + kSecond, Mark("later"));
    ex.RunOne();
    EXPECT_TRUE(trace.empty());
    ex.ScheduleNow(Mark("a"));
    ex.ScheduleNow(Mark("b"));
    ex.RunOne();
    EXPECT_EQ(trace, std::vector<std::string>{"a"});
}

TEST_F(DelayedExecutorTest, LimitsAndStatistics)
{
    // Fills the queue to its default limit of 1024; the ids 1 to 1024 are all new, since none has
    // been freed.
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(ex.Schedule(1000, [] {}), i + 1);
    // A full queue answers with -1, which is no valid id, rather than throwing.
    EXPECT_EQ(ex.Schedule(1000, [] {}), -1);
    auto s = ex.GetStatistics();
    EXPECT_EQ(s.queued, 1024u);
    EXPECT_EQ(s.waiting, 1024u);
    EXPECT_EQ(s.peak, 1024u);
    EXPECT_EQ(s.limit, 1024u);

    // The second argument is the limit on waiting tasks: with 4096 the next one is accepted as
    // number 1025, whatever the first argument says.
    ex.SetLimits(2, 4096);
    EXPECT_EQ(ex.Schedule(1000, [] {}), 1025);
    ex.SetLimits(5000, 10);
    s = ex.GetStatistics();
    EXPECT_EQ(s.limit, 10u);
    // Only the one task since the last GetStatistics is counted, because reading resets this
    // counter.
    EXPECT_EQ(s.queued, 1u);
    // Below the number waiting: everything waits on, nothing new gets in.
    EXPECT_EQ(ex.Schedule(0, [] {}), -1);
    EXPECT_EQ(ex.GetStatistics().waiting, 1025u);
}

TEST_F(DelayedExecutorTest, StatisticsResetThreeCounters)
{
    ex.ScheduleNow(Mark("a"));
    int id = ex.Schedule(100, Mark("b"));
    ex.Schedule(100, Mark("c"));
    // Leaves one task of each fate: a was performed, b is about to be canceled, and c goes on
    // waiting.
    ex.RunOne();
    ex.Cancel(id);
    auto s = ex.GetStatistics();
    EXPECT_EQ(s.waiting, 1u);
    EXPECT_EQ(s.canceled, 1u);
    EXPECT_EQ(s.peak, 3u);
    EXPECT_EQ(s.queued, 3u);
    EXPECT_EQ(s.performed, 1u);
    // The second reading shows what the first one reset: canceled, queued and performed. The
    // number waiting, the peak and the limit stay.
    s = ex.GetStatistics();
    EXPECT_EQ(s.waiting, 1u);
    EXPECT_EQ(s.canceled, 0u);
    EXPECT_EQ(s.peak, 3u);
    EXPECT_EQ(s.limit, 1024u);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.performed, 0u);
}

TEST_F(DelayedExecutorTest, CancelOfIdsNotWaitingChangesNothing)
{
    int ran = ex.ScheduleNow(Mark("ran"));
    ex.Schedule(100, Mark("waiting"));
    ex.RunOne();
    // Read only to clear the counters, so the canceled count below belongs to the loop alone.
    ex.GetStatistics();
    // An id never given out and the id of a finished task are both ignored. Freeing the finished
    // one again would later hand the same id to two tasks.
    for (int id : {-1, 0, 77, ran})
        ex.Cancel(id);
    auto s = ex.GetStatistics();
    EXPECT_EQ(s.canceled, 0u);
    EXPECT_EQ(s.waiting, 1u);
    // The freed id was not pushed twice: the next two ids are the freed one, then a new one.
    EXPECT_EQ(ex.Schedule(1, [] {}), ran);
    EXPECT_EQ(ex.Schedule(1, [] {}), 3);
}

TEST_F(DelayedExecutorTest, ARunningTaskSeesItselfWaitingAndCanCancelLaterTasks)
{
    int later = -1;
    bool pendingInside = false;
    ex.ScheduleNow([&] {
        // The entry stays in the queue until its task returns, so a task that asks finds at least
        // itself pending.
        pendingInside = ex.HasPending();
        ex.Cancel(later);
        later = -1;
    });
    // Assigned after the first task was scheduled; that task reads it by reference when it runs,
    // which is not before RunDue.
    later = ex.ScheduleNow(Mark("cancelled"));
    ex.RunDue();
    EXPECT_TRUE(pendingInside);
    EXPECT_TRUE(trace.empty());
    EXPECT_FALSE(ex.HasPending());
}

TEST_F(DelayedExecutorTest, CancellingTheRunningTaskByAStaleIdLeavesItToFinish)
{
    int id = -1;
    id = ex.ScheduleNow([&] {
        // Has no effect on the running entry: it is counted as performed, not canceled, and its id
        // is freed once, when it ends.
        ex.Cancel(id); // an owner holding an id it should have forgotten
        trace.push_back("ran");
    });
    ex.ScheduleNow(Mark("next"));
    ex.RunDue();
    EXPECT_EQ(trace, (std::vector<std::string>{"ran", "next"}));
    auto s = ex.GetStatistics();
    EXPECT_EQ(s.canceled, 0u);
    EXPECT_EQ(s.performed, 2u);
    EXPECT_EQ(ex.ScheduleNow([] {}), id);
}

TEST_F(DelayedExecutorTest, AThrowingTaskIsRemovedAndItsIdFreed)
{
    int calls = 0;
    int id = ex.ScheduleNow([&] {
        ++calls;
        throw std::runtime_error("boom");
    });
    ex.ScheduleNow(Mark("next"));
    // The exception leaves RunDue at once, so "next" is still waiting afterwards. The failed task
    // is gone, its id is free, and it does not count as performed.
    EXPECT_THROW(ex.RunDue(), std::runtime_error);
    EXPECT_EQ(calls, 1);
    auto s = ex.GetStatistics();
    EXPECT_EQ(s.performed, 0u);
    EXPECT_EQ(s.waiting, 1u);
    // It does not come back; the rest still runs.
    ex.RunDue();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(trace, std::vector<std::string>{"next"});
    EXPECT_EQ(ex.Schedule(1, [] {}), id);
}

TEST_F(DelayedExecutorTest, PostedFunctionsRunInOrderAndOrTheirResults)
{
    EXPECT_FALSE(ex.RunPosted());
    std::vector<int> order;
    ex.Post([&] {
        order.push_back(1);
        return false;
    });
    ex.Post([&] {
        order.push_back(2);
        // Posted while a batch is running, so it belongs to the next RunPosted. A function that
        // posts itself again thus cannot keep one call going forever.
        ex.Post([&] {
            order.push_back(4);
            return false;
        });
        return true;
    });
    ex.Post([&] {
        order.push_back(3);
        return false;
    });
    // Posted functions do not count as pending; HasPending speaks for the timed tasks only.
    EXPECT_FALSE(ex.HasPending());
    // The results are combined with OR: the single true of the second function decides.
    EXPECT_TRUE(ex.RunPosted());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(ex.RunPosted());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DelayedExecutorTest, AThrowingPostedFunctionDoesNotDropItsBatch)
{
    std::vector<int> order;
    ex.Post([&] {
        order.push_back(1);
        return true;
    });
    ex.Post([&]() -> bool { throw std::runtime_error("bad completion"); });
    ex.Post([&] {
        order.push_back(3);
        return false;
    });
    // The exception comes out only after the whole batch has run, which is why 3 is in the list
    // too.
    EXPECT_THROW(ex.RunPosted(), std::runtime_error);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    // The change reported before the failure is handed on, not lost.
    EXPECT_TRUE(ex.RunPosted());
    EXPECT_FALSE(ex.RunPosted());
}

TEST_F(DelayedExecutorTest, DropAllDiscardsWorkWithoutRunningIt)
{
    int ran = 0;
    ex.ScheduleNow([&] { ++ran; });
    ex.Schedule(10, [&] { ++ran; });
    ex.Post([&] {
        ++ran;
        return true;
    });
    // Clears both queues, the timed tasks and the posted functions.
    ex.DropAll();
    // Moves past both due times, so the tasks would run now if they were still there.
    ex.now += 60 * kSecond;
    ex.RunDue();
    EXPECT_FALSE(ex.RunPosted());
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(ex.HasPending());
    EXPECT_EQ(ex.ScheduleNow([] {}), 1); // freed ids come back
}

TEST(DelayedExecutorInstance, IsOneObjectWithARealMonotonicClock)
{
    ipcam::IDelayedExecution& a = CDelayedExecutor::Instance();
    // The free function and the class must lead to the same object, or tasks scheduled through one
    // would never be run through the other.
    EXPECT_EQ(&a, &ipcam::GetDelayedExecution());
    const MonotonicNs t1 = a.Now();
    const MonotonicNs t2 = a.Now();
    EXPECT_GT(t1, 0);
    EXPECT_GE(t2, t1);
}

} // namespace
