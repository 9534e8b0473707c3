// MPEG-4 Part 2 video with each audio codec from a scripted RTSP peer that replays an ffmpeg-made clip
// over the RTSP connection (RFC 3016 packets, one picture per marker): the host's frames decode
// and the tone comes through. Here the packets are ours to shape (several per picture, audio
// interleaved); the input matrix receives the same codec from the GStreamer server.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "RtspInputTestSupport.h"
#include "ScriptedRtspPeer.h"

namespace {

using rtsptest::PacketsFor;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string rather than
// an error, so the size checks in the test are what catch it.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The elementary stream cut into pictures, each with the headers that come before it.
std::vector<std::string> Pictures(const std::string& es, std::string& config)
{
    // Offsets of the 00 00 01 start codes. The loop bound keeps the code byte at offset + 3 inside
    // the data for the loop below.
    std::vector<size_t> codes;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1)
            codes.push_back(i);
    }
    std::vector<std::string> pictures;
    size_t start = 0;
    bool sawVop = false;
    // The first header after the latest picture, or npos if none has come. A run of headers thus
    // moves as a whole to the picture it precedes.
    size_t headerStart = std::string::npos;
    // With headers at 0 and 20, pictures at 50 and 900, a header at 1500 and a picture at 1507,
    // config is bytes 0-49 and the cuts fall at 900 and 1500. The first picture starts at 0, so it
    // still carries the config bytes in band.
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
    // The last picture has no successor to close it and runs to the end of the data. Data without
    // a picture code also comes back as one entry, but config is then left untouched.
    pictures.push_back(es.substr(start));
    return pictures;
}

using rtsptest::Hex;

// One audio codec as the peer sends it: how ffmpeg makes it, its SDP line and its packets.
struct AudioCodec {
    const char* name;
    const char* ffmpegOutput; // the tone's encoding
    const char* rtpmap;       // codec/rate
    int payloadType;
    // Empty leaves the fmtp line out of the SDP; it must not be null, as the test reads its first
    // character.
    const char* fmtp;
    unsigned bytesPerPacket; // 20 ms; 0 = AAC frames from ADTS
    // The RTP timestamp step at 8 kHz: 160 is 20 ms, an AAC frame's 1024 is 128 ms.
    unsigned samplesPerPacket;
    // This may differ from what is sent: PCMA and L16 are expected to reach the host as mu-law.
    const char* hostFormat; // how the host's frames are read back
};

const AudioCodec kCodecs[] = {
    {"PCMU", "-f mulaw", "PCMU/8000", 0, "", 160, 160, "-f mulaw -ar 8000 -ac 1"},
    {"PCMA", "-f alaw", "PCMA/8000", 8, "", 160, 160, "-f mulaw -ar 8000 -ac 1"},
    {"L16", "-f s16be", "L16/8000/1", 97, "", 320, 160, "-f mulaw -ar 8000 -ac 1"},
    {"G726-32", "-c:a g726le -b:a 32k -f g726le", "G726-32/8000", 98, "", 80, 160,
     "-f g726le -code_size 4 -sample_rate 8000"},
    {"MPEG4-GENERIC", "-c:a aac -b:a 24k -f adts", "MPEG4-GENERIC/8000/1", 99,
     "streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1588", 0,
     1024, "-f aac"},
};

// RTP payloads of 20 ms each, or one AAC frame with its AU header section each.
std::vector<std::string> AudioPayloads(const AudioCodec& codec, const std::string& data)
{
    std::vector<std::string> payloads;
    if (codec.bytesPerPacket) {
        // Only full packets are made; a tail shorter than 20 ms is dropped.
        for (size_t at = 0; at + codec.bytesPerPacket <= data.size(); at += codec.bytesPerPacket)
            payloads.push_back(data.substr(at, codec.bytesPerPacket));
        return payloads;
    }
    for (size_t at = 0; at + 7 <= data.size();) {
        const auto* h = reinterpret_cast<const uint8_t*>(data.data() + at);
        // The 13-bit ADTS frame length is spread over three bytes and counts the header too, which
        // is 7 bytes, or 9 when a CRC follows.
        size_t length = ((h[3] & 3u) << 11) | (h[4] << 3) | (h[5] >> 5);
        size_t header = (h[1] & 1) ? 7 : 9;
        // A length no larger than its header would make the subtraction below wrap, and a frame
        // cut off at the end of the data can't be sent whole; either ends the list.
        if (length <= header || at + length > data.size())
            break;
        size_t au = length - header;
        // The first two bytes say that 16 bits of AU headers follow: a 13-bit size and a 3-bit
        // index of 0, matching sizelength and indexlength in the fmtp. A 200-byte frame gives 06
        // 40, which is 200 shifted left by 3.
        std::string payload = {0, 16, static_cast<char>(au >> 5), static_cast<char>((au & 31) << 3)};
        payloads.push_back(payload + data.substr(at + header, au));
        at += length;
    }
    return payloads;
}

class Mpeg4Input : public ::testing::TestWithParam<AudioCodec> {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    // Runs before the host member is destroyed, so the callback is cleared while its host still
    // exists.
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }
    testhost::TestHost host;
};

TEST_P(Mpeg4Input, ReplayedClipDecodesWithItsAudio)
{
    const AudioCodec& codec = GetParam();
    std::string video = rtsptest::TempPath("clip.m4v"), audio = rtsptest::TempPath("tone.audio");
    int status = 0;
    std::string out = rtsptest::RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x128:rate=10 -t 3 -c:v mpeg4 -g 10 -bf 0 -f m4v " +
            video + " -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -ac 1 -ar 8000 " + codec.ffmpegOutput + " " +
            audio,
        &status);
    ASSERT_EQ(status, 0) << out;
    std::string config;
    std::vector<std::string> pictures = Pictures(ReadFile(video), config);
    std::vector<std::string> sound = AudioPayloads(codec, ReadFile(audio));
    // Both files are in memory by now, and removing them before the checks below keeps a failed
    // check from leaving them behind.
    unlink(video.c_str());
    unlink(audio.c_str());
    ASSERT_GE(pictures.size(), 25u);
    ASSERT_FALSE(config.empty());
    ASSERT_GE(sound.size(), 20u);

    rtsptest::ScriptedRtspPeer peer;
    std::string rtpmap = codec.rtpmap;
    std::string pt = std::to_string(codec.payloadType);
    std::string audioSection = "m=audio 0 RTP/AVP " + pt + "\r\na=rtpmap:" + pt + " " + rtpmap + "\r\n" +
                               (*codec.fmtp ? "a=fmtp:" + pt + " " + codec.fmtp + "\r\n" : std::string()) +
                               "a=control:a\r\n";
    peer.sdp = rtsptest::MakeSdp(
        {rtsptest::VideoSection("MP4V-ES", 96, "v", "profile-level-id=1;config=" + Hex(config)), audioSection});
    // The lambda refers to the clip's vectors, which are declared before the peer and so outlive
    // it. The whole clip goes out in one burst; the RTP timestamps alone carry its pace.
    peer.afterPlay = [&](int socket) {
        std::string burst;
        uint16_t seq = 1000, aseq = 7;
        size_t next = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const std::string& p = pictures[i];
            for (size_t at = 0; at < p.size(); at += 1200) {
                // A 3000-byte picture goes out as 1200, 1200 and 600 bytes, with the marker on the
                // third only. All share one timestamp, which advances by 9000 per picture, 100 ms
                // at 90 kHz.
                bool last = at + 1200 >= p.size();
                burst += rtsptest::InterleavedRtp(0, 96, last, seq++, static_cast<uint32_t>(i * 9000), 0x1111,
                                                  p.substr(at, 1200));
            }
            // The audio of the picture's 100 ms.
            uint64_t until = (i + 1) * 800; // samples
            // Sends each packet that starts before the picture's end: five 160-sample packets per
            // picture, while 1024-sample AAC frames go one each with the first four pictures and
            // none with the fifth, since 4096 is past 4000. Sound starting after the last
            // picture's end is not sent.
            while (next < sound.size() && next * codec.samplesPerPacket < until) {
                burst +=
                    rtsptest::InterleavedRtp(2, static_cast<uint8_t>(codec.payloadType), true, aseq++,
                                             static_cast<uint32_t>(next * codec.samplesPerPacket), 0x2222, sound[next]);
                ++next;
            }
        }
        rtsptest::SendAll(socket, burst);
    };

    ZelmarRTSPInput input(nullptr, 70, 0, 0, true);
    input.SetCodec(VideoCodecMpeg4);
    rtsptest::ConfigureInput(input, peer.Port(), "cam", StreamSchemeRtspTcp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{&input};
    auto frames = [&](uint32_t type, MediaAddress a) { return PacketsFor(host.Packets(), type, a); };
    // Running out of time also ends the loop, so the counts are asserted again below. The slack is
    // added on the left because subtracting from an unsigned size could wrap.
    rtsptest::RunUntil(inputs, 300, 10.0, [&] {
        return frames(1, rtsptest::VideoAddress(70, 0)).size() + 1 >= pictures.size() &&
               frames(2, rtsptest::AudioAddress(70, 0)).size() + 2 >= sound.size();
    });
    auto v = frames(1, rtsptest::VideoAddress(70, 0));
    auto a = frames(2, rtsptest::AudioAddress(70, 0));
    // The last picture may wait for the next one's start; every other picture reaches the host.
    ASSERT_GE(v.size() + 1, pictures.size());
    EXPECT_EQ(v.front().Byte(50), FrameTypeI);
    for (const auto& p : v)
        EXPECT_EQ(p.Code(), 0x1000020u);
    EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(v), "m4v"), "");
    for (size_t i = 1; i < v.size(); ++i)
        EXPECT_GT(rtsptest::PacketTimeMs(v[i]), rtsptest::PacketTimeMs(v[i - 1]));

    ASSERT_GE(a.size() + 2, sound.size());
    for (const auto& p : a)
        EXPECT_EQ(p.Code(), 0x1000080u);
    // Equal times pass here, whereas picture times must strictly rise.
    for (size_t i = 1; i < a.size(); ++i)
        EXPECT_GE(rtsptest::PacketTimeMs(a[i]), rtsptest::PacketTimeMs(a[i - 1]));
    // The aac format of ffmpeg reads ADTS, so AAC frames are put into it first; the other codecs'
    // frames are simply joined.
    std::string data =
        std::string(codec.name) == "MPEG4-GENERIC" ? rtsptest::AacFramesToAdts(a) : rtsptest::Concatenate(a);
    std::string errors;
    std::vector<int16_t> samples = rtsptest::DecodeAudio(data, codec.hostFormat, &errors);
    EXPECT_EQ(errors, "");
    // Leaves the first quarter second out of the measurement, but only when over 2000 samples
    // remain.
    if (samples.size() > 4000)
        samples.erase(samples.begin(), samples.begin() + 2000);
    // Any byte is a valid mu-law sample, so an error-free decode proves little there; the 440 Hz
    // share shows that the sound itself survived.
    EXPECT_GT(rtsptest::ToneShare(samples, 440.0, 8000.0), 0.5) << samples.size() << " samples";
}

INSTANTIATE_TEST_SUITE_P(EveryAudioCodec, Mpeg4Input, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<AudioCodec>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // G726-32 becomes G726_32.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
