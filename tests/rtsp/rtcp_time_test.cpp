// With "timestamp=rtcp" frames carry the camera's clock once its RTCP sender reports tell it.
// Whatever the camera's clock error, frame times handed to the host must never go back by more
// than a frame interval, also when the first report comes, and once the report is known they must
// lie within 100 ms of the camera's clock. A scripted peer replays an ffmpeg-made H.264 clip with
// a PCMU track between its pictures, all at once, and sends one sender report per track after a
// chosen picture, with an NTP time off the machine's clock by the camera's error.

#include <gtest/gtest.h>

#include <sys/time.h>

#include "NalClip.h"

namespace {

using rtsptest::Nal;
using rtsptest::NalCodec;

const size_t kPictures = 60;       // 10 per second, keys every 10
const size_t kAudioPerPicture = 5; // 20 ms of PCMU each
const int64_t kPictureUs = 100000;
const int64_t kAudioUs = 20000;
const uint32_t kVideoSsrc = 0x3333, kAudioSsrc = 0x5555;

int64_t NowUs()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// An RTCP sender report without report blocks, framed for an interleaved channel.
std::string SenderReport(uint8_t channel, uint32_t ssrc, int64_t unixUs, uint32_t rtpTimestamp)
{
    uint32_t ntpSeconds = static_cast<uint32_t>(unixUs / 1000000 + 2208988800LL);
    uint32_t ntpFraction = static_cast<uint32_t>(((unixUs % 1000000) << 32) / 1000000);
    uint32_t words[] = {ssrc, ntpSeconds, ntpFraction, rtpTimestamp, 0, 0};
    std::string packet = {static_cast<char>(0x80), static_cast<char>(200), 0, 6};
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            packet += static_cast<char>(w >> (24 - 8 * i));
    return std::string{'$', static_cast<char>(channel), 0, static_cast<char>(packet.size())} + packet;
}

struct ClockCase {
    const char* name;
    int64_t cameraErrorUs; // the camera's clock less the machine's
    size_t reportAfter;    // the picture after which the reports come
    bool onCameraClock;    // times follow the camera's clock (else the arrival clock, carried over)
};

class RtcpTime : public rtsptest::HostTest { };

// Checks one stream's times: steps back never beyond a frame interval, each within 100 ms of
// where the clock it should follow puts it.
void CheckTimes(const char* what, const std::vector<testhost::Packet>& frames, int64_t firstUs, int64_t intervalUs)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        int64_t t = rtsptest::PacketTimeMs(frames[i]) * 1000;
        if (i > 0) {
            int64_t step = t - rtsptest::PacketTimeMs(frames[i - 1]) * 1000;
            EXPECT_GE(step, -intervalUs) << what << " frame " << i << " goes back by " << -step / 1000 << " ms";
        }
        int64_t expected = firstUs + static_cast<int64_t>(i) * intervalUs;
        EXPECT_LT(std::llabs(t - expected), 100000)
            << what << " frame " << i << " is " << (t - expected) / 1000 << " ms off";
    }
}

TEST_F(RtcpTime, TimesNeverGoBackAndFollowTheCameraOnceReported)
{
    std::string error;
    const std::string es =
        rtsptest::MakeClip("rtcp.264", "testsrc=size=320x240:rate=10", 6,
                           "-c:v libx264 -g 10 -keyint_min 10 -sc_threshold 0 -bf 0 -f h264", &error);
    ASSERT_FALSE(es.empty()) << error;
    const std::vector<Nal> nals = rtsptest::SplitAnnexB(es);
    ASSERT_EQ(rtsptest::PictureCount(nals), kPictures);
    const std::vector<rtsptest::ClipPacket> video = rtsptest::Packetize(nals, NalCodec::H264, 100, kVideoSsrc);

    const ClockCase cases[] = {
        {"camera 30 s slow", -30000000, 10, true},
        {"camera 30 s fast", 30000000, 10, true},
        {"camera right", 0, 10, true},
        {"camera 30 s slow, first report after the hold ran out", -30000000, 50, false},
    };
    uint32_t device = 90;
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t startUs = 0;
        size_t audioSent = 0;
        rtsptest::ScriptedInput scripted(
            ++device,
            rtsptest::MakeSdp({rtsptest::VideoSection("H264", 96, "v", "packetization-mode=1"),
                               rtsptest::MediaSection("audio", "PCMU", 0, 8000, "a")}),
            std::string(), VideoCodecH264, 320, 240, "#timestamp=rtcp");
        scripted.peer->afterPlay = [&](int socket) {
            // The camera's clock at picture k is the start plus its error plus k intervals.
            startUs = NowUs();
            const int64_t cameraStart = startUs + c.cameraErrorUs;
            std::string out;
            uint16_t audioSeq = 9000;
            for (size_t k = 0; k < video.size(); ++k) {
                out += video[k].framed;
                if (k + 1 < video.size() && video[k + 1].picture == video[k].picture)
                    continue;
                const size_t picture = video[k].picture;
                if (picture == c.reportAfter) {
                    const int64_t at = cameraStart + static_cast<int64_t>(picture) * kPictureUs;
                    out += SenderReport(1, kVideoSsrc, at, static_cast<uint32_t>(picture * 9000));
                    out += SenderReport(3, kAudioSsrc, at, static_cast<uint32_t>(picture * kAudioPerPicture * 160));
                }
                for (size_t a = 0; a < kAudioPerPicture; ++a) {
                    uint32_t timestamp = static_cast<uint32_t>((picture * kAudioPerPicture + a) * 160);
                    out += rtsptest::InterleavedRtp(2, 0, false, audioSeq++, timestamp, kAudioSsrc,
                                                    std::string(160, '\x7f'));
                    ++audioSent;
                }
            }
            rtsptest::SendAll(socket, out);
        };
        auto frames = [&] { return scripted.Video(host); };
        auto audio = [&] { return scripted.Audio(host); };
        scripted.Run(15.0, [&] { return frames().size() >= kPictures - 1 && audio().size() >= audioSent; });
        // The last picture leaves at its marker once the stream's markers were learnt, else it
        // waits for a successor.
        ASSERT_GE(frames().size(), kPictures - 1);
        ASSERT_LE(frames().size(), kPictures);
        ASSERT_EQ(audio().size(), audioSent);

        const int64_t first = startUs + (c.onCameraClock ? c.cameraErrorUs : 0);
        CheckTimes("video", frames(), first, kPictureUs);
        CheckTimes("audio", audio(), first, kAudioUs);
    }
}

// GStreamer's server sends its reports on its own schedule, over UDP to the report socket or
// interleaved: times never go back, on either transport, and stay near the machine's clock (the
// server's reports carry it).
TEST_F(RtcpTime, RealServerReportsNeverTurnTimesBack)
{
    rtsptest::ServerProcess server;
    ASSERT_TRUE(server.Start({}));
    ZelmarRTSPInput udp(nullptr, 120, 0, 0, true), tcp(nullptr, 121, 0, 0, true);
    udp.SetName("rtcp udp");
    tcp.SetName("rtcp tcp");
    rtsptest::ConfigureInput(udp, server.Port(), "h264_pcmu", StreamSchemeRtspUdp, "", "", "#timestamp=rtcp");
    rtsptest::ConfigureInput(tcp, server.Port(), "h264_pcmu", StreamSchemeRtspTcp, "", "", "#timestamp=rtcp");
    std::vector<ZelmarRTSPInput*> inputs{&udp, &tcp};
    auto of = [&](uint32_t type, uint32_t device) {
        return rtsptest::PacketsFor(host.Packets(), type,
                                    type == 1 ? rtsptest::VideoAddress(device, 0) : rtsptest::AudioAddress(device, 0));
    };
    // Past the first report (within a few seconds) and well beyond.
    rtsptest::RunUntil(inputs, 300, 30.0, [&] {
        return of(1, 120).size() >= 80 && of(1, 121).size() >= 80 && of(2, 120).size() >= 160 &&
               of(2, 121).size() >= 160;
    });
    for (uint32_t device : {120u, 121u}) {
        for (uint32_t type : {1u, 2u}) {
            SCOPED_TRACE(std::string(device == 120 ? "udp " : "tcp ") + (type == 1 ? "video" : "audio"));
            const auto frames = of(type, device);
            ASSERT_GE(frames.size(), type == 1 ? 80u : 160u);
            const int64_t intervalMs = type == 1 ? 100 : 50; // 10 pictures a second; 50 ms of audio
            for (size_t i = 1; i < frames.size(); ++i) {
                int64_t step = rtsptest::PacketTimeMs(frames[i]) - rtsptest::PacketTimeMs(frames[i - 1]);
                EXPECT_GE(step, -intervalMs) << "frame " << i;
            }
            EXPECT_LT(std::llabs(rtsptest::PacketTimeMs(frames.back()) - NowUs() / 1000), 5000);
        }
    }
}

} // namespace
