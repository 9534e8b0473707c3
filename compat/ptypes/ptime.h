#pragma once
// Date and time values in the ptypes form: milliseconds since 0001-01-01 00:00:00.

#include <ctime>

#include "ptypes.h"

namespace pt {

typedef large datetime;

const datetime invdatetime = -1;
const int msecsmax = 86400000;               // milliseconds in a day
const datetime unixepoch = 62135596800000LL; // 1970-01-01 00:00:00 in this form
const int daysmax = 3652059;                 // days from 0001-01-01 to 10000-01-01

inline int days(datetime d)
{
    return int(d / msecsmax);
}
inline int msecs(datetime d)
{
    return int(d % msecsmax);
}
inline datetime mkdt(int days, int msecs)
{
    return large(days) * msecsmax + msecs;
}

// Current time; UTC unless utc is false (then local time).
datetime now(bool utc = true);

// Unix seconds to a datetime.
datetime utodatetime(time_t u);

bool isleapyear(int year);
int daysinmonth(int year, int month);

bool isvalid(datetime d);
bool isdatevalid(int year, int month, int day);
bool istimevalid(int hour, int min, int sec, int msec = 0);

// A date as days since 0001-01-01 (invdatetime when not valid).
datetime encodedate(int year, int month, int day);
bool decodedate(datetime d, int& year, int& month, int& day);
// A time of day in milliseconds (invdatetime when not valid).
datetime encodetime(int hour, int min, int sec, int msec = 0);
bool decodetime(datetime d, int& hour, int& min, int& sec, int& msec);
bool decodetime(datetime d, int& hour, int& min, int& sec);

} // namespace pt
