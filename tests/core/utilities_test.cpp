/*
 * Checks the Base64, UTC time, millisecond clock and text-to-number helpers against fixed inputs
 * with known results. The tests share no state and can run in any order. Beside the values
 * themselves they check what a refused input leaves behind: the output buffer or variable, the
 * error code and the position of the fault.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/Utilities.h"

namespace {

std::string Encode(const std::string& bytes)
{
    return Base64EncodeToString(bytes);
}

} // namespace

TEST(Base64, EncodesLikeRfc4648)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.in), c.out) << c.in;
        EXPECT_EQ(Base64DecodeToString(std::string(c.out)), c.in) << c.out;
    }
    // The length is given because the first byte is zero; the bare literal would make an empty
    // string.
    const std::string binary("\x00\xff\xfe\x80\x7f", 5);
    EXPECT_EQ(Base64DecodeToString(Encode(binary)), binary);
}

TEST(Base64, EncodeSizesAndSmallBuffer)
{
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    int error = -1;
    // With a null output the call reports the size needed: 1 to 3 bytes take one group of 4
    // characters, 4 to 6 bytes take two.
    for (uint32_t n = 1; n <= 3; ++n)
        EXPECT_EQ(Base64Encode(data, n, nullptr, 0, 0, &error), 4u);
    for (uint32_t n = 4; n <= 6; ++n)
        EXPECT_EQ(Base64Encode(data, n, nullptr, 0, 0, &error), 8u);
    EXPECT_EQ(error, 0);

    char out[8];
    // Seven characters are one short of the 8 needed; the fill shows that a refused call writes no
    // partial group.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Base64Encode(data, 4, out, 7, 0, &error), 0u);
    EXPECT_EQ(error, kBase64BufferTooSmall);
    for (char c : out)
        EXPECT_EQ(c, '#');
}

TEST(Base64, LineBreaksOnlyBetweenLines)
{
    uint8_t data[58];
    for (int i = 0; i < 58; ++i)
        data[i] = uint8_t(i * 7);
    int error = -1;
    EXPECT_EQ(Base64Encode(data, 57, nullptr, 0, 76, &error), 76u);
    char out57[76];
    ASSERT_EQ(Base64Encode(data, 57, out57, sizeof out57, 76, &error), 76u);
    EXPECT_EQ(std::string(out57, 76).find('\r'), std::string::npos);

    // 57 bytes fill a line of 76 exactly. One byte more adds a break and a padded group: 76 + 2 +
    // 4 = 82.
    EXPECT_EQ(Base64Encode(data, 58, nullptr, 0, 76, &error), 82u);
    char out58[82];
    ASSERT_EQ(Base64Encode(data, 58, out58, sizeof out58, 76, &error), 82u);
    EXPECT_EQ(out58[76], '\r');
    EXPECT_EQ(out58[77], '\n');
    std::string joined = std::string(out58, 76) + std::string(out58 + 78, 4);
    EXPECT_EQ(joined, Base64EncodeToString(data, 58));
}

TEST(Base64, DecodeCheckedBufferSize)
{
    uint8_t out[3];
    EXPECT_EQ(Base64DecodeChecked("Zm9v", 4, nullptr, 0), 3u);
    EXPECT_EQ(Base64DecodeChecked("Zm9v", 4, out, 3), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "foo");
    EXPECT_EQ(Base64DecodeChecked("Zm9v", 4, out, 2), 0u);
}

TEST(Base64, DecodeFlagsAndForeignCharacters)
{
    uint8_t out[16];
    int error = -1;
    const char* where = nullptr;

    // Nine characters with one blank leave eight letters, so 6 bytes. With the stop flag the
    // result is 0 and where points at the blank, index 2.
    const char spaced[] = "Zm 9vYmFy";
    EXPECT_EQ(Base64Decode(spaced, 9, out, 0, &where, &error), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "foobar");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Base64Decode(spaced, 9, out, kBase64StopAtWhiteSpace, &where, &error), 0u);
    EXPECT_EQ(error, kBase64BadCharacter);
    EXPECT_EQ(where, spaced + 2);

    const char starred[] = "Zm*9vYmFy";
    EXPECT_EQ(Base64Decode(starred, 9, out, kBase64StopAtForeign, &where, &error), 0u);
    EXPECT_EQ(error, kBase64BadCharacter);
    EXPECT_EQ(where, starred + 2);
    EXPECT_EQ(Base64Decode(starred, 9, out, 0, &where, &error), 6u);
    EXPECT_EQ(error, 0);

    // CR LF between groups passes even with both stop flags set, so wrapped text can still be
    // decoded strictly.
    const char broken[] = "Zm9v\r\nYmFy";
    EXPECT_EQ(Base64Decode(broken, 10, out, kBase64StopAtForeign | kBase64StopAtWhiteSpace, &where, &error), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "foobar");
}

TEST(Base64, PaddingEndsDecoding)
{
    uint8_t out[16];
    int error = -1;
    EXPECT_EQ(Base64Decode("Zg==Zm9v", 8, out, 0, nullptr, &error), 1u);
    EXPECT_EQ(out[0], 'f');
    EXPECT_EQ(Base64Decode("Zm8=Zm9v", 8, out, 0, nullptr, &error), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "fo");
    EXPECT_EQ(Base64Decode("", 0, out, 0, nullptr, &error), 0u);

    EXPECT_EQ(Base64DecodeToString(std::string("Zg==")), "f");
    // The string form needs the padding: without it the result is empty, although two letters hold
    // a whole byte.
    EXPECT_EQ(Base64DecodeToString(std::string("Zg")), "");
}

TEST(UtcTime, Vectors)
{
    EXPECT_EQ(MakeUtcTimeYmd(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(MakeUtcTimeYmd(2000, 2, 29, 0, 0, 0), 951782400);
    EXPECT_EQ(MakeUtcTimeYmd(1900, 2, 29, 0, 0, 0), -1);
    EXPECT_EQ(MakeUtcTimeYmd(2023, 2, 29, 0, 0, 0), -1);
    EXPECT_EQ(MakeUtcTimeYmd(2024, 12, 31, 23, 59, 59), 1735689599);
    EXPECT_EQ(MakeUtcTimeYmd(2038, 1, 19, 3, 14, 8), 2147483648LL); // beyond 32-bit time_t
    // Fields are range-checked, not carried over: second 60 does not become the next minute, even
    // as a leap second.
    EXPECT_EQ(MakeUtcTimeYmd(2024, 1, 1, 0, 0, 60), -1);
    EXPECT_EQ(MakeUtcTimeYmd(2024, 1, 1, 24, 0, 0), -1);
    EXPECT_EQ(MakeUtcTimeYmd(2024, 1, 1, 0, 60, 0), -1);
    EXPECT_EQ(MakeUtcTimeYmd(2024, 13, 1, 0, 0, 0), -1);
    EXPECT_EQ(MakeUtcTimeYmd(2024, 4, 31, 0, 0, 0), -1);
    EXPECT_EQ(MakeUtcTimeYmd(2024, 1, 0, 0, 0, 0), -1);
    EXPECT_EQ(MakeUtcTimeYmd(2024, 1, 1, -1, 0, 0), -1);
}

TEST(Clock, ElapsedUsesUnsignedDifferences)
{
    uint32_t now = NowMs();
    EXPECT_TRUE(ElapsedMs(now - 1000u, 500));
    EXPECT_FALSE(ElapsedMs(now, 100000));
    // A start just "after" now means the counter wrapped since then: a huge difference.
    EXPECT_TRUE(ElapsedMs(now + 10u, 1000));
    uint32_t mark = now - 250u;
    uint32_t lap = LapMs(mark);
    EXPECT_GE(lap, 250u);
    // If the mark were moved past the present, this unsigned difference would wrap to a huge value
    // and fail.
    EXPECT_LT(uint32_t(NowMs() - mark), 1000u);
}

TEST(TryConvert, SignedVectors)
{
    long long v = 7;
    EXPECT_TRUE(TryConvert(v, std::string("  42abc")));
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(TryConvert(v, "-17"));
    EXPECT_EQ(v, -17);
    v = 7;
    // The two long numbers have 21 digits and overflow 64 bits. A refused text leaves v at its old
    // value.
    for (const char* bad : {"abc", "", "123456789012345678901", "-123456789012345678901"}) {
        EXPECT_FALSE(TryConvert(v, std::string(bad))) << bad;
        EXPECT_EQ(v, 7) << bad;
    }
    EXPECT_FALSE(TryConvert(v, static_cast<const char*>(nullptr)));
}

TEST(TryConvert, OtherTypesAndErrno)
{
    unsigned long long u = 0;
    EXPECT_TRUE(TryConvert(u, "18446744073709551615"));
    EXPECT_EQ(u, 18446744073709551615ull);
    // A minus sign is accepted for an unsigned type and wraps, as with strtoull: -1 becomes the
    // largest value.
    EXPECT_TRUE(TryConvert(u, "-1"));
    EXPECT_EQ(u, 18446744073709551615ull);
    double d = 0;
    EXPECT_TRUE(TryConvert(d, " 2.5x"));
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_TRUE(TryConvert(d, "0x10"));
    EXPECT_DOUBLE_EQ(d, 16.0);
    EXPECT_FALSE(TryConvert(d, "1e999"));
    float f = 0;
    EXPECT_TRUE(TryConvert(f, std::string("1.25")));
    EXPECT_FLOAT_EQ(f, 1.25f);
    EXPECT_FALSE(TryConvert(f, "1e60"));

    // A successful conversion must leave the caller's errno as it was.
    errno = EINTR;
    long long v = 0;
    EXPECT_TRUE(TryConvert(v, "5"));
    EXPECT_EQ(errno, EINTR);
}

TEST(ParseDecimalInt, Vectors)
{
    int error = -1;
    EXPECT_EQ(ParseDecimalInt("17", &error), 17);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ParseDecimalInt("-5", &error), -5);
    // A value that fits 32 unsigned bits wraps into int, so 4294967295 gives -1 without error; one
    // more gives 0 and ERANGE.
    EXPECT_EQ(ParseDecimalInt("4294967295", &error), -1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ParseDecimalInt("4294967296", &error), 0);
    EXPECT_EQ(error, ERANGE);
    EXPECT_EQ(ParseDecimalInt("99999999999999999999", &error), 0);
    EXPECT_EQ(error, ERANGE);
    // Starting from -1 proves that null, and below text without digits, store error 0; neither
    // differs from a real zero.
    error = -1;
    EXPECT_EQ(ParseDecimalInt(nullptr, &error), 0);
    EXPECT_EQ(error, 0);
    error = -1;
    EXPECT_EQ(ParseDecimalInt("none", &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ParseDecimalInt("12"), 12);
}
