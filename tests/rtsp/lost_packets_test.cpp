// Packets lost on the way (a UDP loss, or a reordering wait given up) leave a gap in the RTP
// sequence. The picture it touches must never reach the host as if whole: a picture missing a
// slice is dropped, the slices after a lost first slice must not join the picture before, and
// video resumes at the next key frame, while audio goes on. A scripted peer replays an
// ffmpeg-made H.264 or H.265 clip of four slices per picture, with the audio of a PCMU track
// between its pictures, and leaves out chosen packets; the input runs over TCP, where a gap is
// given up at once, as on UDP after the reordering wait.

#include <gtest/gtest.h>

#include "NalClip.h"

namespace {

using rtsptest::ClipPacket;
using rtsptest::Nal;
using rtsptest::NalCodec;

const size_t kSlices = 4;
const size_t kPictures = 30; // keys at 0, 10 and 20
const size_t kAudioPerPicture = 5;

size_t SlicesIn(const std::string& frame, NalCodec codec)
{
    size_t slices = 0;
    for (size_t i = 0; i + 4 < frame.size(); ++i) {
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
            uint8_t first = static_cast<uint8_t>(frame[i + 3]);
            slices +=
                codec == NalCodec::H264 ? ((first & 0x1F) == 1 || (first & 0x1F) == 5) : ((first >> 1) & 0x3F) <= 31;
            i += 2;
        }
    }
    return slices;
}

struct Codec {
    const char* name;
    NalCodec codec;
    const char* encoder;
    const char* sdpName;
    const char* fmtp;
    VideoCodecId id;
    const char* format;
};

const Codec kCodecs[] = {
    {"H.264", NalCodec::H264, "-c:v libx264 -x264-params slices=4:repeat-headers=1 -f h264", "H264",
     "packetization-mode=1", VideoCodecH264, "h264"},
    {"H.265", NalCodec::H265, "-c:v libx265 -x265-params slices=4:log-level=error -f hevc", "H265", "", VideoCodecH265,
     "hevc"},
};

// The video packets with five 20 ms PCMU packets after each picture's last one (on channel 2).
std::string WithAudio(const std::vector<ClipPacket>& video, const std::function<bool(const ClipPacket&)>& keep,
                      size_t* audioSent)
{
    std::string out;
    uint16_t audioSeq = 7000;
    *audioSent = 0;
    for (size_t k = 0; k < video.size(); ++k) {
        if (keep(video[k]))
            out += video[k].framed;
        bool pictureEnds = k + 1 == video.size() || video[k + 1].picture != video[k].picture;
        if (!pictureEnds)
            continue;
        for (size_t a = 0; a < kAudioPerPicture; ++a) {
            uint32_t timestamp = static_cast<uint32_t>((video[k].picture * kAudioPerPicture + a) * 160);
            out += rtsptest::InterleavedRtp(2, 0, false, audioSeq++, timestamp, 0x5555, std::string(160, '\x7f'));
            ++*audioSent;
        }
    }
    return out;
}

class LostPackets : public rtsptest::HostTest {
protected:
    static void SetUpTestSuite()
    {
        for (size_t i = 0; i < 2; ++i) {
            std::string error;
            std::string es = rtsptest::MakeClip(
                "lost.es", "testsrc=size=640x360:rate=10", 3,
                std::string("-g 10 -keyint_min 10 -sc_threshold 0 -bf 0 ") + kCodecs[i].encoder, &error);
            clips[i] = new Clip{rtsptest::SplitAnnexB(es, kCodecs[i].codec), error};
        }
    }
    static void TearDownTestSuite()
    {
        for (Clip*& clip : clips) {
            delete clip;
            clip = nullptr;
        }
    }

    struct Clip {
        std::vector<Nal> nals;
        std::string error;
        // The index of slice 'slice' of 'picture' among the clip's units.
        size_t SliceUnit(size_t picture, size_t slice) const
        {
            size_t seen = 0;
            for (size_t k = 0; k < nals.size(); ++k) {
                if (nals[k].picture == picture && nals[k].slice && seen++ == slice)
                    return k;
            }
            return nals.size();
        }
    };
    static Clip* clips[2];
};

LostPackets::Clip* LostPackets::clips[2] = {nullptr, nullptr};

struct LossCase {
    const char* name;
    size_t picture, slice;   // the slice whose packets go missing
    bool onlyMiddleFragment; // only one fragment from its middle (the slice must be fragmented)
    // What the host gets: pictures before 'firstLost', then from the key picture 'resume' on. The
    // clip's markers end pictures, so each leaves at its last packet, the clip's last one too.
    size_t firstLost, resume;
};

TEST_F(LostPackets, TouchedPictureDroppedVideoResumesAtKeyAudioFlows)
{
    // A picture leaves at its marker, so a loss at the start of the next one takes nothing
    // before it.
    const LossCase cases[] = {
        {"middle slice of a P picture", 3, 2, false, 3, 10},
        {"first slice of a P picture", 5, 0, false, 5, 10},
        {"last slice before a key picture", 19, 3, false, 19, 20},
        {"one fragment inside the first slice of a key picture", 10, 0, true, 10, 20},
    };
    uint32_t device = 100;
    for (size_t codec = 0; codec < 2; ++codec) {
        for (const LossCase& c : cases) {
            const Codec& k = kCodecs[codec];
            SCOPED_TRACE(std::string(k.name) + ": " + c.name);
            const Clip& clip = *clips[codec];
            ASSERT_EQ(rtsptest::PictureCount(clip.nals), kPictures) << clip.error;
            host.ClearPackets();
            std::vector<ClipPacket> packets = rtsptest::Packetize(clip.nals, k.codec, 100, 0x3333, 9000, 300);
            const size_t lostUnit = clip.SliceUnit(c.picture, c.slice);
            size_t fragments = 0, middle = 0;
            for (const ClipPacket& p : packets)
                fragments += p.nal == lostUnit;
            if (c.onlyMiddleFragment) {
                ASSERT_GE(fragments, 3u) << "the key slice must span several packets";
                middle = fragments / 2;
            }
            size_t fragment = 0;
            auto keep = [&](const ClipPacket& p) {
                if (p.nal != lostUnit)
                    return true;
                return c.onlyMiddleFragment && fragment++ != middle;
            };
            size_t audioSent = 0;
            const std::string stream = WithAudio(packets, keep, &audioSent);

            rtsptest::ScriptedInput scripted(++device,
                                             rtsptest::MakeSdp({rtsptest::VideoSection(k.sdpName, 96, "v", k.fmtp),
                                                                rtsptest::MediaSection("audio", "PCMU", 0, 8000, "a")}),
                                             stream, k.id, 640, 360);
            const size_t expected = c.firstLost + (kPictures - c.resume);
            auto video = [&] { return scripted.Video(host); };
            auto audio = [&] { return scripted.Audio(host); };
            scripted.Run(15.0, [&] { return video().size() >= expected && audio().size() >= audioSent; });
            const auto frames = video();

            EXPECT_EQ(frames.size(), expected);
            for (size_t i = 0; i < frames.size(); ++i) {
                // Every frame is one whole picture: none lacks a slice, none took another's.
                EXPECT_EQ(SlicesIn(frames[i].data, k.codec), kSlices) << "frame " << i;
                const size_t picture = i < c.firstLost ? i : c.resume + (i - c.firstLost);
                EXPECT_EQ(frames[i].Byte(50) == FrameTypeI, picture % 10 == 0) << "frame " << i;
            }
            EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(frames), k.format), "");
            EXPECT_EQ(audio().size(), audioSent) << "audio stops with the video";
        }
    }
}

} // namespace
