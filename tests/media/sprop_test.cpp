/*
 * Checks base64 coding, the splitting of comma-separated parameter sets and the string copy
 * helpers against fixed inputs with known results. Decode and Encode turn the helpers' heap arrays
 * into std::string and free them with delete[], so the base64 tests can compare values directly.
 * The other tests hold the raw arrays and records themselves and must free them the same way.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Base64.hh"
#include "SPropParameterSets.hh"
#include "strDup.hh"

namespace {

// The string is built from the returned length and not up to a terminator, so decoded zero bytes
// count in comparisons.
std::string Decode(const char* text)
{
    unsigned size = 0;
    unsigned char* bytes = base64Decode(text, size);
    std::string out(reinterpret_cast<char*>(bytes), size);
    delete[] bytes;
    return out;
}

std::string Encode(const std::string& bytes)
{
    char* text = base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
    std::string out = text;
    delete[] text;
    return out;
}

TEST(Base64Test, StandardVectors)
{
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Encode(v.first), v.second);
        EXPECT_EQ(Decode(v.second), v.first);
    }
}

TEST(Base64Test, BinaryAndSloppyInput)
{
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<char>(i));
    EXPECT_EQ(Decode(Encode(binary).c_str()), binary);
    // Trailing zero bytes of the data itself are kept.
    EXPECT_EQ(Decode("AAAA"), std::string(3, '\0'));
    // Blanks and line breaks inside the text are skipped; decoding stops at the padding.
    EXPECT_EQ(Decode(" Zm9v\r\nYmFy "), "foobar");
    // The second group alone would decode to "foo"; the padding of the first ends the work after
    // two bytes.
    EXPECT_EQ(Decode("Zm8=Zm9v"), "fo");

    // Starting from 99 shows that the call sets the size itself. Four of the eight characters are
    // handed over, which makes three bytes.
    unsigned size = 99;
    unsigned char* bytes = base64Decode("Zm9vYmFy", 4, size);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(bytes, "foo", 3), 0);
    delete[] bytes;
}

TEST(SPropParameterSetsTest, SplitsAndDecodes)
{
    unsigned count = 0;
    // Sixteen characters with two of padding give 12 - 2 = 10 bytes, eight with two give 4. The
    // first bytes 0x67 and 0x68 are the H.264 headers of a sequence and a picture parameter set.
    SPropRecord* records = parseSPropParameterSets("Z0IAH5WoFAFuQA==,aM48gA==", count);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(records[0].sPropLength, 10u);
    EXPECT_EQ(records[0].sPropBytes[0], 0x67);
    ASSERT_EQ(records[1].sPropLength, 4u);
    EXPECT_EQ(records[1].sPropBytes[0], 0x68);
    delete[] records;

    // A trailing comma still opens a record, so the count is 2 and the second one is empty.
    records = parseSPropParameterSets("aM48gA==,", count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(records[1].sPropLength, 0u);
    delete[] records;

    EXPECT_EQ(parseSPropParameterSets("", count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(parseSPropParameterSets(nullptr, count), nullptr);
}

TEST(StrDupTest, CopiesAndSizes)
{
    char* copy = strDup("abc");
    EXPECT_STREQ(copy, "abc");
    delete[] copy;
    EXPECT_EQ(strDup(nullptr), nullptr);
    size_t size = 0;
    char* buffer = strDupSize("hello", size);
    // The size includes the terminating zero: 5 + 1.
    EXPECT_EQ(size, 6u);
    delete[] buffer;
}

} // namespace
