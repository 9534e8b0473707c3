/*
 * Thins out a repeating log line: a call inside the interval is only counted, and the next one
 * outside it is written with that count and starts a new interval.
 */
#include "core/LogRateLimit.h"

#include "core/ipPlugin.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace {

const int64_t kNsPerSecond = 1000000000;

int64_t SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool CLogRateLimit::Log(int level, const std::string& name, const char* format, ...)
{
    const int64_t now = m_now ? m_now() : SteadyNowNs();
    // The flag lets the first line through whatever the clock reads. With calls at 0, 10 and 70 s,
    // the last one reports 1 more since 70 s ago.
    if (m_logged && now - m_last < kIntervalNs) {
        ++m_held;
        return false;
    }
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    const std::string prefix = name.empty() ? std::string() : name + " - ";
    if (m_held != 0)
        ipPlugin::Log(level, "%s%s (%u more since %lld s ago)", prefix.c_str(), text, m_held,
                      static_cast<long long>((now - m_last) / kNsPerSecond));
    else
        ipPlugin::Log(level, "%s%s", prefix.c_str(), text);
    m_logged = true;
    m_last = now;
    m_held = 0;
    return true;
}
