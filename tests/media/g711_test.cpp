#include "media/G711.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

// Reference encoders built from the G.711 decision tables: each law is eight segments of sixteen
// equal intervals, given by the segment's upper end and its step. A sample is quantised by finding
// the interval that holds its magnitude, on the law's own scale (13 bits for A-law, 14 for µ-law),
// which 16-bit samples reach by dropping low bits of their ones'-complement magnitude.
struct Law {
    std::array<int, 8> SegmentEnd;
    std::array<int, 8> Step;
    int DroppedBits;
};

// A-law: segments 0 and 1 both have step 2; the scale tops out at 4096.
const Law kALaw{{32, 64, 128, 256, 512, 1024, 2048, 4096}, {2, 2, 4, 8, 16, 32, 64, 128}, 3};
// µ-law: the first interval is only one unit wide; the scale tops out at 8159.
const Law kMuLaw{{31, 95, 223, 479, 991, 2015, 4063, 8159}, {2, 4, 8, 16, 32, 64, 128, 256}, 2};

// Interval number 0..127 (smallest magnitude first) that holds `magnitude`.
int ReferenceInterval(const Law& law, int magnitude)
{
    for (int segment = 0; segment < 8; ++segment)
        for (int q = 0; q < 16; ++q) {
            const int upper = law.SegmentEnd[segment] - law.Step[segment] * (15 - q);
            if (magnitude < upper)
                return segment * 16 + q;
        }
    return 127; // overload
}

uint8_t ReferenceALaw(int sample)
{
    const bool positive = sample >= 0;
    const int magnitude = (positive ? sample : -sample - 1) >> kALaw.DroppedBits;
    // Even bits are inverted on the line; the sign bit is 1 for positive levels.
    return static_cast<uint8_t>(((positive ? 0x80 : 0) | ReferenceInterval(kALaw, magnitude)) ^ 0x55);
}

uint8_t ReferenceMuLaw(int sample)
{
    const bool positive = sample >= 0;
    const int magnitude = (positive ? sample : -sample - 1) >> kMuLaw.DroppedBits;
    // All magnitude bits are inverted on the line; the sign bit is 1 for positive levels.
    return static_cast<uint8_t>((positive ? 0x80 : 0) | (ReferenceInterval(kMuLaw, magnitude) ^ 0x7F));
}

// A-law to µ-law conversion table by A-law interval number (smallest first), giving the µ-law
// interval number. Written out as the conversion table of the law, not computed.
const uint8_t kALawIntervalToMuLaw[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,
    30,  31,  32,  32,  33,  33,  34,  34,  35,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
    48,  48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,  65,  66,
    67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  79,  80,  81,  82,  83,  84,  85,  86,  87,
    88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
    110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};

// Reconstruction level (middle of the interval) of an A-law interval on the µ-law's 14-bit scale.
int ALawLevel14(int interval)
{
    const int segment = interval / 16, q = interval % 16;
    const int level13 = segment == 0 ? 2 * q + 1 : (2 * q + 33) << (segment - 1);
    return 2 * level13;
}

TEST(G711Test, EncodersMatchTheDecisionTablesForEverySample)
{
    int aLawMismatches = 0, muLawMismatches = 0;
    for (int sample = -32768; sample <= 32767; ++sample) {
        if (LinearToALaw(sample) != ReferenceALaw(sample) && ++aLawMismatches <= 5)
            ADD_FAILURE() << "A-law of " << sample << ": " << int(LinearToALaw(sample)) << " expected "
                          << int(ReferenceALaw(sample));
        if (LinearToMuLaw(sample) != ReferenceMuLaw(sample) && ++muLawMismatches <= 5)
            ADD_FAILURE() << "mu-law of " << sample << ": " << int(LinearToMuLaw(sample)) << " expected "
                          << int(ReferenceMuLaw(sample));
    }
    EXPECT_EQ(aLawMismatches, 0);
    EXPECT_EQ(muLawMismatches, 0);
}

TEST(G711Test, KnownCodes)
{
    struct Case {
        int Sample;
        uint8_t MuLaw, ALaw;
    };
    const Case cases[] = {
        {0, 0xFF, 0xD5},      {-1, 0x7F, 0x55},   {32767, 0x80, 0xAA},
        {-32768, 0x00, 0x2A}, {1000, 0xCE, 0xFA}, {-1000, 0x4E, 0x7A},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinearToMuLaw(c.Sample), c.MuLaw) << c.Sample;
        EXPECT_EQ(LinearToALaw(c.Sample), c.ALaw) << c.Sample;
    }
    // Wider values saturate rather than wrap.
    EXPECT_EQ(LinearToMuLaw(40000), 0x80);
    EXPECT_EQ(LinearToMuLaw(-40000), 0x00);
    EXPECT_EQ(LinearToALaw(70000), 0xAA);
}

TEST(G711Test, ALawToMuLawMatchesTheConversionTableForEveryCode)
{
    for (int code = 0; code < 256; ++code) {
        const int aInterval = (code & 0x7F) ^ 0x55;
        const int muInterval = kALawIntervalToMuLaw[aInterval];
        const uint8_t expected = static_cast<uint8_t>((code & 0x80) | (muInterval ^ 0x7F));
        EXPECT_EQ(ALawToMuLaw(static_cast<uint8_t>(code)), expected) << "A-law code " << code;

        // The converted level is the µ-law interval holding the A-law level or its neighbour.
        const int holding = ReferenceInterval(kMuLaw, ALawLevel14(aInterval));
        EXPECT_LE(std::abs(holding - muInterval), 1) << "A-law code " << code;
    }
    const std::pair<uint8_t, uint8_t> known[] = {{0xD5, 0xFE}, {0x55, 0x7E}, {0xAA, 0x80},
                                                 {0x2A, 0x00}, {0x1A, 0x30}, {0x9A, 0xB0}};
    for (const auto& k : known)
        EXPECT_EQ(ALawToMuLaw(k.first), k.second) << int(k.first);
}

TEST(G711Test, BufferConversions)
{
    // Every sample once, through the buffer form, in place over its own input.
    std::vector<int16_t> samples;
    for (int s = -32768; s <= 32767; ++s)
        samples.push_back(static_cast<int16_t>(s));
    std::vector<int16_t> copy = samples;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(copy.data());
    ASSERT_EQ(LinearBufferToMuLaw(bytes, copy.data(), 2 * 65536), 65536u);
    int mismatches = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        mismatches += bytes[i] != ReferenceMuLaw(samples[i]);
    EXPECT_EQ(mismatches, 0);

    std::vector<uint8_t> aLaw(65536);
    ASSERT_EQ(LinearBufferToALaw(aLaw.data(), samples.data(), 2 * 65536), 65536u);
    mismatches = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        mismatches += aLaw[i] != ReferenceALaw(samples[i]);
    EXPECT_EQ(mismatches, 0);

    // Odd lengths drop the last byte; lengths below 2 write nothing.
    const int16_t three[] = {0, -1, 1000};
    uint8_t out[4] = {0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(LinearBufferToMuLaw(out, three, 5), 2u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x7F);
    EXPECT_EQ(out[2], 0x11);
    EXPECT_EQ(LinearBufferToMuLaw(out, three, 1), 0u);
    EXPECT_EQ(LinearBufferToMuLaw(out, three, 0), 0u);
    EXPECT_EQ(out[0], 0xFF);

    // A-law to µ-law in place over all codes.
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i)
        codes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(ALawBufferToMuLaw(codes.data(), codes.data(), 256), 256u);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(codes[i], ALawToMuLaw(static_cast<uint8_t>(i)));
}

} // namespace
