#pragma once

#include <cstdint>
#include <string>

#include "media/MediaBuffer.h"
#include "media/MediaTypes.h"

class VideoMediaSessionPacketHandler;

// Turns the RTP payload units of one subsession into complete frames. The session writes one unit
// at the start of the handler's media buffer and asks HandleFrame whether the start of that buffer
// now holds a complete frame; handlers edit the buffer in place and log nothing.
class MediaSessionPacketHandler {
public:
    virtual ~MediaSessionPacketHandler() = default;

    MediaSessionPacketHandler(const MediaSessionPacketHandler&) = delete;
    MediaSessionPacketHandler& operator=(const MediaSessionPacketHandler&) = delete;

    // `frameSize` bytes of one received unit lie at the start of the media buffer; `timestamp` is
    // its wall-clock time in ms since 1970 (0 for audio). Returns the number of bytes at the start
    // of the buffer that form one complete frame to deliver now, or 0.
    virtual uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) = 0;
    // Back to the freshly built state of the frame bookkeeping.
    virtual void Reset() = 0;
    virtual uint32_t GetCodecId() const { return m_codecId; }
    // Stores the id when it differs; sets no flag.
    virtual void SetCodecId(const uint32_t& codecId);

    // Assigns the SDP encoding name; the format-changed flag is set only when it differs.
    void SetCodecName(const std::string& codecName);
    const std::string& GetCodecName() const { return m_codecName; }

    YXRTSP::IMediaBuffer* GetMediaBuffer() const { return m_mediaBuffer; }

    // The handler as a video handler, null for other media: asked for every received unit, where a
    // dynamic_cast would walk the type information each time.
    virtual VideoMediaSessionPacketHandler* AsVideo() { return nullptr; }

    // Set whenever what the host must be told about the stream changed; the consumer clears it.
    uint8_t GetFormatChanged() const { return m_formatChanged; }
    void SetFormatChanged() { m_formatChanged = 1; }
    void ClearFormatChanged() { m_formatChanged = 0; }

protected:
    MediaSessionPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer, uint32_t codecId)
        : m_mediaBuffer(mediaBuffer),
          m_codecId(codecId)
    {
    }

    YXRTSP::IMediaBuffer* m_mediaBuffer; // owned by the session
    std::string m_codecName;
    uint32_t m_codecId;
    uint8_t m_formatChanged = 0;
    uint8_t m_frameType = FrameTypeNone; // of the last delivered frame
};

class VideoMediaSessionPacketHandler : public MediaSessionPacketHandler {
public:
    VideoMediaSessionPacketHandler* AsVideo() final { return this; }
    // Receive-buffer size to start with for pictures of the given size.
    virtual uint32_t GetInitialBufferSize(uint32_t width, uint32_t height) = 0;
    virtual uint8_t GetFrameType() { return m_frameType; }
    virtual uint64_t GetTimestamp() { return m_timestamp; }
    virtual void SetStreamTime(StreamTime streamTime) { m_streamTimeToSet = streamTime; }
    virtual StreamTime GetStreamTime() { return m_streamTimeDelivered; }
    // Maps the codec's own picture-coding type to a FrameType.
    virtual uint8_t SliceTypeToFrameType(uint8_t codingType) = 0;

    // Frame type 0, no key frame seen, size and frame rate unknown. Timestamp, stream times,
    // user-data state, held frames and stored parameter sets stay.
    void Reset() override;
    // Forgets the picture being put together (and any finished one held back): a unit of it was
    // lost, so it must not reach the host. Parameter sets, flags and format stay.
    virtual void DropPicture() { }

    // Before HandleFrame: whether the unit ended an RTP packet that carried the marker bit, which
    // the sender sets on the last packet of a picture. Handlers that can trust it deliver there.
    void SetUnitEndsPicture(bool marker) { m_unitEndsPicture = marker; }
    // After a HandleFrame that handed out a frame: a second frame the same unit completed (the
    // picture it ended at its marker, when it also began it), now at FrameData(); 0 when none.
    virtual uint32_t TakePendingFrame() { return 0; }
    // Where the session has the next unit written, and the bytes that fit there: the start of the
    // media buffer, unless the handler puts pictures together in place.
    virtual uint8_t* UnitTarget(uint32_t* capacity);
    // How far into the media buffer the next unit goes (0 unless pictures are put together there).
    virtual uint32_t UnitTargetOffset() const { return 0; }
    // Start of the frame the last HandleFrame completed: the start of the media buffer, unless
    // the handler put it together in place.
    virtual const uint8_t* FrameData();

    // The session's user-data buffer (SEI units, MPEG-4 user data); may be null.
    void SetUserDataBuffer(YXRTSP::IMediaBuffer* userDataBuffer) { m_userDataBuffer = userDataBuffer; }
    YXRTSP::IMediaBuffer* GetUserDataBuffer() const { return m_userDataBuffer; }
    // Set when the last HandleFrame put user data at the start of the user-data buffer.
    uint8_t IsUserDataReady() const { return m_userDataReady; }
    uint8_t IsKeyFrameSeen() const { return m_keyFrameSeen; }
    int32_t GetWidth() const { return m_width; }
    int32_t GetHeight() const { return m_height; }
    int32_t GetFrameRate() const { return m_frameRate; }

protected:
    VideoMediaSessionPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer, uint32_t codecId)
        : MediaSessionPacketHandler(mediaBuffer, codecId)
    {
    }

    // width x height (unsigned 32-bit) times the codec factor, truncated, raised to the floor.
    static uint32_t ScaledBufferSize(uint32_t width, uint32_t height, double factor, uint32_t floor);

    // Stores a learned picture property, setting the format-changed flag when it differs.
    void UpdateFormatValue(int32_t& field, int32_t value);

    uint64_t m_timestamp = 0; // of the last delivered frame, ms since 1970
    bool m_unitEndsPicture = false;
    YXRTSP::IMediaBuffer* m_userDataBuffer = nullptr; // owned by the session
    uint8_t m_userDataReady = 0;
    StreamTime m_streamTimeToSet;
    StreamTime m_streamTimeDelivered;
    uint8_t m_keyFrameSeen = 0;
    int32_t m_width = -1;
    int32_t m_height = -1;
    int32_t m_frameRate = -1;
};

// The video handler behind 'handler'; null for none or a handler of another medium.
inline VideoMediaSessionPacketHandler* AsVideoHandler(MediaSessionPacketHandler* handler)
{
    return handler != nullptr ? handler->AsVideo() : nullptr;
}

class AudioMediaSessionPacketHandler : public MediaSessionPacketHandler {
public:
    // Restores bit rate 0, sample rate 8000, subtype 0, 1024 samples per packet and one channel.
    void Reset() override;

    const std::string& GetDescription() const { return m_description; }
    uint32_t GetBitRate() const { return m_bitRate; }
    uint32_t GetSampleRate() const { return m_sampleRate; }
    void SetSampleRate(uint32_t sampleRate) { m_sampleRate = sampleRate; }
    uint32_t GetAudioSubtype() const { return m_audioSubtype; }
    uint32_t GetSamplesPerPacket() const { return m_samplesPerPacket; }
    uint32_t GetChannelCount() const { return m_channelCount; }
    void SetChannelCount(uint32_t channelCount) { m_channelCount = channelCount; }

protected:
    explicit AudioMediaSessionPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
        : MediaSessionPacketHandler(mediaBuffer, CodecAudio)
    {
    }

    std::string m_description;
    uint32_t m_bitRate = 0;
    uint32_t m_sampleRate = 8000;
    uint32_t m_audioSubtype = 0;
    uint32_t m_samplesPerPacket = 1024;
    uint32_t m_channelCount = 1;
};

// Marks a metadata subsession ("METADATA", "VND.ONVIF.METADATA"); units pass unchanged.
class MetadataPacketHandler : public MediaSessionPacketHandler {
public:
    explicit MetadataPacketHandler(YXRTSP::IMediaBuffer* mediaBuffer)
        : MediaSessionPacketHandler(mediaBuffer, CodecMetadata)
    {
    }

    uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) override { return frameSize; }
    void Reset() override { }
};
