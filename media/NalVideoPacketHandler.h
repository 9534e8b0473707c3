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
// picture is delivered when its last unit arrives, told by the RTP marker bit, once the stream has
// shown that its markers end pictures; until then, and for good once a marker was followed by a
// further slice of the same picture (cameras that mark every slice), when the first slice of the
// next picture arrives. Once a B picture was seen one finished picture is held back so that
// delivered timestamps do not run backwards. The codec handlers parse the units and decide where
// pictures begin.
//
// While markers are trusted and no B picture was seen, a picture is put together in place: the
// session writes each unit into the media buffer right behind the picture so far (the first one
// behind room for the parameter sets of a key picture), and the picture is handed out from there,
// so its bytes are copied once, by the RTP reader. Otherwise units arrive at the start of the
// buffer and pictures are gathered in pooled frames.
class NalVideoPacketHandler : public VideoMediaSessionPacketHandler {
public:
    // Pictures whose marker was followed by the next picture before the marker is trusted.
    static constexpr unsigned kMarkerConfirmations = 2;

    uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) override;
    void DropPicture() override;
    uint8_t* UnitTarget(uint32_t* capacity) override;
    uint32_t UnitTargetOffset() const override { return m_targetOffset; }
    const uint8_t* FrameData() override;
    uint32_t TakePendingFrame() override;

    uint8_t AreBPicturesSeen() const { return m_bPicturesSeen; }
    bool IsMarkerTrusted() const { return m_markerConfirmed >= kMarkerConfirmations && !m_markerUntrusted; }
    bool IsMarkerUntrusted() const { return m_markerUntrusted; }
    bool IsAssemblingInPlace() const { return m_place.active; }

protected:
    NalVideoPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer, uint32_t codecId)
        : VideoMediaSessionPacketHandler(mediaBuffer, codecId)
    {
    }

    // One received unit, `frameSize` bytes at `data` (the start of the media buffer, at least one byte).
    virtual uint32_t HandleUnit(uint8_t* data, uint32_t frameSize, uint64_t timestamp) = 0;
    // Called for a new key picture's frame before its first slice enters it.
    virtual void BeginKeyPicture(YX::IMediaFrame& frame) = 0;
    // The bytes (start codes included) that BeginKeyPicture would write now.
    virtual uint32_t KeyPicturePrefixSize() const = 0;
    // A unit delivered as it stands (a whole access unit) lies here rather than at the buffer start.
    void SetFrameData(const uint8_t* data) { m_frameData = data; }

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
    // The picture being put together in the media buffer, between byte offsets start and end.
    struct InPlacePicture {
        bool active = false;
        uint32_t start = 0;
        uint32_t end = 0;
        uint8_t frameType = FrameTypeNone;
        int64_t timestamp = 0;
        StreamTime streamTime;
    };

    bool InPlaceAllowed() const { return IsMarkerTrusted() && !m_bPicturesSeen && !m_frame && !m_held; }
    bool StartInPlace(const uint8_t* unit, uint32_t size, uint64_t timestamp, uint8_t frameType);
    // Learns from the first slice after a marker whether markers end pictures.
    void NoteSliceAfterMarker(bool newPicture);
    uint32_t FlushFrame();
    void AbandonPicture();
    uint32_t Deliver(const std::shared_ptr<YX::IMediaFrame>& frame);
    uint32_t CopyToMediaBuffer(const uint8_t* data, uint32_t size);

    MediaFramePool m_pool{&CreateVideoFrame};
    uint8_t m_bPicturesSeen = 0;
    uint8_t m_awaitKeyPicture = 0;            // a picture was dropped: the next ones wait for a key picture
    std::shared_ptr<YX::IMediaFrame> m_frame; // being assembled
    std::shared_ptr<YX::IMediaFrame> m_held;
    InPlacePicture m_place;
    uint32_t m_targetOffset = 0;          // where the unit being received was asked to go
    uint32_t m_headroom = 0;              // offset of a new picture's first slice
    const uint8_t* m_frameData = nullptr; // of the frame delivered last; null: the buffer start
    uint32_t m_largestPicture = 0;
    unsigned m_markerConfirmed = 0;
    bool m_markerUntrusted = false;
    bool m_markerEnded = false;  // a marker came and no slice since
    bool m_pendingFrame = false; // the last HandleFrame left a marked picture to TakePendingFrame
};
