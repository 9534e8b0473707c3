/*
 * Reads H.265 VPS, SPS, PPS and the start of slice headers field by field. Each parse fills a
 * local record and stores it only when the fields are in range and the input did not run out, so a
 * failed parse leaves the earlier records as they were. Much of the syntax is read just to reach
 * later fields, which is why even discarded parts must be consumed to the exact bit. The tables
 * link up in the slice header: it names a PPS, and the PPS names the SPS whose picture size sets
 * the width of the segment address. The frame rate is shared, and the last VPS or SPS with usable
 * timing sets it.
 */
#include "media/H265ParameterSetParser.h"

namespace {

// Largest picture dimension any level allows (Sqrt(MaxLumaPs * 8) of level 6.2).
constexpr uint32_t kMaxPictureDimension = 16888;
// These limits are tested before a value is used as a loop count or an array index. This one
// rejects the 7 that a three-bit field can hold.
constexpr uint32_t kMaxSubLayersMinus1 = 6;
constexpr uint32_t kMaxLayerSetsMinus1 = 1023;
constexpr uint32_t kMaxShortTermRefPicSets = 64;
constexpr uint32_t kMaxLongTermRefPicsSps = 32;
constexpr uint32_t kMaxDeltaPocs = 16;
constexpr uint32_t kMaxCpbCntMinus1 = 31;

// profile_tier_level(profilePresentFlag = 1, maxNumSubLayersMinus1).
void ParseProfileTierLevel(H265BitReader& r, uint32_t maxNumSubLayersMinus1, uint32_t* profileIdc, uint32_t* levelIdc)
{
    // The general part is 88 bits (2 + 1 + 5 + 32 + 4 + 43 + 1) followed by 8 bits of level.
    r.ReadBits(2); // general_profile_space
    r.ReadBit();   // general_tier_flag
    const uint32_t profile = r.ReadBits(5);
    r.ReadBits(32); // general_profile_compatibility_flag[32]
    r.ReadBits(4);  // progressive, interlaced, non-packed, frame-only constraint flags
    r.SkipBits(43);
    r.ReadBit();
    const uint32_t level = r.ReadBits(8);
    // The VPS parse passes null for both, as it keeps neither value.
    if (profileIdc)
        *profileIdc = profile;
    if (levelIdc)
        *levelIdc = level;

    // Both callers limit the count to 6, which stays inside these arrays.
    uint32_t profilePresent[8] = {};
    uint32_t levelPresent[8] = {};
    // The flags of all sub-layers come before the data of the first one, so they are collected
    // here and used in a second loop.
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
        profilePresent[i] = r.ReadBit();
        levelPresent[i] = r.ReadBit();
    }
    // Pads the flags to eight pairs when there are sub-layers: with 2 of them, 2 pairs are read
    // above and 6 here, 16 bits in all.
    if (maxNumSubLayersMinus1 > 0)
        for (uint32_t i = maxNumSubLayersMinus1; i < 8; ++i)
            r.ReadBits(2);
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
        // A sub-layer profile has the layout of the general part without its level, hence 88 bits.
        if (profilePresent[i])
            r.SkipBits(88);
        if (levelPresent[i])
            r.ReadBits(8);
    }
}

bool ParseSubLayerHrdParameters(H265BitReader& r, uint32_t cpbCntMinus1, bool subPicParamsPresent)
{
    // The count is coded minus one, so 0 still means one entry. The overrun test ends the loop
    // early on truncated input.
    for (uint32_t j = 0; j <= cpbCntMinus1 && !r.Overrun(); ++j) {
        r.ReadUE(); // bit_rate_value_minus1
        r.ReadUE(); // cpb_size_value_minus1
        if (subPicParamsPresent) {
            r.ReadUE(); // cpb_size_du_value_minus1
            r.ReadUE(); // bit_rate_du_value_minus1
        }
        r.ReadBit(); // cbr_flag
    }
    return !r.Overrun();
}

bool ParseHrdParameters(H265BitReader& r, bool commonInfPresent, uint32_t maxNumSubLayersMinus1)
{
    // These stay 0 when the common part is absent, and the sub-layer loop then skips the NAL and
    // VCL entries.
    uint32_t nalHrd = 0;
    uint32_t vclHrd = 0;
    uint32_t subPicParamsPresent = 0;
    if (commonInfPresent) {
        nalHrd = r.ReadBit();
        vclHrd = r.ReadBit();
        if (nalHrd || vclHrd) {
            subPicParamsPresent = r.ReadBit();
            if (subPicParamsPresent) {
                r.ReadBits(8); // tick_divisor_minus2
                r.ReadBits(5); // du_cpb_removal_delay_increment_length_minus1
                r.ReadBit();   // sub_pic_cpb_params_in_pic_timing_sei_flag
                r.ReadBits(5); // dpb_output_delay_du_length_minus1
            }
            r.ReadBits(4); // bit_rate_scale
            r.ReadBits(4); // cpb_size_scale
            if (subPicParamsPresent)
                r.ReadBits(4); // cpb_size_du_scale
            r.ReadBits(5);     // initial_cpb_removal_delay_length_minus1
            r.ReadBits(5);     // au_cpb_removal_delay_length_minus1
            r.ReadBits(5);     // dpb_output_delay_length_minus1
        }
    }
    for (uint32_t i = 0; i <= maxNumSubLayersMinus1 && !r.Overrun(); ++i) {
        const uint32_t fixedPicRateGeneral = r.ReadBit();
        // A rate fixed in general is also fixed within the sequence. The second flag is then not
        // sent and counts as 1.
        uint32_t fixedPicRateWithinCvs = 1;
        if (!fixedPicRateGeneral)
            fixedPicRateWithinCvs = r.ReadBit();
        uint32_t lowDelayHrd = 0;
        // Just one of the two is present: the duration for a fixed rate, the low-delay flag
        // otherwise.
        if (fixedPicRateWithinCvs)
            r.ReadUE(); // elemental_duration_in_tc_minus1
        else
            lowDelayHrd = r.ReadBit();
        uint32_t cpbCntMinus1 = 0;
        // The count is absent in low-delay mode; 0 then stands for a single entry.
        if (!lowDelayHrd)
            cpbCntMinus1 = r.ReadUE();
        if (cpbCntMinus1 > kMaxCpbCntMinus1)
            return false;
        if (nalHrd && !ParseSubLayerHrdParameters(r, cpbCntMinus1, subPicParamsPresent))
            return false;
        if (vclHrd && !ParseSubLayerHrdParameters(r, cpbCntMinus1, subPicParamsPresent))
            return false;
    }
    return !r.Overrun();
}

bool ParseVuiParameters(H265BitReader& r, H265SpsInfo& sps)
{
    if (r.ReadBit()) { // aspect_ratio_info_present_flag
        // 255 announces an explicit aspect ratio, sent as two 16-bit numbers.
        if (r.ReadBits(8) == 255) {
            r.ReadBits(16);
            r.ReadBits(16);
        }
    }
    if (r.ReadBit()) // overscan_info_present_flag
        r.ReadBit();
    if (r.ReadBit()) { // video_signal_type_present_flag
        r.ReadBits(3);
        r.ReadBit();
        if (r.ReadBit())
            r.ReadBits(24);
    }
    if (r.ReadBit()) { // chroma_loc_info_present_flag
        r.ReadUE();
        r.ReadUE();
    }
    r.ReadBit();       // neutral_chroma_indication_flag
    r.ReadBit();       // field_seq_flag
    r.ReadBit();       // frame_field_info_present_flag
    if (r.ReadBit()) { // default_display_window_flag
        r.ReadUE();
        r.ReadUE();
        r.ReadUE();
        r.ReadUE();
    }
    // The timing is the only part of the VUI that is kept.
    sps.vui_timing_info_present_flag = r.ReadBit();
    if (sps.vui_timing_info_present_flag) {
        sps.vui_num_units_in_tick = r.ReadBits(32);
        sps.vui_time_scale = r.ReadBits(32);
        if (r.ReadBit()) // vui_poc_proportional_to_timing_flag
            r.ReadUE();
        // The flag is read first, and only if it is set are the HRD parameters parsed. They have
        // no length field, so they must be walked completely to find bitstream_restriction_flag.
        if (r.ReadBit() && !ParseHrdParameters(r, true, sps.sps_max_sub_layers_minus1))
            return false;
    }
    if (r.ReadBit()) { // bitstream_restriction_flag
        r.ReadBit();
        r.ReadBit();
        r.ReadBit();
        for (int i = 0; i < 5; ++i)
            r.ReadUE();
    }
    return !r.Overrun();
}

void ParseScalingListData(H265BitReader& r)
{
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size has two matrices, ids 0 and 3; the others have six.
        for (uint32_t matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            // A 0 means the matrix is copied from another one, and only the distance to it
            // follows.
            if (!r.ReadBit()) { // scaling_list_pred_mode_flag
                r.ReadUE();     // scaling_list_pred_matrix_id_delta
                continue;
            }
            int64_t nextCoef = 8;
            // The number of coefficients is capped at 64: the four sizes give 16, 64, 64 and 64,
            // as the larger matrices are sent subsampled.
            const uint32_t coefNum = 1u << (4 + (sizeId << 1)) < 64 ? 1u << (4 + (sizeId << 1)) : 64;
            // The two larger sizes send a separate DC value before the coefficients.
            if (sizeId > 1)
                nextCoef = static_cast<int64_t>(r.ReadSE()) + 8;
            for (uint32_t i = 0; i < coefNum && !r.Overrun(); ++i)
                nextCoef = (nextCoef + r.ReadSE() + 256) % 256;
        }
    }
}

// The delta POCs of every short-term reference picture set, so that predicted sets can be sized.
struct ShortTermRps {
    // S0 holds the pictures before the current one, nearest first, such as -1, -2, -4; S1 holds
    // those after it, going up. Only the first numNegative and numPositive entries are valid.
    uint32_t numNegative = 0;
    uint32_t numPositive = 0;
    int32_t deltaPocS0[kMaxDeltaPocs] = {};
    int32_t deltaPocS1[kMaxDeltaPocs] = {};
};

bool ParseShortTermRefPicSet(H265BitReader& r, uint32_t index, ShortTermRps* sets)
{
    // Sets have to be parsed in index order, because a predicted set is built from its
    // predecessor.
    ShortTermRps& set = sets[index];
    uint32_t interRpsPrediction = 0;
    // The first set has no predecessor and carries no flag.
    if (index != 0)
        interRpsPrediction = r.ReadBit();
    if (interRpsPrediction) {
        // In an SPS delta_idx_minus1 is absent: the reference is the set just before.
        const ShortTermRps& ref = sets[index - 1];
        const uint32_t sign = r.ReadBit();
        const uint32_t absDeltaMinus1 = r.ReadUE();
        // Bounds the shift to 32768 either way. As each of at most 64 sets adds one shift, the
        // sums below fit in 32 bits.
        if (absDeltaMinus1 > 32767)
            return false;
        const int32_t deltaRps = (sign ? -1 : 1) * static_cast<int32_t>(absDeltaMinus1 + 1);
        const uint32_t numDeltaPocs = ref.numNegative + ref.numPositive;
        uint8_t usedByCurr[kMaxDeltaPocs * 2 + 1] = {};
        uint8_t useDelta[kMaxDeltaPocs * 2 + 1] = {};
        // Runs one past the reference's entries: the extra one stands for the reference picture
        // itself, whose delta is deltaRps alone.
        for (uint32_t j = 0; j <= numDeltaPocs; ++j) {
            usedByCurr[j] = static_cast<uint8_t>(r.ReadBit());
            // The second flag is sent only when the first is 0; otherwise the entry counts as
            // kept.
            useDelta[j] = usedByCurr[j] ? 1 : static_cast<uint8_t>(r.ReadBit());
        }
        uint32_t i = 0;
        auto addS0 = [&](int32_t dPoc) {
            if (i >= kMaxDeltaPocs)
                return false;
            set.deltaPocS0[i++] = dPoc;
            return true;
        };
        // Walks the positive deltas backwards, then the reference picture, then the negative ones,
        // so S0 comes out nearest first. With S0 {-1, -2}, S1 {1}, deltaRps -1 and all entries
        // kept, 1 - 1 = 0 is left out and the result is -1, -2, -3. The flags are indexed with the
        // negative entries first, hence the offset.
        for (int32_t j = static_cast<int32_t>(ref.numPositive) - 1; j >= 0; --j) {
            const int32_t dPoc = ref.deltaPocS1[j] + deltaRps;
            if (dPoc < 0 && useDelta[ref.numNegative + j] && !addS0(dPoc))
                return false;
        }
        if (deltaRps < 0 && useDelta[numDeltaPocs] && !addS0(deltaRps))
            return false;
        for (uint32_t j = 0; j < ref.numNegative; ++j) {
            const int32_t dPoc = ref.deltaPocS0[j] + deltaRps;
            if (dPoc < 0 && useDelta[j] && !addS0(dPoc))
                return false;
        }
        set.numNegative = i;
        i = 0;
        auto addS1 = [&](int32_t dPoc) {
            if (i >= kMaxDeltaPocs)
                return false;
            set.deltaPocS1[i++] = dPoc;
            return true;
        };
        // The mirror image for S1. In the example above all shifted deltas are 0 or below, so
        // numPositive becomes 0.
        for (int32_t j = static_cast<int32_t>(ref.numNegative) - 1; j >= 0; --j) {
            const int32_t dPoc = ref.deltaPocS0[j] + deltaRps;
            if (dPoc > 0 && useDelta[j] && !addS1(dPoc))
                return false;
        }
        if (deltaRps > 0 && useDelta[numDeltaPocs] && !addS1(deltaRps))
            return false;
        for (uint32_t j = 0; j < ref.numPositive; ++j) {
            const int32_t dPoc = ref.deltaPocS1[j] + deltaRps;
            if (dPoc > 0 && useDelta[ref.numNegative + j] && !addS1(dPoc))
                return false;
        }
        set.numPositive = i;
        // Each side alone may reach 16, but the sum is limited too, since a set predicted from
        // this one sizes its flag loop by it.
        if (set.numNegative + set.numPositive > kMaxDeltaPocs)
            return false;
        return !r.Overrun();
    }

    set.numNegative = r.ReadUE();
    set.numPositive = r.ReadUE();
    // Each count is tested before the sum, because two huge values could wrap around to a small
    // total.
    if (set.numNegative > kMaxDeltaPocs || set.numPositive > kMaxDeltaPocs ||
        set.numNegative + set.numPositive > kMaxDeltaPocs)
        return false;
    int64_t poc = 0;
    for (uint32_t i = 0; i < set.numNegative; ++i) {
        // Each value is the gap to the previous picture minus one: 0, 0, 1 gives -1, -2, -4. The
        // sum is kept in 64 bits and tested before it is narrowed.
        poc -= static_cast<int64_t>(r.ReadUE()) + 1; // delta_poc_s0_minus1
        r.ReadBit();                                 // used_by_curr_pic_s0_flag
        if (poc < -32768)
            return false;
        set.deltaPocS0[i] = static_cast<int32_t>(poc);
    }
    poc = 0;
    for (uint32_t i = 0; i < set.numPositive; ++i) {
        poc += static_cast<int64_t>(r.ReadUE()) + 1; // delta_poc_s1_minus1
        r.ReadBit();                                 // used_by_curr_pic_s1_flag
        if (poc > 32768)
            return false;
        set.deltaPocS1[i] = static_cast<int32_t>(poc);
    }
    return !r.Overrun();
}

// Ceil(Log2(n)) for n >= 1.
uint32_t CeilLog2(uint32_t n)
{
    uint32_t bits = 0;
    // The shift is done in 64 bits, so values above 2^31 still end the loop, at 32. Examples: 1
    // gives 0 and 510 gives 9.
    while (bits < 32 && (uint64_t(1) << bits) < n)
        ++bits;
    return bits;
}

} // namespace

bool MapH265SliceType(uint32_t sliceType, uint8_t& frameType)
{
    static const uint8_t kTable[3] = {3, 2, 1}; // B, P, I
    // Tested before the table is indexed; a rejected value leaves frameType untouched, which
    // callers can use as their default.
    if (sliceType > 2)
        return false;
    frameType = kTable[sliceType];
    return true;
}

bool H265ParameterSetParser::ParseH265Vps(const uint8_t* unit, uint32_t length, uint32_t* id)
{
    if (!unit || length < 3)
        return false;
    H265BitReader r(unit, length);
    r.ReadBits(16); // NAL unit header
    H265VpsInfo vps;
    vps.present = 1;
    vps.vps_video_parameter_set_id = r.ReadBits(4);
    vps.vps_base_layer_internal_flag = r.ReadBit();
    vps.vps_base_layer_available_flag = r.ReadBit();
    vps.vps_max_layers_minus1 = r.ReadBits(6);
    vps.vps_max_sub_layers_minus1 = r.ReadBits(3);
    vps.vps_temporal_id_nesting_flag = r.ReadBit();
    r.ReadBits(16); // vps_reserved_0xffff_16bits
    // Must come before the loops below, which use this value as an index and as a count.
    if (vps.vps_max_sub_layers_minus1 > kMaxSubLayersMinus1)
        return false;
    ParseProfileTierLevel(r, vps.vps_max_sub_layers_minus1, nullptr, nullptr);
    vps.vps_sub_layer_ordering_info_present_flag = r.ReadBit();
    // With the flag at 0 only one group of values is sent. It is stored for the highest sub-layer,
    // and the lower entries keep their defaults.
    for (uint32_t i = vps.vps_sub_layer_ordering_info_present_flag ? 0 : vps.vps_max_sub_layers_minus1;
         i <= vps.vps_max_sub_layers_minus1; ++i) {
        vps.vps_max_dec_pic_buffering_minus1[i] = r.ReadUE();
        vps.vps_max_num_reorder_pics[i] = r.ReadUE();
        vps.vps_max_latency_increase_plus1[i] = r.ReadUE();
    }
    vps.vps_max_layer_id = r.ReadBits(6);
    vps.vps_num_layer_sets_minus1 = r.ReadUE();
    if (vps.vps_num_layer_sets_minus1 > kMaxLayerSetsMinus1)
        return false;
    // Set 0 is implied and not sent, so the count starts at 1. Each set has one flag per layer id
    // from 0 to the maximum, hence the + 1.
    for (uint32_t i = 1; i <= vps.vps_num_layer_sets_minus1 && !r.Overrun(); ++i)
        r.SkipBits(vps.vps_max_layer_id + 1); // layer_id_included_flag
    vps.vps_timing_info_present_flag = r.ReadBit();
    if (vps.vps_timing_info_present_flag) {
        vps.vps_num_units_in_tick = r.ReadBits(32);
        vps.vps_time_scale = r.ReadBits(32);
        vps.vps_poc_proportional_to_timing_flag = r.ReadBit();
        if (vps.vps_poc_proportional_to_timing_flag)
            vps.vps_num_ticks_poc_diff_one_minus1 = r.ReadUE();
    }
    // Reading stops after the timing fields, as nothing behind them is used. One test here covers
    // the reads above.
    if (r.Overrun())
        return false;

    m_vps[vps.vps_video_parameter_set_id] = vps;
    if (vps.vps_timing_info_present_flag && vps.vps_num_units_in_tick != 0) {
        // Here a tick is a whole picture, so unlike H.264 there is no factor 2: 25 / 1 gives 25,
        // 30000 / 1001 is cut to 29, and 1 / 2 becomes 0 and is raised to 1.
        const uint32_t rate = vps.vps_time_scale / vps.vps_num_units_in_tick;
        m_frameRate = rate == 0 ? 1 : rate;
    }
    if (id)
        *id = vps.vps_video_parameter_set_id;
    return true;
}

bool H265ParameterSetParser::ParseH265Sps(const uint8_t* unit, uint32_t length, uint32_t* id)
{
    if (!unit || length < 3)
        return false;
    H265BitReader r(unit, length);
    r.ReadBits(16); // NAL unit header
    H265SpsInfo sps;
    sps.present = 1;
    sps.sps_video_parameter_set_id = r.ReadBits(4);
    sps.sps_max_sub_layers_minus1 = r.ReadBits(3);
    sps.sps_temporal_id_nesting_flag = r.ReadBit();
    if (sps.sps_max_sub_layers_minus1 > kMaxSubLayersMinus1)
        return false;
    ParseProfileTierLevel(r, sps.sps_max_sub_layers_minus1, &sps.general_profile_idc, &sps.general_level_idc);
    sps.sps_seq_parameter_set_id = r.ReadUE();
    // The id becomes an index into m_sps further down, so it is bounded as soon as it is read.
    if (sps.sps_seq_parameter_set_id > kH265MaxSpsId)
        return false;
    sps.chroma_format_idc = r.ReadUE();
    if (sps.chroma_format_idc > 3)
        return false;
    if (sps.chroma_format_idc == 3)
        sps.separate_colour_plane_flag = r.ReadBit();
    sps.pic_width_in_luma_samples = r.ReadUE();
    sps.pic_height_in_luma_samples = r.ReadUE();
    sps.conformance_window_flag = r.ReadBit();
    if (sps.conformance_window_flag) {
        sps.conf_win_left_offset = r.ReadUE();
        sps.conf_win_right_offset = r.ReadUE();
        sps.conf_win_top_offset = r.ReadUE();
        sps.conf_win_bottom_offset = r.ReadUE();
    }
    sps.bit_depth_luma_minus8 = r.ReadUE();
    sps.bit_depth_chroma_minus8 = r.ReadUE();
    sps.log2_max_pic_order_cnt_lsb_minus4 = r.ReadUE();
    // Keeps the width of the long-term picture fields below at 12 + 4 = 16 bits or less.
    if (sps.log2_max_pic_order_cnt_lsb_minus4 > 12)
        return false;
    const uint32_t orderingInfo = r.ReadBit();
    for (uint32_t i = orderingInfo ? 0 : sps.sps_max_sub_layers_minus1; i <= sps.sps_max_sub_layers_minus1; ++i) {
        sps.sps_max_dec_pic_buffering_minus1[i] = r.ReadUE();
        sps.sps_max_num_reorder_pics[i] = r.ReadUE();
        sps.sps_max_latency_increase_plus1[i] = r.ReadUE();
    }
    sps.log2_min_luma_coding_block_size_minus3 = r.ReadUE();
    sps.log2_diff_max_min_luma_coding_block_size = r.ReadUE();
    sps.log2_min_luma_transform_block_size_minus2 = r.ReadUE();
    sps.log2_diff_max_min_luma_transform_block_size = r.ReadUE();
    sps.max_transform_hierarchy_depth_inter = r.ReadUE();
    sps.max_transform_hierarchy_depth_intra = r.ReadUE();
    sps.scaling_list_enabled_flag = r.ReadBit();
    // The second flag exists only when the first is set, and && keeps it from being read
    // otherwise. Without list data the default lists apply and no bits follow.
    if (sps.scaling_list_enabled_flag && r.ReadBit()) // sps_scaling_list_data_present_flag
        ParseScalingListData(r);
    sps.amp_enabled_flag = r.ReadBit();
    sps.sample_adaptive_offset_enabled_flag = r.ReadBit();
    sps.pcm_enabled_flag = r.ReadBit();
    if (sps.pcm_enabled_flag) {
        r.ReadBits(4);
        r.ReadBits(4);
        r.ReadUE();
        r.ReadUE();
        r.ReadBit();
    }
    sps.num_short_term_ref_pic_sets = r.ReadUE();
    if (sps.num_short_term_ref_pic_sets > kMaxShortTermRefPicSets)
        return false;
    // All sets are kept until the loop ends, because a predicted set does not state its own size:
    // that follows from the set before it.
    ShortTermRps sets[kMaxShortTermRefPicSets];
    for (uint32_t i = 0; i < sps.num_short_term_ref_pic_sets; ++i)
        if (!ParseShortTermRefPicSet(r, i, sets))
            return false;
    sps.long_term_ref_pics_present_flag = r.ReadBit();
    if (sps.long_term_ref_pics_present_flag) {
        sps.num_long_term_ref_pics_sps = r.ReadUE();
        if (sps.num_long_term_ref_pics_sps > kMaxLongTermRefPicsSps)
            return false;
        for (uint32_t i = 0; i < sps.num_long_term_ref_pics_sps; ++i) {
            // These entries have no fixed width; it comes from log2_max_pic_order_cnt_lsb_minus4,
            // 8 bits for a value of 4.
            r.ReadBits(sps.log2_max_pic_order_cnt_lsb_minus4 + 4); // lt_ref_pic_poc_lsb_sps
            r.ReadBit();                                           // used_by_curr_pic_lt_sps_flag
        }
    }
    sps.sps_temporal_mvp_enabled_flag = r.ReadBit();
    sps.strong_intra_smoothing_enabled_flag = r.ReadBit();
    sps.vui_parameters_present_flag = r.ReadBit();
    if (sps.vui_parameters_present_flag && !ParseVuiParameters(r, sps))
        return false;
    if (r.Overrun())
        return false;

    // The sizes must make sense before anything is shifted or divided by them.
    const uint64_t minCbLog2 = uint64_t(sps.log2_min_luma_coding_block_size_minus3) + 3;
    // Summed in 64 bits so that huge coded values cannot wrap into the accepted range. Accepted
    // block sizes are 16, 32 and 64, which also keeps the shifts below at 6 or less.
    const uint64_t ctbLog2 = minCbLog2 + sps.log2_diff_max_min_luma_coding_block_size;
    if (ctbLog2 < 4 || ctbLog2 > 6)
        return false;
    const uint32_t width = sps.pic_width_in_luma_samples;
    const uint32_t height = sps.pic_height_in_luma_samples;
    if (width == 0 || height == 0 || width > kMaxPictureDimension || height > kMaxPictureDimension)
        return false;

    sps.MinCbLog2SizeY = static_cast<uint32_t>(minCbLog2);
    sps.CtbLog2SizeY = static_cast<uint32_t>(ctbLog2);
    sps.MinCbSizeY = 1u << sps.MinCbLog2SizeY;
    sps.CtbSizeY = 1u << sps.CtbLog2SizeY;
    // Example for 1920x1080 with minimum blocks of 8 and tree blocks of 64: 240 by 135 minimum
    // blocks, and 30 by 17 tree blocks, as (1080 + 63) / 64 rounds the partial last row up.
    // PicSizeInCtbsY is then 510.
    sps.PicWidthInMinCbsY = width >> sps.MinCbLog2SizeY;
    sps.PicWidthInCtbsY = (width + sps.CtbSizeY - 1) / sps.CtbSizeY;
    sps.PicHeightInMinCbsY = height >> sps.MinCbLog2SizeY;
    sps.PicHeightInCtbsY = (height + sps.CtbSizeY - 1) / sps.CtbSizeY;
    sps.PicSizeInMinCbsY = sps.PicWidthInMinCbsY * sps.PicHeightInMinCbsY;
    sps.PicSizeInCtbsY = sps.PicWidthInCtbsY * sps.PicHeightInCtbsY;
    // Fits in 32 bits because both sides are at most 16888.
    sps.PicSizeInSamplesY = width * height;

    // With separate planes each one is coded at full size, whatever the chroma format. For 4:2:0 a
    // 1920x1080 picture gets 960x540 chroma samples. The two divisors are members and hold the
    // values of the SPS parsed last.
    if (sps.separate_colour_plane_flag) {
        m_subWidthC = 1;
        m_subHeightC = 1;
    } else if (sps.chroma_format_idc == 1) {
        m_subWidthC = 2;
        m_subHeightC = 2;
    } else if (sps.chroma_format_idc == 2) {
        m_subWidthC = 2;
        m_subHeightC = 1;
    } else {
        m_subWidthC = 1;
        m_subHeightC = 1;
    }
    sps.PicWidthInSamplesC = width / m_subWidthC;
    sps.PicHeightInSamplesC = height / m_subHeightC;

    // Replaces only the record of this id. No return of false follows, so the table, the divisors
    // and the rate change together.
    m_sps[sps.sps_seq_parameter_set_id] = sps;
    if (sps.vui_timing_info_present_flag && sps.vui_num_units_in_tick != 0) {
        const uint32_t rate = sps.vui_time_scale / sps.vui_num_units_in_tick;
        m_frameRate = rate == 0 ? 1 : rate;
    }
    if (id)
        *id = sps.sps_seq_parameter_set_id;
    return true;
}

bool H265ParameterSetParser::ParseH265Pps(const uint8_t* unit, uint32_t length, uint32_t* id)
{
    if (!unit || length < 3)
        return false;
    H265BitReader r(unit, length);
    r.ReadBits(16); // NAL unit header
    const uint32_t ppsId = r.ReadUE();
    const uint32_t spsId = r.ReadUE();
    // Tested at full width, before the casts to 8 bits could turn a large id into a small one.
    // Whether that SPS has arrived is left to the slice header parse.
    if (ppsId > kH265MaxPpsId || spsId > kH265MaxSpsId)
        return false;
    H265PpsInfo pps;
    pps.present = 1;
    pps.pps_pic_parameter_set_id = static_cast<uint8_t>(ppsId);
    pps.pps_seq_parameter_set_id = static_cast<uint8_t>(spsId);
    // These fields are kept because they decide which bits precede slice_type in a slice header.
    // The rest of the PPS is not read.
    pps.dependent_slice_segments_enabled_flag = static_cast<uint8_t>(r.ReadBit());
    pps.output_flag_present_flag = static_cast<uint8_t>(r.ReadBit());
    pps.num_extra_slice_header_bits = static_cast<uint8_t>(r.ReadBits(3));
    if (r.Overrun())
        return false;
    m_pps[ppsId] = pps;
    if (id)
        *id = ppsId;
    return true;
}

bool H265ParameterSetParser::ParseH265SliceHeader(const uint8_t* bytes, uint32_t length, uint32_t nalUnitType,
                                                  H265SliceHeader& header) const
{
    if (!bytes || length == 0)
        return false;
    H265BitReader r(bytes, length);
    // Starts from the caller's header, so fields this segment does not carry keep their earlier
    // values, and a failure leaves the caller's copy alone.
    H265SliceHeader parsed = header;
    parsed.first_slice_segment_in_pic_flag = static_cast<uint8_t>(r.ReadBit());
    // Types 16 to 23 are the random access pictures; only their headers carry this extra bit, and
    // missing it would shift the PPS id.
    if (nalUnitType >= 16 && nalUnitType <= 23)
        parsed.no_output_of_prior_pics_flag = static_cast<uint8_t>(r.ReadBit());
    const uint32_t ppsId = r.ReadUE();
    // Without the PPS the positions of the following fields are unknown, so the header cannot be
    // read.
    if (!FindH265Pps(ppsId))
        return false;
    const H265PpsInfo& pps = m_pps[ppsId];
    parsed.slice_pic_parameter_set_id = static_cast<uint8_t>(ppsId);
    parsed.dependent_slice_segment_flag = 0;
    if (!parsed.first_slice_segment_in_pic_flag) {
        // The SPS is needed only for the address, so the first segment of a picture parses without
        // one.
        if (!FindH265Sps(pps.pps_seq_parameter_set_id))
            return false;
        if (pps.dependent_slice_segments_enabled_flag)
            parsed.dependent_slice_segment_flag = static_cast<uint8_t>(r.ReadBit());
        // The address is as wide as the block count requires: for 510 tree blocks it takes 9 bits.
        const uint32_t address = r.ReadBits(CeilLog2(m_sps[pps.pps_seq_parameter_set_id].PicSizeInCtbsY));
        parsed.slice_segment_address = static_cast<uint8_t>(address);
    }
    // A dependent segment carries no slice type of its own and keeps the one already in the header
    // passed in.
    if (!parsed.dependent_slice_segment_flag) {
        r.ReadBits(pps.num_extra_slice_header_bits); // slice_reserved_flag
        const uint32_t sliceType = r.ReadUE();
        // Limited to 255 rather than cut to 8 bits: 256 would otherwise become 0 and pass for a B
        // slice, while MapH265SliceType rejects 255.
        parsed.slice_type = static_cast<uint8_t>(sliceType > 255 ? 255 : sliceType);
    }
    if (r.Overrun())
        return false;
    header = parsed;
    return true;
}

uint32_t H265ParameterSetParser::GetH265Width(uint32_t spsId) const
{
    // The luma width as coded in the SPS, or 0 while no SPS with this id is stored.
    return FindH265Sps(spsId) ? m_sps[spsId].pic_width_in_luma_samples : 0;
}

uint32_t H265ParameterSetParser::GetH265Height(uint32_t spsId) const
{
    return FindH265Sps(spsId) ? m_sps[spsId].pic_height_in_luma_samples : 0;
}
