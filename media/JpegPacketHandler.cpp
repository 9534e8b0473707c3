#include "media/JpegPacketHandler.h"

#include <cstring>

namespace {

constexpr double kBufferFactor = 0.3;
constexpr uint32_t kBufferFloor = 76800;
constexpr int32_t kFrameRate = 30;

inline int32_t BigEndian16(const uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

} // namespace

JpegPacketHandler::JpegPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
    : VideoMediaSessionPacketHandler(mediaBuffer, CodecJpeg)
{
    // The resolution is unknown until a picture tells it, so the host must hear about the stream.
    m_formatChanged = 1;
    m_frameRate = kFrameRate;
}

uint32_t JpegPacketHandler::GetInitialBufferSize(uint32_t width, uint32_t height)
{
    // 0.3 is not exact in binary: the product must be rounded to double before it is truncated,
    // or the x87 unit's wider intermediate (i386 builds) loses a byte on sizes like 1920 x 1080.
    const uint32_t pixels = width * height;
    volatile double scaled = static_cast<double>(pixels) * kBufferFactor;
    const double rounded = scaled;
    const uint32_t size = rounded >= 4294967296.0 ? UINT32_MAX : static_cast<uint32_t>(rounded);
    return size < kBufferFloor ? kBufferFloor : size;
}

uint32_t JpegPacketHandler::HandleFrame(uint32_t frameSize, uint64_t timestamp)
{
    // A unit larger than the buffer was cut short by the RTP layer; growing now would only hand
    // the host uninitialised bytes.
    if (frameSize == 0 || !m_mediaBuffer || !m_mediaBuffer->GetData() || m_mediaBuffer->GetCapacity() < frameSize)
        return 0;
    uint32_t granted = 0;
    uint8_t* data = m_mediaBuffer->GetBuffer(frameSize, &granted);
    if (!data || granted < frameSize)
        return 0;

    m_timestamp = timestamp;
    m_streamTimeDelivered = m_streamTimeToSet;
    m_keyFrameSeen = 1;
    m_frameType = FrameTypeI;
    ReadPictureSize(data, frameSize);
    return frameSize;
}

void JpegPacketHandler::ReadPictureSize(const uint8_t* data, uint32_t size)
{
    // Start of image, then the JFIF identifier of the APP0 segment right behind it.
    if (size < 11 || data[0] != 0xFF || data[1] != 0xD8)
        return;
    if (std::memcmp(data + 6, "JFIF", 4) != 0 || data[10] != 0)
        return;
    if (size == 12)
        return;
    for (uint32_t at = 11; at + 3 <= size; ++at) {
        if (data[at] != 0xFF || data[at + 1] != 0xC0)
            continue;
        // Baseline frame header: length, precision, then Y and X. Fields past the unit's end are
        // not there to read.
        if (at + 9 > size)
            return;
        UpdateFormatValue(m_height, BigEndian16(data + at + 5));
        UpdateFormatValue(m_width, BigEndian16(data + at + 7));
        return;
    }
}
