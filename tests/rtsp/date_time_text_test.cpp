#include <gtest/gtest.h>

#include "rtsp/DateTimeText.h"

TEST(RtspClockTime, Table)
{
    struct Case {
        uint64_t ns;
        char const* text;
    };
    Case const cases[] = {
        {0, "19700101T000000Z"},
        {1999999999ull, "19700101T000001Z"},
        {1706745599ull * 1000000000ull, "20240131T235959Z"},
        {951782400ull * 1000000000ull, "20000229T000000Z"},  // leap day
        {4102444800ull * 1000000000ull, "21000101T000000Z"}, // beyond a 32-bit time_t
        {2147483648ull * 1000000000ull, "20380119T031408Z"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(FormatRtspClockTime(c.ns), c.text) << c.ns;
}

TEST(RtspClockTime, OtherForms)
{
    EXPECT_EQ(FormatDateTime(1706745599, 123456789, DateTimeForm::Extended, DateTimeFraction::Milliseconds,
                             DateTimeZone::NumericOffset),
              "2024-01-31T23:59:59.123+00:00");
    EXPECT_EQ(FormatDateTime(-1, 0, DateTimeForm::Basic, DateTimeFraction::Microseconds, DateTimeZone::Zulu),
              "19691231T235959.000000Z");
}
