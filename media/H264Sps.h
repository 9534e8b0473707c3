#pragma once

#include <cstdint>

#include "media/BitReader.h"

// The fields of an H.264 sequence parameter set that are read, in syntax order.
struct H264SpsInfo {
    uint32_t profile_idc = 0;
    uint32_t constraint_set0_flag = 0;
    uint32_t constraint_set1_flag = 0;
    uint32_t constraint_set2_flag = 0;
    uint32_t constraint_set3_flag = 0;
    uint32_t reserved_zero_4bits = 0;
    uint32_t level_idc = 0;
    uint32_t seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 0;
    uint32_t separate_colour_plane_flag = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    uint32_t qpprime_y_zero_transform_bypass_flag = 0;
    uint32_t seq_scaling_matrix_present_flag = 0;
    uint32_t seq_scaling_list_present_flag[12] = {};
    uint32_t scaling_list_4x4[6][16] = {};
    uint32_t scaling_list_8x8[6][64] = {};
    uint8_t use_default_scaling_matrix_flag[12] = {};
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint32_t delta_pic_order_always_zero_flag = 0;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    int32_t offset_for_ref_frame[16] = {}; // the first 16; later ones are read and not kept
    uint32_t max_num_ref_frames = 0;
    uint32_t gaps_in_frame_num_value_allowed_flag = 0;
    uint32_t pic_width_in_mbs_minus1 = 0;
    uint32_t pic_height_in_map_units_minus1 = 0;
    uint32_t frame_mbs_only_flag = 0;
    uint32_t mb_adaptive_frame_field_flag = 0;
    uint32_t direct_8x8_inference_flag = 0;
    uint32_t frame_cropping_flag = 0;
    uint32_t frame_crop_left_offset = 0;
    uint32_t frame_crop_right_offset = 0;
    uint32_t frame_crop_top_offset = 0;
    uint32_t frame_crop_bottom_offset = 0;
    uint32_t vui_parameters_present_flag = 0;

    uint32_t frame_rate = 30; // frames per second, from the VUI timing information
    uint8_t fixed_frame_rate_flag = 0;
    uint8_t parsed = 0; // set once an SPS was accepted
};

// The first unit after the next 00 00 00 01 and, in `remaining`, the bytes from it to the end; null
// and 0 when there is none. Only the 4-byte start code is recognised.
const uint8_t* FindH264StartCode(const uint8_t* data, uint32_t& remaining);

// The units of an Annex-B buffer in order, each ending where the next 00 00 00 01 begins (the last
// at the end of the buffer).
class H264StartCodeUnits {
public:
    H264StartCodeUnits(const uint8_t* data, uint32_t size)
        : m_remaining(size),
          m_unit(FindH264StartCode(data, m_remaining))
    {
    }
    // The unit Next gives next; null when there is none.
    const uint8_t* Upcoming() const { return m_unit; }
    bool Next(const uint8_t*& unit, uint32_t& length)
    {
        if (m_unit == nullptr)
            return false;
        uint32_t afterUnit = m_remaining;
        const uint8_t* next = FindH264StartCode(m_unit, afterUnit);
        unit = m_unit;
        length = next ? static_cast<uint32_t>(next - m_unit) - 4 : m_remaining;
        m_unit = next;
        m_remaining = afterUnit;
        return true;
    }

private:
    uint32_t m_remaining;
    const uint8_t* m_unit;
};

// Parses one SPS (reader placed after the NAL header). A truncated SPS, an offset_for_ref_frame
// count above 255, a cpb_cnt_minus1 above 31 or a picture size outside what the standard's levels
// allow leaves the record as it was and returns false. Frame rate and fixed-frame-rate flag carry
// over from the earlier SPS unless this one has timing information.
bool ParseH264Sps(H264SpsInfo& record, H264BitReader& reader);

// The standard's scaling_list(); `list` receives the values in raster order.
void ParseH264ScalingList(uint32_t* list, unsigned size, uint8_t& useDefault, H264BitReader& reader);

// Parses every SPS among the units of an Annex-B frame, up to its first slice.
void ScanH264Nals(H264SpsInfo& record, const uint8_t* data, uint32_t length);

// Picture size after cropping.
uint32_t GetH264Width(const H264SpsInfo& record);
uint32_t GetH264Height(const H264SpsInfo& record);
