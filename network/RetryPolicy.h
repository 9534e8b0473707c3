#pragma once
// How long a device's failed request waits before it is sent again, by the age of the outage.

#include "core/IDelayedExecution.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace ipcam {

// (threshold seconds since the first failure, retry interval seconds), in table order.
using RetryTable = std::vector<std::pair<uint32_t, uint32_t>>;

// 15 s steps for the first 5 minutes, 30 s steps until 55 minutes, then the reconnect interval.
const RetryTable& DefaultRetryTable();

// The shortest retry delay, whatever the configured interval, so an outage never turns into a
// tight loop of requests.
const int64_t kMinimumRetryDelayNs = 1000000000LL;

struct SRetryPolicy {
    // Returns the plug-in's reconnect interval in seconds; called for each delay.
    using IntervalFunction = std::function<int32_t()>;

    explicit SRetryPolicy(IntervalFunction defaultInterval);
    SRetryPolicy(IntervalFunction defaultInterval, uint32_t connectTimeout, uint32_t totalTimeout, RetryTable table);

    // Nanoseconds to wait from now; never below kMinimumRetryDelayNs. May raise the table's
    // intervals (a table other than the default one).
    int64_t NextDelay(MonotonicNs now, MonotonicNs firstFailure, MonotonicNs lastAttempt);

    IntervalFunction defaultInterval;
    uint32_t connectTimeout = 13;
    uint32_t totalTimeout = 60;
    RetryTable table;
};

// The delay by the default table's rule, before the one-second floor.
int64_t ComputeRetryDelay(const RetryTable& table, int64_t defaultInterval, MonotonicNs now, MonotonicNs firstFailure,
                          MonotonicNs lastAttempt);

} // namespace ipcam
