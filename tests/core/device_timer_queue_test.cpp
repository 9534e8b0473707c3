/*
 * Tests a queue that holds at most one timer per slot and hands out the slots whose time has come,
 * earliest first. Set adds or replaces a slot's timer, Clear removes it, and PopDue takes out one
 * due slot per call, so a caller repeats it until it returns -1. Two tests use fixed steps; the
 * third compares the queue with a map over a long mixed run.
 */
#include "core/DeviceTimerQueue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>

namespace {

TEST(DeviceTimerQueue, TakesOnlyDueTimersEarliestFirst)
{
    DeviceTimerQueue queue;
    // An empty queue reports the largest time as its next due time, and even a pop at that time
    // finds nothing.
    EXPECT_EQ(queue.NextDue(), INT64_MAX);
    EXPECT_EQ(queue.PopDue(INT64_MAX), -1);
    queue.Set(7, 300);
    queue.Set(0, 100);
    queue.Set(255, 200);
    queue.Set(-1, 1);  // outside the slots: ignored
    queue.Set(256, 1); // likewise
    EXPECT_EQ(queue.Size(), 3);
    EXPECT_EQ(queue.NextDue(), 100);
    EXPECT_EQ(queue.PopDue(99), -1) << "nothing is due before its time";
    EXPECT_EQ(queue.PopDue(250), 0);
    EXPECT_EQ(queue.PopDue(250), 255);
    EXPECT_EQ(queue.PopDue(250), -1);
    EXPECT_TRUE(queue.Has(7));
    // The due time itself counts as due: slot 7 was set for 300, and the pop at 250 left it in
    // place.
    EXPECT_EQ(queue.PopDue(300), 7);
    EXPECT_TRUE(queue.Empty());
}

TEST(DeviceTimerQueue, ASetReplacesTheSlotsTimerAndAClearRemovesIt)
{
    DeviceTimerQueue queue;
    queue.Set(3, 500);
    queue.Set(4, 400);
    queue.Set(3, 100); // earlier
    EXPECT_EQ(queue.Size(), 2) << "one timer per slot";
    EXPECT_EQ(queue.PopDue(100), 3);
    // Had the old time of 400 stayed in the queue, the next due time below would be 400, not 600.
    queue.Set(4, 900); // later
    queue.Set(5, 600);
    EXPECT_EQ(queue.NextDue(), 600);
    queue.Clear(5);
    // Clearing an empty slot or one out of range changes nothing.
    queue.Clear(5);
    queue.Clear(300);
    EXPECT_FALSE(queue.Has(5));
    EXPECT_EQ(queue.NextDue(), 900);
}

// Every operation against a plain map, over many slots and times: the heap must hand out exactly
// the timers the map holds, in due order, whatever order they were set, replaced and cleared in.
TEST(DeviceTimerQueue, AgreesWithAPlainMapOverAnyMixOfOperations)
{
    DeviceTimerQueue queue;
    std::map<int, int64_t> model;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t bound) {
        // The fixed seed makes a failing step repeatable. Unsigned arithmetic wraps by definition,
        // and the shift drops the low bits, which repeat soonest in a generator of this kind.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    int64_t now = 0;
    for (int step = 0; step < 20000; ++step) {
        const int slot = int(next(DeviceTimerQueue::kSlots));
        // Half of the steps set a timer, a quarter clear one, and a quarter move the time on and
        // take what is due.
        switch (next(4)) {
        case 0:
        case 1: {
            const int64_t due = now + int64_t(next(1000));
            queue.Set(slot, due);
            model[slot] = due;
            break;
        }
        case 2:
            queue.Clear(slot);
            model.erase(slot);
            break;
        default: {
            now += int64_t(next(50));
            for (int popped = queue.PopDue(now); popped >= 0; popped = queue.PopDue(now)) {
                ASSERT_TRUE(model.count(popped)) << "step " << step;
                int64_t earliest = INT64_MAX;
                for (const auto& entry : model)
                    earliest = std::min(earliest, entry.second);
                // Times are compared, not slots, because timers with equal due times may come out
                // in either order.
                ASSERT_EQ(model[popped], earliest) << "step " << step;
                ASSERT_LE(model[popped], now);
                model.erase(popped);
            }
            break;
        }
        }
        ASSERT_EQ(queue.Size(), int(model.size())) << "step " << step;
        int64_t earliest = INT64_MAX;
        for (const auto& entry : model)
            earliest = std::min(earliest, entry.second);
        ASSERT_EQ(queue.NextDue(), earliest) << "step " << step;
    }
}

} // namespace
