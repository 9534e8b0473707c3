#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/H265ParameterSetParser.h"
#include "media/MediaBuffer.h"
#include "media/NalVideoPacketHandler.h"

namespace ipcam {

// Assembles H.265 NAL units (RTP-delivered, without start codes) into Annex-B access units with the
// stored VPS, SPS and PPS before every I picture; delivery and hold-back as in
// NalVideoPacketHandler. Parameter sets are kept by id: a new one replaces the old one of its id.
class H265PacketHandler : public NalVideoPacketHandler {
public:
    explicit H265PacketHandler(YXRTSP::IMediaBuffer* mediaBuffer);

    uint32_t GetInitialBufferSize(uint32_t width, uint32_t height) override;
    uint8_t SliceTypeToFrameType(uint8_t sliceType) override;

    // The value of one of the SDP attributes "sprop-vps", "sprop-sps" or "sprop-pps".
    void SetSpropParameterSets(const char* text, uint32_t length);

    // Stored parameter sets by id (empty where none), for inspection.
    const std::vector<uint8_t>& GetVps(uint32_t id) const { return m_vps[id <= kH265MaxVpsId ? id : 0]; }
    const std::vector<uint8_t>& GetSps(uint32_t id) const { return m_sps[id <= kH265MaxSpsId ? id : 0]; }
    const std::vector<uint8_t>& GetPps(uint32_t id) const { return m_pps[id <= kH265MaxPpsId ? id : 0]; }
    const H265ParameterSetParser& GetParser() const { return m_parser; }
    const H265SliceHeader& GetSliceHeader() const { return m_sliceHeader; }

private:
    uint32_t HandleUnit(uint8_t* data, uint32_t frameSize, uint64_t timestamp) override;
    void BeginKeyPicture(YX::IMediaFrame& frame) override;
    uint32_t KeyPicturePrefixSize() const override;
    void StoreSdpParameterSets(const char* text, uint32_t length);
    uint32_t HandleSlice(const uint8_t* unit, uint32_t size, uint64_t timestamp);
    void WriteParameterSets(YX::IMediaFrame& frame);
    void StoreVps(const uint8_t* unit, uint32_t size);
    void StoreSps(const uint8_t* unit, uint32_t size);
    void StorePps(const uint8_t* unit, uint32_t size);
    void StoreParameterSet(const uint8_t* unit, uint32_t size);
    // What WriteParameterSets writes, in bytes; asked for each unit between pictures, so kept.
    uint32_t CountPrefixSize() const;

    H265SliceHeader m_sliceHeader;
    std::vector<uint8_t> m_sps[kH265MaxSpsId + 1];
    std::vector<uint8_t> m_vps[kH265MaxVpsId + 1];
    std::vector<uint8_t> m_pps[kH265MaxPpsId + 1];
    H265ParameterSetParser m_parser;
    uint32_t m_prefixSize = 0;
};

} // namespace ipcam
