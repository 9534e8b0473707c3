#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/MediaSessionPacketHandler.h"

// What the video object layer header tells; all 0 until parsed.
struct Mpeg4VolInfo {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t VopTimeIncrementResolution = 0;
    uint32_t FixedVopTimeIncrement = 0;
    uint32_t TimeIncrementBits = 0;
};

// Hands out the bits of a byte range, most significant first; zero bits once the range is used up.
class Mpeg4BitReader {
public:
    Mpeg4BitReader(const uint8_t* data, uint32_t length)
        : m_data(data),
          m_length(length)
    {
    }

    uint32_t ReadBits(uint32_t count);
    void SkipBits(uint32_t count);

private:
    const uint8_t* m_data;
    uint32_t m_length;
    uint64_t m_bitPosition = 0;
};

// Parses the video_object_layer header that starts with its 4-byte start code at `vol`, reading
// no further than `length` bytes from there.
void ParseMpeg4Vol(Mpeg4VolInfo& info, const uint8_t* vol, uint32_t length);

// 0..15 for a hexadecimal digit, 48 for anything else.
uint8_t HexDigitValue(char character);

// MPEG-4 Part 2 video ("MP4V-ES"): units begin with a start code. The stream's configuration
// headers (visual object sequence, visual object, video object layer) are kept and put in front
// of every intra picture so each key frame decodes on its own; user data goes to the user-data
// buffer; the VOL header gives the picture size and frame rate.
class Mpeg4PacketHandler : public VideoMediaSessionPacketHandler {
public:
    // The largest configuration from the SDP that is taken; longer ones are ignored.
    static constexpr uint32_t MaxSdpConfigLength = 4096;

    explicit Mpeg4PacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);

    // The hex text of the SDP "config" format parameter.
    void SetConfig(const char* text, uint32_t length);

    uint32_t HandleFrame(uint32_t frameSize, uint64_t timestamp) override;
    uint32_t GetInitialBufferSize(uint32_t width, uint32_t height) override;
    // vop_coding_type I, P, B, S in the top two bits of the VOP header byte -> 1, 2, 3, 4.
    uint8_t SliceTypeToFrameType(uint8_t codingType) override { return static_cast<uint8_t>((codingType >> 6) + 1); }

    const uint8_t* GetConfig() const { return m_config.get(); }
    uint32_t GetConfigLength() const { return m_configLength; }

private:
    enum class PrependResult { Prepended, NoRoom, UnitLost };

    // Copies the first `length` bytes of the media buffer as the new configuration.
    void StoreConfig(uint32_t length);
    // Puts the configuration in front of the unit when the buffer can hold both; `data` and `size`
    // then describe the grown frame (the buffer may have moved).
    PrependResult PrependConfig(uint8_t*& data, uint32_t& size);
    void UpdateFormatFromVol(const uint8_t* data, uint32_t size);
    void DeliverUserData(const uint8_t* data, uint32_t size);

    std::unique_ptr<uint8_t[]> m_config;
    uint32_t m_configLength = 0;
    // Holds a unit while the buffer grows, since growing keeps no contents.
    std::vector<uint8_t> m_spare;
};
