#pragma once
// One kind of log line that a broken or hostile device can make repeat many times a minute: at most
// one such line goes out per interval, and the next one that does tells how many were held back.
// Each kind of line keeps a limit of its own.

#include <cstdint>
#include <functional>
#include <string>

class CLogRateLimit {
public:
    static constexpr int64_t kIntervalNs = 60LL * 1000000000LL;

    // Monotonic nanoseconds; without one the steady clock is read.
    using Clock = std::function<int64_t()>;

    explicit CLogRateLimit(Clock now = Clock())
        : m_now(std::move(now))
    {
    }

    // Test seam.
    void SetClock(Clock now) { m_now = std::move(now); }

    // Writes "name - text" (the text alone when the name is empty) unless a line of this kind went
    // out within the interval; true when the line was written.
    bool Log(int level, const std::string& name, const char* format, ...) __attribute__((format(printf, 4, 5)));

private:
    Clock m_now;
    bool m_logged = false;
    int64_t m_last = 0;
    unsigned m_held = 0;
};
