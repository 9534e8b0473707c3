/*
 * Feeds H.264 NAL units to the packet handler one at a time and compares the frames it hands back
 * with the expected bytes, types and times. Small bit-level builders make parameter sets and
 * slices, AnnexB joins them into the expected output, and a Session ties handler, buffers and
 * feeder together. A picture comes back only when the next one starts, so tests feed one more
 * picture than they check. The feeder records returned pictures once a key picture has been seen.
 * The later tests do the same with ffmpeg-encoded streams and need ffmpeg to run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Base64.hh"
#include "EncodedStreamCheck.h"
#include "StreamFixture.h"
#include "media/H264PacketHandler.h"

namespace {

using fixture::BitWriter;
using fixture::Bytes;

// The handler writes this four-byte form before every unit it collects, so expected frames must
// use it too.
const Bytes kStartCode = {0, 0, 0, 1};

// A Baseline SPS with fixed 25 fps timing, as x264 writes it, of the given size in macroblocks.
Bytes SpsOfMacroblocks(uint32_t widthMbs, uint32_t heightMbs, bool fixedRate = true)
{
    BitWriter w;
    w.Bits(66, 8);
    w.Bits(0xC0, 8);
    w.Bits(30, 8);
    // SPS id 0, the id that Pps() refers to, then the frame number and picture order count fields.
    // Order and coding must follow the standard's syntax, as one misplaced field shifts every
    // later one.
    w.UE(0);
    w.UE(0);
    w.UE(0);
    w.UE(2);
    w.UE(1);
    w.Bit(0);
    // Sizes are stored minus one: 20 macroblocks are written as 19 and read back as (19 + 1) * 16
    // = 320 pixels.
    w.UE(widthMbs - 1);
    w.UE(heightMbs - 1);
    // Frame macroblocks only, so the height counts whole macroblock rows; the 0 two lines down
    // says there is no cropping.
    w.Bit(1);
    w.Bit(1);
    w.Bit(0);
    w.Bit(1); // VUI
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
    w.Bit(1); // timing
    // One unit per tick on a time scale of 50. H.264 counts two ticks per frame, so the rate is 50
    // / (2 * 1) = 25.
    w.Bits(1, 32);
    w.Bits(50, 32);
    // Without this flag the handler ignores the timing above and reports 30.
    w.Bit(fixedRate);
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
    Bytes sps = {0x67};
    const Bytes body = w.Rbsp();
    sps.insert(sps.end(), body.begin(), body.end());
    return sps;
}

Bytes Sps320x240(bool fixedRate = true)
{
    return SpsOfMacroblocks(20, 15, fixedRate);
}

// Only the two ids are real syntax; tail stands in for the remaining fields. Changing it gives a
// PPS with the same id but other bytes, which is how a replacement is tested.
Bytes Pps(uint32_t id, uint8_t tail = 0x80)
{
    BitWriter w;
    w.UE(id);
    w.UE(0);
    w.Bits(tail, 8);
    Bytes pps = {0x68};
    const Bytes body = w.Rbsp();
    pps.insert(pps.end(), body.begin(), body.end());
    return pps;
}

// A slice NAL unit: header, first_mb_in_slice, slice_type and a few payload bytes.
Bytes Slice(uint8_t header, uint32_t firstMb, uint32_t sliceType, uint8_t marker = 0x5A)
{
    // The low five bits of the header give the unit type. A firstMb of 0 starts a new picture and
    // any other value continues the current one; marker makes otherwise equal slices
    // distinguishable in the output.
    BitWriter w;
    w.UE(firstMb);
    w.UE(sliceType);
    w.Bits(marker, 8);
    w.Bits(0xA5, 8);
    Bytes slice = {header};
    const Bytes body = w.Rbsp();
    slice.insert(slice.end(), body.begin(), body.end());
    return slice;
}

// Unit type 5 (0x65 & 0x1F). Slice types 5 to 9 mean the same as 0 to 4 but promise that the whole
// picture has that type, so 7 is I, and 5 and 6 below are P and B.
Bytes Idr(uint32_t firstMb = 0, uint8_t marker = 0x5A)
{
    return Slice(0x65, firstMb, 7, marker);
}
Bytes PSlice(uint32_t firstMb = 0, uint8_t marker = 0x5A)
{
    return Slice(0x41, firstMb, 5, marker);
}
// The reference bits of 0x01 are zero: no other picture is predicted from this one.
Bytes BSlice(uint32_t firstMb = 0, uint8_t marker = 0x5A)
{
    return Slice(0x01, firstMb, 6, marker);
}

Bytes AnnexB(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const auto& unit : units) {
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Member order matters: the handler takes a pointer to video, and the feeder is built from both,
// so the buffers must be constructed first and destroyed last.
struct Session {
    MediaBuffer video{"   Video Buffer", 262144, 4194304, 1.05f};
    MediaBuffer userData{"Userdata Buffer", 256, 65536, 256u};
    H264PacketHandler handler{&video};
    fixture::Feeder feeder{handler, video};

    Session() { handler.SetUserDataBuffer(&userData); }
    uint32_t Feed(const Bytes& unit, uint64_t timestamp = 0) { return feeder.Feed(unit, timestamp); }
};

TEST(H264HandlerTest, KeyPictureCarriesParameterSets)
{
    Session s;
    const Bytes sps = Sps320x240();
    const Bytes pps = Pps(0);
    const Bytes idr = Idr();
    EXPECT_EQ(s.Feed(sps, 1), 0u);
    EXPECT_EQ(s.Feed(pps, 2), 0u);
    // The IDR slice returns 0 because more slices of its picture may follow, but the key flag is
    // already set when the picture starts.
    EXPECT_EQ(s.Feed(idr, 1000), 0u);
    EXPECT_EQ(s.handler.IsKeyFrameSeen(), 1);
    // This slice has firstMb 0, so it closes the IDR picture, and the size returned is that of the
    // IDR frame with its parameter sets.
    const uint32_t size = s.Feed(PSlice(), 1040);
    const Bytes expected = AnnexB({sps, pps, idr});
    ASSERT_EQ(size, expected.size());
    ASSERT_EQ(s.feeder.Frames().size(), 1u);
    EXPECT_EQ(s.feeder.Frames()[0].data, expected);
    // Type and time describe the picture just returned, not the one being collected: 1000, not
    // 1040.
    EXPECT_EQ(s.handler.GetFrameType(), FrameTypeI);
    EXPECT_EQ(s.handler.GetTimestamp(), 1000u);
    EXPECT_EQ(s.handler.GetWidth(), 320);
    EXPECT_EQ(s.handler.GetHeight(), 240);
    EXPECT_EQ(s.handler.GetFrameRate(), 25);
    EXPECT_EQ(s.handler.GetFormatChanged(), 1);
}

TEST(H264HandlerTest, SlicesOfOnePictureMakeOneFrame)
{
    Session s;
    s.Feed(Sps320x240());
    s.Feed(Pps(0));
    // First macroblocks 40 and 80 mark b and c as further slices of a's picture. The parameter
    // sets must appear once, before a, and not before each slice.
    const Bytes a = Idr(0, 1), b = Idr(40, 2), c = Idr(80, 3);
    s.Feed(a, 10);
    s.Feed(b, 10);
    s.Feed(c, 10);
    s.Feed(PSlice(), 50);
    ASSERT_EQ(s.feeder.Frames().size(), 1u);
    EXPECT_EQ(s.feeder.Frames()[0].data, AnnexB({Sps320x240(), Pps(0), a, b, c}));
}

TEST(H264HandlerTest, NothingDeliveredBeforeTheFirstKeyPicture)
{
    Session s;
    EXPECT_EQ(s.Feed(PSlice(40), 0), 0u); // a further slice with no picture started: dropped
    EXPECT_EQ(s.Feed(PSlice(0, 1), 10), 0u);
    // P1 is returned when P2 starts, but no key frame was seen yet.
    EXPECT_GT(s.Feed(PSlice(0, 2), 20), 0u);
    // A nonzero return does not mean delivery: the host side must also check the key flag, as the
    // feeder does.
    EXPECT_TRUE(s.feeder.Frames().empty());
    // Starting the IDR picture returns P2 and sets the flag first, so P2 is delivered.
    EXPECT_GT(s.Feed(Idr(), 30), 0u);
    ASSERT_EQ(s.feeder.Frames().size(), 1u);
    EXPECT_EQ(s.feeder.Frames()[0].frameType, FrameTypeP);
    EXPECT_EQ(s.feeder.Frames()[0].timestamp, 20u);
    EXPECT_EQ(s.feeder.Frames()[0].data, AnnexB({PSlice(0, 2)}));
}

TEST(H264HandlerTest, PpsStoredByIdAndWrittenBeforeEveryKeyPicture)
{
    Session s;
    s.Feed(Sps320x240());
    s.Feed(Pps(0));
    s.Feed(Pps(0));       // identical: one entry
    s.Feed(Pps(1));       // another id: kept beside it
    s.Feed(Pps(1, 0x40)); // same id, new bytes: replaces it
    EXPECT_EQ(s.handler.GetPpsCount(), 2u);
    s.Feed(Idr(), 0);
    s.Feed(PSlice(), 40);
    s.Feed(Idr(), 80);
    s.Feed(PSlice(), 120);
    // Four pictures went in; the last is still being collected.
    ASSERT_EQ(s.feeder.Frames().size(), 3u);
    // A PPS sent once, in band, goes before every later key picture too: each decodes alone.
    const Bytes key = AnnexB({Sps320x240(), Pps(0), Pps(1, 0x40), Idr()});
    EXPECT_EQ(s.feeder.Frames()[0].data, key);
    EXPECT_EQ(s.feeder.Frames()[1].data, AnnexB({PSlice()}));
    EXPECT_EQ(s.feeder.Frames()[2].data, key);
}

TEST(H264HandlerTest, SdpParameterSetsSurviveKeyPictures)
{
    Session s;
    const Bytes sps = Sps320x240();
    const Bytes pps = Pps(0);
    // base64Encode returns an array allocated with new[], which the caller has to free. The SDP
    // attribute lists the encoded sets separated by commas.
    char* spsText = base64Encode(reinterpret_cast<const char*>(sps.data()), static_cast<unsigned>(sps.size()));
    char* ppsText = base64Encode(reinterpret_cast<const char*>(pps.data()), static_cast<unsigned>(pps.size()));
    const std::string sprop = std::string(spsText) + "," + ppsText;
    delete[] spsText;
    delete[] ppsText;
    s.handler.SetSpropParameterSets(sprop.c_str(), static_cast<uint32_t>(sprop.size()));
    EXPECT_EQ(s.handler.GetSps(), sps);
    ASSERT_EQ(s.handler.GetPpsCount(), 1u);

    s.Feed(Idr(), 0);
    // Each IDR starts at macroblock 0 and so closes the one before: three go in and two come out.
    s.Feed(Idr(), 40);
    s.Feed(Idr(), 80);
    ASSERT_EQ(s.feeder.Frames().size(), 2u);
    for (const auto& frame : s.feeder.Frames())
        EXPECT_EQ(frame.data, AnnexB({sps, pps, Idr()}));
}

TEST(H264HandlerTest, SeiGoesToUserData)
{
    Session s;
    Bytes sei(40, 0x11);
    sei[0] = 0x06;
    EXPECT_EQ(s.Feed(sei), 0u);
    EXPECT_EQ(s.handler.IsUserDataReady(), 1);
    // The SEI is stored with its header byte but without a start code.
    EXPECT_EQ(std::memcmp(s.userData.GetData(), sei.data(), sei.size()), 0);
    s.Feed(Pps(0));
    // The next unit clears the flag, so user data has to be picked up right after the call that
    // set it.
    EXPECT_EQ(s.handler.IsUserDataReady(), 0);
}

TEST(H264HandlerTest, BPicturesHoldOnePictureBack)
{
    Session s;
    s.Feed(Sps320x240());
    s.Feed(Pps(0));
    // Decode order I P B B P with times 0, 3, 1, 2, 6.
    const std::vector<std::pair<Bytes, uint64_t>> pictures = {
        {Idr(), 0}, {PSlice(), 3}, {BSlice(), 1}, {BSlice(), 2}, {PSlice(), 6}, {BSlice(), 4}, {PSlice(), 9}};
    // Seven pictures go in and five come out: the last is still being collected and the one before
    // it is held back. The first P leaves with its own time 3, ahead of 1 and 2, because no B
    // picture had been seen when it was returned.
    for (const auto& picture : pictures)
        s.Feed(picture.first, picture.second);
    const auto& frames = s.feeder.Frames();
    ASSERT_EQ(frames.size(), 5u);
    const uint8_t types[] = {FrameTypeI, FrameTypeP, FrameTypeB, FrameTypeB, FrameTypeP};
    const uint64_t times[] = {0, 3, 1, 2, 4}; // the held P (6) goes out with the B's time 4
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frameType, types[i]) << i;
        EXPECT_EQ(frames[i].timestamp, times[i]) << i;
    }
    EXPECT_EQ(s.handler.AreBPicturesSeen(), 1);
}

TEST(H264HandlerTest, WholeAccessUnitPassesUnchanged)
{
    Session s;
    const Bytes unit = AnnexB({Sps320x240(), Pps(0), Idr()});
    // A unit that already begins with a four-byte start code is returned by the same call, without
    // waiting for the next picture.
    EXPECT_EQ(s.Feed(unit, 77), unit.size());
    EXPECT_EQ(s.handler.GetFrameType(), FrameTypeI);
    EXPECT_EQ(s.handler.GetTimestamp(), 77u);
    EXPECT_EQ(s.handler.IsKeyFrameSeen(), 1);

    Bytes threeByte = {0, 0, 1};
    // Skipping four bytes swaps the first start code for the three-byte form, which the handler
    // does not accept as a whole access unit.
    threeByte.insert(threeByte.end(), unit.begin() + 4, unit.end());
    EXPECT_EQ(s.Feed(threeByte, 80), 0u);
    // Parameter sets without a slice make no picture.
    EXPECT_EQ(s.Feed(AnnexB({Sps320x240(), Pps(0)}), 90), 0u);
}

TEST(H264HandlerTest, FormatWithoutSpsOrFixedRate)
{
    Session s;
    s.Feed(Idr(), 0);
    // With no SPS to read, a key picture still sets a format: the fallback of 16x16 at 30.
    EXPECT_EQ(s.handler.GetWidth(), 16);
    EXPECT_EQ(s.handler.GetHeight(), 16);
    EXPECT_EQ(s.handler.GetFrameRate(), 30);

    Session v;
    v.Feed(Sps320x240(false));
    v.Feed(Idr(), 0);
    // The size comes from the SPS even when the rate does not.
    EXPECT_EQ(v.handler.GetWidth(), 320);
    EXPECT_EQ(v.handler.GetFrameRate(), 30);

    v.handler.Reset();
    EXPECT_EQ(v.handler.GetFrameType(), FrameTypeNone);
    EXPECT_EQ(v.handler.IsKeyFrameSeen(), 0);
    // After a reset -1 means unknown, which differs from the 16x16 fallback.
    EXPECT_EQ(v.handler.GetWidth(), -1);
    EXPECT_EQ(v.handler.GetFrameRate(), -1);
}

TEST(H264HandlerTest, FormatFollowsTheSpsOfEachKeyPicture)
{
    // The SPS is parsed once, not before every key picture: a changed one, or a format the
    // handler was reset to forget, must still reach the next key picture's format.
    struct Step {
        const char* what;
        Bytes sps; // sent before the key picture; empty: none (the stored one stays)
        bool resetFirst;
        int32_t width, height;
    };
    const Step steps[] = {
        {"first SPS", SpsOfMacroblocks(20, 15), false, 320, 240},
        {"the same SPS again", SpsOfMacroblocks(20, 15), false, 320, 240},
        {"a larger picture", SpsOfMacroblocks(40, 30), false, 640, 480},
        {"after a reset, the stored SPS", {}, true, 640, 480},
        {"after a reset, the same SPS sent again", SpsOfMacroblocks(40, 30), true, 640, 480},
        {"back to the first size", SpsOfMacroblocks(20, 15), false, 320, 240},
    };
    Session s;
    s.Feed(Pps(0));
    uint64_t time = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.resetFirst) {
            // Reset forgets the format but keeps the stored SPS, so the fourth step must reach
            // 640x480 without a new one. A parser that skips an SPS with unchanged bytes would
            // leave -1 here.
            s.handler.Reset();
            EXPECT_EQ(s.handler.GetWidth(), -1);
        }
        if (!step.sps.empty())
            s.Feed(step.sps, time);
        // The key picture sets the format as it starts; the P slice after it closes the picture,
        // so the next step begins from an ordinary stream state.
        s.Feed(Idr(), time += 40);
        s.Feed(PSlice(), time += 40);
        EXPECT_EQ(s.handler.GetWidth(), step.width);
        EXPECT_EQ(s.handler.GetHeight(), step.height);
    }
}

TEST(H264HandlerTest, DataPartitionsStayWithTheirPicture)
{
    Session s;
    s.Feed(Sps320x240());
    s.Feed(Pps(0));
    s.Feed(Idr(), 0);
    // Partition A carries the slice header; B and C (slice_id only) belong to the same picture.
    const Bytes a = Slice(0x42, 0, 5, 1);
    // Unit types 3 and 4. The byte 0x80 begins with a 1 bit, which reads as slice_id 0; taken for
    // first_mb_in_slice it would look like a new picture, so the unit type has to decide.
    const Bytes b = {0x43, 0x80, 0x11};
    const Bytes c = {0x44, 0x80, 0x22};
    s.Feed(a, 40);
    s.Feed(b, 40);
    s.Feed(c, 40);
    s.Feed(PSlice(), 80);
    ASSERT_EQ(s.feeder.Frames().size(), 2u);
    EXPECT_EQ(s.feeder.Frames()[1].data, AnnexB({a, b, c}));
    EXPECT_EQ(s.feeder.Frames()[1].frameType, FrameTypeP);
}

TEST(H264HandlerTest, HostileUnitsAreDropped)
{
    Session s;
    s.Feed(Sps320x240());
    s.Feed(Pps(0));
    // This picture stays open while the cases below are fed.
    s.Feed(Idr(), 0);

    struct Case {
        const char* what;
        Bytes unit;
    };
    // In the PPS case 23 zero bits come before the first 1, so the id is at least 2^23 - 1, far
    // above the highest allowed id of 255. The 0x41 slice has 16 zero bits and no 1 at all, so its
    // first number never ends.
    const Case cases[] = {
        {"slice header byte only", Bytes{0x65}},
        {"slice whose header runs off the end", Bytes{0x41, 0x00, 0x00}},
        {"SPS header only", Bytes{0x67}},
        {"PPS header only", Bytes{0x68}},
        {"PPS with an id beyond the standard", Bytes{0x68, 0x00, 0x00, 0x01, 0xFF}},
        {"access unit of start codes only", Bytes{0, 0, 0, 1, 0, 0, 0, 1}},
        {"access unit cut inside a slice header", Bytes{0, 0, 0, 1, 0x65}},
        {"forbidden unit types", Bytes{0x1F, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s.Feed(c.unit, 10), 0u);
    }
    // The SPS kept before the garbage still heads the next key picture.
    s.Feed(Idr(), 40);
    // This is the picture opened before the cases and closed by the IDR just fed: no garbage got
    // into its bytes or ended it early.
    ASSERT_EQ(s.feeder.Frames().size(), 1u);
    EXPECT_EQ(s.feeder.Frames()[0].data, AnnexB({Sps320x240(), Pps(0), Idr()}));
    EXPECT_EQ(s.handler.GetWidth(), 320);

    // A size beyond what the buffer holds is refused outright.
    EXPECT_EQ(s.handler.HandleFrame(s.video.GetCapacity() + 1, 0), 0u);
}

TEST(H264HandlerTest, StoredParameterSetsAreBounded)
{
    Session s;
    // All 200 ids are within the standard's 0 to 255, so it is the count limit that stops the
    // storing.
    for (uint32_t id = 0; id < 200; ++id)
        s.Feed(Pps(id));
    EXPECT_EQ(s.handler.GetPpsCount(), H264PacketHandler::kMaxPpsCount);
    // One byte over the limit. No SPS was stored earlier, so GetSps() must stay empty.
    Bytes huge(kMaxParameterSetSize + 1, 0x55);
    huge[0] = 0x67;
    s.Feed(huge);
    EXPECT_TRUE(s.handler.GetSps().empty());
    huge[0] = 0x68;
    // 0x80 reads as id 0, which is valid, so the size is the reason for refusal.
    huge[1] = 0x80;
    s.Feed(huge);
    EXPECT_EQ(s.handler.GetPpsCount(), H264PacketHandler::kMaxPpsCount);
}

TEST(H264HandlerTest, OversizedPictureIsDroppedWithThePicturesPredictedFromIt)
{
    Session s;
    s.Feed(Sps320x240());
    s.Feed(Pps(0));
    s.Feed(Idr(), 0);
    // Slices beyond the 4 MB frame limit: handing on the slices that fit would give the host a
    // picture with its lower part missing.
    Bytes big(1 << 20, 0x77);
    // First macroblock 10 makes these slices continue the open IDR picture. Five of 1 MB each take
    // it past 4 MB.
    const Bytes header = Idr(10);
    std::copy(header.begin(), header.end(), big.begin());
    for (int i = 0; i < 5; ++i)
        s.Feed(big, 0);
    // This P closes the oversized picture, which is dropped. The next call closes this P, which is
    // dropped too because its reference never reached the host.
    EXPECT_EQ(s.Feed(PSlice(), 40), 0u);
    EXPECT_EQ(s.Feed(PSlice(), 80), 0u);
    // A first slice that alone exceeds the limit drops its picture as well.
    Bytes huge(YX::kMaxVideoFrameSize, 0x77);
    const Bytes first = Idr();
    std::copy(first.begin(), first.end() - 1, huge.begin());
    EXPECT_EQ(s.Feed(huge, 120), 0u);
    EXPECT_EQ(s.Feed(PSlice(), 160), 0u);
    EXPECT_TRUE(s.feeder.Frames().empty());

    // The next key picture that fits is delivered whole, and the pictures after it.
    s.Feed(Pps(0));
    const Bytes idr = Idr();
    EXPECT_EQ(s.Feed(idr, 200), 0u);
    // Closes the IDR picture, which ends the dropping; the last call of the test then returns this
    // P.
    const uint32_t size = s.Feed(PSlice(), 240);
    ASSERT_EQ(s.feeder.Frames().size(), 1u);
    EXPECT_EQ(s.feeder.Frames()[0].data, AnnexB({Sps320x240(), Pps(0), idr}));
    EXPECT_EQ(size, s.feeder.Frames()[0].data.size());
    EXPECT_GT(s.Feed(PSlice(), 280), 0u);
}

// ---- ffmpeg-made streams ----

struct StreamCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores. The
    // test body also compares it with HighFixedRate.
    const char* name;
    int width, height, frames;
    std::string encoderArgs;
    bool monotonicTimes; // B pictures without pyramid: delivered times never go back
};

class H264StreamTest : public ::testing::TestWithParam<StreamCase> { };

TEST_P(H264StreamTest, FramesDecodeAndMatchTheSource)
{
    const StreamCase& c = GetParam();
    fixture::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string source = dir.File("in.264");
    std::string log;
    ASSERT_EQ(fixture::EncodeTestPattern(source, c.width, c.height, c.frames,
                                         "-c:v libx264 " + c.encoderArgs + " -f h264", &log),
              0)
        << log;

    const auto probed = fixture::ProbeFrames(source, "h264");
    // The loops below use one index for probed and delivered frames, so the counts must agree from
    // the start.
    ASSERT_EQ(probed.size(), static_cast<size_t>(c.frames));
    const auto stream = fixture::ProbeStream(source, "h264");

    Session s;
    // Tells the feeder which units begin a picture: slices of type 1 or 5 whose first macroblock
    // is 0. The reader starts after the header byte.
    fixture::FeedPictures(s, source, probed, [](const Bytes& unit) {
        const uint8_t type = unit[0] & 0x1F;
        if (type != 1 && type != 5)
            return false;
        H264BitReader reader(unit.data() + 1, static_cast<uint32_t>(unit.size() - 1));
        return reader.ReadUE() == 0;
    });
    // A fatal failure inside a helper only leaves the helper; this macro stops the test as well,
    // before frames are compared by index.
    ASSERT_NO_FATAL_FAILURE(fixture::ExpectDeliveredPicturesDecode(s, probed, dir.File("out.264"), "h264"));

    // Times run forward from the first delivered B picture on (before it the handler cannot know
    // that it must hold pictures back).
    const auto& frames = s.feeder.Frames();
    uint64_t lastTime = 0;
    bool holding = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].frameType == FrameTypeI, probed[i].keyFrame == 1);
        if (c.monotonicTimes && holding) {
            EXPECT_GE(frames[i].timestamp, lastTime);
        }
        // Updated after the check, so the first B picture is not compared with the P before it,
        // which may have a later time.
        holding = holding || frames[i].frameType == FrameTypeB;
        lastTime = frames[i].timestamp;
    }
    EXPECT_EQ(s.handler.GetWidth(), stream.width);
    EXPECT_EQ(s.handler.GetHeight(), stream.height);
    if (std::string(c.name) == "HighFixedRate") {
        EXPECT_EQ(s.handler.GetSpsInfo().fixed_frame_rate_flag, 1); // written with its HRD table
    }
    // The encoder ran at 25, but the handler trusts that rate only when the SPS marks it as fixed.
    const int expectedRate = s.handler.GetSpsInfo().fixed_frame_rate_flag ? 25 : 30;
    EXPECT_EQ(s.handler.GetFrameRate(), expectedRate);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, H264StreamTest,
    ::testing::Values(StreamCase{"Baseline320x240", 320, 240, 30, "-profile:v baseline -g 10", true},
                      StreamCase{"BFramesNoPyramid", 320, 240, 40, "-bf 2 -g 12 -x264-params b-pyramid=none", true},
                      StreamCase{"MultiSliceBPyramid", 640, 480, 30, "-bf 3 -g 15 -slices 4", false},
                      StreamCase{"Cropped346x198", 346, 198, 12, "-bf 0 -g 5", true},
                      StreamCase{"Interlaced720x576", 720, 576, 12, "-flags +ildct+ilme -g 6", false},
                      StreamCase{"FullHd1080p", 1920, 1080, 8, "-preset ultrafast -g 4", true},
                      StreamCase{"HighFixedRate", 640, 360, 20,
                                 "-bf 2 -g 8 -x264-params force-cfr=1:nal-hrd=cbr -b:v 500k "
                                 "-maxrate 500k -bufsize 500k",
                                 false}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(H264StreamSdpTest, ParameterSetsFromSdpOnly)
{
    // A stream whose SPS and PPS come only in the SDP, as many cameras send it.
    fixture::TempDir dir;
    const std::string source = dir.File("in.264");
    int status = 0;
    // A key picture at least every 5 frames makes the handler insert the SDP's sets several times
    // within the 20 pictures.
    fixture::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 20 "
                        "-pix_fmt yuv420p -c:v libx264 -g 5 -f h264 '" +
                            source + "'",
                        &status);
    ASSERT_EQ(status, 0);
    const auto units = fixture::SplitAnnexB(fixture::ReadFile(source));

    std::string sprop;
    for (const auto& unit : units) {
        const uint8_t type = unit[0] & 0x1F;
        // The comma appears once a second set is added, so only the first two sets are taken and
        // later repeats are skipped.
        if ((type == 7 || type == 8) && sprop.find(',') == std::string::npos) {
            char* text = base64Encode(reinterpret_cast<const char*>(unit.data()), static_cast<unsigned>(unit.size()));
            sprop += sprop.empty() ? text : std::string(",") + text;
            delete[] text;
        }
    }
    Session s;
    s.handler.SetSpropParameterSets(sprop.c_str(), static_cast<uint32_t>(sprop.size()));
    uint64_t t = 0;
    for (const auto& unit : units) {
        const uint8_t type = unit[0] & 0x1F;
        // Leaves out the in-band sets, so the ones in the output can come only from the SDP.
        if (type == 7 || type == 8)
            continue;
        s.Feed(unit, t += 40);
    }
    // Of 20 pictures the last is never closed, which leaves 19; with B pictures one more is held
    // back, which leaves 18.
    const size_t expected = s.handler.AreBPicturesSeen() ? 18 : 19;
    ASSERT_EQ(s.feeder.Frames().size(), expected);
    const std::string output = dir.File("out.264");
    fixture::WriteFile(output, s.feeder.Concatenated());
    // Decoding without errors shows that the sets were written before the key pictures, since the
    // fed units carried none.
    EXPECT_EQ(fixture::DecodeErrors(output, "h264"), "");
    EXPECT_EQ(fixture::ProbeFrames(output, "h264").size(), expected);
    EXPECT_EQ(s.handler.GetWidth(), 320);
}

} // namespace
