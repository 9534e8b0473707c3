// Pictures leave when their last packet arrives (the RTP marker bit), once the stream has shown
// that its markers end pictures; streams that mark every slice, or nothing, still give whole
// pictures by the next-picture rule. ffmpeg-made clips go through our RTP source and the packet
// handler as the session feeds them, and what comes out must decode cleanly, picture for picture.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BasicUsageEnvironment.hh"
#include "H264VideoRTPSource.hh"
#include "H265VideoRTPSource.hh"
#include "RtpPackets.h"
#include "StreamFixture.h"
#include "tests/compat/RtpTestSupport.h"
#include "media/H264PacketHandler.h"
#include "media/H265PacketHandler.h"

namespace {

using fixture::Bytes;
using rtppackets::Codec;
using rtppackets::Marker;

struct Delivered {
    Bytes bytes;
    size_t packet; // index of the packet whose call handed it out
    uint8_t frameType;
    uint64_t timestamp;
};

// The session's road for video units, without the host: frame each unit, ask for the next one
// where the handler wants it.
class Receiver {
public:
    Receiver(UsageEnvironment& env, Codec codec)
        : m_video("   Video Buffer", 262144, 4194304, 1.05f),
          m_userData("Userdata Buffer", 256, 65536, 256u)
    {
        if (codec == Codec::H264) {
            m_handler.reset(new H264PacketHandler(&m_video));
            m_source = H264VideoRTPSource::createNew(env, nullptr, 96);
        } else {
            m_handler.reset(new ipcam::H265PacketHandler(&m_video));
            m_source = H265VideoRTPSource::createNew(env, nullptr, 96, False);
        }
        m_handler->SetUserDataBuffer(&m_userData);
        uint32_t granted = 0;
        m_video.GetBuffer(262144, &granted);
        Request();
    }
    ~Receiver() { Medium::close(m_source); }

    void Feed(const std::vector<Bytes>& packets)
    {
        for (const Bytes& p : packets) {
            m_source->DeliverPacketInPlace(const_cast<uint8_t*>(p.data()), static_cast<unsigned>(p.size()),
                                           transport::StreamArrivalNow());
            ++m_packet;
        }
    }

    std::vector<Delivered> frames;
    NalVideoPacketHandler& handler() { return *m_handler; }

private:
    static void OnUnit(void* data, unsigned size, unsigned truncated, timeval, unsigned, timeval, ext::FrameFlags flags)
    {
        auto* self = static_cast<Receiver*>(data);
        if (flags & ext::FrameFlagDiscontinuity)
            self->m_handler->DropPicture(); // as the session does
        if (size != 0 && truncated == 0) {
            self->m_handler->SetUnitEndsPicture((flags & ext::FrameFlagMarker) != 0);
            uint32_t n = self->m_handler->HandleFrame(size, 40 * (self->m_packet + 1));
            for (; n != 0; n = self->m_handler->TakePendingFrame()) {
                if (!self->m_handler->IsKeyFrameSeen())
                    continue;
                const uint8_t* at = self->m_handler->FrameData();
                self->frames.push_back({Bytes(at, at + n), self->m_packet, self->m_handler->GetFrameType(),
                                        self->m_handler->GetTimestamp()});
            }
        }
        self->Request();
    }
    void Request()
    {
        uint32_t room = 0;
        uint8_t* target = m_handler->UnitTarget(&room);
        m_source->getNextFrame(target, room, &OnUnit, this, nullptr, nullptr);
    }

    MediaBuffer m_video;
    MediaBuffer m_userData;
    std::unique_ptr<NalVideoPacketHandler> m_handler;
    MultiFramedRTPSource* m_source = nullptr;
    size_t m_packet = 0;
};

struct Clip {
    std::vector<Bytes> units;
    std::string error;
};

const Clip& GetClip(Codec codec, int slices, int bframes = 0)
{
    static std::map<std::vector<int>, Clip> clips;
    const std::vector<int> key{static_cast<int>(codec), slices, bframes};
    auto it = clips.find(key);
    if (it != clips.end())
        return it->second;
    fixture::TempDir dir;
    const std::string path = dir.File("clip.es");
    const std::string slicing = std::to_string(slices);
    const std::string b = std::to_string(bframes);
    const std::string encoder =
        codec == Codec::H264
            ? "libx264 -preset ultrafast -bf " + b + " -g 6 -x264-params slices=" + slicing + " -f h264"
            : "libx265 -preset ultrafast -x265-params log-level=error:bframes=" + b + ":keyint=6:slices=" + slicing +
                  " -f hevc";
    Clip clip;
    clip.error = fixture::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v "
                                     "14 -pix_fmt yuv420p -c:v " +
                                     encoder + " '" + path + "'");
    clip.units = fixture::SplitAnnexB(fixture::ReadFile(path));
    return clips.emplace(key, std::move(clip)).first->second;
}

// Decoded pictures of an elementary stream; -1 when the decoder complained.
int DecodedPictures(const std::vector<Delivered>& frames, Codec codec)
{
    fixture::TempDir dir;
    Bytes es;
    for (const Delivered& f : frames)
        es.insert(es.end(), f.bytes.begin(), f.bytes.end());
    const std::string path = dir.File("out.es");
    fixture::WriteFile(path, es);
    const std::string format = codec == Codec::H264 ? "h264" : "hevc";
    const std::string errors =
        fixture::RunCommand("ffmpeg -nostdin -v error -f " + format + " -i '" + path + "' -f null - 2>&1");
    if (!errors.empty())
        return -1;
    const std::string count = fixture::RunCommand("ffprobe -v error -f " + format +
                                                  " -count_frames -select_streams v:0 "
                                                  "-show_entries stream=nb_read_frames -of csv=p=0 '" +
                                                  path + "'");
    return std::atoi(count.c_str());
}

struct Case {
    const char* name;
    Codec codec;
    int slices;
    Marker marker;
    bool atMarker; // pictures leave with their last packet once learnt
};

class MarkerDelivery : public WithEnvironment<::testing::TestWithParam<Case>> { };

TEST_P(MarkerDelivery, PicturesArriveWholeAndAtTheMarkerWhenItCanBeTrusted)
{
    const Case& c = GetParam();
    const Clip& clip = GetClip(c.codec, c.slices);
    ASSERT_FALSE(clip.units.empty()) << clip.error;
    const rtppackets::Stream stream = rtppackets::Packetize(clip.units, c.codec, 600, c.marker);

    // The index of each picture's last packet.
    std::vector<size_t> lastPacket;
    {
        const auto aus = rtppackets::GroupAccessUnits(clip.units, c.codec);
        ASSERT_EQ(aus.size(), stream.pictures);
        size_t at = 0;
        for (const auto& au : aus) {
            for (const Bytes& unit : au.units)
                at += unit.size() <= 600 ? 1 : ((unit.size() - (c.codec == Codec::H264 ? 1 : 2)) + 599) / 600;
            lastPacket.push_back(at - 1);
        }
        ASSERT_EQ(at, stream.packets.size());
    }

    Receiver receiver(*env, c.codec);
    receiver.Feed(stream.packets);
    const size_t out = receiver.frames.size();

    EXPECT_EQ(receiver.handler().IsMarkerTrusted(), c.atMarker);
    if (c.atMarker) {
        // Once the markers are learnt pictures leave with their last packet, the last one too.
        ASSERT_EQ(out, stream.pictures);
        for (size_t k = NalVideoPacketHandler::kMarkerConfirmations; k < out; ++k)
            EXPECT_EQ(receiver.frames[k].packet, lastPacket[k]) << "picture " << k << " left late";
    } else {
        // The next-picture rule: the last picture is still being put together.
        ASSERT_EQ(out + 1, stream.pictures);
        for (size_t k = 0; k < out; ++k)
            EXPECT_GT(receiver.frames[k].packet, lastPacket[k]);
    }
    for (size_t k = 0; k < out; k += 6)
        EXPECT_EQ(receiver.frames[k].frameType, FrameTypeI) << "picture " << k;
    EXPECT_EQ(DecodedPictures(receiver.frames, c.codec), static_cast<int>(out)) << "every picture whole";
}

const Case kCases[] = {
    {"H264MarkerOnLastPacket", Codec::H264, 1, Marker::LastOfPicture, true},
    {"H264SlicesMarkerOnLastPacket", Codec::H264, 3, Marker::LastOfPicture, true},
    {"H264SlicesMarkerOnEverySlice", Codec::H264, 3, Marker::EverySlice, false},
    {"H264NoMarker", Codec::H264, 3, Marker::Never, false},
    {"H265MarkerOnLastPacket", Codec::H265, 1, Marker::LastOfPicture, true},
    {"H265SlicesMarkerOnEverySlice", Codec::H265, 3, Marker::EverySlice, false},
    {"H265NoMarker", Codec::H265, 1, Marker::Never, false},
};

INSTANTIATE_TEST_SUITE_P(Streams, MarkerDelivery, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// After a loss the learnt trust stays, and a picture whose marker came is not kept waiting.
TEST_F(MarkerDelivery, AUnitLostMidPictureKeepsTheLearntMarker)
{
    const Clip& clip = GetClip(Codec::H264, 3);
    ASSERT_FALSE(clip.units.empty()) << clip.error;
    rtppackets::Stream stream = rtppackets::Packetize(clip.units, Codec::H264, 600, Marker::LastOfPicture);
    Receiver receiver(*env, Codec::H264);
    const size_t cut = stream.packets.size() / 2;
    std::vector<Bytes> first(stream.packets.begin(), stream.packets.begin() + static_cast<long>(cut));
    std::vector<Bytes> rest(stream.packets.begin() + static_cast<long>(cut + 1), stream.packets.end());
    receiver.Feed(first);
    ASSERT_TRUE(receiver.handler().IsMarkerTrusted());
    receiver.Feed(rest);
    EXPECT_TRUE(receiver.handler().IsMarkerTrusted());
    EXPECT_FALSE(receiver.handler().IsMarkerUntrusted());
}

// B pictures need one picture held back: the stream leaves the in-place road for pooled frames
// for good, and every picture still arrives whole, in decoding order, with times that never go back.
TEST_F(MarkerDelivery, BPicturesAfterLearntMarkersStillArriveWholeWithTimesForward)
{
    for (Codec codec : {Codec::H264, Codec::H265}) {
        const Clip& clip = GetClip(codec, 1, 2);
        ASSERT_FALSE(clip.units.empty()) << clip.error;
        const rtppackets::Stream stream = rtppackets::Packetize(clip.units, codec, 600, Marker::LastOfPicture);
        Receiver receiver(*env, codec);
        receiver.Feed(stream.packets);
        EXPECT_TRUE(receiver.handler().IsMarkerTrusted());
        EXPECT_TRUE(receiver.handler().AreBPicturesSeen());
        EXPECT_FALSE(receiver.handler().IsAssemblingInPlace());
        // The picture held back at the end never leaves.
        ASSERT_EQ(receiver.frames.size() + 1, stream.pictures);
        EXPECT_EQ(DecodedPictures(receiver.frames, codec), static_cast<int>(receiver.frames.size()));
        for (size_t k = 1; k < receiver.frames.size(); ++k)
            EXPECT_GE(receiver.frames[k].timestamp, receiver.frames[k - 1].timestamp) << "picture " << k;
    }
}

} // namespace
