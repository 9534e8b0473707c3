/*
 * Reads incoming RTCP compounds into an RTCPCompoundInfo and writes the two compounds a receiver
 * sends. The parser steps from packet to packet by their length fields and gives up at the first
 * malformed one. Both builders write their headers and SDES chunk with the same big-endian
 * helpers, and the BYE builder appends to an empty receiver report made by the other builder.
 * Nothing is kept between calls.
 */
#include "RTCPPacket.hh"

#include <cstring>

namespace {

constexpr uint8_t kSR = 200;
constexpr uint8_t kRR = 201;
constexpr uint8_t kSDES = 202;
constexpr uint8_t kBYE = 203;
constexpr unsigned kMaxCname = 255;

uint32_t rd32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void wr32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The length field holds 32-bit words minus one, so lengthBytes must be a non-zero multiple of 4:
// 32 bytes are written as 7.
void wrHeader(uint8_t* p, unsigned count, uint8_t type, unsigned lengthBytes)
{
    p[0] = uint8_t(0x80 | (count & 0x1F));
    p[1] = type;
    unsigned words = lengthBytes / 4 - 1;
    p[2] = uint8_t(words >> 8);
    p[3] = uint8_t(words);
}

// The extra byte guarantees a terminating zero even when the text ends on a word boundary. A
// 3-character name needs 4 + 2 + 3 + 1 = 10, rounded up to 12, plus the header: 16 bytes.
unsigned sdesLength(const char* cname)
{
    size_t n = cname == nullptr ? 0 : strnlen(cname, kMaxCname);
    // header, SSRC, item type and length, text, then at least one zero byte up to a word boundary
    unsigned chunk = 4 + 2 + static_cast<unsigned>(n) + 1;
    chunk = (chunk + 3) & ~3u;
    return 4 + chunk;
}

unsigned writeSdes(uint8_t* p, uint32_t ssrc, const char* cname)
{
    size_t n = cname == nullptr ? 0 : strnlen(cname, kMaxCname);
    unsigned len = sdesLength(cname);
    // Clearing the whole packet supplies the terminating zero and the padding after the name.
    memset(p, 0, len);
    wrHeader(p, 1, kSDES, len);
    wr32(p + 4, ssrc);
    p[8] = 1; // CNAME
    p[9] = uint8_t(n);
    if (n != 0)
        memcpy(p + 10, cname, n);
    return len;
}

} // namespace

// Since out is filled while walking, a false return can leave it holding the packets before the
// bad one; use it only after true.
bool parseRTCPCompound(const uint8_t* data, unsigned size, RTCPCompoundInfo& out)
{
    out = RTCPCompoundInfo();
    if (data == nullptr || size < 4)
        return false;
    unsigned pos = 0;
    while (pos < size) {
        if (size - pos < 4)
            return false;
        const uint8_t* p = data + pos;
        if ((p[0] >> 6) != 2)
            return false;
        bool padding = (p[0] & 0x20) != 0;
        unsigned count = p[0] & 0x1F;
        uint8_t type = p[1];
        unsigned len = ((unsigned(p[2]) << 8 | p[3]) + 1) * 4;
        if (len > size - pos)
            return false;
        unsigned bodyEnd = len;
        if (padding) {
            // Only the last packet of a compound may be padded.
            if (pos + len != size)
                return false;
            // The last byte counts the padding including itself, and it may not reach into the
            // 4-byte header. This keeps bodyEnd at 4 or more.
            unsigned pad = p[len - 1];
            if (pad == 0 || pad > len - 4)
                return false;
            bodyEnd = len - pad;
        }
        switch (type) {
        case kSR:
            // An SR has 28 fixed bytes and 24 per block, so a body of 76 holds 2 blocks. Testing
            // the minimum first keeps the unsigned subtraction from wrapping.
            if (bodyEnd < 28 || (bodyEnd - 28) / 24 < count)
                return false;
            for (unsigned i = 0; i < count && out.reportedCount < RTCPCompoundInfo::kMaxBye; ++i)
                out.reportedSSRC[out.reportedCount++] = rd32(p + 28 + 24 * i);
            if (!out.haveSenderReport) {
                out.haveSenderReport = true;
                out.senderReport.ssrc = rd32(p + 4);
                out.senderReport.ntpSeconds = rd32(p + 8);
                out.senderReport.ntpFraction = rd32(p + 12);
                out.senderReport.rtpTimestamp = rd32(p + 16);
                out.senderReport.packetCount = rd32(p + 20);
                out.senderReport.octetCount = rd32(p + 24);
            }
            break;
        case kRR:
            if (bodyEnd < 8 || (bodyEnd - 8) / 24 < count)
                return false;
            for (unsigned i = 0; i < count && out.reportedCount < RTCPCompoundInfo::kMaxBye; ++i)
                out.reportedSSRC[out.reportedCount++] = rd32(p + 8 + 24 * i);
            break;
        case kBYE:
            if ((bodyEnd - 4) / 4 < count)
                return false;
            for (unsigned i = 0; i < count && out.byeCount < RTCPCompoundInfo::kMaxBye; ++i)
                out.byeSSRC[out.byeCount++] = rd32(p + 4 + 4 * i);
            break;
        default:
            break; // SDES, APP, feedback: nothing a receiver here needs
        }
        ++out.packetCount;
        pos += len;
    }
    return true;
}

unsigned buildRTCPReceiverReport(uint8_t* out, unsigned capacity, uint32_t ourSSRC, const RTCPReportBlock* blocks,
                                 unsigned blockCount, const char* cname)
{
    // 31 is the largest count the 5-bit header field can carry.
    if (blockCount > 31 || (blockCount != 0 && blocks == nullptr))
        return 0;
    unsigned rrLen = 8 + 24 * blockCount;
    unsigned total = rrLen + sdesLength(cname);
    if (out == nullptr || capacity < total)
        return 0;
    wrHeader(out, blockCount, kRR, rrLen);
    wr32(out + 4, ourSSRC);
    uint8_t* b = out + 8;
    for (unsigned i = 0; i < blockCount; ++i, b += 24) {
        const RTCPReportBlock& r = blocks[i];
        wr32(b, r.ssrc);
        // The field is 24 bits wide, so a negative loss is cut to its low bits: -1 goes out as
        // 0xFFFFFF.
        uint32_t lost = static_cast<uint32_t>(r.cumulativeLost) & 0xFFFFFF;
        wr32(b + 4, (uint32_t(r.fractionLost) << 24) | lost);
        wr32(b + 8, r.extendedHighestSeq);
        wr32(b + 12, r.jitter);
        wr32(b + 16, r.lastSR);
        wr32(b + 20, r.delaySinceLastSR);
    }
    writeSdes(out + rrLen, ourSSRC, cname);
    return total;
}

unsigned buildRTCPBye(uint8_t* out, unsigned capacity, uint32_t ourSSRC, const char* cname)
{
    unsigned rr = buildRTCPReceiverReport(out, capacity, ourSSRC, nullptr, 0, cname);
    // rr never exceeds capacity here, so the subtraction cannot wrap.
    if (rr == 0 || capacity - rr < 8)
        return 0;
    wrHeader(out + rr, 1, kBYE, 8);
    wr32(out + rr + 4, ourSSRC);
    return rr + 8;
}
