#include "media/NalVideoPacketHandler.h"

#include <algorithm>
#include <cstring>

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// The parameter sets of a key picture written into the room left before its first slice.
class PrefixFrame : public YX::IMediaFrame {
public:
    PrefixFrame(uint8_t* data, uint32_t capacity)
        : m_data(data),
          m_capacity(capacity)
    {
    }
    const uint8_t* GetData() const override { return m_data; }
    bool Append(const uint8_t* data, uint32_t length, uint64_t) override
    {
        if (!data || m_capacity - m_size < 4 || m_capacity - m_size - 4 < length) {
            m_overflow = true;
            return false;
        }
        std::memcpy(m_data + m_size, kStartCode, 4);
        std::memcpy(m_data + m_size + 4, data, length);
        m_size += 4 + length;
        return true;
    }
    uint32_t GetSize() const override { return m_size; }
    uint8_t GetFrameType() const override { return FrameTypeI; }
    int64_t GetTimestamp() const override { return 0; }
    void SetTimestamp(const uint64_t&) override { }
    void SetStreamTime(const StreamTime&) override { }
    StreamTime GetStreamTime() const override { return StreamTime(); }
    void Clear() override { m_size = 0; }
    bool Overflowed() const { return m_overflow; }

private:
    uint8_t* m_data;
    uint32_t m_capacity;
    uint32_t m_size = 0;
    bool m_overflow = false;
};

} // namespace

bool SameParameterSet(const std::vector<uint8_t>& stored, const uint8_t* unit, uint32_t size)
{
    return stored.size() == size && std::memcmp(stored.data(), unit, size) == 0;
}

uint32_t NalVideoPacketHandler::HandleFrame(uint32_t frameSize, uint64_t timestamp)
{
    const bool marker = m_unitEndsPicture;
    m_unitEndsPicture = false;
    m_pendingFrame = false;
    const uint32_t offset = m_targetOffset;
    m_targetOffset = 0;
    m_frameData = nullptr;
    uint8_t* data = m_mediaBuffer ? m_mediaBuffer->GetData() : nullptr;
    if (!data || frameSize == 0 || m_mediaBuffer->GetCapacity() < offset ||
        m_mediaBuffer->GetCapacity() - offset < frameSize)
        return 0;
    // Only a failed allocation can throw here; the unit is then lost, the stream goes on.
    try {
        uint32_t result = HandleUnit(data + offset, frameSize, timestamp);
        if (marker)
            m_markerEnded = true;
        // The picture a marker ended leaves now; when this call already hands out the one before
        // it (a single-slice picture whose slice began it and ended it), it comes next, through
        // TakePendingFrame.
        if (m_markerEnded && IsMarkerTrusted()) {
            if (result == 0)
                result = FlushFrame();
            else
                m_pendingFrame = true;
        }
        return result;
    } catch (...) {
        return 0;
    }
}

uint8_t* NalVideoPacketHandler::UnitTarget(uint32_t* capacity)
{
    m_targetOffset = 0;
    uint8_t* data = m_mediaBuffer ? m_mediaBuffer->GetData() : nullptr;
    if (!data) {
        if (capacity)
            *capacity = 0;
        return nullptr;
    }
    uint32_t offset = 0;
    if (m_place.active) {
        offset = m_place.end + 4;
    } else if (InPlaceAllowed()) {
        m_headroom = KeyPicturePrefixSize() + 4;
        // Nothing in the buffer is needed now (the frame handed out last has been sent): it can
        // grow to hold a picture half again as large as the largest so far.
        const uint64_t wanted = static_cast<uint64_t>(m_headroom) + m_largestPicture + m_largestPicture / 2;
        if (m_mediaBuffer->GetCapacity() < wanted)
            data = m_mediaBuffer->Reserve(static_cast<uint32_t>(std::min<uint64_t>(wanted, YX::kMaxVideoFrameSize)));
        offset = m_headroom;
    }
    const uint32_t room = data ? m_mediaBuffer->GetCapacity() : 0;
    if (offset >= room)
        offset = 0; // no room behind: the unit goes to the start and the picture into a pooled frame
    m_targetOffset = offset;
    if (capacity)
        *capacity = room - offset;
    return data ? data + offset : nullptr;
}

uint32_t NalVideoPacketHandler::TakePendingFrame()
{
    if (!m_pendingFrame)
        return 0;
    m_pendingFrame = false;
    m_frameData = nullptr;
    // The frame handed out before has been sent: the buffer start may take this one.
    try {
        return FlushFrame();
    } catch (...) {
        return 0;
    }
}

const uint8_t* NalVideoPacketHandler::FrameData()
{
    if (m_frameData)
        return m_frameData;
    return m_mediaBuffer ? m_mediaBuffer->GetData() : nullptr;
}

void NalVideoPacketHandler::NoteSliceAfterMarker(bool newPicture)
{
    if (!m_markerEnded)
        return;
    m_markerEnded = false;
    if (!newPicture)
        m_markerUntrusted = true;
    else if (m_markerConfirmed < kMarkerConfirmations)
        ++m_markerConfirmed;
}

bool NalVideoPacketHandler::StartInPlace(const uint8_t* unit, uint32_t size, uint64_t timestamp, uint8_t frameType)
{
    // A B picture starts the hold-back, which needs pooled frames.
    if (!InPlaceAllowed() || m_place.active || frameType == FrameTypeB || m_headroom < 4)
        return false;
    uint8_t* base = m_mediaBuffer->GetData();
    if (unit != base + m_headroom)
        return false;
    uint32_t start = m_headroom - 4;
    if (frameType == FrameTypeI) {
        PrefixFrame prefix(base, start);
        BeginKeyPicture(prefix);
        if (prefix.Overflowed())
            return false;
        // The sets go right before the slice's start code.
        std::memmove(base + start - prefix.GetSize(), base, prefix.GetSize());
        start -= prefix.GetSize();
        m_keyFrameSeen = 1;
    }
    std::memcpy(base + m_headroom - 4, kStartCode, 4);
    m_place.active = true;
    m_place.start = start;
    m_place.end = m_headroom + size;
    m_place.frameType = frameType;
    m_place.timestamp = static_cast<int64_t>(timestamp);
    m_place.streamTime = m_streamTimeToSet;
    return true;
}

uint32_t NalVideoPacketHandler::StartPicture(const uint8_t* unit, uint32_t size, uint64_t timestamp, uint8_t frameType)
{
    NoteSliceAfterMarker(true);
    if (frameType == FrameTypeI)
        m_awaitKeyPicture = 0;
    if (m_awaitKeyPicture)
        return FlushFrame();
    if (StartInPlace(unit, size, timestamp, frameType))
        return 0;
    // The new picture's first slice goes into its frame before the finished picture is copied over
    // the receive buffer that still holds the slice, so the slice needs no copy of its own.
    std::shared_ptr<YX::IMediaFrame> frame = m_pool.Acquire(frameType);
    if (frameType == FrameTypeI) {
        m_keyFrameSeen = 1;
        BeginKeyPicture(*frame);
    }
    const bool whole = frame->Append(unit, size, timestamp);
    frame->SetStreamTime(m_streamTimeToSet);

    const uint32_t result = FlushFrame();
    m_frame = std::move(frame);
    if (!whole)
        AbandonPicture();
    if (frameType == FrameTypeB)
        m_bPicturesSeen = 1;
    return result;
}

void NalVideoPacketHandler::AppendToPicture(const uint8_t* unit, uint32_t size, uint64_t timestamp)
{
    NoteSliceAfterMarker(false);
    if (m_place.active) {
        uint8_t* base = m_mediaBuffer->GetData();
        const uint64_t needed = static_cast<uint64_t>(m_place.end) + 4 + size - m_place.start;
        if (unit != base + m_place.end + 4 || needed > YX::kMaxVideoFrameSize) {
            AbandonPicture();
            return;
        }
        std::memcpy(base + m_place.end, kStartCode, 4);
        m_place.end += 4 + size;
        m_place.timestamp = static_cast<int64_t>(timestamp);
        return;
    }
    if (m_frame && !m_frame->Append(unit, size, timestamp))
        AbandonPicture();
}

void NalVideoPacketHandler::AbandonPicture()
{
    // A picture that lost a slice (beyond the frame limit, or a failed allocation) would reach the
    // host as a picture with a part missing, and so would every picture predicted from it.
    m_place.active = false;
    if (m_frame)
        m_pool.Release(m_frame);
    m_frame.reset();
    m_awaitKeyPicture = 1;
}

void NalVideoPacketHandler::StoreUserData(const uint8_t* data, uint32_t size)
{
    if (!m_userDataBuffer)
        return;
    uint32_t granted = 0;
    uint8_t* userData = m_userDataBuffer->GetBuffer(size, &granted);
    if (userData && granted) {
        std::memcpy(userData, data, std::min(size, granted));
        m_userDataReady = 1;
    }
}

void NalVideoPacketHandler::DropPicture()
{
    m_place.active = false;
    // What follows a loss says nothing of the markers.
    m_markerEnded = false;
    if (m_frame)
        m_pool.Release(m_frame);
    if (m_held)
        m_pool.Release(m_held);
    m_frame.reset();
    m_held.reset();
}

uint32_t NalVideoPacketHandler::Deliver(const std::shared_ptr<YX::IMediaFrame>& frame)
{
    const uint32_t copied = CopyToMediaBuffer(frame->GetData(), frame->GetSize());
    m_largestPicture = std::max(m_largestPicture, copied);
    m_frameType = frame->GetFrameType();
    m_timestamp = static_cast<uint64_t>(frame->GetTimestamp());
    m_streamTimeDelivered = frame->GetStreamTime();
    m_pool.Release(frame);
    return copied;
}

uint32_t NalVideoPacketHandler::FlushFrame()
{
    if (m_place.active) {
        m_place.active = false;
        m_frameData = m_mediaBuffer->GetData() + m_place.start;
        m_frameType = m_place.frameType;
        m_timestamp = static_cast<uint64_t>(m_place.timestamp);
        m_streamTimeDelivered = m_place.streamTime;
        const uint32_t size = m_place.end - m_place.start;
        m_largestPicture = std::max(m_largestPicture, size);
        return size;
    }
    if (!m_bPicturesSeen) {
        if (!m_frame)
            return 0;
        const uint32_t copied = Deliver(m_frame);
        m_frame.reset();
        return copied;
    }
    if (!m_held) {
        m_held = std::move(m_frame);
        return 0;
    }
    if (!m_frame)
        return 0;
    if (m_frame->GetTimestamp() < m_held->GetTimestamp()) {
        // Frame types stay with their pictures; only times move, so delivery times never go back.
        const int64_t heldTimestamp = m_held->GetTimestamp();
        const StreamTime heldStreamTime = m_held->GetStreamTime();
        m_held->SetTimestamp(static_cast<uint64_t>(m_frame->GetTimestamp()));
        m_held->SetStreamTime(m_frame->GetStreamTime());
        m_frame->SetTimestamp(static_cast<uint64_t>(heldTimestamp));
        m_frame->SetStreamTime(heldStreamTime);
    }
    const uint32_t copied = Deliver(m_held);
    m_held = std::move(m_frame);
    return copied;
}

uint32_t NalVideoPacketHandler::CopyToMediaBuffer(const uint8_t* data, uint32_t size)
{
    uint32_t granted = 0;
    uint8_t* target = m_mediaBuffer->GetBuffer(size, &granted);
    if (!target)
        return 0;
    granted = std::min(granted, size);
    if (granted)
        std::memcpy(target, data, granted);
    return granted;
}
