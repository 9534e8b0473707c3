// MPEG-4 Part 2 video with G.711 audio from a scripted RTSP peer that replays an ffmpeg-made clip
// over the RTSP connection (RFC 3016 packets, one picture per marker): the host's frames decode
// and the tone comes through. (The GStreamer server of these machines sends no MPEG-4 video.)

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "RtspInputTestSupport.h"
#include "ScriptedRtspPeer.h"

namespace {

using rtsptest::PacketsFor;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The elementary stream cut into pictures, each with the headers that come before it.
std::vector<std::string> Pictures(const std::string& es, std::string& config) {
    std::vector<size_t> codes;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) codes.push_back(i);
    }
    std::vector<std::string> pictures;
    size_t start = 0;
    bool sawVop = false;
    size_t headerStart = std::string::npos;
    for (size_t at : codes) {
        uint8_t code = static_cast<uint8_t>(es[at + 3]);
        if (code == 0xB6) {
            if (sawVop) {
                size_t cut = headerStart != std::string::npos ? headerStart : at;
                pictures.push_back(es.substr(start, cut - start));
                start = cut;
            } else {
                config = es.substr(0, at);
            }
            sawVop = true;
            headerStart = std::string::npos;
        } else if (sawVop && headerStart == std::string::npos) {
            headerStart = at;
        }
    }
    pictures.push_back(es.substr(start));
    return pictures;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class Mpeg4Input : public ::testing::Test {
protected:
    void SetUp() override {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }
    testhost::TestHost host;
};

TEST_F(Mpeg4Input, ReplayedClipDecodesWithItsAudio) {
    std::string video = rtsptest::TempPath("clip.m4v"), audio = rtsptest::TempPath("tone.ul");
    int status = 0;
    rtsptest::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x128:rate=10 -t 3 -c:v mpeg4 -g 10 "
                         "-bf 0 -f m4v " + video + " -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -f mulaw " + audio,
                         &status);
    ASSERT_EQ(status, 0);
    std::string config;
    std::vector<std::string> pictures = Pictures(ReadFile(video), config);
    std::string tone = ReadFile(audio);
    unlink(video.c_str());
    unlink(audio.c_str());
    ASSERT_GE(pictures.size(), 25u);
    ASSERT_FALSE(config.empty());

    rtsptest::ScriptedRtspPeer peer;
    peer.sdp = rtsptest::MakeSdp({rtsptest::VideoSection("MP4V-ES", 96, "v", "profile-level-id=1;config=" + Hex(config)),
                                  rtsptest::MediaSection("audio", "PCMU", 0, 8000, "a")});
    peer.afterPlay = [&](int socket) {
        std::string out;
        uint16_t seq = 1000, aseq = 7;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const std::string& p = pictures[i];
            for (size_t at = 0; at < p.size(); at += 1200) {
                bool last = at + 1200 >= p.size();
                out += rtsptest::InterleavedRtp(0, 96, last, seq++, static_cast<uint32_t>(i * 9000), 0x1111,
                                                p.substr(at, 1200));
            }
            // 100 ms of audio after each picture, in 20 ms packets.
            for (size_t k = 0; k < 5; ++k) {
                size_t offset = (i * 5 + k) * 160;
                if (offset + 160 > tone.size()) break;
                out += rtsptest::InterleavedRtp(2, 0, k == 0 && i == 0, aseq++, static_cast<uint32_t>(offset), 0x2222,
                                                tone.substr(offset, 160));
            }
        }
        rtsptest::SendAll(socket, out);
    };

    ZelmarRTSPInput input(nullptr, 70, 0, 0, true);
    input.SetCodec(VideoCodecMpeg4);
    rtsptest::ConfigureInput(input, peer.Port(), "cam", StreamSchemeRtspTcp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{&input};
    auto frames = [&](uint32_t type, MediaAddress a) { return PacketsFor(host.Packets(), type, a); };
    rtsptest::RunUntil(inputs, 300, 10.0, [&] {
        return frames(1, rtsptest::VideoAddress(70, 0)).size() + 1 >= pictures.size() &&
               frames(2, rtsptest::AudioAddress(70, 0)).size() >= 100;
    });
    auto v = frames(1, rtsptest::VideoAddress(70, 0));
    auto a = frames(2, rtsptest::AudioAddress(70, 0));
    // The last picture waits for the next one's start; every other picture reaches the host.
    ASSERT_GE(v.size() + 1, pictures.size());
    EXPECT_EQ(v.front().Byte(50), FrameTypeI);
    for (const auto& p : v) EXPECT_EQ(p.Code(), 0x1000020u);
    EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(v), "m4v"), "");
    for (size_t i = 1; i < v.size(); ++i) EXPECT_GT(rtsptest::PacketTimeMs(v[i]), rtsptest::PacketTimeMs(v[i - 1]));

    ASSERT_GE(a.size(), 100u);
    std::string errors;
    std::vector<int16_t> samples = rtsptest::DecodeAudio(rtsptest::Concatenate(a), "-f mulaw -ar 8000 -ac 1", &errors);
    EXPECT_EQ(errors, "");
    EXPECT_GT(rtsptest::ToneShare(samples, 440.0, 8000.0), 0.5);
}

}  // namespace
