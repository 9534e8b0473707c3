// Every key frame the host gets must decode on its own: a recording cut at any later key frame
// needs the parameter sets in front of that frame, whether the camera sent them once in band
// at the start of the stream or only in the SDP. A scripted peer replays ffmpeg-made H.264 and
// H.265 clips whose parameter sets come once; the host's frames are cut at every key frame and
// ffmpeg must decode each cut without a word.

#include <gtest/gtest.h>

#include "Base64.hh"
#include "NalClip.h"

namespace {

using rtsptest::Nal;
using rtsptest::NalCodec;

std::string Base64(const std::string& bytes)
{
    char* text = base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
    std::string out(text);
    delete[] text;
    return out;
}

bool IsParameterSet(const Nal& n, NalCodec codec)
{
    uint8_t type = rtsptest::NalType(n.bytes, codec);
    return codec == NalCodec::H264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

// The format parameters that carry the clip's parameter sets.
std::string SpropFmtp(const std::vector<Nal>& nals, NalCodec codec)
{
    std::string h264, vps, sps, pps;
    for (const Nal& n : nals) {
        if (!IsParameterSet(n, codec) || n.picture != 0)
            continue;
        uint8_t type = rtsptest::NalType(n.bytes, codec);
        std::string& list = codec == NalCodec::H264 ? h264 : type == 32 ? vps : type == 33 ? sps : pps;
        list += (list.empty() ? "" : ",") + Base64(n.bytes);
    }
    if (codec == NalCodec::H264)
        return "packetization-mode=1;sprop-parameter-sets=" + h264;
    return "sprop-vps=" + vps + ";sprop-sps=" + sps + ";sprop-pps=" + pps;
}

struct CutCase {
    const char* name;
    NalCodec codec;
    const char* encoder;
    bool setsInSdp; // only in the SDP, none in band
};

class KeyFrameCut : public rtsptest::HostTest { };

TEST_F(KeyFrameCut, RecordingCutAtAnyKeyFrameDecodes)
{
    const CutCase cases[] = {
        {"H.264, parameter sets once in band", NalCodec::H264, "-c:v libx264 -f h264", false},
        {"H.264, parameter sets in the SDP", NalCodec::H264, "-c:v libx264 -f h264", true},
        {"H.265, parameter sets once in band", NalCodec::H265, "-c:v libx265 -x265-params log-level=error -f hevc",
         false},
        {"H.265, parameter sets in the SDP", NalCodec::H265, "-c:v libx265 -x265-params log-level=error -f hevc", true},
    };
    uint32_t device = 80;
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::string es =
            rtsptest::MakeClip("cut.es", "testsrc=size=320x240:rate=10", 3,
                               std::string("-g 10 -keyint_min 10 -sc_threshold 0 -bf 0 ") + c.encoder, &error);
        ASSERT_FALSE(es.empty()) << error;
        std::vector<Nal> nals = rtsptest::SplitAnnexB(es, c.codec);
        ASSERT_EQ(rtsptest::PictureCount(nals), 30u);
        // The encoder repeats its parameter sets before every key picture; the camera sends
        // them before the first only, or never.
        const std::string fmtp = c.setsInSdp ? SpropFmtp(nals, c.codec) : std::string();
        std::vector<Nal> sent;
        for (const Nal& n : nals)
            if (!IsParameterSet(n, c.codec) || (!c.setsInSdp && n.picture == 0))
                sent.push_back(n);
        const std::string stream = rtsptest::Join(rtsptest::Packetize(sent, c.codec, 300, 0x6666));

        rtsptest::ScriptedInput scripted(++device, rtsptest::NalSdp(c.codec, fmtp), stream,
                                         c.codec == NalCodec::H264 ? VideoCodecH264 : VideoCodecH265, 320, 240);
        scripted.Run(15.0, [&] { return scripted.Video(host).size() >= 29; });
        const auto frames = scripted.Video(host);
        // The last picture waits for a successor, unless the stream's markers were learnt and
        // caught up (at a later parameter set or SEI unit): then it leaves at its own marker.
        ASSERT_GE(frames.size(), 29u);
        ASSERT_LE(frames.size(), 30u);

        const char* format = c.codec == NalCodec::H264 ? "h264" : "hevc";
        size_t keys = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].Byte(50) != FrameTypeI)
                continue;
            ++keys;
            const std::vector<testhost::Packet> cut(frames.begin() + static_cast<std::ptrdiff_t>(i), frames.end());
            EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(cut), format), "") << "cut at frame " << i;
        }
        EXPECT_EQ(keys, 3u);
    }
}

} // namespace
