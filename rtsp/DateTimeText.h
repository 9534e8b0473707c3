#pragma once

#include <cstdint>
#include <string>

enum class DateTimeForm { Basic, Extended }; // "%Y%m%dT%H%M%S" or "%Y-%m-%dT%H:%M:%S"
enum class DateTimeFraction { None, Milliseconds, Microseconds };
enum class DateTimeZone { Zulu, NumericOffset }; // "Z" or "+00:00"

// A UTC time (seconds since 1970, with a sub-second part in nanoseconds) as ISO 8601 text. Works
// on 64-bit seconds whatever the width of the system's time_t.
std::string FormatDateTime(int64_t unixSeconds, uint32_t nanoseconds, DateTimeForm form, DateTimeFraction fraction,
                           DateTimeZone zone);

// The compact clock time of RTSP ranges, e.g. "20240131T235959Z"; the sub-second part is dropped.
std::string FormatRtspClockTime(uint64_t nanosecondsSince1970);
