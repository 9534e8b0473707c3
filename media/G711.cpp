/*
 * Converts samples and codes between linear, A-law and µ-law without keeping state. The two
 * encoders compute a code from the position of the highest set bit of the magnitude, whereas A-law
 * to µ-law is one lookup in a table filled at compile time. The buffer functions go through their
 * input from the front, one element at a time.
 */
#include "media/G711.h"

#include <cstring>

namespace {

// Position of the highest set bit of a non-zero value.
int HighestBit(uint32_t value)
{
    int bit = 0;
    while (value >>= 1)
        ++bit;
    return bit;
}

// Callers pass 16-bit samples; anything wider saturates instead of wrapping round.
inline int32_t ClampToInt16(int32_t sample)
{
    return sample > 32767 ? 32767 : sample < -32768 ? -32768 : sample;
}

// A-law to µ-law by the A-law magnitude code (0..127, smallest level first). The two laws have
// different segment layouts, so the lower segments map through offsets.
constexpr uint8_t ALawMagnitudeToMuLaw(unsigned m)
{
    // The lowest codes land on every second µ-law code: 3 becomes 7 and 7 becomes 15, after which
    // 8 goes on at 16.
    if (m <= 7)
        return static_cast<uint8_t>(2 * m + 1);
    if (m <= 23)
        return static_cast<uint8_t>(m + 8);
    if (m <= 31)
        return static_cast<uint8_t>(m / 2 + 20);
    if (m <= 44)
        return static_cast<uint8_t>(m + 4);
    if (m <= 46)
        return static_cast<uint8_t>(m + 3);
    if (m <= 62)
        return static_cast<uint8_t>(m + 2);
    if (m <= 78)
        return static_cast<uint8_t>(m + 1);
    return static_cast<uint8_t>(m);
}

struct ALawToMuLawTable {
    uint8_t Codes[256] = {};
    constexpr ALawToMuLawTable()
    {
        for (unsigned code = 0; code < 256; ++code) {
            // The XOR with 0x55 undoes the A-law bit inversion and the one with 0x7F applies that
            // of µ-law, while the sign bit passes through: 0xD5 is magnitude 0, maps to 1 and
            // becomes 0xFE.
            const unsigned m = (code & 0x7F) ^ 0x55;
            Codes[code] = static_cast<uint8_t>((code & 0x80) | (ALawMagnitudeToMuLaw(m) ^ 0x7F));
        }
    }
};

constexpr ALawToMuLawTable kALawToMuLaw;

// Reads sample i without assuming the bytes were stored as int16_t objects.
inline int16_t SampleAt(const int16_t* source, uint32_t i)
{
    int16_t sample;
    std::memcpy(&sample, reinterpret_cast<const uint8_t*>(source) + 2 * static_cast<size_t>(i), sizeof sample);
    return sample;
}

} // namespace

uint8_t LinearToALaw(int32_t sample)
{
    sample = ClampToInt16(sample);
    const bool positive = sample >= 0;
    // Negative samples are shifted by one, so -1 counts as 0 and -32768 as 32767, which stays
    // within 15 bits.
    const uint32_t magnitude = static_cast<uint32_t>(positive ? sample : -sample - 1);
    const uint32_t v = magnitude >> 4;
    uint32_t code;
    if (v < 32) {
        code = v;
    } else {
        const int h = HighestBit(v);
        // Here v is at least 32, so h is at least 5 and both shifts are valid. Sample 1000 gives v
        // = 62, h = 5 and code 0x2F, returned as 0xFA.
        code = (static_cast<uint32_t>(h - 3) << 4) | ((v >> (h - 4)) & 0x0F);
    }
    return static_cast<uint8_t>(((positive ? 0x80u : 0u) | code) ^ 0x55);
}

uint8_t LinearToMuLaw(int32_t sample)
{
    sample = ClampToInt16(sample);
    const bool positive = sample >= 0;
    const uint32_t magnitude = static_cast<uint32_t>(positive ? sample : -sample - 1);
    uint32_t b = magnitude + 132;
    // The bias of 132 keeps h at 7 or more, and this cap keeps it at 14 or less, so the segment
    // fits three bits. Sample 1000 gives b = 1132, h = 10 and 0xCE.
    if (b > 0x7F00)
        b = 0x7F00;
    const int h = HighestBit(b);
    const uint32_t code = (static_cast<uint32_t>(h - 7) << 4) | ((b >> (h - 4)) & 0x0F);
    return static_cast<uint8_t>((positive ? 0x80u : 0u) | (code ^ 0x7F));
}

uint8_t ALawToMuLaw(uint8_t aLaw)
{
    return kALawToMuLaw.Codes[aLaw];
}

uint32_t LinearBufferToMuLaw(uint8_t* destination, const int16_t* source, uint32_t lengthInBytes)
{
    const uint32_t count = lengthInBytes / 2;
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = LinearToMuLaw(SampleAt(source, i));
    return count;
}

uint32_t LinearBufferToALaw(uint8_t* destination, const int16_t* source, uint32_t lengthInBytes)
{
    const uint32_t count = lengthInBytes / 2;
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = LinearToALaw(SampleAt(source, i));
    return count;
}

uint32_t ALawBufferToMuLaw(uint8_t* destination, const uint8_t* source, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        destination[i] = kALawToMuLaw.Codes[source[i]];
    return length;
}
