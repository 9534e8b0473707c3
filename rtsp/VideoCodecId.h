#pragma once

#include <cstdint>
#include <string>

// A stream's video codec as the RTSP input and device control speak of it.
enum VideoCodecId : int32_t {
    VideoCodecInvalid = -1,
    VideoCodecJpeg = 0,
    VideoCodecMpeg4 = 4,
    VideoCodecH264 = 5,
    VideoCodecH265 = 6,
};

namespace CodecNames {
extern std::string const H265;
extern std::string const H264;
extern std::string const H263;
extern std::string const JPEG;
extern std::string const MPEG4;
extern std::string const MP4V_ES;
extern std::string const INVALID;
} // namespace CodecNames

// Exact names: "H265" 6; "H264" and "H263" 5; "MPEG4" and "MP4V-ES" 4; "JPEG" 0; else -1.
VideoCodecId VideoCodecIdFromName(std::string const& name);
std::string VideoCodecIdToName(VideoCodecId id);
VideoCodecId ValidVideoCodecId(int32_t value);
std::string VideoCodecIdName(int32_t value);

// The codec bit the host expects in a media packet's code, by media codec id (0 for ids without one);
// a look-up in the codec table.
uint32_t CodecIdToHostBits(uint32_t mediaCodecId);
