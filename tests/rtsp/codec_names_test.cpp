#include <gtest/gtest.h>

#include "rtsp/VideoCodecId.h"

TEST(VideoCodecNames, FromName)
{
    struct Case {
        char const* name;
        int id;
    };
    Case const cases[] = {{"H265", 6}, {"H264", 5},  {"H263", 5}, {"MPEG4", 4},    {"MP4V-ES", 4},
                          {"JPEG", 0}, {"h264", -1}, {"", -1},    {"INVALID", -1}, {"MJPEG", -1}};
    for (auto const& c : cases)
        EXPECT_EQ(VideoCodecIdFromName(c.name), c.id) << c.name;
}

TEST(VideoCodecNames, ToNameAndValidity)
{
    struct Case {
        int id;
        char const* name;
        int valid;
    };
    Case const cases[] = {{0, "JPEG", 0}, {1, "INVALID", -1}, {2, "INVALID", -1}, {3, "INVALID", -1}, {4, "MPEG4", 4},
                          {5, "H264", 5}, {6, "H265", 6},     {7, "INVALID", -1}, {-1, "INVALID", -1}};
    for (auto const& c : cases) {
        EXPECT_EQ(VideoCodecIdToName(static_cast<VideoCodecId>(c.id)), c.name) << c.id;
        EXPECT_EQ(ValidVideoCodecId(c.id), c.valid) << c.id;
        EXPECT_EQ(VideoCodecIdName(c.id), c.name) << c.id;
    }
}

TEST(VideoCodecNames, HostCodecBits)
{
    uint32_t const expected[] = {0, 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0, 0x80, 0, 0xFFFFFF, 0, 0};
    for (uint32_t id = 0; id < sizeof expected / sizeof expected[0]; ++id) {
        EXPECT_EQ(CodecIdToHostBits(id), expected[id]) << id;
    }
    EXPECT_EQ(CodecIdToHostBits(0xFFFFFFFFu), 0u);
}
