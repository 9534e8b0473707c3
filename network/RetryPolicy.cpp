/*
 * Turns the age of an outage into the wait before the next attempt. NextDelay asks for the
 * configured interval, picks one of two rules depending on whether the table equals the default
 * one, and applies the minimum delay last. Time already spent since the last attempt is deducted,
 * except when the table is empty.
 */
#include "network/RetryPolicy.h"

#include <algorithm>

namespace ipcam {

namespace {
const int64_t kNsPerSecond = 1000000000LL;
}

const RetryTable& DefaultRetryTable()
{
    static const RetryTable table = {{300, 15}, {3300, 30}};
    return table;
}

SRetryPolicy::SRetryPolicy(IntervalFunction defaultInterval)
    : defaultInterval(std::move(defaultInterval)),
      table(DefaultRetryTable())
{
}

SRetryPolicy::SRetryPolicy(IntervalFunction defaultInterval, uint32_t connectTimeout, uint32_t totalTimeout,
                           RetryTable table)
    : defaultInterval(std::move(defaultInterval)),
      connectTimeout(connectTimeout),
      totalTimeout(totalTimeout),
      table(std::move(table))
{
}

// With a default interval of 60, an outage of 100 s matches the 300 entry and gives 15 s; if the
// last attempt was 4 s ago, 11 s remain. At 400 s the interval is 30, and at 4000 s no entry
// matches, so 60 applies.
int64_t ComputeRetryDelay(const RetryTable& table, int64_t defaultInterval, MonotonicNs now, MonotonicNs firstFailure,
                          MonotonicNs lastAttempt)
{
    const int64_t elapsed = now - firstFailure;
    const int64_t since = now - lastAttempt;
    int64_t interval = defaultInterval;
    for (const auto& entry : table) {
        // Entries with a zero interval are passed over. The minimum keeps a table step from
        // exceeding the configured interval: 10 configured gives 10, not 15.
        if (int64_t(entry.first) * kNsPerSecond > elapsed && entry.second != 0) {
            interval = std::min<int64_t>(entry.second, defaultInterval);
            break;
        }
    }
    return std::max<int64_t>(interval * kNsPerSecond - since, 0);
}

int64_t SRetryPolicy::NextDelay(MonotonicNs now, MonotonicNs firstFailure, MonotonicNs lastAttempt)
{
    const int32_t configured = defaultInterval();
    int64_t delay = 0;
    // Compares contents, so a custom table with the same entries also follows the default rule.
    if (table == DefaultRetryTable()) {
        delay = ComputeRetryDelay(table, configured, now, firstFailure, lastAttempt);
    } else {
        const uint32_t floor = uint32_t(configured) >= 10 ? uint32_t(configured) : 10;
        if (table.empty()) {
            delay = int64_t(floor) * kNsPerSecond;
        } else {
            // The raised values stay in the table, so a smaller configured interval later does not
            // lower them again.
            for (auto& entry : table)
                entry.second = std::max(entry.second, floor);
            const int64_t elapsed = now - firstFailure;
            int64_t interval = floor;
            for (const auto& entry : table) {
                // A threshold of 0 matches any age. With {60, 5}, {0, 20} and 12 configured, the
                // intervals become 12 and 20, and an outage of 90 s takes 20.
                if (entry.first == 0 || int64_t(entry.first) * kNsPerSecond > elapsed) {
                    interval = entry.second;
                    break;
                }
            }
            delay = std::max<int64_t>(interval * kNsPerSecond - (now - lastAttempt), 0);
        }
    }
    return std::max(delay, kMinimumRetryDelayNs);
}

} // namespace ipcam
