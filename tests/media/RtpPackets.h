/*
 * Turns NAL units without start codes into finished RTP packets held in memory. The units are
 * first grouped into pictures by their NAL type and the first bit after the NAL header; each
 * picture then gets one timestamp while the sequence number runs on across pictures. The packets
 * can afterwards be written to a file with length prefixes. No state is kept between calls, so
 * timestamps begin at 0 in each stream.
 */
#pragma once

// RTP packets of an elementary stream as a camera's payloader sends them: single NAL unit
// packets, fragmentation units (H.264 FU-A, H.265 FU) for units above the packet size, the
// marker bit on the last packet of each access unit, one timestamp per picture.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/media/StreamFixture.h"

namespace rtppackets {

using fixture::Bytes;

enum class Codec { H264, H265 };

inline bool IsSlice(const Bytes& unit, Codec codec)
{
    if (unit.empty())
        return false;
    // H.264 keeps the type in the low five bits of its one-byte header, H.265 in bits 1 to 6 of
    // the first of two bytes: 0x65 gives 5 and 0x26 gives 19, both slices.
    const unsigned type = codec == Codec::H264 ? (unit[0] & 0x1F) : ((unit[0] >> 1) & 0x3F);
    return codec == Codec::H264 ? (type >= 1 && type <= 5) : type <= 31;
}

// first_mb_in_slice 0 is the single bit 1; first_slice_segment_in_pic_flag is a bit of its own.
inline bool IsFirstSlice(const Bytes& unit, Codec codec)
{
    const size_t at = codec == Codec::H264 ? 1 : 2;
    return IsSlice(unit, codec) && unit.size() > at && (unit[at] & 0x80) != 0;
}

struct AccessUnit {
    std::vector<Bytes> units;
};

// Groups units into access units: one begins at the first unit after a slice that is not a
// further slice of the same picture.
inline std::vector<AccessUnit> GroupAccessUnits(const std::vector<Bytes>& units, Codec codec)
{
    std::vector<AccessUnit> out;
    bool sliceSeen = false;
    for (const Bytes& unit : units) {
        const bool slice = IsSlice(unit, codec);
        const bool further = slice && !IsFirstSlice(unit, codec);
        // Parameter sets ahead of a slice stay with it because sliceSeen is still false: SPS, PPS,
        // first slice, further slice, first slice gives two access units, of four units and one.
        if (out.empty() || (sliceSeen && !further)) {
            out.emplace_back();
            sliceSeen = false;
        }
        out.back().units.push_back(unit);
        sliceSeen = sliceSeen || slice;
    }
    return out;
}

// EverySlice sets the bit on the last packet of each slice, even when the picture has more slices
// to come.
enum class Marker { LastOfPicture, EverySlice, Never };

struct Stream {
    std::vector<Bytes> packets;
    size_t pictures = 0;
    size_t payloadBytes = 0; // NAL unit bytes carried
};

inline void PutHeader(Bytes& p, bool marker, uint16_t seq, uint32_t timestamp, uint32_t ssrc)
{
    // Version 2 without padding, extension or CSRC entries, then dynamic payload type 96 below the
    // marker bit; the wider fields are big-endian.
    const uint8_t h[12] = {0x80,
                           static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
                           static_cast<uint8_t>(seq >> 8),
                           static_cast<uint8_t>(seq),
                           static_cast<uint8_t>(timestamp >> 24),
                           static_cast<uint8_t>(timestamp >> 16),
                           static_cast<uint8_t>(timestamp >> 8),
                           static_cast<uint8_t>(timestamp),
                           static_cast<uint8_t>(ssrc >> 24),
                           static_cast<uint8_t>(ssrc >> 16),
                           static_cast<uint8_t>(ssrc >> 8),
                           static_cast<uint8_t>(ssrc)};
    p.insert(p.end(), h, h + 12);
}

inline Stream Packetize(const std::vector<Bytes>& units, Codec codec, size_t mtu = 1400,
                        Marker marker = Marker::LastOfPicture, uint16_t firstSeq = 1000, uint32_t ticks = 3600)
{
    Stream s;
    const std::vector<AccessUnit> aus = GroupAccessUnits(units, codec);
    uint16_t seq = firstSeq;
    const size_t header = codec == Codec::H264 ? 1 : 2;
    for (size_t a = 0; a < aus.size(); ++a) {
        const uint32_t timestamp = static_cast<uint32_t>(a * ticks);
        const auto& list = aus[a].units;
        for (size_t u = 0; u < list.size(); ++u) {
            const Bytes& nal = list[u];
            s.payloadBytes += nal.size();
            const bool lastUnit = u + 1 == list.size();
            bool mark = false;
            if (marker == Marker::LastOfPicture)
                mark = lastUnit;
            else if (marker == Marker::EverySlice)
                mark = IsSlice(nal, codec);
            // The limit counts NAL unit bytes; the RTP header and the fragmentation bytes come on
            // top of it.
            if (nal.size() <= mtu) {
                Bytes p;
                PutHeader(p, mark, seq++, timestamp, 0x11223344);
                p.insert(p.end(), nal.begin(), nal.end());
                s.packets.push_back(std::move(p));
                continue;
            }
            const uint8_t type = codec == Codec::H264 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
            // The NAL header is left out of the fragments and rebuilt from the bytes below. An
            // H.264 unit of 3000 bytes at 1400 starts fragments at 1, 1401 and 2801, carrying
            // 1400, 1400 and 199 bytes.
            for (size_t at = header; at < nal.size(); at += mtu) {
                const bool first = at == header, last = at + mtu >= nal.size();
                Bytes p;
                PutHeader(p, last && mark, seq++, timestamp, 0x11223344);
                if (codec == Codec::H264) {
                    // The indicator keeps the unit's top three bits and takes type 28; the real
                    // type moves to the next byte. For 0x65 that is 0x7C, then 0x85 on the first
                    // fragment, 0x05 in the middle and 0x45 on the last.
                    p.push_back(static_cast<uint8_t>((nal[0] & 0xE0) | 28));
                    p.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
                } else {
                    p.push_back(static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1)));
                    p.push_back(nal[1]);
                    p.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
                }
                const size_t n = std::min(mtu, nal.size() - at);
                p.insert(p.end(), nal.begin() + static_cast<long>(at), nal.begin() + static_cast<long>(at + n));
                s.packets.push_back(std::move(p));
            }
        }
        ++s.pictures;
    }
    return s;
}

// RFC 4571 framing (a 16-bit length before each packet), the form GStreamer's rtpstreamdepay reads.
inline bool WriteRfc4571(const std::string& path, const std::vector<Bytes>& packets)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    for (const Bytes& p : packets) {
        const uint8_t len[2] = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
        std::fwrite(len, 1, 2, f);
        std::fwrite(p.data(), 1, p.size(), f);
    }
    return std::fclose(f) == 0;
}

} // namespace rtppackets
