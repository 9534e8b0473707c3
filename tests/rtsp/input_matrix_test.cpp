// Every video codec with every audio codec, over UDP and over TCP, with Digest authentication,
// from the GStreamer RTSP server to the host: the host's frames decode cleanly with ffmpeg, the
// audio carries the server's test tone, frame times run forward and the codec bits are right.
// All sessions run at once in one loop, as the inputs of the plug-in do. The server replays clips
// made once at its start instead of running live sources and encoders, so other work on the machine
// can delay a mount but not make it lose its pictures or its audio; still a heavy peer test (forty
// sessions and pipelines), which ctest runs alone.

#include <gtest/gtest.h>

#include <memory>

#include "RtspInputTestSupport.h"

namespace {

using rtsptest::PacketsFor;

struct VideoKind {
    const char* name;
    const char* ffmpegFormat;
    uint32_t codeBits;
};
struct AudioKind {
    const char* name;
    const char* ffmpegInput; // how the host's frames are read back
};

const VideoKind kVideo[] = {
    {"h264", "h264", 0x40},
    {"h265", "hevc", 0},
    {"jpeg", "mjpeg", 0x8},
    {"mpeg4", "m4v", 0x20},
};
const AudioKind kAudio[] = {
    {"pcmu", "-f mulaw -ar 8000 -ac 1"},
    {"pcma", "-f mulaw -ar 8000 -ac 1"}, // A-law arrives converted to µ-law
    {"l16", "-f mulaw -ar 8000 -ac 1"},  // so does L16
    {"g726", "-f g726le -code_size 4 -sample_rate 8000"},
    {"aac", "-f aac"},
};

struct Case {
    const VideoKind* video;
    const AudioKind* audio;
    EStreamScheme scheme;
    uint32_t device;
    std::unique_ptr<ZelmarRTSPInput> input;

    std::string Name() const
    {
        return std::string(video->name) + "_" + audio->name + (scheme == StreamSchemeRtspUdp ? " udp" : " tcp");
    }
};

class InputMatrix : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }

    testhost::TestHost host;
    rtsptest::ServerProcess server;
};

TEST_F(InputMatrix, EveryCodecPairOverUdpAndTcpWithDigest)
{
    const std::string user = "viewer";
    const std::string password = "s3cret:pw@x";
    ASSERT_TRUE(server.Start({"--auth", "digest", "--user", user, "--password", password, "--replay"}));

    std::vector<Case> cases;
    uint32_t device = 1;
    const char* only = getenv("RTSP_MATRIX_ONLY"); // narrows the matrix by hand, e.g. "h265"
    for (const auto& v : kVideo) {
        if (only && *only && std::string(v.name) != only)
            continue;
        for (const auto& a : kAudio) {
            for (EStreamScheme scheme : {StreamSchemeRtspUdp, StreamSchemeRtspTcp}) {
                Case c{&v, &a, scheme, device++, nullptr};
                c.input.reset(new ZelmarRTSPInput(nullptr, c.device, 0, 0, true));
                c.input->SetName(c.Name());
                rtsptest::ConfigureInput(*c.input, server.Port(), std::string(v.name) + "_" + a.name, scheme, user,
                                         password, scheme == StreamSchemeRtspUdp ? "#timestamp=server" : "");
                cases.push_back(std::move(c));
            }
        }
    }
    std::vector<ZelmarRTSPInput*> inputs;
    for (auto& c : cases)
        inputs.push_back(c.input.get());

    auto enough = [&] {
        std::vector<testhost::Packet> all = host.Packets();
        for (const auto& c : cases) {
            if (PacketsFor(all, 1, rtsptest::VideoAddress(c.device, 0)).size() < 20)
                return false;
            if (PacketsFor(all, 2, rtsptest::AudioAddress(c.device, 0)).size() < 40)
                return false;
        }
        return true;
    };
    bool complete = rtsptest::RunUntil(inputs, 300, 40.0, enough);
    for (auto& c : cases)
        c.input.reset(); // tears the sessions down

    std::vector<testhost::Packet> all = host.Packets();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name());
        auto video = PacketsFor(all, 1, rtsptest::VideoAddress(c.device, 0));
        auto audio = PacketsFor(all, 2, rtsptest::AudioAddress(c.device, 0));
        EXPECT_GE(video.size(), 20u) << audio.size() << " audio frames";
        EXPECT_GE(audio.size(), 40u) << video.size() << " video frames";
        if (video.size() < 20 || audio.size() < 40)
            continue;

        EXPECT_EQ(video.front().Byte(50), FrameTypeI) << "the host's stream starts with a key frame";
        for (const auto& p : video)
            EXPECT_EQ(p.Code(), 0x1000000u | c.video->codeBits);
        for (const auto& p : audio)
            EXPECT_EQ(p.Code(), 0x1000080u);
        EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(video), c.video->ffmpegFormat), "");

        // Arrival-timed sessions never go back; camera-timed ones may step back when RTCP
        // synchronises the stream, by as much as the first packets were late (the sender's clock
        // replaces the estimate made from their arrival), which under load reaches a second or two.
        bool arrival = c.scheme == StreamSchemeRtspUdp;
        for (const auto* frames : {&video, &audio}) {
            for (size_t i = 1; i < frames->size(); ++i) {
                int64_t step = rtsptest::PacketTimeMs((*frames)[i]) - rtsptest::PacketTimeMs((*frames)[i - 1]);
                if (step >= 0)
                    continue;
                EXPECT_FALSE(arrival) << "frame " << i << " goes back " << -step << " ms";
                EXPECT_GT(step, -5000) << "frame " << i;
            }
            EXPECT_GT(rtsptest::PacketTimeMs(frames->back()), rtsptest::PacketTimeMs(frames->front()));
        }
        // Wall-clock times: near now, not the camera's clock base.
        EXPECT_LT(std::llabs(rtsptest::PacketTimeMs(video.back()) / 1000 - time(nullptr)), 30);

        std::string data =
            std::string(c.audio->name) == "aac" ? rtsptest::AacFramesToAdts(audio) : rtsptest::Concatenate(audio);
        std::string errors;
        std::vector<int16_t> samples = rtsptest::DecodeAudio(data, c.audio->ffmpegInput, &errors);
        EXPECT_EQ(errors, "");
        // Skip the encoder's start-up, then the 440 Hz tone must dominate.
        if (samples.size() > 4000)
            samples.erase(samples.begin(), samples.begin() + 2000);
        EXPECT_GT(rtsptest::ToneShare(samples, 440.0, 8000.0), 0.5) << samples.size() << " samples";
    }
    EXPECT_TRUE(complete);
    if (!complete || HasFailure()) {
        for (const auto& line : host.LogLines())
            printf("LOG %s\n", line.c_str());
        for (const auto& line : server.Lines())
            printf("SERVER %s\n", line.c_str());
    }
    for (const auto& line : host.LogLines())
        EXPECT_EQ(line.find(password), std::string::npos) << line;
}

} // namespace
