#include "media/NalVideoPacketHandler.h"

#include <algorithm>
#include <cstring>

bool SameParameterSet(const std::vector<uint8_t>& stored, const uint8_t* unit, uint32_t size)
{
    return stored.size() == size && std::memcmp(stored.data(), unit, size) == 0;
}

uint32_t NalVideoPacketHandler::HandleFrame(uint32_t frameSize, uint64_t timestamp)
{
    uint8_t* data = m_mediaBuffer ? m_mediaBuffer->GetData() : nullptr;
    if (!data || frameSize == 0 || m_mediaBuffer->GetCapacity() < frameSize)
        return 0;
    // Only a failed allocation can throw here; the unit is then lost, the stream goes on.
    try {
        return HandleUnit(data, frameSize, timestamp);
    } catch (...) {
        return 0;
    }
}

uint32_t NalVideoPacketHandler::StartPicture(const uint8_t* unit, uint32_t size, uint64_t timestamp,
                                             uint8_t frameType)
{
    // The new picture's first slice goes into its frame before the finished picture is copied over
    // the receive buffer that still holds the slice, so the slice needs no copy of its own.
    if (frameType == FrameTypeI)
        m_awaitKeyPicture = 0;
    if (m_awaitKeyPicture)
        return FlushFrame();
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
    if (m_frame && !m_frame->Append(unit, size, timestamp))
        AbandonPicture();
}

void NalVideoPacketHandler::AbandonPicture()
{
    // A picture that lost a slice (beyond the frame limit, or a failed allocation) would reach the
    // host as a picture with a part missing, and so would every picture predicted from it.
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
    m_frameType = frame->GetFrameType();
    m_timestamp = static_cast<uint64_t>(frame->GetTimestamp());
    m_streamTimeDelivered = frame->GetStreamTime();
    m_pool.Release(frame);
    return copied;
}

uint32_t NalVideoPacketHandler::FlushFrame()
{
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
