/*
 * Checks the H.264 bit reader, start-code search, SPS parser and NAL scan against byte sequences
 * built in memory. SpsParams describes one SPS, MakeSps writes it field by field, and Parse hands
 * the bytes behind the NAL header to ParseH264Sps. Writer and parser have to agree on every bit,
 * because one field too many or too few shifts all that follows; checks on late fields such as the
 * frame rate therefore also cover the fields before them. An H264SpsInfo carries state from one
 * parse to the next, so some tests reuse a record on purpose while others start with a fresh one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "StreamFixture.h"
#include "media/BitReader.h"
#include "media/H264Sps.h"

namespace {

using fixture::BitWriter;
using fixture::Bytes;

// A 3 is dropped when it follows two zero bytes, and the zero count then starts again. So 0 0 3 3
// loses just its first 3, 0 0 3 0 0 3 1 loses both, and in 3 0 0 2 there is nothing to drop.
TEST(H264BitReaderTest, EmulationPreventionBytesAreDropped)
{
    struct Case {
        Bytes in;
        Bytes expected;
    };
    const Case cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{0, 0, 3, 3}, {0, 0, 3}},
        {{0, 0, 3, 0, 0, 3, 1}, {0, 0, 0, 0, 1}},
        {{3, 0, 0, 2}, {3, 0, 0, 2}},
    };
    for (const auto& c : cases) {
        H264BitReader reader(c.in.data(), static_cast<uint32_t>(c.in.size()));
        Bytes out;
        // Reads exactly as many bytes as should remain. The overrun flag must still be clear at
        // that point and be set by one further bit, which shows that dropped bytes do not count as
        // readable data.
        for (size_t i = 0; i < c.expected.size(); ++i)
            out.push_back(static_cast<uint8_t>(reader.ReadByte()));
        EXPECT_EQ(out, c.expected);
        EXPECT_FALSE(reader.Overrun());
        reader.ReadBit();
        EXPECT_TRUE(reader.Overrun());
    }
}

TEST(H264BitReaderTest, ExpGolombCodes)
{
    // 1 | 010 | 011 | 00111 | 010 | 011 -> ue 0, 1, 2, 6, se 1, -1
    BitWriter w;
    w.Bits(0b1, 1);
    w.Bits(0b010, 3);
    w.Bits(0b011, 3);
    w.Bits(0b00111, 5);
    w.Bits(0b010, 3);
    w.Bits(0b011, 3);
    // The codes take 1+3+3+5+3+3 = 18 bits; six more bits fill up three whole bytes.
    w.Bits(0, 6);
    const Bytes data = w.Raw();
    H264BitReader reader(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(reader.ReadUE(), 0u);
    EXPECT_EQ(reader.ReadUE(), 1u);
    EXPECT_EQ(reader.ReadUE(), 2u);
    EXPECT_EQ(reader.ReadUE(), 6u);
    EXPECT_EQ(reader.ReadSE(), 1);
    EXPECT_EQ(reader.ReadSE(), -1);
    EXPECT_FALSE(reader.Overrun());

    // The largest codes: 31 zeros, and 32 zeros before the one bit.
    BitWriter big;
    // The value plus one is 0xFFFFFFFF, a 32-bit number, so the code has 31 leading zeros and is
    // 63 bits long.
    big.UE(0xFFFFFFFEull);
    // With 32 leading zeros the value is 2^32 - 1 + 0x12345679, which no longer fits in 32 bits.
    // The expected result is its low half, 0x12345678. The reader must not shift a 32-bit value by
    // 32 to get there.
    big.Bits(0, 32);
    big.Bits(1, 1);
    big.Bits(0x12345679, 32);
    const Bytes bigData = big.Raw();
    H264BitReader bigReader(bigData.data(), static_cast<uint32_t>(bigData.size()));
    EXPECT_EQ(bigReader.ReadUE(), 0xFFFFFFFEu);
    EXPECT_EQ(bigReader.ReadUE(), 0x12345678u);

    // A run of zeros to the end reads as the largest value and marks the overrun.
    const Bytes zeros(3, 0);
    H264BitReader zeroReader(zeros.data(), 3);
    EXPECT_EQ(zeroReader.ReadUE(), 0xFFFFFFFFu);
    EXPECT_TRUE(zeroReader.Overrun());
}

TEST(H264StartCodeTest, FindsOnlyFourByteCodes)
{
    // A three-byte code is not accepted: the search returns null and uses up the whole length,
    // leaving remaining at 0.
    const Bytes threeByte = {0, 0, 1, 0x67, 0x42, 0, 0};
    uint32_t remaining = static_cast<uint32_t>(threeByte.size());
    EXPECT_EQ(FindH264StartCode(threeByte.data(), remaining), nullptr);
    EXPECT_EQ(remaining, 0u);

    // The code sits at offsets 1 to 4, so the result points at offset 5, the NAL header, and
    // remaining counts the two bytes from there to the end.
    const Bytes fourByte = {0xAA, 0, 0, 0, 1, 0x67, 0x42};
    remaining = static_cast<uint32_t>(fourByte.size());
    EXPECT_EQ(FindH264StartCode(fourByte.data(), remaining), fourByte.data() + 5);
    EXPECT_EQ(remaining, 2u);

    // Shorter than a start code, so the search must give up without reading a fourth byte.
    const Bytes tiny = {0, 0, 1};
    remaining = 3;
    EXPECT_EQ(FindH264StartCode(tiny.data(), remaining), nullptr);
}

// The defaults describe 1080p: (119+1) x 16 = 1920 wide and (67+1) x 16 = 1088 high, less a bottom
// crop of 4 units of 2 lines. Several counts are 64 bits wide so that a test can write values at
// or beyond the 32-bit limit.
struct SpsParams {
    uint32_t profile = 77;
    uint32_t chromaFormat = 1; // written for the high profiles only
    bool scalingMatrix = false;
    uint32_t pocType = 0;
    uint64_t refFramesInPocCycle = 0;
    uint64_t widthMbsMinus1 = 119;
    uint64_t heightMapUnitsMinus1 = 67;
    bool frameMbsOnly = true;
    bool crop = true;
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 4;
    bool vui = false;
    bool timing = false;
    uint32_t numUnitsInTick = 1001, timeScale = 60000;
    bool fixedFrameRate = true;
    bool hrd = false;
    uint64_t cpbCntMinus1 = 0;
};

// An SPS NAL unit (header 0x67 included) as an encoder writes it.
Bytes MakeSps(const SpsParams& p, bool truncate = false)
{
    BitWriter w;
    w.Bits(p.profile, 8);
    w.Bits(0, 8);  // constraint flags and reserved bits
    w.Bits(40, 8); // level_idc
    w.UE(0);       // seq_parameter_set_id
    // These profiles carry the chroma, bit depth and scaling block. For other profiles
    // chromaFormat and scalingMatrix have no effect on the output.
    if (p.profile == 100 || p.profile == 110 || p.profile == 122 || p.profile == 244) {
        w.UE(p.chromaFormat);
        if (p.chromaFormat == 3)
            w.Bit(0);
        w.UE(0);
        w.UE(0);
        w.Bit(0);
        w.Bit(p.scalingMatrix);
        if (p.scalingMatrix) {
            // 4:4:4 has six 8x8 lists instead of two, which makes 12 presence flags instead of 8.
            const unsigned lists = p.chromaFormat == 3 ? 12 : 8;
            for (unsigned i = 0; i < lists; ++i) {
                // Sends one 4x4 list (index 0) and one 8x8 list (index 6); the others get a
                // cleared flag and no data, so the parser has to handle both states.
                const bool present = i == 0 || i == 6;
                w.Bit(present);
                if (present) {
                    const unsigned size = i < 6 ? 16 : 64;
                    for (unsigned j = 0; j < size; ++j)
                        w.SE(j == 0 ? 8 : 1); // 16, 17, 18, ...
                }
            }
        }
    }
    w.UE(0); // log2_max_frame_num_minus4
    w.UE(p.pocType);
    if (p.pocType == 0) {
        w.UE(2);
    } else if (p.pocType == 1) {
        w.Bit(0);
        w.SE(-3);
        w.SE(5);
        w.UE(p.refFramesInPocCycle);
        // The cap keeps the output small when a test asks for 2^32-1 offsets. It lies above 256,
        // so an SPS with that count is complete and can be refused for the count alone.
        for (uint64_t i = 0; i < p.refFramesInPocCycle && i < 300; ++i)
            w.SE(static_cast<int64_t>(i) - 2);
    }
    w.UE(2); // max_num_ref_frames
    w.Bit(0);
    w.UE(p.widthMbsMinus1);
    w.UE(p.heightMapUnitsMinus1);
    w.Bit(p.frameMbsOnly);
    // mb_adaptive_frame_field_flag exists in the stream only when frame_mbs_only_flag is 0.
    if (!p.frameMbsOnly)
        w.Bit(1);
    w.Bit(1); // direct_8x8_inference_flag
    w.Bit(p.crop);
    if (p.crop) {
        w.UE(p.cropLeft);
        w.UE(p.cropRight);
        w.UE(p.cropTop);
        w.UE(p.cropBottom);
    }
    w.Bit(p.vui);
    if (p.vui) {
        w.Bit(1); // aspect ratio, extended
        // 255 is the extended aspect ratio, which adds two 16-bit numbers, here 4:3.
        w.Bits(255, 8);
        w.Bits(4, 16);
        w.Bits(3, 16);
        w.Bit(0); // overscan
        w.Bit(1); // video signal type with colour description
        w.Bits(5, 3);
        w.Bit(0);
        w.Bit(1);
        w.Bits(0x010101, 24);
        w.Bit(0); // chroma location
        w.Bit(p.timing);
        if (p.timing) {
            w.Bits(p.numUnitsInTick, 32);
            w.Bits(p.timeScale, 32);
            w.Bit(p.fixedFrameRate);
        }
        w.Bit(p.hrd);
        if (p.hrd) {
            w.UE(p.cpbCntMinus1);
            w.Bits(0x44, 8);
            // The count is stored minus one, hence <=. The cap of 40 still lets the refused value
            // 32 write its 33 entries in full.
            for (uint64_t i = 0; i <= p.cpbCntMinus1 && i < 40; ++i) {
                w.UE(1000);
                w.UE(2000);
                w.Bit(1);
            }
            w.Bits(0xFFFFF, 20);
        }
        w.Bit(0); // vcl hrd
        w.Bit(0); // pic_struct_present_flag
        w.Bit(0); // bitstream_restriction_flag
    }
    Bytes sps = {0x67};
    Bytes body = truncate ? w.Raw() : w.Rbsp();
    // Keeps two thirds of the bytes. For a default SPS with VUI timing the cut falls inside the
    // VUI, ahead of the timing fields.
    if (truncate)
        body.resize(body.size() * 2 / 3);
    sps.insert(sps.end(), body.begin(), body.end());
    return sps;
}

// Skips the header byte, since ParseH264Sps starts at profile_idc. The SPS must hold at least that
// byte; a header alone gives a reader of length 0.
bool Parse(H264SpsInfo& record, const Bytes& sps)
{
    H264BitReader reader(sps.data() + 1, static_cast<uint32_t>(sps.size() - 1));
    return ParseH264Sps(record, reader);
}

TEST(H264SpsTest, PictureSizeAndFrameRate)
{
    struct Case {
        const char* what;
        SpsParams params;
        uint32_t width, height, frameRate;
        uint8_t fixed;
    };
    // Without timing information the expected rate is 30 and the fixed flag is 0.
    SpsParams base;
    SpsParams vui = base;
    vui.vui = vui.timing = true;

    std::vector<Case> cases;
    cases.push_back({"1080p: 120x68 macroblocks, bottom crop 4", base, 1920, 1080, 30, 0});
    {
        // Edits to p accumulate from case to case. The rate is time_scale / (2 x
        // num_units_in_tick), rounded down: 60000 / 2002 gives 29.
        SpsParams p = vui;
        cases.push_back({"1001/60000 gives 29", p, 1920, 1080, 29, 1});
        p.numUnitsInTick = 1;
        p.timeScale = 50;
        cases.push_back({"1/50 gives 25", p, 1920, 1080, 25, 1});
        p.numUnitsInTick = 1000;
        p.timeScale = 1000;
        cases.push_back({"a rate below one is raised to 1", p, 1920, 1080, 1, 1});
        // Doubled in 32 bits this would become 0 and then be the divisor. In 64 bits it is 2^32,
        // the quotient is 0, and that is raised to 1.
        p.numUnitsInTick = 0x80000000u;
        p.timeScale = 0xFFFFFFFFu;
        cases.push_back({"2 x num_units_in_tick does not overflow", p, 1920, 1080, 1, 1});
        p.numUnitsInTick = 1;
        p.timeScale = 50;
        p.fixedFrameRate = false;
        cases.push_back({"variable frame rate keeps the computed rate, flag clear", p, 1920, 1080, 25, 0});
    }
    {
        SpsParams p = base;
        p.profile = 100;
        p.widthMbsMinus1 = 19;
        p.heightMapUnitsMinus1 = 14;
        p.crop = false;
        cases.push_back({"high profile reads its chroma block", p, 320, 240, 30, 0});
        p.scalingMatrix = true;
        p.vui = p.timing = true;
        p.numUnitsInTick = 1;
        p.timeScale = 50;
        cases.push_back({"high profile with scaling lists", p, 320, 240, 25, 1});
        // In 4:4:4 a crop unit is one sample, so 320 - 3 = 317 and 240 - 1 = 239. In 4:2:0 the
        // same numbers would remove twice as much.
        p.profile = 244;
        p.chromaFormat = 3;
        p.crop = true;
        p.cropRight = 3;
        p.cropBottom = 1;
        cases.push_back({"4:4:4 profile crops in single samples", p, 317, 239, 25, 1});
    }
    {
        SpsParams p = base;
        // Height is 2 x 34 x 16 = 1088. The vertical crop unit doubles to 4 lines for 4:2:0 field
        // coding, so a crop of 4 takes off 16 and leaves 1072.
        p.frameMbsOnly = false;
        p.heightMapUnitsMinus1 = 33;
        p.cropBottom = 4;
        cases.push_back({"field coding: two fields of 34 map units, crop in field pairs", p, 1920, 1072, 30, 0});
    }
    {
        SpsParams p = base;
        p.pocType = 1;
        p.refFramesInPocCycle = 40;
        cases.push_back({"more than 16 offsets for ref frames are read through", p, 1920, 1080, 30, 0});
        p.vui = p.hrd = true;
        p.cpbCntMinus1 = 31;
        cases.push_back({"the largest HRD table", p, 1920, 1080, 30, 0});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each case, because a rate from an earlier SPS would otherwise stay in
        // place where the next one has no timing.
        H264SpsInfo record;
        ASSERT_TRUE(Parse(record, MakeSps(c.params)));
        EXPECT_EQ(GetH264Width(record), c.width);
        EXPECT_EQ(GetH264Height(record), c.height);
        EXPECT_EQ(record.frame_rate, c.frameRate);
        EXPECT_EQ(record.fixed_frame_rate_flag, c.fixed);
    }
}

TEST(H264SpsTest, ScalingListsInRasterOrder)
{
    SpsParams p;
    p.profile = 100;
    p.scalingMatrix = true;
    H264SpsInfo record;
    ASSERT_TRUE(Parse(record, MakeSps(p)));
    // Deltas 8, 1, 1, ... give 16, 17, 18, ... in zig-zag order.
    EXPECT_EQ(record.scaling_list_4x4[0][0], 16u);
    // Zig-zag position 2 is the first column of the second row. That is raster index 4 in a 4x4
    // list and 8 in an 8x8 list, so 18 is expected at both.
    EXPECT_EQ(record.scaling_list_4x4[0][1], 17u);
    EXPECT_EQ(record.scaling_list_4x4[0][4], 18u);
    EXPECT_EQ(record.scaling_list_4x4[0][15], 31u);
    EXPECT_EQ(record.scaling_list_8x8[0][8], 18u);
    // 8x8 lists have an array of their own, so list 6 of the SPS is entry 0 here. Its last value
    // is 16 + 63 = 79.
    EXPECT_EQ(record.scaling_list_8x8[0][63], 79u);
    EXPECT_EQ(record.seq_scaling_list_present_flag[6], 1u);
    EXPECT_EQ(record.seq_scaling_list_present_flag[1], 0u);
}

TEST(H264SpsTest, RateCarriesOverAnSpsWithoutTiming)
{
    SpsParams timed;
    timed.vui = timed.timing = true;
    timed.numUnitsInTick = 1;
    timed.timeScale = 50;
    H264SpsInfo record;
    ASSERT_TRUE(Parse(record, MakeSps(timed)));
    // The second SPS has no VUI: the width changes to 40 x 16 = 640 while the rate of 25 must
    // survive.
    SpsParams plain;
    plain.widthMbsMinus1 = 39;
    ASSERT_TRUE(Parse(record, MakeSps(plain)));
    EXPECT_EQ(record.frame_rate, 25u);
    EXPECT_EQ(GetH264Width(record), 640u);
}

TEST(H264SpsTest, MalformedSpsKeepsTheOldRecord)
{
    // The reference record is 1920x1080 at 25. Each bad SPS differs from it in one respect, so a
    // leaked field or a reset would show in the checks below.
    SpsParams good;
    good.vui = good.timing = true;
    good.numUnitsInTick = 1;
    good.timeScale = 50;

    struct Case {
        const char* what;
        Bytes sps;
    };
    std::vector<Case> cases;
    {
        SpsParams p = good;
        p.pocType = 1;
        p.refFramesInPocCycle = 256;
        cases.push_back({"offset_for_ref_frame count above 255", MakeSps(p)});
    }
    {
        SpsParams p = good;
        p.hrd = true;
        p.cpbCntMinus1 = 32;
        cases.push_back({"cpb_cnt_minus1 above 31", MakeSps(p)});
    }
    cases.push_back({"truncated", MakeSps(good, true)});
    cases.push_back({"header only", Bytes{0x67}});
    {
        SpsParams p = good;
        // (0xFFFFFFFE + 1) x 16 does not fit in 32 bits, so the limit has to be tested before the
        // product is trusted.
        p.widthMbsMinus1 = 0xFFFFFFFEull;
        cases.push_back({"absurd width", MakeSps(p)});
    }
    {
        SpsParams p = good;
        p.heightMapUnitsMinus1 = 2000;
        cases.push_back({"absurd height", MakeSps(p)});
    }
    {
        SpsParams p = good;
        // At 2 samples per unit the crop is 0xFFFFFFFE. Subtracted from 1920 in 32 bits it would
        // wrap to 1922, which looks like a valid width.
        p.cropLeft = 0x7FFFFFFF;
        cases.push_back({"crop larger than the picture", MakeSps(p)});
    }
    {
        SpsParams p = good;
        p.pocType = 1;
        p.refFramesInPocCycle = 0xFFFFFFFFull;
        cases.push_back({"offset count of 2^32-1", MakeSps(p)});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H264SpsInfo record;
        // Parses the good SPS first, since a refused one has to leave the record exactly as it
        // was.
        ASSERT_TRUE(Parse(record, MakeSps(good)));
        EXPECT_FALSE(Parse(record, c.sps));
        EXPECT_EQ(GetH264Width(record), 1920u);
        EXPECT_EQ(GetH264Height(record), 1080u);
        EXPECT_EQ(record.frame_rate, 25u);
    }
}

TEST(H264SpsTest, ScanFindsSpsBeforeFirstSlice)
{
    SpsParams first;
    first.widthMbsMinus1 = 19;
    first.heightMapUnitsMinus1 = 14;
    first.crop = false;
    SpsParams second = first;
    second.widthMbsMinus1 = 39;

    const Bytes spsA = MakeSps(first);
    const Bytes spsB = MakeSps(second);
    Bytes frame;
    auto add = [&frame](const Bytes& unit) {
        const uint8_t code[4] = {0, 0, 0, 1};
        frame.insert(frame.end(), code, code + 4);
        frame.insert(frame.end(), unit.begin(), unit.end());
    };
    // SPS, PPS (0x68), IDR slice (0x65), then another SPS. The scan has to stop at the slice,
    // otherwise the width would be 640 instead of 320.
    add(spsA);
    add(Bytes{0x68, 0xCE, 0x3C, 0x80});
    add(Bytes{0x65, 0x88, 0x84});
    add(spsB); // after the first slice: not looked at

    H264SpsInfo record;
    ScanH264Nals(record, frame.data(), static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(GetH264Width(record), 320u);
    EXPECT_EQ(GetH264Height(record), 240u);

    // A record that was never filled reports one macroblock in each direction, so a size of 0
    // cannot serve as a test for a missing SPS.
    H264SpsInfo empty;
    EXPECT_EQ(GetH264Width(empty), 16u);
    EXPECT_EQ(GetH264Height(empty), 16u);
}

} // namespace
