// A video unit larger than the receive buffer arrives cut short. The host must never get a frame
// built from it (nor the pictures predicted from the lost one), the buffer must grow, and the
// stream must go on with the next key frame. A scripted peer replays an ffmpeg-made clip whose
// second key picture is noise, far larger than the first buffer, over the RTSP connection: H.264
// (the cut unit is one NAL unit of a picture the handler puts together) and MPEG-4 (the cut unit
// is the whole picture).

#include <gtest/gtest.h>

#include "NalClip.h"

namespace {

using rtsptest::Hex;
using rtsptest::Nal;

std::string MakeClip(const std::string& name, const std::string& codecOptions, std::string* error)
{
    // Three groups of ten pictures; picture 10 (the second key picture) is noise.
    return rtsptest::MakeClip(name, "testsrc=size=640x480:rate=10", 3,
                              "-vf \"noise=alls=100:allf=t:enable='eq(n,10)'\" -g 10 -bf 0 " + codecOptions, error);
}

// MPEG-4 pictures, each with the headers before it, sent in 1200-byte packets with the marker on
// a picture's last; the configuration goes to the SDP as well.
std::string PacketizeMpeg4(const std::string& es, std::string& config, size_t& pictures, size_t& largest)
{
    std::vector<size_t> vops;
    for (size_t i = 0; i + 3 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && static_cast<uint8_t>(es[i + 3]) == 0xB6)
            vops.push_back(i);
    if (vops.empty())
        return std::string();
    config = es.substr(0, vops[0]);
    std::string out;
    uint16_t seq = 900;
    pictures = vops.size();
    largest = 0;
    for (size_t k = 0; k < vops.size(); ++k) {
        size_t start = k == 0 ? 0 : vops[k], end = k + 1 < vops.size() ? vops[k + 1] : es.size();
        std::string picture = es.substr(start, end - start);
        if (k == 10)
            largest = picture.size();
        for (size_t at = 0; at < picture.size(); at += 1200) {
            out += rtsptest::InterleavedRtp(0, 96, at + 1200 >= picture.size(), seq++, static_cast<uint32_t>(k * 9000),
                                            0x4444, picture.substr(at, 1200));
        }
    }
    return out;
}

class TruncatedUnit : public rtsptest::HostTest {
protected:
    // Plays 'packets' to an input and checks what the host got: 'expected' frames, key frames at
    // 0 and 'secondKey' only, none as large as the cut unit, all decoding, times forward, and the
    // growth reported with the unit's full size.
    void Check(const std::string& sdp, const std::string& packets, VideoCodecId codec, size_t largest, size_t expected,
               size_t secondKey, const char* ffmpegFormat)
    {
        rtsptest::ScriptedInput scripted(71, sdp, packets, codec, 640, 480);
        scripted.Run(15.0, [&] { return scripted.Video(host).size() >= expected; });
        auto frames = scripted.Video(host);

        EXPECT_EQ(frames.size(), expected);
        ASSERT_GT(frames.size(), secondKey);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_LT(frames[i].data.size(), largest / 2) << "frame " << i << " holds the cut picture";
            EXPECT_EQ(frames[i].Byte(50) == FrameTypeI, i == 0 || i == secondKey) << "frame " << i;
            if (i != 0) {
                EXPECT_GT(rtsptest::PacketTimeMs(frames[i]), rtsptest::PacketTimeMs(frames[i - 1]));
            }
        }
        EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(frames), ffmpegFormat), "");
        std::string grown;
        for (const auto& line : host.LogLines())
            if (line.find("Buffer Increased") != std::string::npos)
                grown = line;
        EXPECT_NE(grown.find(std::to_string(largest) + " byte frame exceeded max of "), std::string::npos) << grown;
    }
};

TEST_F(TruncatedUnit, H264CutPictureAndItsFollowersNeverReachTheHost)
{
    std::string error;
    std::string es =
        MakeClip("truncated.264",
                 "-c:v libx264 -qp 8 -keyint_min 10 -sc_threshold 0 -x264-params repeat-headers=1 -f h264", &error);
    ASSERT_FALSE(es.empty()) << error;
    std::vector<Nal> nals = rtsptest::SplitAnnexB(es);
    size_t largest = 0, pictures = 0;
    for (const Nal& n : nals) {
        if (n.picture == 10)
            largest = std::max(largest, n.bytes.size());
        pictures = std::max(pictures, n.picture + 1);
    }
    ASSERT_EQ(pictures, 30u);
    ASSERT_GT(largest, 2 * 262144u) << "the noise picture must not fit the first buffer";
    // Pictures 0 to 9 arrive whole (each leaves at its marker); 10 is cut, 11 to 19 are predicted
    // from it and are held back; 20 is the next key frame, and 29 leaves at its marker too.
    Check(rtsptest::NalSdp(rtsptest::NalCodec::H264),
          rtsptest::Join(rtsptest::Packetize(nals, rtsptest::NalCodec::H264, 500, 0x3333)), VideoCodecH264, largest, 20,
          10, "h264");
}

TEST_F(TruncatedUnit, LargeKeyPicturesCostOnePictureOncePerInput)
{
    // Four groups of ten pictures, every key picture noise: the first about 0.9 MB, the later ones
    // about a sixth larger, as a camera's key pictures vary with the scene.
    std::string error;
    std::string es = rtsptest::MakeClip(
        "large_keys.264", "testsrc=size=640x480:rate=10", 4,
        "-vf \"noise=alls=60:allf=t:enable='eq(n,0)',noise=alls=100:allf=t:enable='eq(n,10)+eq(n,20)+eq(n,30)'\" "
        "-g 10 -bf 0 -c:v libx264 -qp 8 -keyint_min 10 -sc_threshold 0 -x264-params repeat-headers=1 -f h264",
        &error);
    ASSERT_FALSE(es.empty()) << error;
    std::vector<Nal> nals = rtsptest::SplitAnnexB(es);
    ASSERT_EQ(rtsptest::PictureCount(nals), 40u);
    size_t first = 0, later = 0;
    for (const Nal& n : nals) {
        if (!n.key)
            continue;
        (n.picture == 0 ? first : later) = std::max(n.picture == 0 ? first : later, n.bytes.size());
    }
    ASSERT_GT(first, 3 * 262144u) << "the first key picture must not fit the first buffer";
    ASSERT_GT(later, first + first / 10) << "later key pictures must outgrow a buffer fitted to the first";
    const std::string packets = rtsptest::Join(rtsptest::Packetize(nals, rtsptest::NalCodec::H264, 500, 0x3333));

    rtsptest::ScriptedInput scripted(73, rtsptest::NalSdp(rtsptest::NalCodec::H264), packets, VideoCodecH264, 640, 480);
    auto video = [&] { return scripted.Video(host); };
    size_t grownBefore = 0; // host packets, log lines among them, are cleared between sessions
    auto grown = [&] {
        size_t n = grownBefore;
        for (const auto& line : host.LogLines())
            n += line.find("Buffer Increased") != std::string::npos;
        return n;
    };

    // The first session loses the cut key picture and its group, and nothing after: pictures 10
    // to 39 (39 leaves at its marker).
    scripted.Run(20.0, [&] { return video().size() >= 30; });
    auto frames = video();
    EXPECT_EQ(frames.size(), 30u);
    EXPECT_EQ(grown(), 1u);
    EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(frames), "h264"), "");
    const uint32_t learnt = scripted.input.GetLearntVideoBufferSize();
    EXPECT_GE(learnt, first + first / 2) << "no real headroom past the cut unit";

    // A reconnect starts with the size the input learnt: every picture arrives.
    grownBefore = grown();
    host.ClearPackets();
    scripted.Reconnect();
    scripted.Run(20.0, [&] { return video().size() >= 40; });
    frames = video();
    EXPECT_EQ(frames.size(), 40u);
    EXPECT_EQ(grown(), 1u) << "a unit was cut again after the reconnect";
    bool startedLarge = false;
    for (const auto& line : host.LogLines())
        startedLarge |= line.find("Video buffer initial size set to " + std::to_string(learnt)) != std::string::npos;
    EXPECT_TRUE(startedLarge) << "the reconnect did not start with the size learnt";
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].Byte(50), FrameTypeI);
    EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(frames), "h264"), "");
}

TEST_F(TruncatedUnit, Mpeg4CutPictureAndItsFollowersNeverReachTheHost)
{
    std::string error;
    std::string es = MakeClip("truncated.m4v", "-c:v mpeg4 -q:v 2 -f m4v", &error);
    ASSERT_FALSE(es.empty()) << error;
    std::string config;
    size_t pictures = 0, largest = 0;
    std::string packets = PacketizeMpeg4(es, config, pictures, largest);
    ASSERT_EQ(pictures, 30u);
    ASSERT_GT(largest, 2 * 115200u) << "the noise picture must not fit the first buffer";
    // Every picture is delivered as it completes: 0 to 9, then 20 to 29 after the cut picture 10
    // and the pictures predicted from it.
    Check(rtsptest::MakeSdp({rtsptest::VideoSection("MP4V-ES", 96, "v", "profile-level-id=1;config=" + Hex(config))}),
          packets, VideoCodecMpeg4, largest, 20, 10, "m4v");
}

} // namespace
