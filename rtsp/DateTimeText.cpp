/*
 * Formats UTC seconds as ISO 8601 text with integer arithmetic: the count is split into days and
 * seconds of the day, the days become a date, and the fraction and zone are appended.
 */
#include "rtsp/DateTimeText.h"

#include <cstdio>

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day)
{
    // Counts from 0000-03-01, so a leap day comes last in its year. Day 0 becomes 719468: era 4,
    // year 1969 counted from March, day 306 of it, which is January 1, so the year is raised to
    // 1970.
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = y + (month <= 2 ? 1 : 0);
}

} // namespace

std::string FormatDateTime(int64_t unixSeconds, uint32_t nanoseconds, DateTimeForm form, DateTimeFraction fraction,
                           DateTimeZone zone)
{
    int64_t days = unixSeconds / 86400;
    int64_t rest = unixSeconds % 86400;
    // Division truncates towards zero, so -1 gives day 0 and rest -1; this turns it into day -1
    // and 86399, which is 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    unsigned hour = static_cast<unsigned>(rest / 3600), minute = static_cast<unsigned>(rest % 3600 / 60),
             second = static_cast<unsigned>(rest % 60);
    char buf[96];
    if (form == DateTimeForm::Basic) {
        snprintf(buf, sizeof buf, "%04lld%02u%02uT%02u%02u%02u", static_cast<long long>(year), month, day, hour, minute,
                 second);
    } else {
        snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(year), month, day, hour,
                 minute, second);
    }
    std::string out = buf;
    // Digits are cut, not rounded: 999999999 gives ".999". A full second or more in `nanoseconds`
    // is discarded, not carried.
    if (fraction == DateTimeFraction::Milliseconds) {
        snprintf(buf, sizeof buf, ".%03u", (nanoseconds % 1000000000u) / 1000000u);
        out += buf;
    } else if (fraction == DateTimeFraction::Microseconds) {
        snprintf(buf, sizeof buf, ".%06u", (nanoseconds % 1000000000u) / 1000u);
        out += buf;
    }
    out += zone == DateTimeZone::Zulu ? "Z" : "+00:00";
    return out;
}

std::string FormatRtspClockTime(uint64_t nanosecondsSince1970)
{
    int64_t seconds = static_cast<int64_t>(nanosecondsSince1970) / 1000000000;
    return FormatDateTime(seconds, 0, DateTimeForm::Basic, DateTimeFraction::None, DateTimeZone::Zulu);
}
