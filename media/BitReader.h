#pragma once

#include <cstdint>

// Reads the RBSP of one NAL unit: most significant bit first, emulation-prevention bytes (03 after
// 00 00) dropped, bits past the end read as 0. Reading past the end is remembered so that parsers
// can refuse a truncated unit.
class H264BitReader {
public:
    H264BitReader() = default;
    H264BitReader(const uint8_t* data, uint32_t length) { Initialise(data, length); }

    void Initialise(const uint8_t* data, uint32_t length)
    {
        m_data = data;
        m_length = data ? length : 0;
        Reset();
    }
    void Reset()
    {
        m_position = 0;
        m_current = 0;
        m_bitCount = 0;
        m_window = 0xFFFFFF;
        m_overrun = false;
    }

    uint32_t ReadByte() { return ReadBits(8); }
    // n from 0 to 32; 0 bits read as 0.
    uint32_t ReadBits(unsigned n);
    uint32_t ReadBit() { return ReadBits(1); }
    // Skips n bits of any count (fields wider than 32 bits whose value is not needed).
    void SkipBits(uint32_t n);
    uint32_t ReadUE();
    int32_t ReadSE();

    // True once a bit beyond the end of the data was asked for.
    bool Overrun() const { return m_overrun; }
    // Bytes of the data not yet loaded.
    uint32_t RemainingBytes() const { return m_length - m_position; }

private:
    void LoadByte();

    const uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
    uint32_t m_position = 0;
    uint32_t m_current = 0; // the loaded byte, its unread bits in the low m_bitCount bits
    unsigned m_bitCount = 0;
    uint32_t m_window = 0xFFFFFF; // the last three bytes loaded, newest in the top 8 of 24 bits
    bool m_overrun = false;
};

// The H.265 RBSP follows the same rules.
using H265BitReader = H264BitReader;
