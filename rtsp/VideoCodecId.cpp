#include "rtsp/VideoCodecId.h"

namespace CodecNames {
std::string const H265 = "H265";
std::string const H264 = "H264";
std::string const H263 = "H263";
std::string const JPEG = "JPEG";
std::string const MPEG4 = "MPEG4";
std::string const MP4V_ES = "MP4V-ES";
std::string const INVALID = "INVALID";
}  // namespace CodecNames

namespace {

// Indexed by media codec id; ids 8 (H.265) and 10 (metadata) have no bit of their own.
uint32_t const kHostCodecBits[] = {0, 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0, 0x80, 0, 0xFFFFFF};

}  // namespace

VideoCodecId VideoCodecIdFromName(std::string const& name) {
    if (name == CodecNames::H265) return VideoCodecH265;
    if (name == CodecNames::H264 || name == CodecNames::H263) return VideoCodecH264;
    if (name == CodecNames::MPEG4 || name == CodecNames::MP4V_ES) return VideoCodecMpeg4;
    if (name == CodecNames::JPEG) return VideoCodecJpeg;
    return VideoCodecInvalid;
}

std::string VideoCodecIdToName(VideoCodecId id) {
    switch (id) {
    case VideoCodecJpeg: return CodecNames::JPEG;
    case VideoCodecMpeg4: return CodecNames::MPEG4;
    case VideoCodecH264: return CodecNames::H264;
    case VideoCodecH265: return CodecNames::H265;
    default: return CodecNames::INVALID;
    }
}

VideoCodecId ValidVideoCodecId(int32_t value) {
    switch (value) {
    case VideoCodecJpeg:
    case VideoCodecMpeg4:
    case VideoCodecH264:
    case VideoCodecH265: return static_cast<VideoCodecId>(value);
    default: return VideoCodecInvalid;
    }
}

std::string VideoCodecIdName(int32_t value) { return VideoCodecIdToName(ValidVideoCodecId(value)); }

uint32_t CodecIdToHostBits(uint32_t mediaCodecId) {
    if (mediaCodecId >= sizeof kHostCodecBits / sizeof kHostCodecBits[0]) return 0;
    return kHostCodecBits[mediaCodecId];
}
