#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/H264Sps.h"
#include "media/MediaBuffer.h"
#include "media/NalVideoPacketHandler.h"

// Assembles H.264 NAL units into Annex-B access units with the current SPS and every stored PPS
// (the latest of each id, from the SDP or in band) before every I picture; delivery and hold-back
// as in NalVideoPacketHandler.
class H264PacketHandler : public NalVideoPacketHandler {
public:
    // Stored PPS (by pic_parameter_set_id) are capped at this count.
    static constexpr size_t kMaxPpsCount = 32;

    explicit H264PacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);

    void Reset() override;
    uint32_t GetInitialBufferSize(uint32_t width, uint32_t height) override;
    uint8_t SliceTypeToFrameType(uint8_t sliceType) override;

    // The value of the SDP attribute "sprop-parameter-sets".
    void SetSpropParameterSets(const char* text, uint32_t length);

    // Stored parameter sets, for inspection.
    const std::vector<uint8_t>& GetSps() const { return m_sps; }
    size_t GetPpsCount() const { return m_ppsCount; }
    const std::vector<uint8_t>& GetPps(size_t index) const { return m_pps[index].bytes; }
    const H264SpsInfo& GetSpsInfo() const { return m_spsInfo; }

private:
    uint32_t HandleUnit(uint8_t* data, uint32_t frameSize, uint64_t timestamp) override;
    void BeginKeyPicture(YX::IMediaFrame& frame) override;
    uint32_t KeyPicturePrefixSize() const override;
    void StoreSdpParameterSets(const char* text, uint32_t length);
    struct StoredPps {
        uint32_t id = 0;
        std::vector<uint8_t> bytes;
    };

    uint32_t HandleAccessUnit(const uint8_t* data, uint32_t size, uint64_t timestamp);
    uint32_t HandleSlice(const uint8_t* unit, uint8_t sliceType, uint32_t size, uint32_t firstMb, uint64_t timestamp,
                         bool continuation);
    void WriteParameterSets(YX::IMediaFrame& frame);
    void StoreSps(const uint8_t* unit, uint32_t size);
    void AddPps(const uint8_t* unit, uint32_t size);
    void StoreParameterSet(const uint8_t* unit, uint32_t size);
    // From the stored SPS, the one a key picture begins with.
    void UpdateFormatFromSps();
    uint32_t CountPrefixSize() const;

    std::vector<uint8_t> m_sps;
    bool m_spsChanged = true;     // since the last key picture's parse (the first one parses what there is)
    std::vector<StoredPps> m_pps; // the first m_ppsCount entries are in use; the rest keep their blocks
    size_t m_ppsCount = 0;
    // What WriteParameterSets puts before a key picture, kept as the sets change: a picture
    // assembled in place leaves that much room in front.
    uint32_t m_prefixSize = 0;
    H264SpsInfo m_spsInfo;
};

// The FrameType of a reduced slice_type (0 to 4); false for any other value.
bool MapH264SliceType(uint32_t sliceType, uint8_t& frameType);
