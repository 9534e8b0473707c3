#pragma once
// The codecs a session can frame, one row per SDP encoding name: which medium carries it, the
// packet handler that frames it, the media codec id of that handler, the host's codec bit and the
// video codec id by which device control speaks of it. Adding a codec is one row and one handler.

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/MediaBuffer.h"
#include "media/MediaSessionPacketHandler.h"
#include "rtsp/VideoCodecId.h"

class MediaSubsession;

enum class CodecMedium : uint8_t { Video, Audio, Metadata };

// Makes the handler of one subsession; `buffer` is the buffer of the row's medium, `userData`
// the session's user-data buffer. The caller owns the result.
typedef MediaSessionPacketHandler* (*PacketHandlerFactory)(YXRTSP::IMediaBuffer* buffer, YXRTSP::IMediaBuffer* userData,
                                                           MediaSubsession& subsession);

struct CodecRow {
    const char* sdpName; // exact, letter case counts
    CodecMedium medium;
    uint32_t mediaCodecId;            // MediaCodecId of the handler; CodecNone without one
    uint32_t hostBits;                // the codec bit of the host's media packet code
    VideoCodecId videoCodec;          // VideoCodecInvalid for audio and metadata
    PacketHandlerFactory makeHandler; // null: a name we know but cannot frame
};

struct CodecRows {
    const CodecRow* begin() const { return first; }
    const CodecRow* end() const { return first + count; }
    const CodecRow* first;
    std::size_t count;
};

CodecRows AllCodecs();

// The row of an SDP encoding name, or null.
const CodecRow* FindCodec(const char* sdpName);
const CodecRow* FindCodec(const std::string& sdpName);

// A codec of that medium that a handler frames.
bool IsSupportedCodec(const char* sdpName, CodecMedium medium);
