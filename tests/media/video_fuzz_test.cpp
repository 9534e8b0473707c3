// A short, deterministic fuzz run over the video framing: real ffmpeg-made streams, mutated the way
// a broken network or a hostile peer would, must neither crash, hang nor grow memory.

#include <gtest/gtest.h>

#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "StreamFixture.h"
#include "media/H264PacketHandler.h"
#include "media/H264Sps.h"
#include "media/H265PacketHandler.h"
#include "media/H265ParameterSetParser.h"

namespace {

using fixture::Bytes;

// Encodes a short clip of 24 small pictures, so that many rounds over it stay quick. A failing
// ffmpeg is recorded but does not stop the caller, which therefore checks for an empty result
// itself.
std::vector<Bytes> MakeUnits(const std::string& encoder, const std::string& format)
{
    fixture::TempDir dir;
    const std::string path = dir.File("in.es");
    int status = 0;
    fixture::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 24 "
                        "-pix_fmt yuv420p -c:v " +
                            encoder + " -f " + format + " '" + path + "'",
                        &status);
    EXPECT_EQ(status, 0);
    return fixture::SplitAnnexB(fixture::ReadFile(path));
}

// One mutation of a unit: bit flips, truncation, a run of zeros (huge exp-Golomb values), bytes
// of 0xFF, a duplicated tail, or an emulation-prevention pattern.
Bytes Mutate(const Bytes& unit, std::mt19937& rng, size_t headerBytes)
{
    Bytes out = unit;
    // The cases below index the first byte and pick positions inside the unit, which needs at
    // least one byte.
    if (out.empty())
        return out;
    // A position from 0 to n - 1. For n = 0 it gives 0, since n - 1 would wrap round to a huge
    // upper bound.
    auto pick = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
    // Kept within the unit, or the subtractions from its size below would wrap round for a unit
    // shorter than its header.
    const size_t from = std::min(headerBytes, out.size());
    // Values 0 to 5 have their own case and 6 falls to the default, so each mutation is about
    // equally likely.
    switch (rng() % 7) {
    case 0:
        // Four flips of one bit each; two may meet on the same bit and cancel out. For a unit that
        // is nothing but header the position equals the size, and the check skips it.
        for (int i = 0; i < 4; ++i) {
            const size_t at = from + pick(out.size() - from);
            if (at < out.size())
                out[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        break;
    case 1:
        // The new length runs from 0 to the full size, so the result may be empty, lose part of
        // its header or stay as it was.
        out.resize(pick(out.size() + 1));
        break;
    case 2: {
        // The added 1 lets the run also go at the very end. It is 8 to 15 bytes long.
        const size_t at = from + pick(out.size() - from + 1);
        if (at <= out.size())
            out.insert(out.begin() + static_cast<long>(at), 8 + rng() % 8, 0x00);
        break;
    }
    case 3: {
        const size_t at = from + pick(out.size() - from + 1);
        if (at <= out.size())
            out.insert(out.begin() + static_cast<long>(at), 16, 0xFF);
        break;
    }
    case 4:
        // Copied from the untouched unit, because a vector must not insert a range of itself. The
        // tail has between one byte and the whole unit, so the size at most doubles.
        out.insert(out.end(), unit.begin() + static_cast<long>(pick(unit.size())), unit.end());
        break;
    case 5: {
        // Unlike the cases above, this may also land in or before the header.
        const size_t at = pick(out.size());
        const uint8_t pattern[] = {0, 0, 3, 0, 0, 3};
        out.insert(out.begin() + static_cast<long>(at), pattern, pattern + sizeof pattern);
        break;
    }
    default:
        // The type lies in the first byte for both codecs, and flipping random bits there sends
        // the payload down the path of another unit type.
        out[0] ^= static_cast<uint8_t>(rng()); // another unit type
        break;
    }
    return out;
}

// Plays the stream 20 times into one handler without resetting it, so damage from one unit meets
// the state left by those before. The generator starts from the seed, so a failing run can be
// repeated. It returns void because the ASSERT macros leave the function by a plain return; the
// calling test goes on after that.
template <typename Handler>
void FeedMutated(Handler& handler, MediaBuffer& buffer, const std::vector<Bytes>& units, unsigned seed,
                 size_t headerBytes)
{
    std::mt19937 rng(seed);
    uint64_t t = 0;
    for (int round = 0; round < 20; ++round) {
        for (const auto& original : units) {
            // About one unit in three is changed. The intact rest keeps usable parameter sets and
            // slices coming, so the handler gets past its first checks.
            const Bytes unit = (rng() % 3 == 0) ? Mutate(original, rng, headerBytes) : original;
            uint32_t granted = 0;
            uint8_t* target = buffer.GetBuffer(static_cast<uint32_t>(unit.size()), &granted);
            // A unit that does not fit is skipped whole, before the time moves on.
            if (!target || granted < unit.size())
                continue;
            // An empty vector may have a null data pointer, which memcpy must not get even for
            // zero bytes. The handler is still called with size 0.
            if (!unit.empty())
                std::memcpy(target, unit.data(), unit.size());
            const uint32_t size = handler.HandleFrame(static_cast<uint32_t>(unit.size()), t += 40);
            // The returned size must fit both the buffer as it now stands and the fixed limit for
            // a frame; a larger one would send a reader past the data.
            ASSERT_LE(size, buffer.GetCapacity());
            ASSERT_LE(size, YX::kMaxVideoFrameSize);
        }
    }
}

// Bytes in live allocations as glibc counts them, not the memory of the process, so freed blocks
// the allocator keeps do not look like growth.
size_t HeapInUse()
{
    return mallinfo2().uordblks;
}

TEST(VideoFuzzTest, MutatedH264StreamsAreSurvived)
{
    // B pictures, two slices per picture and a key picture at least every six bring reordering,
    // multi-slice pictures and frequent restarts into a short clip.
    const auto units = MakeUnits("libx264 -bf 2 -g 6 -slices 2", "h264");
    ASSERT_FALSE(units.empty());
    MediaBuffer video("   Video Buffer", 262144, 4194304, 1.05f);
    MediaBuffer userData("Userdata Buffer", 256, 65536, 256u);
    H264PacketHandler handler(&video);
    handler.SetUserDataBuffer(&userData);

    FeedMutated(handler, video, units, 1, 1);
    // The base is taken after a full run, so buffers and pools that grow to their working size are
    // not counted. Four more seeds, 2 to 5, may then add at most 1 MiB in all.
    const size_t afterFirst = HeapInUse();
    for (unsigned seed = 2; seed < 6; ++seed)
        FeedMutated(handler, video, units, seed, 1);
    // Stored parameter sets and pooled frames stay bounded however long the garbage lasts.
    EXPECT_LE(HeapInUse(), afterFirst + (1u << 20));
    EXPECT_LE(handler.GetPpsCount(), H264PacketHandler::kMaxPpsCount);
    EXPECT_LE(handler.GetSps().size(), kMaxParameterSetSize);
}

TEST(VideoFuzzTest, MutatedH265StreamsAreSurvived)
{
    const auto units = MakeUnits("libx265 -x265-params log-level=error:bframes=2:keyint=6:slices=2", "hevc");
    ASSERT_FALSE(units.empty());
    MediaBuffer video("   Video Buffer", 262144, 4194304, 1.05f);
    MediaBuffer userData("Userdata Buffer", 256, 65536, 256u);
    ipcam::H265PacketHandler handler(&video);
    handler.SetUserDataBuffer(&userData);

    // The last argument is 2 here because an H.265 unit header has two bytes, against one in
    // H.264.
    FeedMutated(handler, video, units, 11, 2);
    const size_t afterFirst = HeapInUse();
    for (unsigned seed = 12; seed < 16; ++seed)
        FeedMutated(handler, video, units, seed, 2);
    EXPECT_LE(HeapInUse(), afterFirst + (1u << 20));
}

TEST(VideoFuzzTest, RandomBytesIntoTheParsers)
{
    std::mt19937 rng(7);
    // These live through all 20000 rounds, so a parameter set accepted early is still there when
    // later random units refer to its number.
    H264SpsInfo record;
    H265ParameterSetParser parser;
    H265SliceHeader header;
    for (int i = 0; i < 20000; ++i) {
        Bytes unit(1 + rng() % 64);
        // About a quarter of the bytes are forced to zero, which makes long exp-Golomb prefixes
        // and start-code-like runs far more common than in even noise.
        for (auto& b : unit)
            b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        H264BitReader reader(unit.data(), static_cast<uint32_t>(unit.size()));
        ParseH264Sps(record, reader);
        ScanH264Nals(record, unit.data(), static_cast<uint32_t>(unit.size()));
        parser.ParseH265Vps(unit.data(), static_cast<uint32_t>(unit.size()));
        parser.ParseH265Sps(unit.data(), static_cast<uint32_t>(unit.size()));
        parser.ParseH265Pps(unit.data(), static_cast<uint32_t>(unit.size()));
        // The third argument is drawn at random too, so it need not agree with the bytes of the
        // unit.
        parser.ParseH265SliceHeader(unit.data(), static_cast<uint32_t>(unit.size()), rng() % 32, header);
    }
    // Whatever was accepted describes a picture the standard allows.
    if (record.parsed) {
        // Checked only if a set was accepted; without one, the H.264 part of the test shows just
        // that the parsers return.
        EXPECT_GT(GetH264Width(record), 0u);
        EXPECT_LE(GetH264Width(record), 16880u);
        EXPECT_LE(GetH264Height(record), 16880u);
    }
    // The highest number is included. Numbers with no accepted set are passed over, so the getters
    // are only asked about sets that exist.
    for (uint32_t id = 0; id <= kH265MaxSpsId; ++id)
        if (parser.FindH265Sps(id)) {
            EXPECT_LE(parser.GetH265Width(id), 16888u);
            // The value is a power of two: 4 stands for coding tree blocks of 16x16 samples.
            EXPECT_GE(parser.GetSps(id).CtbLog2SizeY, 4u);
        }
}

} // namespace
