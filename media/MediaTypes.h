#pragma once

#include <cstdint>

// Codec of a packet handler. The values are shared with the RTSP input, which maps them to the
// host's codec bits; 1, 2, 3, 5 and 11 are known to that mapping but no handler uses them.
enum MediaCodecId : uint32_t {
    CodecNone = 0,
    CodecJpeg = 4,
    CodecMpeg4 = 6,
    CodecH264 = 7,
    CodecH265 = 8,
    CodecAudio = 9,
    CodecMetadata = 10,
};

// Kind of a delivered frame.
enum FrameType : uint8_t {
    FrameTypeNone = 0,
    FrameTypeI = 1,
    FrameTypeP = 2,
    FrameTypeB = 3,
    FrameTypeS = 4, // MPEG-4 sprite VOP
};

// An opaque 8-byte time value that frames carry unchanged through assembly.
struct StreamTime {
    uint64_t Value = 0;

    bool operator==(const StreamTime& other) const { return Value == other.Value; }
    bool operator!=(const StreamTime& other) const { return Value != other.Value; }
};
static_assert(sizeof(StreamTime) == 8, "StreamTime is an 8-byte value");
