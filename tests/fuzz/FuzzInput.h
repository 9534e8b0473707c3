#pragma once
// Splitting one fuzz input into the pieces a target feeds to its parser.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Reads an input front to back; reads past the end give zeros and empty pieces.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size)
        : m_at(data),
          m_end(data + size)
    {
    }

    bool Empty() const { return m_at == m_end; }
    size_t Left() const { return static_cast<size_t>(m_end - m_at); }

    uint8_t Byte() { return m_at < m_end ? *m_at++ : 0; }
    unsigned Be16()
    {
        const unsigned high = Byte();
        return (high << 8) | Byte();
    }
    // The next `n` bytes (fewer at the end).
    const uint8_t* Take(size_t n, size_t& got)
    {
        got = n < Left() ? n : Left();
        const uint8_t* p = m_at;
        m_at += got;
        return p;
    }
    // Up to the next `separator` (taken off) or the end.
    std::string Until(char separator)
    {
        const uint8_t* p = m_at;
        while (m_at < m_end && *m_at != static_cast<uint8_t>(separator))
            ++m_at;
        std::string piece(reinterpret_cast<const char*>(p), static_cast<size_t>(m_at - p));
        if (m_at < m_end)
            ++m_at;
        return piece;
    }
    std::string Rest()
    {
        std::string rest(reinterpret_cast<const char*>(m_at), Left());
        m_at = m_end;
        return rest;
    }

private:
    const uint8_t* m_at;
    const uint8_t* m_end;
};

// A sequence of packets as recorded from a peer: each record is a 16-bit big-endian length and
// that many bytes (a cut last record keeps what is there).
inline bool NextRecord(FuzzInput& in, const uint8_t*& data, unsigned& size)
{
    if (in.Empty())
        return false;
    const unsigned length = in.Be16();
    size_t got = 0;
    data = in.Take(length, got);
    size = static_cast<unsigned>(got);
    return true;
}

} // namespace fuzzing
