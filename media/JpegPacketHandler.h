#pragma once

#include <cstdint>

#include "media/MediaSessionPacketHandler.h"

// Motion JPEG ("JPEG" subsessions): every unit is one whole picture as the RTP layer rebuilds it;
// it goes to the host unchanged as a key frame. Baseline JFIF pictures also tell the resolution.
class JpegPacketHandler : public VideoMediaSessionPacketHandler {
public:
    explicit JpegPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);

    uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) override;
    uint32_t GetInitialBufferSize(uint32_t width, uint32_t height) override;
    uint8_t GetFrameType() override { return FrameTypeI; }
    uint8_t SliceTypeToFrameType(uint8_t) override { return FrameTypeI; }

private:
    // Reads height and width from the first baseline frame header of a JFIF picture; the stored
    // size stays when the picture is of another kind. Never looks outside the unit.
    void ReadPictureSize(const uint8_t* data, uint32_t size);
};
