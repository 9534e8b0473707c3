#pragma once

#include <cstdint>
#include <functional>

namespace transport {

typedef std::function<void(uint8_t* data, unsigned size)> RtspTextFunction;
typedef std::function<void(uint8_t channel, uint8_t* data, unsigned size)> InterleavedPacketFunction;

// Splits a byte stream from an RTSP connection: each complete RTSP message goes to 'text', each
// complete '$' frame (RFC 2326 section 10.12: '$', channel, 16-bit big-endian length, payload) to
// 'rtcp' (odd channel) or 'rtp' (even channel). Bytes that begin neither are skipped until something
// that does. Returns the first byte not consumed: the start of an incomplete message or frame, or
// 'end'. The functions may be empty (the pieces are then dropped).
uint8_t* RtpDeInterleave(uint8_t* begin, uint8_t* end, RtspTextFunction const& text,
                         InterleavedPacketFunction const& rtcp, InterleavedPacketFunction const& rtp);

} // namespace transport
