/*
 * Converts between bytes and Base64 text, calendar dates and seconds since 1970, and text and
 * numbers, and measures time on a wrapping millisecond clock. The string forms of the Base64
 * functions allocate the buffers and leave the work to the pointer forms, whose size query they
 * share or mirror. The TryConvert overloads differ just in the libc function they hand to
 * RunConversion. ParseDecimalInt stands apart, with its own rules for errors and range.
 */
#include "core/Utilities.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 when it is not in the alphabet. The padding sign '=' is
// also -1, so the decoder has to test for it separately.
struct ReverseTable {
    int8_t value[256];
    ReverseTable()
    {
        std::memset(value, -1, sizeof value);
        for (int i = 0; i < 64; ++i)
            value[uint8_t(kAlphabet[i])] = int8_t(i);
    }
};

const ReverseTable& Reverse()
{
    static const ReverseTable table;
    return table;
}

const int kMonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

bool IsLeap(long long year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

void SetError(int* error, int value)
{
    if (error)
        *error = value;
}

// Runs a libc conversion with errno saved and restored; false without digits or on ERANGE.
template <typename T, typename Convert> bool RunConversion(T& result, const char* text, Convert convert)
{
    if (!text)
        return false;
    int saved = errno;
    // Zero is needed beforehand because the libc functions set errno on error but do not clear it
    // on success.
    errno = 0;
    char* end = nullptr;
    T value = convert(text, &end);
    int failure = errno;
    if (failure == 0)
        errno = saved;
    if (end == text || failure == ERANGE)
        return false;
    result = value;
    return true;
}

} // namespace

// With a null out it only reports the size needed. The output gets no terminating zero, and when
// capacity is too small nothing is written and 0 is returned.
uint32_t Base64Encode(const uint8_t* data, uint32_t length, char* out, uint32_t capacity, uint32_t lineLength,
                      int* error)
{
    // Three bytes, or a started group of three, give four characters, and there is one CR LF fewer
    // than there are lines. For 60 bytes and a lineLength of 76 that is 80 characters on two
    // lines, so 82.
    uint64_t needed64 = 4ull * ((uint64_t(length) + 2) / 3);
    if (lineLength != 0 && needed64 > 0)
        needed64 += 2 * ((needed64 + lineLength - 1) / lineLength - 1);
    SetError(error, kBase64Ok);
    uint32_t needed = uint32_t(needed64);
    if (!out)
        return needed;
    if (needed64 > capacity || needed64 > 0xFFFFFFFFull) {
        SetError(error, kBase64BufferTooSmall);
        return 0;
    }
    uint32_t pos = 0;
    uint32_t lineCount = 0;
    uint32_t i = 0;
    while (i + 3 <= length) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out[pos++] = kAlphabet[(v >> 18) & 63];
        out[pos++] = kAlphabet[(v >> 12) & 63];
        out[pos++] = kAlphabet[(v >> 6) & 63];
        out[pos++] = kAlphabet[v & 63];
        i += 3;
        if (lineLength != 0) {
            lineCount += 4;
            // Breaks fall only between whole groups of four, and the test on i keeps one from
            // being added after the last group.
            if (lineCount >= lineLength && i < length) {
                out[pos++] = '\r';
                out[pos++] = '\n';
                lineCount = 0;
            }
        }
    }
    // One byte left gives two characters and "==", two bytes give three characters and "=". The
    // single byte 0x4D becomes "TQ==".
    uint32_t rest = length - i;
    if (rest > 0) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (rest == 2)
            v |= uint32_t(data[i + 1]) << 8;
        out[pos++] = kAlphabet[(v >> 18) & 63];
        out[pos++] = kAlphabet[(v >> 12) & 63];
        out[pos++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[pos++] = '=';
    }
    return needed;
}

uint32_t Base64EncodeNoLineBreaks(const uint8_t* data, uint32_t length, char* out, uint32_t capacity)
{
    int error = 0;
    return Base64Encode(data, length, out, capacity, 0, &error);
}

// Collects four characters at a time and writes their three bytes. It has no capacity argument, so
// out needs room for three bytes per started group of four; Base64DecodeChecked tests that first.
// Characters of an incomplete last group produce no output.
uint32_t Base64Decode(const char* text, uint32_t length, uint8_t* out, uint32_t flags, const char** errorPosition,
                      int* error)
{
    SetError(error, kBase64Ok);
    if (!text || length == 0)
        return 0;
    const ReverseTable& table = Reverse();
    uint32_t group[4];
    int filled = 0;
    int pads = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = uint8_t(text[i]);
        int value = table.value[c];
        if (value >= 0 || c == '=') {
            if (value >= 0) {
                group[filled++] = uint32_t(value);
                pads = 0;
            } else {
                // Padding enters the group as zero bits, and pads counts the signs in a row to
                // tell how many bytes are real. "TQ==" has two, so only the byte 0x4D is written.
                group[filled++] = 0;
                ++pads;
            }
            if (filled == 4) {
                uint32_t v = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
                filled = 0;
                // A group that ends in padding ends the data, and whatever follows in the text is
                // not read.
                if (c == '=') {
                    out[written++] = uint8_t(v >> 16);
                    if (pads == 2)
                        return written;
                    out[written++] = uint8_t(v >> 8);
                    if (pads == 1)
                        return written;
                    out[written++] = uint8_t(v);
                    return written;
                }
                out[written++] = uint8_t(v >> 16);
                out[written++] = uint8_t(v >> 8);
                out[written++] = uint8_t(v);
            }
            continue;
        }
        // Line breaks are skipped whatever the flags say, so text encoded with a lineLength can be
        // decoded directly.
        if (c == 10 || c == 13)
            continue;
        bool white = c == 8 || c == 9 || c == 11 || c == 32;
        // Without the matching flag the character is skipped. With it the call returns 0, although
        // bytes of earlier groups may already be in out.
        if ((white && (flags & kBase64StopAtWhiteSpace)) || (!white && (flags & kBase64StopAtForeign))) {
            SetError(error, kBase64BadCharacter);
            if (errorPosition)
                *errorPosition = text + i;
            return 0;
        }
    }
    return written;
}

uint32_t Base64DecodeChecked(const char* text, uint32_t length, uint8_t* out, uint32_t capacity)
{
    // An upper bound that ignores padding: "TQ==" asks for 3 bytes although it decodes to 1. The
    // capacity must cover this bound, not just the decoded length.
    uint32_t needed = uint32_t(3ull * ((uint64_t(length) + 3) / 4));
    if (!out)
        return needed;
    if (capacity < needed)
        return 0;
    int error = 0;
    return Base64Decode(text, length, out, 0, nullptr, &error);
}

std::string Base64EncodeToString(const void* data, uint32_t length)
{
    if (!data || length == 0)
        return std::string();
    uint64_t size = 4ull * ((uint64_t(length) + 2) / 3);
    std::string text(size_t(size), '\0');
    int error = 0;
    uint32_t n = Base64Encode(static_cast<const uint8_t*>(data), length, &text[0], uint32_t(size), 0, &error);
    text.resize(n);
    return text;
}

std::string Base64EncodeToString(const std::string& data)
{
    return Base64EncodeToString(data.data(), uint32_t(data.size()));
}

std::string Base64DecodeToString(const char* text, uint32_t length)
{
    if (!text || length == 0)
        return std::string();
    uint32_t needed = Base64DecodeChecked(text, length, nullptr, 0);
    std::vector<uint8_t> buffer(needed ? needed : 1);
    uint32_t n = Base64DecodeChecked(text, length, buffer.data(), needed);
    // Built with the decoded length, so zero bytes inside the data are kept.
    return std::string(reinterpret_cast<const char*>(buffer.data()), n);
}

std::string Base64DecodeToString(const std::string& text)
{
    return Base64DecodeToString(text.data(), uint32_t(text.size()));
}

// Takes the fields as UTC and refuses those out of range with -1 instead of carrying them over, so
// 30 February and second 60 both fail. For 2000-03-01 00:00:00 it adds 10957 days for the years
// and 31 + 29 for the months, 11017 days or 951868800 seconds.
int64_t MakeUtcTime(const struct tm& t)
{
    if (t.tm_year < 0 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 ||
        t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59)
        return -1;
    long long year = 1900LL + t.tm_year;
    int leap = IsLeap(year) ? 1 : 0;
    if (t.tm_mday < 1 || t.tm_mday > kMonthDays[leap][t.tm_mon])
        return -1;
    long long days = 0;
    for (long long y = 1970; y < year; ++y)
        days += IsLeap(y) ? 366 : 365;
    for (int m = 0; m < t.tm_mon; ++m)
        days += kMonthDays[leap][m];
    days += t.tm_mday - 1;
    return ((days * 24 + t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec;
}

// Takes the full year and a month from 1 to 12; the subtractions turn them into the tm convention
// that MakeUtcTime checks. A month of 0 becomes -1 there and is refused.
int64_t MakeUtcTimeYmd(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_sec = second;
    t.tm_min = minute;
    t.tm_hour = hour;
    t.tm_mday = day;
    t.tm_mon = month - 1;
    t.tm_year = year - 1900;
    t.tm_wday = -1;
    t.tm_yday = -1;
    t.tm_isdst = 0;
    return MakeUtcTime(t);
}

// The monotonic clock does not jump when the system time is set. The value wraps to 0 after 2^32
// ms, about 49.7 days, so two readings may be subtracted but not compared by size.
uint32_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

bool ElapsedMs(uint32_t start, uint32_t limit)
{
    // The unsigned difference stays right across the wrap: from 4294967290 to 4 it is 10. A limit
    // of 0 has always elapsed.
    return uint32_t(NowMs() - start) >= limit;
}

// One reading serves as both the end of this lap and the start of the next, so no time is lost
// between laps.
uint32_t LapMs(uint32_t& mark)
{
    uint32_t now = NowMs();
    uint32_t lap = now - mark;
    mark = now;
    return lap;
}

bool TryConvert(long long& result, const char* text)
{
    return RunConversion(result, text, [](const char* s, char** e) { return std::strtoll(s, e, 10); });
}

bool TryConvert(unsigned long long& result, const char* text)
{
    return RunConversion(result, text, [](const char* s, char** e) { return std::strtoull(s, e, 10); });
}

bool TryConvert(double& result, const char* text)
{
    return RunConversion(result, text, [](const char* s, char** e) { return std::strtod(s, e); });
}

// Uses strtof so that the range is judged for float: "1e39" fails here but converts as a double.
bool TryConvert(float& result, const char* text)
{
    return RunConversion(result, text, [](const char* s, char** e) { return std::strtof(s, e); });
}

bool TryConvert(long long& result, const std::string& text)
{
    return TryConvert(result, text.c_str());
}

bool TryConvert(unsigned long long& result, const std::string& text)
{
    return TryConvert(result, text.c_str());
}

bool TryConvert(double& result, const std::string& text)
{
    return TryConvert(result, text.c_str());
}

bool TryConvert(float& result, const std::string& text)
{
    return TryConvert(result, text.c_str());
}

// Accepts values up to 4294967295 on either side of zero and returns their low 32 bits as signed,
// so "4294967295" gives -1 and "3000000000" gives -1294967296. A null text gives 0 without an
// error. Since 0 is also the answer on failure, the caller has to look at error to tell them
// apart. Unlike TryConvert, it does not restore the previous errno.
int32_t ParseDecimalInt(const char* text, int* error)
{
    errno = 0;
    if (!text) {
        SetError(error, 0);
        return 0;
    }
    long long value = std::strtoll(text, nullptr, 10);
    if (errno != 0) {
        SetError(error, errno);
        return 0;
    }
    if (value >= -4294967295LL && value <= 4294967295LL) {
        SetError(error, 0);
        return int32_t(uint32_t(uint64_t(value) & 0xFFFFFFFFu));
    }
    errno = ERANGE;
    SetError(error, ERANGE);
    return 0;
}
