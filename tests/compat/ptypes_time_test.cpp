/*
 * Encodes, decodes and validates pt::datetime values, which count milliseconds from 1 January of
 * year 1. A date and a time of day are encoded separately and added, and fields out of range give
 * invdatetime.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "ptime.h"

TEST(PtypesTime, EpochsAndEncoding)
{
    EXPECT_EQ(pt::utodatetime(0), 62135596800000LL);
    EXPECT_EQ(pt::encodedate(1970, 1, 1), 62135596800000LL);
    EXPECT_EQ(pt::encodedate(1, 1, 1), 0);
    // 2000 is a leap year, so 29 February lies between these dates and they are two days apart.
    EXPECT_EQ(pt::encodedate(2000, 3, 1) - pt::encodedate(2000, 2, 28), 2LL * 86400000);
    EXPECT_EQ(pt::encodedate(1900, 2, 29), pt::invdatetime);
    EXPECT_EQ(pt::encodedate(2023, 13, 1), pt::invdatetime);
    EXPECT_EQ(pt::encodetime(1, 2, 3, 4), 3723004);
    EXPECT_EQ(pt::encodetime(24, 0, 0), pt::invdatetime);
    EXPECT_EQ(pt::encodetime(0, 0, 60), pt::invdatetime);
    EXPECT_EQ(pt::utodatetime(951782400), pt::encodedate(2000, 2, 29));
}

TEST(PtypesTime, DecodeRoundTrip)
{
    // Covers both ends of the year range, a century that is a leap year (2000) and one that is not
    // (2100).
    for (int year : {1, 1970, 1999, 2000, 2024, 2100, 9999}) {
        for (int month : {1, 2, 12}) {
            int last = pt::daysinmonth(year, month);
            for (int day : {1, last}) {
                pt::datetime d = pt::encodedate(year, month, day) + pt::encodetime(23, 59, 58, 7);
                int y, m, dd, h, mi, s, ms;
                ASSERT_TRUE(pt::decodedate(d, y, m, dd));
                ASSERT_TRUE(pt::decodetime(d, h, mi, s, ms));
                EXPECT_EQ(y, year);
                EXPECT_EQ(m, month);
                EXPECT_EQ(dd, day);
                EXPECT_EQ(h, 23);
                EXPECT_EQ(mi, 59);
                EXPECT_EQ(s, 58);
                EXPECT_EQ(ms, 7);
            }
        }
    }
}

TEST(PtypesTime, ValidityAndNow)
{
    EXPECT_TRUE(pt::isvalid(0));
    EXPECT_FALSE(pt::isvalid(-1));
    // One day past the last date of year 9999 is out of range.
    EXPECT_FALSE(pt::isvalid(pt::encodedate(9999, 12, 31) + 86400000LL));
    EXPECT_TRUE(pt::isleapyear(2000));
    EXPECT_FALSE(pt::isleapyear(1900));
    EXPECT_EQ(pt::daysinmonth(2024, 2), 29);

    pt::datetime now = pt::now();
    long long unixMs = now - pt::unixepoch;
    long long wall = (long long)std::time(nullptr) * 1000;
    // time() drops the fraction of a second, so even agreeing clocks can differ by almost 1000 ms
    // here.
    EXPECT_LT(std::llabs(unixMs - wall), 2000);
    EXPECT_TRUE(pt::isvalid(now));
}
