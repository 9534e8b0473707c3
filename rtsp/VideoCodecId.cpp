/*
 * Translates video codecs between names, ids and raw integers. Names are looked up in the codec
 * table, apart from "MPEG4", which is matched first; the way back knows four names and gives
 * "INVALID" for the rest.
 */
#include "rtsp/VideoCodecId.h"

#include "rtsp/CodecTable.h"

namespace CodecNames {
std::string const H265 = "H265";
std::string const H264 = "H264";
std::string const H263 = "H263";
std::string const JPEG = "JPEG";
std::string const MPEG4 = "MPEG4";
std::string const MP4V_ES = "MP4V-ES";
std::string const INVALID = "INVALID";
} // namespace CodecNames

VideoCodecId VideoCodecIdFromName(std::string const& name)
{
    // A codec id's own written name, else the SDP name of a row.
    if (name == CodecNames::MPEG4)
        return VideoCodecMpeg4;
    // A name without a row is no error for the caller to catch: it yields VideoCodecInvalid.
    const CodecRow* row = FindCodec(name);
    return row ? row->videoCodec : VideoCodecInvalid;
}

std::string VideoCodecIdToName(VideoCodecId id)
{
    switch (id) {
    case VideoCodecJpeg:
        return CodecNames::JPEG;
    case VideoCodecMpeg4:
        return CodecNames::MPEG4;
    case VideoCodecH264:
        return CodecNames::H264;
    case VideoCodecH265:
        return CodecNames::H265;
    default:
        return CodecNames::INVALID;
    }
}

VideoCodecId ValidVideoCodecId(int32_t value)
{
    // Casts only the listed values, so the result is always a declared id: 1, for example, becomes
    // -1, which VideoCodecIdName writes as "INVALID".
    switch (value) {
    case VideoCodecJpeg:
    case VideoCodecMpeg4:
    case VideoCodecH264:
    case VideoCodecH265:
        return static_cast<VideoCodecId>(value);
    default:
        return VideoCodecInvalid;
    }
}

std::string VideoCodecIdName(int32_t value)
{
    return VideoCodecIdToName(ValidVideoCodecId(value));
}
