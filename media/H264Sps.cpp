/*
 * Parses H.264 sequence parameter sets into an H264SpsInfo and derives the cropped picture size
 * from it. ScanH264Nals walks an Annex-B buffer, reads the NAL header of each unit and hands SPS
 * units to ParseH264Sps, which fills a local record and copies it over the caller's only after its
 * checks have passed. The same 64-bit size helpers serve that final check and the public getters,
 * so the size that was accepted is the size reported later. No state is kept between calls except
 * the caller's record.
 */
#include "media/H264Sps.h"

namespace {

// Maps transmission order to raster index: the third value sent (position 2) belongs at index 4,
// the start of the second row.
const uint8_t kZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

const uint8_t kZigZag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Largest frame dimension in macroblocks that any level allows (Sqrt(MaxFS * 8) of level 6.2).
constexpr uint64_t kMaxDimensionInMbs = 1055;

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling matrices (the list of the
// standard, 4:4:4 and the scalable and multiview profiles included).
bool IsHighProfile(uint32_t profile)
{
    // The answer decides whether chroma and scaling fields are read at all. With a profile sorted
    // wrongly, the reader would take those bits for log2_max_frame_num_minus4 and each later
    // field, the picture size included, would be misread.
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
    case 144: // the withdrawn High 4:4:4 profile used the same layout
        return true;
    default:
        return false;
    }
}

// Crop units of the standard: horizontal and vertical.
uint64_t CropUnitX(const H264SpsInfo& r)
{
    if (r.chroma_format_idc == 0 || r.separate_colour_plane_flag)
        return 1;
    return r.chroma_format_idc == 3 ? 1 : 2;
}

uint64_t CropUnitY(const H264SpsInfo& r)
{
    // Without frame_mbs_only_flag a map unit covers two field rows, so vertical cropping counts in
    // steps twice as large: for 4:2:0 the unit is 2 rows in a progressive stream and 4 in an
    // interlaced one.
    const uint64_t fields = 2 - (r.frame_mbs_only_flag ? 1 : 0);
    if (r.chroma_format_idc == 0 || r.separate_colour_plane_flag)
        return fields;
    return (r.chroma_format_idc == 1 ? 2 : 1) * fields;
}

// Width and height in 64 bits; before any SPS the plain macroblock formula of an empty record.
int64_t Width64(const H264SpsInfo& r)
{
    // Example for a parsed record: pic_width_in_mbs_minus1 of 119 gives 120 * 16 = 1920 with no
    // cropping.
    if (!r.parsed)
        return (static_cast<int64_t>(r.pic_width_in_mbs_minus1) + 1) * 16;
    return (static_cast<int64_t>(r.pic_width_in_mbs_minus1) + 1) * 16 -
           static_cast<int64_t>(CropUnitX(r)) *
               (static_cast<int64_t>(r.frame_crop_left_offset) + r.frame_crop_right_offset);
}

int64_t Height64(const H264SpsInfo& r)
{
    // An empty record has frame_mbs_only_flag 0, which the full formula would take for field
    // coding and double to 32; this branch keeps it at 16.
    if (!r.parsed)
        return (static_cast<int64_t>(r.pic_height_in_map_units_minus1) + 1) * 16;
    // Example: 68 map units of a progressive 4:2:0 stream give 1088 rows, and a bottom offset of 4
    // takes off 2 * 4, leaving 1080. Interlaced, 34 map units give the same 1088 and an offset of
    // 2 takes off 4 * 2.
    const int64_t frameHeightInMbs =
        (2 - (r.frame_mbs_only_flag ? 1 : 0)) * (static_cast<int64_t>(r.pic_height_in_map_units_minus1) + 1);
    return frameHeightInMbs * 16 - static_cast<int64_t>(CropUnitY(r)) *
                                       (static_cast<int64_t>(r.frame_crop_top_offset) + r.frame_crop_bottom_offset);
}

} // namespace

const uint8_t* FindH264StartCode(const uint8_t* data, uint32_t& remaining)
{
    // The window below is loaded with four bytes at once, so shorter input must leave here.
    if (!data || remaining <= 3) {
        remaining = 0;
        return nullptr;
    }
    uint32_t window = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    uint32_t next = 4;
    // Slides one byte at a time, so extra zeros in front do no harm: for 00 00 00 00 01 67 the
    // second window matches and 1 byte remains. A start code at the very end matches before the
    // length test, giving a non-null pointer with 0 remaining, which callers see as an empty unit.
    while (window != 0x00000001) {
        if (next >= remaining) {
            remaining = 0;
            return nullptr;
        }
        window = (window << 8) | data[next++];
    }
    remaining -= next;
    return data + next;
}

void ParseH264ScalingList(uint32_t* list, unsigned size, uint8_t& useDefault, H264BitReader& reader)
{
    const uint8_t* scan = size == 16 ? kZigZag4x4 : kZigZag8x8;
    int32_t lastScale = 8;
    int32_t nextScale = 8;
    for (unsigned j = 0; j < size; ++j) {
        const unsigned p = scan[j];
        // A scale of 0 ends the coded part of the list: from there on no bits are read and the
        // last value is repeated.
        if (nextScale != 0) {
            const int64_t delta = reader.ReadSE();
            // Deltas wrap modulo 256: after 8, a delta of 2 gives 10 and a delta of -8 gives 0.
            nextScale = static_cast<int32_t>((lastScale + delta + 256) % 256);
            // Position 0 is the first value sent. A zero there selects the default matrix, and
            // since nothing more is read the flag stays 1; the list is then filled with 8s that do
            // not describe the matrix.
            useDefault = (p == 0 && nextScale == 0) ? 1 : 0;
        }
        list[p] = static_cast<uint32_t>(nextScale != 0 ? nextScale : lastScale);
        lastScale = static_cast<int32_t>(list[p]);
    }
}

bool ParseH264Sps(H264SpsInfo& record, H264BitReader& reader)
{
    // A fresh record keeps fields that this SPS omits at their defaults instead of at the values
    // of an earlier SPS.
    H264SpsInfo sps;
    sps.frame_rate = record.frame_rate;
    sps.fixed_frame_rate_flag = record.fixed_frame_rate_flag;

    sps.profile_idc = reader.ReadBits(8);
    sps.constraint_set0_flag = reader.ReadBit();
    sps.constraint_set1_flag = reader.ReadBit();
    sps.constraint_set2_flag = reader.ReadBit();
    sps.constraint_set3_flag = reader.ReadBit();
    sps.reserved_zero_4bits = reader.ReadBits(4);
    sps.level_idc = reader.ReadBits(8);
    sps.seq_parameter_set_id = reader.ReadUE();

    // Profiles that do not carry chroma_format_idc are 4:2:0.
    sps.chroma_format_idc = 1;
    if (IsHighProfile(sps.profile_idc)) {
        sps.chroma_format_idc = reader.ReadUE();
        if (sps.chroma_format_idc == 3)
            sps.separate_colour_plane_flag = reader.ReadBit();
        sps.bit_depth_luma_minus8 = reader.ReadUE();
        sps.bit_depth_chroma_minus8 = reader.ReadUE();
        sps.qpprime_y_zero_transform_bypass_flag = reader.ReadBit();
        sps.seq_scaling_matrix_present_flag = reader.ReadBit();
        if (sps.seq_scaling_matrix_present_flag) {
            const unsigned lists = sps.chroma_format_idc == 3 ? 12 : 8;
            for (unsigned i = 0; i < lists && !reader.Overrun(); ++i) {
                sps.seq_scaling_list_present_flag[i] = reader.ReadBit();
                if (!sps.seq_scaling_list_present_flag[i])
                    continue;
                // Lists 0 to 5 are the 4x4 ones; list 6 is the first 8x8 one and goes to index 0.
                if (i < 6)
                    ParseH264ScalingList(sps.scaling_list_4x4[i], 16, sps.use_default_scaling_matrix_flag[i], reader);
                else
                    ParseH264ScalingList(sps.scaling_list_8x8[i - 6], 64, sps.use_default_scaling_matrix_flag[i],
                                         reader);
            }
        }
    }

    sps.log2_max_frame_num_minus4 = reader.ReadUE();
    sps.pic_order_cnt_type = reader.ReadUE();
    if (sps.pic_order_cnt_type == 0) {
        sps.log2_max_pic_order_cnt_lsb_minus4 = reader.ReadUE();
    } else if (sps.pic_order_cnt_type == 1) {
        sps.delta_pic_order_always_zero_flag = reader.ReadBit();
        sps.offset_for_non_ref_pic = reader.ReadSE();
        sps.offset_for_top_to_bottom_field = reader.ReadSE();
        sps.num_ref_frames_in_pic_order_cnt_cycle = reader.ReadUE();
        if (sps.num_ref_frames_in_pic_order_cnt_cycle > 255)
            return false;
        // The entries beyond the array still have to be read, since max_num_ref_frames and the
        // picture size follow them.
        for (uint32_t i = 0; i < sps.num_ref_frames_in_pic_order_cnt_cycle && !reader.Overrun(); ++i) {
            const int32_t offset = reader.ReadSE();
            if (i < 16)
                sps.offset_for_ref_frame[i] = offset;
        }
    }

    sps.max_num_ref_frames = reader.ReadUE();
    sps.gaps_in_frame_num_value_allowed_flag = reader.ReadBit();
    sps.pic_width_in_mbs_minus1 = reader.ReadUE();
    sps.pic_height_in_map_units_minus1 = reader.ReadUE();
    sps.frame_mbs_only_flag = reader.ReadBit();
    if (!sps.frame_mbs_only_flag)
        sps.mb_adaptive_frame_field_flag = reader.ReadBit();
    sps.direct_8x8_inference_flag = reader.ReadBit();
    sps.frame_cropping_flag = reader.ReadBit();
    if (sps.frame_cropping_flag) {
        sps.frame_crop_left_offset = reader.ReadUE();
        sps.frame_crop_right_offset = reader.ReadUE();
        sps.frame_crop_top_offset = reader.ReadUE();
        sps.frame_crop_bottom_offset = reader.ReadUE();
    }
    sps.vui_parameters_present_flag = reader.ReadBit();

    if (sps.vui_parameters_present_flag) {
        // Apart from the timing, the VUI fields are read only to move the reader to the next one.
        if (reader.ReadBit()) { // aspect_ratio_info_present_flag
            if (reader.ReadBits(8) == 255) {
                reader.ReadBits(16);
                reader.ReadBits(16);
            }
        }
        if (reader.ReadBit()) // overscan_info_present_flag
            reader.ReadBit();
        if (reader.ReadBit()) { // video_signal_type_present_flag
            reader.ReadBits(3);
            reader.ReadBit();
            if (reader.ReadBit())
                reader.ReadBits(24);
        }
        if (reader.ReadBit()) { // chroma_loc_info_present_flag
            reader.ReadUE();
            reader.ReadUE();
        }
        if (reader.ReadBit()) { // timing_info_present_flag
            const uint64_t numUnitsInTick = reader.ReadBits(32);
            const uint64_t timeScale = reader.ReadBits(32);
            sps.fixed_frame_rate_flag = reader.ReadBit() ? 1 : 0;
            if (numUnitsInTick != 0) {
                // H.264 counts two ticks per frame, hence the factor 2, taken in 64 bits so that
                // it cannot overflow. 50 / (2 * 1) gives 25, 60000 / (2 * 1001) is cut to 29, and
                // a result of 0 is raised to 1. With zero units per tick the earlier rate stays.
                const uint64_t rate = timeScale / (2 * numUnitsInTick);
                sps.frame_rate = rate == 0 ? 1 : static_cast<uint32_t>(rate);
            }
        }
        if (reader.ReadBit()) { // nal_hrd_parameters_present_flag
            const uint32_t cpbCntMinus1 = reader.ReadUE();
            if (cpbCntMinus1 > 31)
                return false;
            reader.ReadBits(8); // bit_rate_scale, cpb_size_scale
            for (uint32_t i = 0; i <= cpbCntMinus1 && !reader.Overrun(); ++i) {
                reader.ReadUE();
                reader.ReadUE();
                reader.ReadBit();
            }
            reader.ReadBits(20);
        }
    }

    if (reader.Overrun())
        return false;

    // Set before the sizes are computed, because Width64 and Height64 ignore cropping while it is
    // 0.
    sps.parsed = 1;
    const int64_t width = Width64(sps);
    const int64_t height = Height64(sps);
    const uint64_t frameHeightInMbs =
        (2 - (sps.frame_mbs_only_flag ? 1 : 0)) * (uint64_t(sps.pic_height_in_map_units_minus1) + 1);
    // Cropping offsets larger than the picture make the signed sizes zero or negative and are
    // caught here. The dimension limit keeps accepted sizes at 1055 * 16 = 16880 or below, so the
    // getters can cast to 32 bits.
    if (uint64_t(sps.pic_width_in_mbs_minus1) + 1 > kMaxDimensionInMbs || frameHeightInMbs > kMaxDimensionInMbs ||
        width <= 0 || height <= 0)
        return false;

    record = sps;
    return true;
}

void ScanH264Nals(H264SpsInfo& record, const uint8_t* data, uint32_t length)
{
    H264StartCodeUnits units(data, length);
    const uint8_t* unit = nullptr;
    uint32_t unitLength = 0;
    while (units.Next(unit, unitLength)) {
        H264BitReader reader(unit, unitLength);
        // Skips the 3 bits ahead of nal_unit_type; 0x67 gives type 7. The reader then stands where
        // ParseH264Sps expects it.
        reader.ReadBits(3);
        const uint32_t type = reader.ReadBits(5);
        // A rejected SPS does not stop the scan, and with several good ones the last one stays in
        // the record.
        if (type == 7)
            ParseH264Sps(record, reader);
        else if (type == 1 || type == 5)
            return;
    }
}

uint32_t GetH264Width(const H264SpsInfo& record)
{
    return static_cast<uint32_t>(Width64(record));
}

uint32_t GetH264Height(const H264SpsInfo& record)
{
    return static_cast<uint32_t>(Height64(record));
}
