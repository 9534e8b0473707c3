#pragma once

#include <cstdint>

#include "media/BitReader.h"

// Ranges of the standard; parameter sets beyond them are refused.
constexpr uint32_t kH265MaxVpsId = 15;
constexpr uint32_t kH265MaxSpsId = 15;
constexpr uint32_t kH265MaxPpsId = 63;

struct H265VpsInfo {
    uint8_t present = 0;
    uint32_t vps_video_parameter_set_id = 0;
    uint32_t vps_base_layer_internal_flag = 0;
    uint32_t vps_base_layer_available_flag = 0;
    uint32_t vps_max_layers_minus1 = 0;
    uint32_t vps_max_sub_layers_minus1 = 0;
    uint32_t vps_temporal_id_nesting_flag = 0;
    uint32_t vps_sub_layer_ordering_info_present_flag = 0;
    uint32_t vps_max_dec_pic_buffering_minus1[7] = {};
    uint32_t vps_max_num_reorder_pics[7] = {};
    uint32_t vps_max_latency_increase_plus1[7] = {};
    uint32_t vps_max_layer_id = 0;
    uint32_t vps_num_layer_sets_minus1 = 0;
    uint32_t vps_timing_info_present_flag = 0;
    uint32_t vps_num_units_in_tick = 0;
    uint32_t vps_time_scale = 0;
    uint32_t vps_poc_proportional_to_timing_flag = 0;
    uint32_t vps_num_ticks_poc_diff_one_minus1 = 0;
};

struct H265SpsInfo {
    uint8_t present = 0;
    uint32_t sps_video_parameter_set_id = 0;
    uint32_t sps_max_sub_layers_minus1 = 0;
    uint32_t sps_temporal_id_nesting_flag = 0;
    uint32_t general_profile_idc = 0;
    uint32_t general_level_idc = 0;
    uint32_t sps_seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 0;
    uint32_t separate_colour_plane_flag = 0;
    uint32_t pic_width_in_luma_samples = 0;
    uint32_t pic_height_in_luma_samples = 0;
    uint32_t conformance_window_flag = 0;
    uint32_t conf_win_left_offset = 0;
    uint32_t conf_win_right_offset = 0;
    uint32_t conf_win_top_offset = 0;
    uint32_t conf_win_bottom_offset = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint32_t sps_max_dec_pic_buffering_minus1[7] = {};
    uint32_t sps_max_num_reorder_pics[7] = {};
    uint32_t sps_max_latency_increase_plus1[7] = {};
    uint32_t log2_min_luma_coding_block_size_minus3 = 0;
    uint32_t log2_diff_max_min_luma_coding_block_size = 0;
    uint32_t log2_min_luma_transform_block_size_minus2 = 0;
    uint32_t log2_diff_max_min_luma_transform_block_size = 0;
    uint32_t max_transform_hierarchy_depth_inter = 0;
    uint32_t max_transform_hierarchy_depth_intra = 0;
    uint32_t scaling_list_enabled_flag = 0;
    uint32_t amp_enabled_flag = 0;
    uint32_t sample_adaptive_offset_enabled_flag = 0;
    uint32_t pcm_enabled_flag = 0;
    uint32_t num_short_term_ref_pic_sets = 0;
    uint32_t long_term_ref_pics_present_flag = 0;
    uint32_t num_long_term_ref_pics_sps = 0;
    uint32_t sps_temporal_mvp_enabled_flag = 0;
    uint32_t strong_intra_smoothing_enabled_flag = 0;
    uint32_t vui_parameters_present_flag = 0;
    uint32_t vui_timing_info_present_flag = 0;
    uint32_t vui_num_units_in_tick = 0;
    uint32_t vui_time_scale = 0;

    // Derived sizes.
    uint32_t MinCbLog2SizeY = 0;
    uint32_t CtbLog2SizeY = 0;
    uint32_t MinCbSizeY = 0;
    uint32_t CtbSizeY = 0;
    uint32_t PicWidthInMinCbsY = 0;
    uint32_t PicWidthInCtbsY = 0;
    uint32_t PicHeightInMinCbsY = 0;
    uint32_t PicHeightInCtbsY = 0;
    uint32_t PicSizeInMinCbsY = 0;
    uint32_t PicSizeInCtbsY = 0;
    uint32_t PicSizeInSamplesY = 0;
    uint32_t PicWidthInSamplesC = 0;
    uint32_t PicHeightInSamplesC = 0;
};

struct H265PpsInfo {
    uint8_t present = 0;
    uint8_t pps_pic_parameter_set_id = 0;
    uint8_t pps_seq_parameter_set_id = 0;
    uint8_t dependent_slice_segments_enabled_flag = 0;
    uint8_t output_flag_present_flag = 0;
    uint8_t num_extra_slice_header_bits = 0;
};

struct H265SliceHeader {
    uint8_t first_slice_segment_in_pic_flag = 0;
    uint8_t no_output_of_prior_pics_flag = 0;
    uint8_t slice_pic_parameter_set_id = 0;
    uint8_t dependent_slice_segment_flag = 0;
    uint8_t slice_segment_address = 0;
    uint8_t slice_type = 0;
};

// Reads H.265 parameter sets and the start of slice segment headers. Records are kept by id;
// a unit that is truncated, carries an id or count outside the standard's range, or describes an
// impossible picture is refused and leaves the records as they were. Nothing here throws.
class H265ParameterSetParser {
public:
    // Units are given whole, 2-byte NAL unit header included. Each returns false for a refused unit
    // and writes the unit's id to `id` when it was parsed.
    bool ParseH265Vps(const uint8_t* unit, uint32_t length, uint32_t* id = nullptr);
    bool ParseH265Sps(const uint8_t* unit, uint32_t length, uint32_t* id = nullptr);
    bool ParseH265Pps(const uint8_t* unit, uint32_t length, uint32_t* id = nullptr);
    // `bytes` follow the NAL unit header. False (header unchanged) when the unit is truncated or
    // refers to a PPS or SPS that was not parsed.
    bool ParseH265SliceHeader(const uint8_t* bytes, uint32_t length, uint32_t nalUnitType,
                              H265SliceHeader& header) const;

    bool FindH265Vps(uint32_t id) const { return id <= kH265MaxVpsId && m_vps[id].present; }
    bool FindH265Sps(uint32_t id) const { return id <= kH265MaxSpsId && m_sps[id].present; }
    bool FindH265Pps(uint32_t id) const { return id <= kH265MaxPpsId && m_pps[id].present; }

    const H265VpsInfo& GetVps(uint32_t id) const { return m_vps[id <= kH265MaxVpsId ? id : 0]; }
    const H265SpsInfo& GetSps(uint32_t id) const { return m_sps[id <= kH265MaxSpsId ? id : 0]; }
    const H265PpsInfo& GetPps(uint32_t id) const { return m_pps[id <= kH265MaxPpsId ? id : 0]; }

    // Coded picture size of an SPS (0 when that id was not parsed); the conformance window is not
    // applied.
    uint32_t GetH265Width(uint32_t spsId = 0) const;
    uint32_t GetH265Height(uint32_t spsId = 0) const;

    // From the VPS or SPS parsed last that carried timing information; 30 before that.
    uint32_t GetFrameRate() const { return m_frameRate; }
    uint8_t GetSubWidthC() const { return m_subWidthC; }
    uint8_t GetSubHeightC() const { return m_subHeightC; }

private:
    H265VpsInfo m_vps[kH265MaxVpsId + 1];
    H265SpsInfo m_sps[kH265MaxSpsId + 1];
    H265PpsInfo m_pps[kH265MaxPpsId + 1];
    uint32_t m_frameRate = 30;
    uint8_t m_subWidthC = 1;
    uint8_t m_subHeightC = 1;
};

// The FrameType of an H.265 slice_type; false for values other than 0, 1 and 2.
bool MapH265SliceType(uint32_t sliceType, uint8_t& frameType);
