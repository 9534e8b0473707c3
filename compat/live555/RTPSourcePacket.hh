#pragma once
// Fixed RTP header (RFC 3550 section 5.1) as read from one received packet.

#include <cstdint>

struct RTPPacketHeader {
    uint8_t version = 0;
    bool padding = false;
    bool extension = false;
    uint8_t csrcCount = 0;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t seqNum = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    // Header extension (profile-defined 16 bits and the words after the 4-byte extension header).
    uint16_t extProfile = 0;
    const uint8_t* extData = nullptr;
    unsigned extSize = 0;
    // Payload with CSRC list, extension and padding removed.
    unsigned payloadOffset = 0;
    unsigned payloadSize = 0;
};

// Reads the header of one RTP packet. False for anything that is not a well-formed version 2
// packet: too short for its CSRC list or extension, or a padding count larger than what is left.
bool parseRTPPacketHeader(const uint8_t* data, unsigned size, RTPPacketHeader& out);

// Wrap-safe comparisons of 16-bit sequence numbers and 32-bit timestamps.
inline int16_t rtpSeqDiff(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}
inline int32_t rtpTimestampDiff(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}
