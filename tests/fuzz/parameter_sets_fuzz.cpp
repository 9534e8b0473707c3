// The H.264 SPS and the H.265 VPS, SPS, PPS and slice header parsers on the units of an Annex-B
// byte stream (as a camera's in-band parameter sets or an SDP's sprop values reach them).

#include "media/H264Sps.h"
#include "media/H265ParameterSetParser.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The units between 00 00 01 start codes (a leading zero of a 4-byte start code stays with the
// unit before, which the parsers must bear as trailing bytes).
std::vector<std::pair<const uint8_t*, uint32_t>> Units(const uint8_t* data, size_t size)
{
    std::vector<std::pair<const uint8_t*, uint32_t>> units;
    size_t start = 0;
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (i > start)
                units.emplace_back(data + start, static_cast<uint32_t>(i - start));
            start = i + 3;
            i += 2;
        }
    }
    if (size > start)
        units.emplace_back(data + start, static_cast<uint32_t>(size - start));
    return units;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // H.264: the whole stream as the handler scans it, and each SPS on its own.
    H264SpsInfo scanned;
    ScanH264Nals(scanned, data, static_cast<uint32_t>(size));
    (void)GetH264Width(scanned);
    (void)GetH264Height(scanned);
    const auto units = Units(data, size);
    H264SpsInfo record;
    for (const auto& unit : units) {
        if (unit.second >= 1 && (unit.first[0] & 0x1F) == 7) {
            H264BitReader reader(unit.first + 1, unit.second - 1);
            if (ParseH264Sps(record, reader)) {
                (void)GetH264Width(record);
                (void)GetH264Height(record);
            }
        }
    }

    // H.265: parameter sets in stream order, then every slice against what they set up.
    H265ParameterSetParser parser;
    for (const auto& unit : units) {
        if (unit.second < 2)
            continue;
        const uint32_t type = (unit.first[0] >> 1) & 0x3F;
        uint32_t id = 0;
        if (type == 32) {
            parser.ParseH265Vps(unit.first, unit.second, &id);
        } else if (type == 33) {
            if (parser.ParseH265Sps(unit.first, unit.second, &id)) {
                (void)parser.GetH265Width(id);
                (void)parser.GetH265Height(id);
            }
        } else if (type == 34) {
            parser.ParseH265Pps(unit.first, unit.second, &id);
        } else if (type <= 21) {
            H265SliceHeader header;
            parser.ParseH265SliceHeader(unit.first + 2, unit.second - 2, type, header);
        }
    }
    return 0;
}
