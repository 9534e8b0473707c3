#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/MediaBuffer.h"
#include "media/MediaFrame.h"
#include "media/MediaSessionPacketHandler.h"

// Largest parameter set kept; longer ones are dropped.
constexpr uint32_t kMaxParameterSetSize = 4096;

// True when `stored` holds exactly the `size` bytes at `unit`.
bool SameParameterSet(const std::vector<uint8_t>& stored, const uint8_t* unit, uint32_t size);

// The picture assembly H.264 and H.265 share: NAL units (RTP-delivered, without start codes) are
// collected into Annex-B access units, a key picture starting with the codec's parameter sets. A
// picture is delivered when the first slice of the next one arrives; once a B picture was seen one
// finished picture is held back so that delivered timestamps do not run backwards. The codec
// handlers parse the units and decide where pictures begin.
class NalVideoPacketHandler : public VideoMediaSessionPacketHandler {
public:
    uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) override;
    void DropPicture() override;

    uint8_t AreBPicturesSeen() const { return m_bPicturesSeen; }

protected:
    NalVideoPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer, uint32_t codecId)
        : VideoMediaSessionPacketHandler(mediaBuffer, codecId) {}

    // One received unit, `frameSize` bytes at `data` (the start of the media buffer, at least one byte).
    virtual uint32_t HandleUnit(uint8_t* data, uint32_t frameSize, uint64_t timestamp) = 0;
    // Called for a new key picture's frame before its first slice enters it.
    virtual void BeginKeyPicture(YX::IMediaFrame& frame) = 0;

    // Begins a picture of `frameType` with its first slice and returns the bytes of the finished
    // picture now at the start of the media buffer (or 0). After a dropped picture only a key
    // picture begins one.
    uint32_t StartPicture(const uint8_t* unit, uint32_t size, uint64_t timestamp, uint8_t frameType);
    // Adds a further slice (or partition) to the picture being assembled, if any. A slice the
    // picture cannot take drops the picture and the pictures up to the next key picture.
    void AppendToPicture(const uint8_t* unit, uint32_t size, uint64_t timestamp);
    // Copies an SEI unit into the user-data buffer, when the session has one.
    void StoreUserData(const uint8_t* data, uint32_t size);

private:
    uint32_t FlushFrame();
    void AbandonPicture();
    uint32_t Deliver(const std::shared_ptr<YX::IMediaFrame>& frame);
    uint32_t CopyToMediaBuffer(const uint8_t* data, uint32_t size);

    MediaFramePool m_pool{&CreateVideoFrame};
    uint8_t m_bPicturesSeen = 0;
    uint8_t m_awaitKeyPicture = 0;  // a picture was dropped: the next ones wait for a key picture
    std::shared_ptr<YX::IMediaFrame> m_frame;  // being assembled
    std::shared_ptr<YX::IMediaFrame> m_held;
};
