/*
 * Checks how long the retry policy waits before the next connection attempt, given the current
 * time, the start of the outage and the last attempt. Times are in nanoseconds, and the host's
 * interval is read through a function.
 */
#include "network/RetryPolicy.h"

#include <gtest/gtest.h>

using ipcam::SRetryPolicy;

namespace {

const int64_t S = 1000000000LL;

TEST(RetryPolicyTest, DefaultTableByOutageAge)
{
    // Outages under 300 s use 15 s, those under 3300 s use 30 s, and later ones the host interval,
    // which also caps the earlier steps. Time since the last attempt is subtracted: at age 300, 30
    // - 5 = 25.
    struct Case {
        int32_t interval;
        int64_t elapsed;
        int64_t sinceLast;
        int64_t expected;
    } cases[] = {
        {300, 10, 5, 10},
        {300, 299, 5, 10},
        {300, 300, 5, 25},
        {300, 3299, 5, 25},
        {300, 3300, 5, 295},
        {20, 100, 0, 15},
        {20, 1000, 0, 20},
        {20, 4000, 0, 20},
        // Never below one second, even when the last attempt lies further back than the interval.
        {300, 100, 40, 1},
        {0, 100, 0, 1},
        {300, 14, 14, 1},
    };
    for (const Case& c : cases) {
        // NextDelay can change the table, so each case gets a policy of its own.
        SRetryPolicy policy([&c]() { return c.interval; });
        const int64_t now = 1000000 * S;
        EXPECT_EQ(policy.NextDelay(now, now - c.elapsed * S, now - c.sinceLast * S), c.expected * S)
            << "interval " << c.interval << " elapsed " << c.elapsed << " since " << c.sinceLast;
    }
    SRetryPolicy policy([]() { return 300; });
    EXPECT_EQ(policy.connectTimeout, 13u);
    EXPECT_EQ(policy.totalTimeout, 60u);
}

TEST(RetryPolicyTest, OtherTablesRaiseIntervalsToTheFloor)
{
    const int64_t now = 5000 * S;
    SRetryPolicy single([]() { return 300; }, 13, 60, {{60, 5}});
    // The 5 s entry is raised to 300, and 300 - 20 = 280.
    EXPECT_EQ(single.NextDelay(now, now - 10 * S, now - 20 * S), 280 * S);
    ASSERT_EQ(single.table.size(), 1u);
    EXPECT_EQ(single.table[0].second, 300u) << "the raised value stays";
    EXPECT_EQ(single.NextDelay(now, now - 1000 * S, now - 100 * S), 200 * S);

    SRetryPolicy empty([]() { return 300; }, 13, 60, {});
    // Without a table the full interval is returned; the 200 s since the last attempt are not
    // subtracted.
    EXPECT_EQ(empty.NextDelay(now, now - 10 * S, now - 200 * S), 300 * S);

    SRetryPolicy shortInterval([]() { return 0; }, 13, 60, {{60, 5}});
    EXPECT_EQ(shortInterval.NextDelay(now, now, now), 10 * S);

    int32_t setting = 300;
    SRetryPolicy live([&setting]() { return setting; });
    EXPECT_EQ(live.NextDelay(now, now - 4000 * S, now), 300 * S);
    setting = 120;
    EXPECT_EQ(live.NextDelay(now, now - 4000 * S, now), 120 * S) << "a new host setting applies at once";

    SRetryPolicy noFunction{SRetryPolicy::IntervalFunction()};
    // Construction accepts the empty function; the first call throws.
    EXPECT_THROW(noFunction.NextDelay(now, now, now), std::bad_function_call);
}

} // namespace
