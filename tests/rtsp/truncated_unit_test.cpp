// A video unit larger than the receive buffer arrives cut short. The host must never get a frame
// built from it (nor the pictures predicted from the lost one), the buffer must grow, and the
// stream must go on with the next key frame. A scripted peer replays an ffmpeg-made H.264 clip
// whose second key picture is noise, about 1 MB in one NAL unit, over the RTSP connection.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "RtspInputTestSupport.h"
#include "ScriptedRtspPeer.h"

namespace {

using rtsptest::PacketsFor;

struct Nal {
    std::string bytes;
    size_t picture;  // the picture it belongs to (units before a slice belong to that slice's picture)
    bool lastOfPicture;
};

std::vector<Nal> SplitAnnexB(const std::string& es) {
    std::vector<size_t> starts;  // first byte after each start code
    for (size_t i = 0; i + 3 <= es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Nal> nals;
    size_t slices = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : es.size();
        while (end > starts[k] && es[end - 1] == 0) --end;  // the zero byte of a 4-byte start code
        std::string unit = es.substr(starts[k], end - starts[k]);
        if (unit.empty()) continue;
        uint8_t type = static_cast<uint8_t>(unit[0]) & 0x1F;
        bool slice = type == 1 || type == 5;
        nals.push_back({unit, slices, slice});
        if (slice) ++slices;
    }
    return nals;
}

// Single NAL unit packets, or FU-A fragments for units above 1200 bytes; the marker on a
// picture's last packet.
std::string Packetize(const std::vector<Nal>& nals, uint16_t& seq) {
    const size_t kChunk = 1200;
    std::string out;
    for (const Nal& nal : nals) {
        uint32_t timestamp = static_cast<uint32_t>(nal.picture * 9000);
        if (nal.bytes.size() <= kChunk) {
            out += rtsptest::InterleavedRtp(0, 96, nal.lastOfPicture, seq++, timestamp, 0x3333, nal.bytes);
            continue;
        }
        uint8_t header = static_cast<uint8_t>(nal.bytes[0]);
        for (size_t at = 1; at < nal.bytes.size(); at += kChunk) {
            bool first = at == 1, last = at + kChunk >= nal.bytes.size();
            std::string payload = {static_cast<char>((header & 0xE0) | 28),
                                   static_cast<char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (header & 0x1F))};
            payload += nal.bytes.substr(at, kChunk);
            out += rtsptest::InterleavedRtp(0, 96, last && nal.lastOfPicture, seq++, timestamp, 0x3333, payload);
        }
    }
    return out;
}

class TruncatedUnit : public ::testing::Test {
protected:
    void SetUp() override {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }
    testhost::TestHost host;
};

TEST_F(TruncatedUnit, CutPictureAndItsFollowersNeverReachTheHostAndTheStreamGoesOn) {
    // Three groups of ten pictures; picture 10 (the second key picture) is noise.
    std::string clip = rtsptest::TempPath("truncated.264");
    int status = 0;
    std::string out = rtsptest::RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480:rate=10 -t 3 "
        "-vf \"noise=alls=100:allf=t:enable='eq(n,10)'\" -c:v libx264 -qp 8 -g 10 -keyint_min 10 -sc_threshold 0 "
        "-bf 0 -x264-params repeat-headers=1 -f h264 " + clip,
        &status);
    ASSERT_EQ(status, 0) << out;
    std::ifstream in(clip, std::ios::binary);
    std::vector<Nal> nals = SplitAnnexB(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    unlink(clip.c_str());
    size_t largest = 0, pictures = 0;
    for (const Nal& n : nals) {
        if (n.picture == 10) largest = std::max(largest, n.bytes.size());
        pictures = std::max(pictures, n.picture + 1);
    }
    ASSERT_EQ(pictures, 30u);
    ASSERT_GT(largest, 2 * 466560u) << "the noise picture must not fit the first buffer (for 1920x1080)";

    rtsptest::ScriptedRtspPeer peer;
    peer.sdp = rtsptest::MakeSdp({rtsptest::VideoSection("H264", 96, "v", "packetization-mode=1")});
    peer.afterPlay = [&](int socket) {
        uint16_t seq = 500;
        rtsptest::SendAll(socket, Packetize(nals, seq));
    };

    ZelmarRTSPInput input(nullptr, 71, 0, 0, true);
    input.SetName("cut");
    rtsptest::ConfigureInput(input, peer.Port(), "cam", StreamSchemeRtspTcp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{&input};
    auto video = [&] { return PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(71, 0)); };
    // Pictures 20 to 28 complete once the next one starts; 29 waits for a successor.
    rtsptest::RunUntil(inputs, 300, 15.0, [&] { return video().size() >= 18; });
    auto frames = video();

    // Pictures 0 to 8 arrive whole. Picture 9 was still being framed when 10 was cut and goes with
    // it; 11 to 19 are predicted from 10 and are held back; 20 is the next key frame.
    EXPECT_EQ(frames.size(), 18u);
    ASSERT_GE(frames.size(), 10u);
    EXPECT_EQ(frames[0].Byte(50), FrameTypeI);
    EXPECT_EQ(frames[9].Byte(50), FrameTypeI);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_LT(frames[i].data.size(), 262144u) << "frame " << i << " holds the cut picture";
        if (i != 0 && i != 9) {
            EXPECT_NE(frames[i].Byte(50), FrameTypeI) << "frame " << i;
        }
        if (i != 0) {
            EXPECT_GT(rtsptest::PacketTimeMs(frames[i]), rtsptest::PacketTimeMs(frames[i - 1]));
        }
    }
    EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(frames), "h264"), "");
    std::string grown;
    for (const auto& line : host.LogLines())
        if (line.find("Buffer Increased") != std::string::npos) grown = line;
    EXPECT_NE(grown.find(std::to_string(largest) + " byte frame exceeded max of "), std::string::npos) << grown;
}

}  // namespace
