#include "RtpDeInterleave.h"

#include <cstring>

#include "RtspMessage.h"

namespace transport {

namespace {

// Whether garbage may end at 'p': a '$' or a letter that can start an RTSP line.
bool candidate(uint8_t c)
{
    return c == '$' || (c >= 'A' && c <= 'Z');
}

} // namespace

uint8_t* RtpDeInterleave(uint8_t* begin, uint8_t* end, RtspTextFunction const& text,
                         InterleavedPacketFunction const& rtcp, InterleavedPacketFunction const& rtp)
{
    uint8_t* p = begin;
    while (p < end) {
        std::size_t left = static_cast<std::size_t>(end - p);
        if (*p == '$') {
            if (left < 4)
                return p;
            unsigned length = (static_cast<unsigned>(p[2]) << 8) | p[3];
            if (left < 4u + length)
                return p;
            uint8_t channel = p[1];
            auto const& fn = (channel & 1) ? rtcp : rtp;
            if (fn)
                fn(channel, p + 4, length);
            p += 4 + length;
            continue;
        }
        if (*p >= 'A' && *p <= 'Z') {
            RtspMessage msg;
            std::size_t consumed = 0;
            RtspParseResult r = ParseRtspMessage(p, left, msg, consumed);
            if (r == RtspParseResult::Incomplete)
                return p;
            // A head whose body is refused still goes on: the client fails the request it answers
            // at once instead of waiting for a reply that never comes.
            if (r == RtspParseResult::Complete || consumed > 0) {
                if (text)
                    text(p, static_cast<unsigned>(consumed));
                p += consumed;
                continue;
            }
            // Not a message: skip this line (or this byte, when the line is not even complete
            // within bounds) and look again.
            uint8_t* nl = static_cast<uint8_t*>(
                memchr(p, '\n', left < RtspLimits::kMaxFirstLine ? left : RtspLimits::kMaxFirstLine));
            p = nl ? nl + 1 : p + 1;
            continue;
        }
        // Garbage: skip to the next byte that may start something.
        ++p;
        while (p < end && !candidate(*p))
            ++p;
    }
    return p;
}

} // namespace transport
