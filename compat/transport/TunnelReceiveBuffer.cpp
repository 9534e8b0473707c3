#include "TunnelReceiveBuffer.h"

#include <cstring>

namespace transport {

namespace {

bool plausibleFrame(uint8_t const* p, std::size_t left)
{
    if (p[0] != '$')
        return false;
    // Channels are numbered from 0 in pairs per subsession: a high number is payload, not a header.
    if (left >= 2 && p[1] >= 64)
        return false;
    if (left < 5)
        return true;
    unsigned length = (static_cast<unsigned>(p[2]) << 8) | p[3];
    // RTP and RTCP both carry version 2 in their first two bits.
    return length == 0 || (p[4] & 0xC0) == 0x80;
}

bool plausibleReply(uint8_t const* p, std::size_t left)
{
    static char const kReply[] = "RTSP/";
    std::size_t n = left < 5 ? left : 5;
    return memcmp(p, kReply, n) == 0;
}

} // namespace

TunnelReceiveBuffer::TunnelReceiveBuffer(RtspTextFunction text, InterleavedPacketFunction rtcp,
                                         InterleavedPacketFunction rtp)
    : fBuffer(kInitialCapacity, kMaximumCapacity),
      fText(std::move(text)),
      fRtcp(std::move(rtcp)),
      fRtp(std::move(rtp))
{
}

uint8_t* TunnelReceiveBuffer::FindPlausibleStart(uint8_t* begin, uint8_t* end)
{
    for (uint8_t* p = begin; p < end; ++p) {
        if (*p != '$' && *p != 'R')
            continue;
        std::size_t left = static_cast<std::size_t>(end - p);
        if (plausibleFrame(p, left) || plausibleReply(p, left))
            return p;
    }
    return end;
}

void TunnelReceiveBuffer::Lost(char const* what, uint32_t bytes)
{
    fResync = true;
    if (fLosses++ == 0 && fLoss)
        fLoss(what, bytes);
}

uint8_t* TunnelReceiveBuffer::Split(uint8_t* begin, uint8_t* end)
{
    if (fResync) {
        begin = FindPlausibleStart(begin, end);
        if (begin == end)
            return end;
        // Only a whole header settles where the stream goes on.
        if (static_cast<std::size_t>(end - begin) < 5)
            return begin;
        fResync = false;
    }
    return RtpDeInterleave(begin, end, fText, fRtcp, fRtp);
}

void TunnelReceiveBuffer::Receive(uint8_t* data, unsigned size)
{
    if (data == nullptr || size == 0)
        return;
    if (fBuffer.Empty()) {
        uint8_t* end = data + size;
        uint8_t* rest = Split(data, end);
        uint32_t tail = static_cast<uint32_t>(end - rest);
        if (tail > 0 && !fBuffer.Append(rest, tail))
            Lost("the tunnel's receive buffer could not grow", tail);
        return;
    }
    if (!fBuffer.Append(data, size)) {
        // What is held never completed within the bound: give it up and go on from the chunk.
        uint32_t dropped = fBuffer.Used();
        fBuffer.Reset();
        Lost("more unframed bytes in the tunnel than its receive buffer holds", dropped);
        Receive(data, size);
        return;
    }
    uint8_t* begin = fBuffer.Data();
    uint8_t* rest = Split(begin, begin + fBuffer.Used());
    fBuffer.Consume(static_cast<uint32_t>(rest - begin));
}

void TunnelReceiveBuffer::Restart()
{
    if (!fBuffer.Empty()) {
        uint32_t dropped = fBuffer.Used();
        fBuffer.Reset();
        Lost("an incomplete frame of the previous tunnel stream", dropped);
    }
}

} // namespace transport
