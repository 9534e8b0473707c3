/*
 * Converts between calendar fields and a count of milliseconds since 0001-01-01, using Gregorian
 * leap rules for all years. Dates become whole days times msecsmax and times of day the remainder,
 * so an encoded date and an encoded time can be added. Encoders return invdatetime for bad fields;
 * decoders zero their outputs and return false.
 */
#include "ptime.h"

#include <sys/time.h>

namespace pt {

namespace {

const int monthdays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Days before January 1 of year (year >= 1), counted from 0001-01-01.
large daysbefore(int year)
{
    large y = year - 1;
    // Each past year adds 365 days plus its leap days: for 2001 that is 730000 + 500 - 20 + 5 =
    // 730485.
    return y * 365 + y / 4 - y / 100 + y / 400;
}

} // namespace

bool isleapyear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysinmonth(int year, int month)
{
    if (month < 1 || month > 12)
        return 0;
    return monthdays[isleapyear(year) ? 1 : 0][month - 1];
}

bool isvalid(datetime d)
{
    // The upper bound is exclusive, so the last valid value is the final millisecond of year 9999.
    return d >= 0 && d < large(daysmax) * msecsmax;
}

bool isdatevalid(int year, int month, int day)
{
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= daysinmonth(year, month);
}

bool istimevalid(int hour, int min, int sec, int msec)
{
    return hour >= 0 && hour < 24 && min >= 0 && min < 60 && sec >= 0 && sec < 60 && msec >= 0 && msec < 1000;
}

datetime encodedate(int year, int month, int day)
{
    if (!isdatevalid(year, month, day))
        return invdatetime;
    // For 1970-01-01 this gives 719162 days, and times msecsmax that is exactly unixepoch.
    large d = daysbefore(year);
    for (int m = 1; m < month; ++m)
        d += daysinmonth(year, m);
    d += day - 1;
    return d * msecsmax;
}

bool decodedate(datetime dt, int& year, int& month, int& day)
{
    if (!isvalid(dt)) {
        year = month = day = 0;
        return false;
    }
    large d = dt / msecsmax;
    // 146097 days in 400 years; walk down from an estimate.
    int y = int(d * 400 / 146097) + 1;
    while (y > 1 && daysbefore(y) > d)
        --y;
    // The estimate can fall one short: day 719162 gives 1969, but daysbefore(1970) is also 719162,
    // so this moves on to 1970.
    while (daysbefore(y + 1) <= d)
        ++y;
    d -= daysbefore(y);
    int m = 1;
    // d is now the zero-based day of the year. In a leap year 59 less January's 31 leaves 28,
    // below 29, hence February 29.
    while (d >= daysinmonth(y, m)) {
        d -= daysinmonth(y, m);
        ++m;
    }
    year = y;
    month = m;
    day = int(d) + 1;
    return true;
}

datetime encodetime(int hour, int min, int sec, int msec)
{
    if (!istimevalid(hour, min, sec, msec))
        return invdatetime;
    return ((large(hour) * 60 + min) * 60 + sec) * 1000 + msec;
}

bool decodetime(datetime d, int& hour, int& min, int& sec, int& msec)
{
    if (!isvalid(d)) {
        hour = min = sec = msec = 0;
        return false;
    }
    int t = msecs(d);
    msec = t % 1000;
    t /= 1000;
    sec = t % 60;
    t /= 60;
    min = t % 60;
    hour = t / 60;
    return true;
}

bool decodetime(datetime d, int& hour, int& min, int& sec)
{
    int msec = 0;
    return decodetime(d, hour, min, sec, msec);
}

datetime utodatetime(time_t u)
{
    return unixepoch + large(u) * 1000;
}

datetime now(bool utc)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    datetime result = unixepoch + large(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (!utc) {
        time_t secs = tv.tv_sec;
        tm local{};
        localtime_r(&secs, &local);
        // tm_gmtoff is the offset east of UTC in seconds, daylight saving included.
        result += large(local.tm_gmtoff) * 1000;
    }
    return result;
}

} // namespace pt
