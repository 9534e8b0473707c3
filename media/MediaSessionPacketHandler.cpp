/*
 * Keeps the state that packet handlers share: codec identity, learned stream properties and the
 * format-changed flag. The codec name and the picture properties raise that flag only when the
 * value differs, so repeated headers do not announce the same format again.
 */
#include "media/MediaSessionPacketHandler.h"

void MediaSessionPacketHandler::SetCodecId(const uint32_t& codecId)
{
    if (m_codecId != codecId)
        m_codecId = codecId;
}

void MediaSessionPacketHandler::SetCodecName(const std::string& codecName)
{
    if (m_codecName != codecName) {
        m_codecName = codecName;
        m_formatChanged = 1;
    }
}

uint8_t* VideoMediaSessionPacketHandler::UnitTarget(uint32_t* capacity)
{
    uint8_t* data = m_mediaBuffer ? m_mediaBuffer->GetData() : nullptr;
    if (capacity)
        *capacity = data ? m_mediaBuffer->GetCapacity() : 0;
    return data;
}

const uint8_t* VideoMediaSessionPacketHandler::FrameData()
{
    return m_mediaBuffer ? m_mediaBuffer->GetData() : nullptr;
}

void VideoMediaSessionPacketHandler::Reset()
{
    m_frameType = FrameTypeNone;
    m_keyFrameSeen = 0;
    // No real size equals -1, so the next size learned raises the format-changed flag even if it
    // matches the one forgotten here.
    m_width = -1;
    m_height = -1;
    m_frameRate = -1;
}

uint32_t VideoMediaSessionPacketHandler::ScaledBufferSize(uint32_t width, uint32_t height, double factor,
                                                          uint32_t floor)
{
    const uint32_t pixels = width * height; // unsigned 32-bit, as the caller's sizes are
    const double scaled = static_cast<double>(pixels) * factor;
    // Clamped before the cast, since converting a double that does not fit is undefined. With
    // factor 0.375, 1920 x 1080 gives 777600, while 320 x 240 gives 28800 and is raised to a floor
    // of 76800.
    uint32_t size = scaled >= 4294967296.0 ? UINT32_MAX : scaled > 0 ? static_cast<uint32_t>(scaled) : 0;
    return size < floor ? floor : size;
}

void VideoMediaSessionPacketHandler::UpdateFormatValue(int32_t& field, int32_t value)
{
    if (field != value) {
        field = value;
        m_formatChanged = 1;
    }
}

void AudioMediaSessionPacketHandler::Reset()
{
    m_bitRate = 0;
    m_sampleRate = 8000;
    m_audioSubtype = 0;
    m_samplesPerPacket = 1024;
    m_channelCount = 1;
}
