/*
 * Tests the H.265 parameter-set parser and the packet handler that turns NAL units into pictures.
 * The Make functions write a VPS, SPS or PPS bit by bit and Unit adds the two-byte NAL header;
 * Segment makes small slice segments. Parser tests pass those units straight to
 * H265ParameterSetParser, while handler tests feed them through a Session and compare delivered
 * pictures with what AnnexB assembles. A slice can be read only after the PPS and SPS it refers
 * to, so most handler tests begin with ParameterSets. A picture comes out when the next one
 * starts, which is why the last picture fed stays inside. The final part runs streams encoded with
 * libx265 along the same path.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Base64.hh"
#include "EncodedStreamCheck.h"
#include "StreamFixture.h"
#include "media/H265PacketHandler.h"
#include "media/H265ParameterSetParser.h"

namespace {

using fixture::BitWriter;
using fixture::Bytes;

const Bytes kStartCode = {0, 0, 0, 1};

// The type sits in bits 1 to 6 of the first byte; the second byte 0x01 means layer 0 and temporal
// id 0. An SPS (33) thus starts 0x42 0x01. With truncate, half of the body is cut away, which
// leaves a valid header in front of incomplete data.
Bytes Unit(uint8_t type, BitWriter& w, bool truncate = false)
{
    Bytes unit = {static_cast<uint8_t>(type << 1), 0x01};
    Bytes body = truncate ? w.Raw() : w.Rbsp();
    if (truncate)
        body.resize(body.size() / 2);
    unit.insert(unit.end(), body.begin(), body.end());
    return unit;
}

// Writes 96 bits of general profile and level data, then the sub-layer part. VPS and SPS share
// this structure, so both builders call it with their own sub-layer count.
void ProfileTierLevel(BitWriter& w, unsigned subLayersMinus1)
{
    w.Bits(0, 2);
    w.Bit(0);
    w.Bits(1, 5); // Main
    w.Bits(0x60000000, 32);
    w.Bits(0b1001, 4);
    w.Bits(0, 43);
    w.Bit(0);
    w.Bits(93, 8);
    for (unsigned i = 0; i < subLayersMinus1; ++i) {
        w.Bit(1); // sub_layer_profile_present_flag
        w.Bit(1); // sub_layer_level_present_flag
    }
    // With sub-layers present, the flag pairs are padded to eight pairs, 16 bits in total. With
    // none, neither flags nor padding exist.
    if (subLayersMinus1 > 0)
        for (unsigned i = subLayersMinus1; i < 8; ++i)
            w.Bits(0, 2);
    // Each sub-layer set as present above takes 20+32+32+4 = 88 profile bits and 8 level bits.
    for (unsigned i = 0; i < subLayersMinus1; ++i) {
        w.Bits(0x12345, 20);
        w.Bits(0, 32);
        w.Bits(0, 32);
        w.Bits(0, 4);
        w.Bits(90, 8);
    }
}

struct VpsParams {
    uint32_t id = 0;
    unsigned subLayersMinus1 = 0;
    uint64_t layerSetsMinus1 = 0;
    bool timing = true;
    uint32_t numUnitsInTick = 1, timeScale = 25;
};

Bytes MakeVps(const VpsParams& p, bool truncate = false)
{
    BitWriter w;
    w.Bits(p.id, 4);
    w.Bit(1);
    w.Bit(1);
    w.Bits(0, 6);
    w.Bits(p.subLayersMinus1, 3);
    w.Bit(1);
    w.Bits(0xFFFF, 16);
    ProfileTierLevel(w, p.subLayersMinus1);
    w.Bit(1);
    // The flag before this loop announces ordering values for every sub-layer, so the loop runs
    // subLayersMinus1 + 1 times.
    for (unsigned i = 0; i <= p.subLayersMinus1; ++i) {
        w.UE(4);
        w.UE(2);
        w.UE(0);
    }
    w.Bits(5, 6); // vps_max_layer_id
    w.UE(p.layerSetsMinus1);
    // Starts at 1 because layer set 0 is implied and not sent. Each set has vps_max_layer_id + 1 =
    // 6 flags, so changing the 5 above means changing this width too. The cap of 2000 lies above
    // the refused count of 1024.
    for (uint64_t i = 1; i <= p.layerSetsMinus1 && i < 2000; ++i)
        w.Bits(0x2A, 6);
    w.Bit(p.timing);
    if (p.timing) {
        w.Bits(p.numUnitsInTick, 32);
        w.Bits(p.timeScale, 32);
        w.Bit(1);
        w.UE(0);
        w.UE(0); // vps_num_hrd_parameters
    }
    w.Bit(0);
    return Unit(32, w, truncate);
}

// The defaults give a coded size of 1920x1080 with a minimum block of 2^3 = 8, a CTB of 2^(3+3) =
// 64 and a rate of 30000/1001. Fields of 64 bits let tests write values close to 2^32. The hrd
// flag has an effect only while timing is set.
struct SpsParams {
    uint64_t id = 0;
    unsigned subLayersMinus1 = 0;
    uint32_t width = 1920, height = 1080;
    bool conformanceWindow = true;
    uint64_t log2MinCbMinus3 = 0, log2DiffMaxMinCb = 3;
    bool scalingList = false;
    bool interRps = true;
    uint64_t numShortTermSets = 3;
    bool longTerm = true;
    bool timing = true;
    uint32_t numUnitsInTick = 1001, timeScale = 30000;
    bool hrd = true;
    uint64_t cpbCntMinus1 = 1;
};

Bytes MakeSps(const SpsParams& p, bool truncate = false)
{
    BitWriter w;
    w.Bits(0, 4);
    w.Bits(p.subLayersMinus1, 3);
    w.Bit(1);
    ProfileTierLevel(w, p.subLayersMinus1);
    w.UE(p.id);
    w.UE(1); // 4:2:0
    w.UE(p.width);
    w.UE(p.height);
    w.Bit(p.conformanceWindow);
    if (p.conformanceWindow) {
        w.UE(0);
        w.UE(0);
        w.UE(0);
        w.UE(4);
    }
    w.UE(0);
    w.UE(0);
    // Makes picture order count LSBs 4 + 4 = 8 bits wide. The long-term entries further down are
    // written with that width.
    w.UE(4); // log2_max_pic_order_cnt_lsb_minus4
    w.Bit(1);
    for (unsigned i = 0; i <= p.subLayersMinus1; ++i) {
        w.UE(4);
        w.UE(2);
        w.UE(0);
    }
    w.UE(p.log2MinCbMinus3);
    w.UE(p.log2DiffMaxMinCb);
    w.UE(0);
    w.UE(3);
    w.UE(1);
    w.UE(1);
    w.Bit(p.scalingList);
    if (p.scalingList) {
        w.Bit(1); // sps_scaling_list_data_present_flag
        for (unsigned sizeId = 0; sizeId < 4; ++sizeId) {
            // The 32x32 size has just the matrices 0 and 3, hence the step of 3; the smaller sizes
            // have six.
            for (unsigned matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
                // Even matrices are sent in full and odd ones refer back to an earlier matrix, so
                // one SPS takes the parser through both forms.
                const bool explicitList = (matrixId % 2) == 0;
                w.Bit(explicitList);
                if (!explicitList) {
                    w.UE(1);
                    continue;
                }
                // Gives 16 coefficients for 4x4 and 64 for the larger sizes, because 16x16 and
                // 32x32 lists are sent subsampled. Those two carry a separate DC value first.
                const unsigned coefs = std::min(64u, 1u << (4 + (sizeId << 1)));
                if (sizeId > 1)
                    w.SE(8);
                for (unsigned i = 0; i < coefs; ++i)
                    w.SE(i % 3 == 0 ? -1 : 1);
            }
        }
    }
    w.Bit(0); // amp
    w.Bit(1); // sao
    w.Bit(0); // pcm
    w.UE(p.numShortTermSets);
    // The cap lies above 65, so an SPS with that refused count is written completely, while a
    // count of 2^32-1 does not fill memory.
    for (uint64_t i = 0; i < p.numShortTermSets && i < 100; ++i) {
        // Set 0 has no earlier set to be predicted from, so the prediction flag is absent there.
        if (i != 0)
            w.Bit(p.interRps && i == 1);
        if (p.interRps && i == 1) {
            // Predicted from set 0 (-1, -2 | +1) with deltaRps -1: entries -2, -3, 0 (dropped) and -1.
            w.Bit(1); // delta_rps_sign
            w.UE(0);  // abs_delta_rps_minus1
            // Four flags: one for each of the three entries of set 0 and one for the delta itself.
            // The upper limit has to follow if set 0 gets more or fewer entries. A flag of 1 also
            // means that no use_delta_flag comes after it.
            for (int j = 0; j <= 3; ++j)
                w.Bit(1); // used_by_curr_pic_flag
            continue;
        }
        // Set 2 gets one negative entry more than set 0, so a parser that assumes equal set sizes
        // would lose its place in the bits.
        const unsigned negatives = i == 2 ? 3 : 2;
        w.UE(negatives);
        w.UE(1);
        for (unsigned j = 0; j < negatives; ++j) {
            w.UE(0);
            w.Bit(1);
        }
        w.UE(1);
        w.Bit(0);
    }
    w.Bit(p.longTerm);
    if (p.longTerm) {
        w.UE(2);
        // 8 bits, as fixed by log2_max_pic_order_cnt_lsb_minus4 = 4 above.
        w.Bits(5, 8);
        w.Bit(1);
        w.Bits(9, 8);
        w.Bit(0);
    }
    w.Bit(1); // sps_temporal_mvp_enabled_flag
    w.Bit(1); // strong_intra_smoothing_enabled_flag
    w.Bit(1); // vui_parameters_present_flag
    w.Bit(1); // aspect ratio
    w.Bits(1, 8);
    w.Bit(0);
    w.Bit(1); // video signal type
    w.Bits(5, 3);
    w.Bit(0);
    w.Bit(1);
    w.Bits(0x010101, 24);
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
    w.Bit(1); // default display window
    w.UE(0);
    w.UE(0);
    w.UE(0);
    w.UE(0);
    // The timing fields lie behind the scaling lists and reference picture sets, so a correct rate
    // requires that all of those were read with the right length.
    w.Bit(p.timing);
    if (p.timing) {
        w.Bits(p.numUnitsInTick, 32);
        w.Bits(p.timeScale, 32);
        w.Bit(0);
        w.Bit(p.hrd);
        if (p.hrd) {
            w.Bit(1); // nal_hrd_parameters_present_flag
            w.Bit(0);
            w.Bit(0); // sub_pic_hrd_params_present_flag
            w.Bits(0, 4);
            w.Bits(0, 4);
            w.Bits(23, 5);
            w.Bits(23, 5);
            w.Bits(23, 5);
            // The HRD part repeats for every sub-layer. With two extra sub-layers and cpbCntMinus1
            // = 31 it holds 3 x 32 = 96 CPB entries.
            for (unsigned i = 0; i <= p.subLayersMinus1; ++i) {
                w.Bit(1); // fixed_pic_rate_general_flag
                w.UE(0);  // elemental_duration_in_tc_minus1 (low_delay_hrd_flag then absent, 0)
                w.UE(p.cpbCntMinus1);
                for (uint64_t j = 0; j <= p.cpbCntMinus1 && j < 40; ++j) {
                    w.UE(9999);
                    w.UE(7777);
                    w.Bit(1);
                }
            }
        }
    }
    w.Bit(1); // bitstream restriction
    w.Bit(0);
    w.Bit(1);
    w.Bit(1);
    for (int i = 0; i < 5; ++i)
        w.UE(i + 1);
    w.Bit(0); // sps_extension_present_flag
    return Unit(33, w, truncate);
}

// The first two zero bits turn off dependent slice segments and pic_output_flag, so Segment writes
// neither. extraBits is the number of reserved bits in each slice header and has to match the
// value given to Segment. A different tail yields other bytes under the same id.
Bytes MakePps(uint64_t id, uint64_t spsId = 0, unsigned extraBits = 0, uint8_t tail = 0x80)
{
    BitWriter w;
    w.UE(id);
    w.UE(spsId);
    w.Bit(0);
    w.Bit(0);
    w.Bits(extraBits, 3);
    w.Bits(tail, 8);
    return Unit(34, w);
}

// A slice segment: NAL header, first_slice_segment_in_pic_flag, [no_output_of_prior_pics_flag],
// slice_pic_parameter_set_id, [reserved bits], slice_type and a few payload bits.
Bytes Segment(uint8_t type, bool first, uint32_t sliceType, uint32_t ppsId = 0, uint8_t marker = 0x5A,
              unsigned extraBits = 0)
{
    BitWriter w;
    w.Bit(first);
    // Types 16 to 23 are the random access range, and only they carry
    // no_output_of_prior_pics_flag. Leaving it out would shift the PPS id by one bit.
    if (type >= 16 && type <= 23)
        w.Bit(0);
    w.UE(ppsId);
    if (!first)
        w.Bits(3, 9); // slice_segment_address of a 1080p picture
    w.Bits(0, extraBits);
    w.UE(sliceType);
    w.Bits(marker, 8);
    return Unit(type, w);
}

// Builds the expected form of a delivered picture: a four-byte start code before each unit, in the
// given order.
Bytes AnnexB(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const auto& unit : units) {
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

TEST(H265ParserTest, FrameRateFromVpsAndSps)
{
    H265ParameterSetParser parser;
    EXPECT_EQ(parser.GetFrameRate(), 30u);
    // The temporary from MakeVps lives until the end of the full expression, so its data pointer
    // stays valid during the call.
    ASSERT_TRUE(parser.ParseH265Vps(MakeVps({}).data(), static_cast<uint32_t>(MakeVps({}).size())));
    EXPECT_EQ(parser.GetFrameRate(), 25u);

    // Timing in the SPS takes precedence over the VPS: 30000 / 1001 gives 29 in place of 25. H.265
    // has no factor of two here, unlike H.264.
    const Bytes sps = MakeSps({});
    uint32_t id = 99;
    ASSERT_TRUE(parser.ParseH265Sps(sps.data(), static_cast<uint32_t>(sps.size()), &id));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(parser.GetFrameRate(), 29u);

    SpsParams slow;
    // 500 / 1000 rounds down to 0 and is raised to 1. This call also leaves out the optional id
    // argument.
    slow.numUnitsInTick = 1000;
    slow.timeScale = 500;
    const Bytes slowSps = MakeSps(slow);
    ASSERT_TRUE(parser.ParseH265Sps(slowSps.data(), static_cast<uint32_t>(slowSps.size())));
    EXPECT_EQ(parser.GetFrameRate(), 1u);
}

TEST(H265ParserTest, SpsSizesAndDerivedValues)
{
    struct Case {
        const char* what;
        SpsParams params;
    };
    std::vector<Case> cases;
    cases.push_back({"plain", SpsParams{}});
    {
        // The cases build on each other: p keeps its scaling lists and sub-layers in the later
        // ones.
        SpsParams p;
        p.scalingList = true;
        cases.push_back({"with scaling list data", p});
        p.subLayersMinus1 = 2;
        cases.push_back({"with sub-layers", p});
        p.interRps = false;
        p.longTerm = false;
        p.hrd = false;
        cases.push_back({"without predicted sets, long-term pictures or HRD", p});
        p.cpbCntMinus1 = 31;
        p.hrd = true;
        cases.push_back({"the largest CPB table", p});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H265ParameterSetParser parser;
        const Bytes sps = MakeSps(c.params);
        ASSERT_TRUE(parser.ParseH265Sps(sps.data(), static_cast<uint32_t>(sps.size())));
        // The conformance window is not applied: the coded size is reported.
        EXPECT_EQ(parser.GetH265Width(), 1920u);
        EXPECT_EQ(parser.GetH265Height(), 1080u);
        // The VUI after the reference picture sets was reached bit-exactly.
        EXPECT_EQ(parser.GetFrameRate(), 29u);
        const H265SpsInfo& info = parser.GetSps(0);
        // 1920 / 64 = 30 columns exactly; 1080 / 64 = 16.9 is rounded up to 17 rows, which makes
        // 510 CTBs. The chroma width 960 is half of 1920 because of 4:2:0.
        EXPECT_EQ(info.CtbSizeY, 64u);
        EXPECT_EQ(info.PicWidthInCtbsY, 30u);
        EXPECT_EQ(info.PicHeightInCtbsY, 17u);
        EXPECT_EQ(info.PicSizeInCtbsY, 510u);
        EXPECT_EQ(info.MinCbSizeY, 8u);
        EXPECT_EQ(info.PicWidthInSamplesC, 960u);
        EXPECT_EQ(parser.GetSubWidthC(), 2);
    }
}

TEST(H265ParserTest, RecordsAreKeptById)
{
    H265ParameterSetParser parser;
    SpsParams p;
    // A non-zero id shows that records go into the slot of their own id. An id without a record is
    // reported as not found, with a width of 0.
    p.id = 2;
    p.width = 640;
    p.height = 480;
    const Bytes sps = MakeSps(p);
    ASSERT_TRUE(parser.ParseH265Sps(sps.data(), static_cast<uint32_t>(sps.size())));
    EXPECT_TRUE(parser.FindH265Sps(2));
    EXPECT_FALSE(parser.FindH265Sps(0));
    EXPECT_EQ(parser.GetH265Width(2), 640u);
    EXPECT_EQ(parser.GetH265Width(0), 0u);

    // PPS 3 refers to SPS 2; the two ids are independent and must not be mixed up.
    const Bytes pps = MakePps(3, 2);
    uint32_t id = 0;
    ASSERT_TRUE(parser.ParseH265Pps(pps.data(), static_cast<uint32_t>(pps.size()), &id));
    EXPECT_EQ(id, 3u);
    EXPECT_TRUE(parser.FindH265Pps(3));
    EXPECT_FALSE(parser.FindH265Pps(0));
    EXPECT_EQ(parser.GetPps(3).pps_seq_parameter_set_id, 2);
}

TEST(H265ParserTest, SliceHeaders)
{
    H265ParameterSetParser parser;
    const Bytes sps = MakeSps({});
    const Bytes pps = MakePps(0, 0, 2);
    ASSERT_TRUE(parser.ParseH265Sps(sps.data(), static_cast<uint32_t>(sps.size())));
    H265SliceHeader header;
    // The SPS is known but the PPS is not, and without the PPS the number of reserved bits is
    // unknown, so the header has to be refused.
    const Bytes early = Segment(19, true, 2);
    EXPECT_FALSE(parser.ParseH265SliceHeader(early.data() + 2, static_cast<uint32_t>(early.size() - 2), 19, header));

    ASSERT_TRUE(parser.ParseH265Pps(pps.data(), static_cast<uint32_t>(pps.size())));
    // IDR_W_RADL carries no_output_of_prior_pics_flag; TRAIL_R does not. Both have two reserved bits.
    const Bytes idr = Segment(19, true, 2, 0, 0x5A, 2);
    // The parser takes the data behind the two-byte NAL header, with the type passed separately
    // because it decides which fields are present.
    ASSERT_TRUE(parser.ParseH265SliceHeader(idr.data() + 2, static_cast<uint32_t>(idr.size() - 2), 19, header));
    EXPECT_EQ(header.first_slice_segment_in_pic_flag, 1);
    EXPECT_EQ(header.slice_type, 2);
    const Bytes trail = Segment(1, true, 0, 0, 0x5A, 2);
    ASSERT_TRUE(parser.ParseH265SliceHeader(trail.data() + 2, static_cast<uint32_t>(trail.size() - 2), 1, header));
    EXPECT_EQ(header.slice_type, 0);
    // A segment that is not the first carries its address, whose width comes from the SPS reached
    // through the PPS. It takes the smallest width that can number all CTBs of the picture.
    const Bytes next = Segment(1, false, 1, 0, 0x5A, 2);
    ASSERT_TRUE(parser.ParseH265SliceHeader(next.data() + 2, static_cast<uint32_t>(next.size() - 2), 1, header));
    EXPECT_EQ(header.first_slice_segment_in_pic_flag, 0);
    EXPECT_EQ(header.slice_segment_address, 3); // 9 bits for 510 CTBs
    EXPECT_EQ(header.slice_type, 1);

    // PPS 5 was never stored, so the header cannot be read.
    const Bytes otherPps = Segment(1, true, 0, 5);
    EXPECT_FALSE(
        parser.ParseH265SliceHeader(otherPps.data() + 2, static_cast<uint32_t>(otherPps.size() - 2), 1, header));
}

TEST(H265ParserTest, MalformedParameterSetsAreRefused)
{
    struct Case {
        const char* what;
        Bytes unit;
    };
    std::vector<Case> cases;
    {
        SpsParams p;
        p.id = 16;
        cases.push_back({"SPS id above 15", MakeSps(p)});
    }
    {
        SpsParams p;
        p.id = 0xFFFFFFFEull;
        cases.push_back({"SPS id of 2^32-2", MakeSps(p)});
    }
    {
        SpsParams p;
        p.numShortTermSets = 65;
        cases.push_back({"65 short-term sets", MakeSps(p)});
    }
    {
        SpsParams p;
        p.numShortTermSets = 0xFFFFFFFFull;
        cases.push_back({"2^32-1 short-term sets", MakeSps(p)});
    }
    {
        SpsParams p;
        // 2^(3+4) = 128, while the largest CTB in H.265 is 64.
        p.log2DiffMaxMinCb = 4;
        cases.push_back({"CTB of 128", MakeSps(p)});
    }
    {
        SpsParams p;
        p.log2MinCbMinus3 = 0xFFFFFFF0ull;
        cases.push_back({"log2 size that overflows a shift", MakeSps(p)});
    }
    {
        SpsParams p;
        p.width = 0;
        cases.push_back({"width 0", MakeSps(p)});
    }
    {
        SpsParams p;
        p.height = 100000;
        cases.push_back({"absurd height", MakeSps(p)});
    }
    {
        SpsParams p;
        p.cpbCntMinus1 = 32;
        cases.push_back({"cpb_cnt_minus1 above 31", MakeSps(p)});
    }
    {
        SpsParams p;
        // The three-bit field can hold 7, but the standard allows at most 6.
        p.subLayersMinus1 = 7;
        cases.push_back({"eight sub-layers", MakeSps(p)});
    }
    cases.push_back({"truncated SPS", MakeSps({}, true)});
    cases.push_back({"SPS header only", Bytes{0x42, 0x01}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H265ParameterSetParser parser;
        // A valid SPS with id 0 goes in first. After each refusal its size and rate must still be
        // there, so a bad unit may not overwrite a good record.
        const Bytes good = MakeSps({});
        ASSERT_TRUE(parser.ParseH265Sps(good.data(), static_cast<uint32_t>(good.size())));
        EXPECT_FALSE(parser.ParseH265Sps(c.unit.data(), static_cast<uint32_t>(c.unit.size())));
        EXPECT_EQ(parser.GetH265Width(), 1920u);
        EXPECT_EQ(parser.GetFrameRate(), 29u);
    }

    // A new parser, so that the default rate of 30 shows that neither refused VPS left its timing
    // behind.
    H265ParameterSetParser parser;
    VpsParams layers;
    layers.layerSetsMinus1 = 1024;
    const Bytes tooManySets = MakeVps(layers);
    EXPECT_FALSE(parser.ParseH265Vps(tooManySets.data(), static_cast<uint32_t>(tooManySets.size())));
    const Bytes truncatedVps = MakeVps({}, true);
    EXPECT_FALSE(parser.ParseH265Vps(truncatedVps.data(), static_cast<uint32_t>(truncatedVps.size())));
    EXPECT_EQ(parser.GetFrameRate(), 30u);
    // The first ids out of range: PPS ids end at 63 and SPS ids at 15.
    const Bytes bigPps = MakePps(64);
    EXPECT_FALSE(parser.ParseH265Pps(bigPps.data(), static_cast<uint32_t>(bigPps.size())));
    const Bytes ppsBadSps = MakePps(1, 16);
    EXPECT_FALSE(parser.ParseH265Pps(ppsBadSps.data(), static_cast<uint32_t>(ppsBadSps.size())));
}

// Members are initialised in the order of declaration, and the handler takes the address of the
// video buffer while the feeder refers to both. The buffers therefore have to stay above the
// handler, and the handler above the feeder.
struct Session {
    MediaBuffer video{"   Video Buffer", 262144, 4194304, 1.05f};
    MediaBuffer userData{"Userdata Buffer", 256, 65536, 256u};
    ipcam::H265PacketHandler handler{&video};
    fixture::Feeder feeder{handler, video};

    Session() { handler.SetUserDataBuffer(&userData); }
    // Returns 0 while a picture is still being collected or a unit is dropped, and a value above 0
    // when this unit completed an earlier picture.
    uint32_t Feed(const Bytes& unit, uint64_t timestamp = 0) { return feeder.Feed(unit, timestamp); }
    void ParameterSets()
    {
        Feed(MakeVps({}));
        Feed(MakeSps({}));
        Feed(MakePps(0));
    }
};

TEST(H265HandlerTest, KeyPictureCarriesParameterSets)
{
    Session s;
    s.ParameterSets();
    EXPECT_EQ(s.handler.GetWidth(), 1920);
    EXPECT_EQ(s.handler.GetHeight(), 1080);
    EXPECT_EQ(s.handler.GetFrameRate(), 29);
    const Bytes idr = Segment(19, true, 2);
    // The IDR picture stays open, because nothing yet tells that no further segment will follow.
    // The next first segment closes it.
    EXPECT_EQ(s.Feed(idr, 500), 0u);
    EXPECT_EQ(s.handler.IsKeyFrameSeen(), 1);
    EXPECT_GT(s.Feed(Segment(1, true, 1), 540), 0u);
    ASSERT_EQ(s.feeder.Frames().size(), 1u);
    // The stored sets are placed in front of the key picture, and the picture keeps its own time
    // of 500, not the 540 of the unit that closed it.
    EXPECT_EQ(s.feeder.Frames()[0].data, AnnexB({MakeVps({}), MakeSps({}), MakePps(0), idr}));
    EXPECT_EQ(s.feeder.Frames()[0].frameType, FrameTypeI);
    EXPECT_EQ(s.feeder.Frames()[0].timestamp, 500u);
}

TEST(H265HandlerTest, PpsKeptByIdAndNeverDropped)
{
    Session s;
    s.ParameterSets();
    s.Feed(MakePps(1));
    s.Feed(MakePps(1, 0, 0, 0xC0)); // the same id again with new bytes replaces it
    const Bytes idr = Segment(19, true, 2);
    // Three pictures go in and two come out, since the third is still open. The second one checks
    // that the sets are repeated with each key picture.
    for (int i = 0; i < 3; ++i)
        s.Feed(idr, i * 40);
    ASSERT_EQ(s.feeder.Frames().size(), 2u);
    for (const auto& frame : s.feeder.Frames())
        EXPECT_EQ(frame.data, AnnexB({MakeVps({}), MakeSps({}), MakePps(0), MakePps(1, 0, 0, 0xC0), idr}));
}

TEST(H265HandlerTest, SegmentsAndNonSliceUnits)
{
    Session s;
    EXPECT_EQ(s.Feed(Segment(19, true, 2), 0), 0u); // before any PPS: dropped
    s.ParameterSets();
    // The markers 1 and 2 make the two segments differ, so the comparison at the end also checks
    // their order.
    const Bytes first = Segment(19, true, 2, 0, 1);
    const Bytes second = Segment(19, false, 2, 0, 2);
    s.Feed(first, 0);
    s.Feed(second, 0);
    // An access unit delimiter (35) and a suffix SEI (40) arrive while a picture is open. They
    // must neither end it nor appear in it.
    Bytes aud = {35 << 1, 1, 0x50};
    Bytes suffixSei = {40 << 1, 1, 5, 6, 7};
    EXPECT_EQ(s.Feed(aud), 0u);
    EXPECT_EQ(s.Feed(suffixSei), 0u);
    // A prefix SEI goes into the user data buffer with its NAL header and stays out of the
    // picture. The ready flag drops again once the next picture begins.
    Bytes prefixSei(30, 0x22);
    prefixSei[0] = 39 << 1;
    prefixSei[1] = 1;
    EXPECT_EQ(s.Feed(prefixSei), 0u);
    EXPECT_EQ(s.handler.IsUserDataReady(), 1);
    EXPECT_EQ(std::memcmp(s.userData.GetData(), prefixSei.data(), prefixSei.size()), 0);
    s.Feed(Segment(1, true, 1), 40);
    EXPECT_EQ(s.handler.IsUserDataReady(), 0);
    ASSERT_EQ(s.feeder.Frames().size(), 1u);
    EXPECT_EQ(s.feeder.Frames()[0].data, AnnexB({MakeVps({}), MakeSps({}), MakePps(0), first, second}));
}

TEST(H265HandlerTest, BPicturesHoldOnePictureBack)
{
    Session s;
    s.ParameterSets();
    // The third argument of Segment is the slice type: 2 is I, 1 is P and 0 is B. Pictures are fed
    // in decoding order, so the times jump back wherever a B picture follows its P.
    const std::vector<std::pair<Bytes, uint64_t>> pictures = {
        {Segment(19, true, 2), 0}, {Segment(1, true, 1), 3}, {Segment(0, true, 0), 1}, {Segment(0, true, 0), 2},
        {Segment(1, true, 1), 6},  {Segment(0, true, 0), 4}, {Segment(1, true, 1), 9}};
    for (const auto& picture : pictures)
        s.Feed(picture.first, picture.second);
    const auto& frames = s.feeder.Frames();
    // Of seven pictures two remain inside: the last one fed, which is still open, and the one held
    // back.
    ASSERT_EQ(frames.size(), 5u);
    const uint8_t types[] = {FrameTypeI, FrameTypeP, FrameTypeB, FrameTypeB, FrameTypeP};
    // The P picture fed with time 6 is expected with 4, the time of the B picture fed right after
    // it. The first four keep their own times.
    const uint64_t times[] = {0, 3, 1, 2, 4};
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frameType, types[i]) << i;
        EXPECT_EQ(frames[i].timestamp, times[i]) << i;
    }
}

TEST(H265HandlerTest, SdpSetsAllStored)
{
    Session s;
    // base64Encode returns an array that the caller must free with delete[], so the text is copied
    // into a string before that.
    auto encode = [](const Bytes& unit) {
        char* text = base64Encode(reinterpret_cast<const char*>(unit.data()), static_cast<unsigned>(unit.size()));
        std::string out = text;
        delete[] text;
        return out;
    };
    VpsParams vps1;
    vps1.id = 1;
    SpsParams sps1;
    sps1.id = 1;
    sps1.width = 1280;
    sps1.height = 720;
    // Each list holds two sets of one kind, separated by a comma. Both must be stored under their
    // own id, byte for byte, not just the first.
    const std::string vps = encode(MakeVps({})) + "," + encode(MakeVps(vps1));
    const std::string sps = encode(MakeSps({})) + "," + encode(MakeSps(sps1));
    const std::string pps = encode(MakePps(0)) + "," + encode(MakePps(1, 1));
    s.handler.SetSpropParameterSets(vps.c_str(), static_cast<uint32_t>(vps.size()));
    s.handler.SetSpropParameterSets(sps.c_str(), static_cast<uint32_t>(sps.size()));
    s.handler.SetSpropParameterSets(pps.c_str(), static_cast<uint32_t>(pps.size()));
    EXPECT_EQ(s.handler.GetVps(0), MakeVps({}));
    EXPECT_EQ(s.handler.GetVps(1), MakeVps(vps1));
    EXPECT_EQ(s.handler.GetSps(0), MakeSps({}));
    EXPECT_EQ(s.handler.GetSps(1), MakeSps(sps1));
    EXPECT_EQ(s.handler.GetPps(0), MakePps(0));
    EXPECT_EQ(s.handler.GetPps(1), MakePps(1, 1));
}

TEST(H265HandlerTest, ChangedSpsUpdatesTheFormat)
{
    Session s;
    s.ParameterSets();
    // Clears what the first SPS may have set, so the flag checked below can come only from the
    // units fed afterwards.
    s.handler.ClearFormatChanged();
    s.Feed(MakeSps({})); // the same bytes again: nothing changes
    EXPECT_EQ(s.handler.GetFormatChanged(), 0);

    // The camera switches to 720p under the same id.
    SpsParams smaller;
    smaller.width = 1280;
    smaller.height = 720;
    s.Feed(MakeSps(smaller));
    EXPECT_EQ(s.handler.GetFormatChanged(), 1);
    EXPECT_EQ(s.handler.GetWidth(), 1280);
    EXPECT_EQ(s.handler.GetHeight(), 720);
    // The VPS and PPS are not sent again after the change, yet the key picture must contain them
    // together with the new SPS.
    const Bytes idr = Segment(19, true, 2);
    s.Feed(idr, 0);
    s.Feed(idr, 40);
    ASSERT_EQ(s.feeder.Frames().size(), 1u);
    EXPECT_EQ(s.feeder.Frames()[0].data, AnnexB({MakeVps({}), MakeSps(smaller), MakePps(0), idr}));
}

TEST(H265HandlerTest, HostileUnitsAreDropped)
{
    Session s;
    s.ParameterSets();
    // Leaves a picture open while the bad units arrive. None of them may close it, add bytes to it
    // or replace a stored set.
    s.Feed(Segment(19, true, 2), 0);
    SpsParams badId;
    badId.id = 16;
    struct Case {
        const char* what;
        Bytes unit;
    };
    const Case cases[] = {
        {"slice of two bytes", Bytes{0x26, 0x01}},
        {"first segment cut inside its header", Bytes{0x26, 0x01, 0x80}},
        {"first segment naming an unknown PPS", Segment(1, true, 1, 9)},
        {"first segment with slice_type 3", Segment(1, true, 3)},
        {"SPS with id 16", MakeSps(badId)},
        {"PPS with id 64", MakePps(64)},
        {"truncated SPS", MakeSps({}, true)},
        {"truncated VPS", MakeVps({}, true)},
        {"VPS of two bytes", Bytes{0x40, 0x01}},
        {"header byte only", Bytes{0x42}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The time 10 differs from that of the open picture, so a unit wrongly taken as the start
        // of a new one would return a value above 0.
        EXPECT_EQ(s.Feed(c.unit, 10), 0u);
    }
    EXPECT_TRUE(s.handler.GetSps(1).empty());
    EXPECT_EQ(s.handler.GetWidth(), 1920);
    const Bytes idr = Segment(19, true, 2);
    // Closes the open picture, which now has to consist of the original sets and the one slice
    // only.
    s.Feed(idr, 40);
    ASSERT_EQ(s.feeder.Frames().size(), 1u);
    EXPECT_EQ(s.feeder.Frames()[0].data, AnnexB({MakeVps({}), MakeSps({}), MakePps(0), idr}));
}

// ---- ffmpeg-made streams ----

struct StreamCase {
    const char* name;
    int width, height, frames;
    std::string x265Params;
    int codedWidth, codedHeight;
};

class H265StreamTest : public ::testing::TestWithParam<StreamCase> { };

TEST_P(H265StreamTest, FramesDecodeAndMatchTheSource)
{
    const StreamCase& c = GetParam();
    fixture::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string source = dir.File("in.265");
    std::string log;
    ASSERT_EQ(fixture::EncodeTestPattern(source, c.width, c.height, c.frames,
                                         "-c:v libx265 -x265-params log-level=error:" + c.x265Params + " -f hevc",
                                         &log),
              0)
        << log;
    const auto probed = fixture::ProbeFrames(source, "hevc");
    // Checks the probe first: the frame list is the reference for all that follows, so a wrong
    // count would make later comparisons meaningless.
    ASSERT_EQ(probed.size(), static_cast<size_t>(c.frames));

    Session s;
    // The function tells the feeder which units start a picture: slice types 0 to 9 or 16 to 21
    // with first_slice_segment_in_pic_flag, the top bit of the third byte, set. Later slices of a
    // picture have that bit clear. The length is checked before the third byte is read, but the
    // unit must not be empty.
    fixture::FeedPictures(s, source, probed, [](const Bytes& unit) {
        const uint8_t type = (unit[0] >> 1) & 0x3F;
        const bool vcl = type <= 9 || (type >= 16 && type <= 21);
        return vcl && unit.size() > 2 && (unit[2] & 0x80);
    });
    // A fatal assertion inside a helper only returns from that helper. The wrapper makes it end
    // this test as well.
    ASSERT_NO_FATAL_FAILURE(fixture::ExpectDeliveredPicturesDecode(s, probed, dir.File("out.265"), "hevc"));
    EXPECT_EQ(s.handler.GetWidth(), c.codedWidth);
    EXPECT_EQ(s.handler.GetHeight(), c.codedHeight);
    EXPECT_EQ(s.handler.GetFrameRate(), 25);
}

// Covers streams with and without B pictures, four slices per picture, and a size that is no
// multiple of 8: 350x198 is coded as 352x200, and the handler reports that padded size. The names
// become part of the test names, where GoogleTest accepts just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, H265StreamTest,
    ::testing::Values(StreamCase{"NoB320x240", 320, 240, 30, "bframes=0:keyint=10", 320, 240},
                      StreamCase{"BFrames320x240", 320, 240, 40, "bframes=3:keyint=12", 320, 240},
                      StreamCase{"MultiSlice640x480", 640, 480, 20, "slices=4:bframes=2:keyint=8", 640, 480},
                      StreamCase{"Padded350x198", 350, 198, 10, "keyint=5", 352, 200},
                      StreamCase{"FullHd1080p", 1920, 1080, 6, "preset=ultrafast:keyint=3", 1920, 1080}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

} // namespace
