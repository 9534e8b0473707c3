/*
 * Bits are taken from one loaded byte at a time; when it is used up, LoadByte fetches the next and
 * drops emulation-prevention bytes, so ReadBits and the Exp-Golomb readers built on it see only
 * payload.
 */
#include "media/BitReader.h"

void H264BitReader::LoadByte()
{
    for (;;) {
        if (m_position >= m_length) {
            // Past the end a zero byte is supplied, so the read loops still finish.
            m_overrun = true;
            m_current = 0;
            m_bitCount = 8;
            return;
        }
        const uint32_t byte = m_data[m_position++];
        m_window = (byte << 16) | (m_window >> 8);
        if (m_window == 0x030000)
            continue; // emulation prevention: the 03 is not part of the RBSP
        m_current = byte;
        m_bitCount = 8;
        return;
    }
}

uint32_t H264BitReader::ReadBits(unsigned n)
{
    if (n > 32)
        n = 32;
    uint64_t value = 0;
    while (n > 0) {
        if (m_bitCount == 0)
            LoadByte();
        const unsigned take = n < m_bitCount ? n : m_bitCount;
        const uint32_t bits = (m_current >> (m_bitCount - take)) & ((1u << take) - 1);
        value = (value << take) | bits;
        m_bitCount -= take;
        n -= take;
    }
    return static_cast<uint32_t>(value);
}

void H264BitReader::SkipBits(uint32_t n)
{
    while (n >= 32 && !m_overrun) {
        ReadBits(32);
        n -= 32;
    }
    if (!m_overrun)
        ReadBits(n);
}

uint32_t H264BitReader::ReadUE()
{
    unsigned zeros = 0;
    while (zeros < 33 && ReadBit() == 0) {
        ++zeros;
        if (m_overrun)
            return 0xFFFFFFFF;
    }
    // Bits 00101 have two leading zeros, so the value is 4 - 1 + 1 = 4.
    if (zeros <= 31)
        return static_cast<uint32_t>((1ull << zeros) - 1 + ReadBits(zeros));
    return ReadBits(32) - 1u;
}

int32_t H264BitReader::ReadSE()
{
    const uint64_t k = ReadUE();
    // Odd codes are positive, even ones zero or negative: 3 gives 2 and 4 gives -2.
    const int64_t value = (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
    return static_cast<int32_t>(value);
}
