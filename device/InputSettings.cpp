/*
 * Converts the settings of a video input between the host's form and the device's: motion grid
 * bits and their text, mask rectangles, quality levels and the schedule's recording mode. The
 * grid's text goes through the 6-bit coder in both directions, and each write to the grid is
 * bounded by its fixed size. Mask conversion needs two usable spaces; the device's one can come
 * from GetMaskReferenceSize, and the two mask functions then scale by the same ratios in opposite
 * directions. Apart from the grid's own bytes nothing is kept between calls.
 */
#include "device/InputSettings.h"

#include "core/Utilities.h"

#include <cstring>
#include <limits>

namespace {

constexpr uint8_t kText6Offset = 0x20;

// Device and host sizes reach the mask arithmetic unchecked in magnitude; working in 64 bits
// and saturating keeps a hostile size from overflowing.
int32_t Saturate(int64_t value)
{
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// A device's size text: a decimal number above zero that fits in 32 bits.
bool ParsePositiveSize(const std::string& text, int32_t& out)
{
    long long value = 0;
    // The value is read as 64 bits so that a number too large for 32 bits is refused here rather
    // than cut; `out` keeps its old value on failure.
    if (!TryConvert(value, text) || value <= 0 || value > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

// Kinds whose vertical axis points up.
bool IsUpwardAxis(int32_t apiKind)
{
    return apiKind == ApiLegacyEncoder || apiKind == ApiIsapi;
}

} // namespace

// Missing bytes of the last group count as zero, so the output is a multiple of 4 characters. The
// single byte 0xFF gives the 6-bit values 63, 48, 0, 0, which is "_P" followed by two spaces.
uint32_t EncodeText6(const uint8_t* bytes, uint32_t length, char* buffer, uint32_t bufferSize)
{
    if (bytes == nullptr || buffer == nullptr || length == 0 || bufferSize < 4) {
        return 0;
    }
    uint32_t written = 0;
    uint32_t used = 0;
    for (;;) {
        const uint8_t b0 = bytes[used];
        const uint8_t b1 = used + 1 < length ? bytes[used + 1] : 0;
        const uint8_t b2 = used + 2 < length ? bytes[used + 2] : 0;
        buffer[written++] = static_cast<char>(kText6Offset + (b0 >> 2));
        buffer[written++] = static_cast<char>(kText6Offset + (((b0 & 0x03) << 4) | (b1 >> 4)));
        buffer[written++] = static_cast<char>(kText6Offset + (((b1 & 0x0F) << 2) | (b2 >> 6)));
        buffer[written++] = static_cast<char>(kText6Offset + (b2 & 0x3F));
        used += 3;
        // Groups are written whole or not at all: with under 4 characters of room left, the
        // remaining bytes are dropped. `written` cannot exceed `bufferSize`, so the subtraction
        // does not wrap.
        if (used >= length || bufferSize - written < 4) {
            break;
        }
    }
    return written;
}

// The text does not say how many bytes were padding: "_P" and two spaces decode to 0xFF, 0, 0 when
// the buffer has room for three bytes.
uint32_t DecodeText6(const char* text, uint32_t length, uint8_t* buffer, uint32_t bufferSize)
{
    if (text == nullptr || buffer == nullptr || bufferSize == 0 || length < 4) {
        return 0;
    }
    uint32_t produced = 0;
    // `pos` advances only after 4 characters were found, so it stays at or below `length` and the
    // unsigned difference cannot wrap.
    for (uint32_t pos = 0; length - pos >= 4 && produced < bufferSize; pos += 4) {
        const uint8_t c0 = static_cast<uint8_t>(static_cast<uint8_t>(text[pos]) - kText6Offset);
        const uint8_t c1 = static_cast<uint8_t>(static_cast<uint8_t>(text[pos + 1]) - kText6Offset);
        const uint8_t c2 = static_cast<uint8_t>(static_cast<uint8_t>(text[pos + 2]) - kText6Offset);
        const uint8_t c3 = static_cast<uint8_t>(static_cast<uint8_t>(text[pos + 3]) - kText6Offset);
        buffer[produced++] = static_cast<uint8_t>((c0 << 2) | (c1 >> 4));
        // The buffer may end inside a group, so room is tested again before the second and the
        // third byte.
        if (produced < bufferSize) {
            buffer[produced++] = static_cast<uint8_t>((c1 << 4) | (c2 >> 2));
        }
        if (produced < bufferSize) {
            buffer[produced++] = static_cast<uint8_t>(c3 | (c2 << 6));
        }
    }
    return produced;
}

std::string GetMotionGridText(const uint8_t* bytes, uint32_t length)
{
    char text[MotionGridTextSize];
    const uint32_t written = EncodeText6(bytes, length, text, sizeof text);
    // The coder writes no terminating zero, so the string needs the explicit length; null or empty
    // input gives an empty string.
    return std::string(text, written);
}

// Decodes straight into the grid, so a text shorter than 72 characters replaces only the leading
// bytes and the rest keep their values.
uint32_t MotionGrid::SetText(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    const size_t length = std::strlen(text);
    const uint32_t bounded = length > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                           : static_cast<uint32_t>(length);
    return DecodeText6(text, bounded, bytes_.data(), MotionGridSize);
}

// Cells beyond the grid are ignored, and bytes the text does not reach stay as they are.
// "10000001" sets a byte to 0x81; any character other than "1" clears its cell.
void MotionGrid::SetBits(const std::string& cells)
{
    size_t count = cells.size() / 8;
    if (count > MotionGridSize) {
        count = MotionGridSize;
    }
    for (size_t n = 0; n < count; ++n) {
        uint8_t value = 0;
        for (size_t k = 0; k < 8; ++k) {
            if (cells[8 * n + k] == '1') {
                value = static_cast<uint8_t>(value | (0x80u >> k));
            }
        }
        bytes_[n] = value;
    }
}

uint32_t MotionGrid::SetBytes(uint32_t offset, const uint8_t* data, uint32_t length)
{
    if (data == nullptr || offset >= MotionGridSize) {
        return 0;
    }
    // `offset` is already known to be inside the grid, so this cannot wrap, as `offset + length`
    // could. Offset 50 with length 10 leaves room for 4 bytes, and 4 are copied.
    const uint32_t room = MotionGridSize - offset;
    const uint32_t count = length < room ? length : room;
    std::memcpy(bytes_.data() + offset, data, count);
    return count;
}

void MotionGrid::SetByte(uint32_t index, uint8_t value)
{
    if (index < MotionGridSize) {
        bytes_[index] = value;
    }
}

bool GetMaskReferenceSize(const std::string& referenceWidth, const std::string& referenceHeight, int32_t apiKind,
                          bool powerLine60Hz, int32_t& width, int32_t& height)
{
    int32_t reportedWidth = 0;
    int32_t reportedHeight = 0;
    // Both texts must be readable; one bad side discards the other too, so a reported side is
    // never paired with a fixed one.
    if (ParsePositiveSize(referenceWidth, reportedWidth) && ParsePositiveSize(referenceHeight, reportedHeight)) {
        width = reportedWidth;
        height = reportedHeight;
        return true;
    }
    switch (apiKind) {
    case ApiLegacyCamera:
    case ApiLegacyEncoder:
    case ApiIsapi:
        width = 704;
        height = powerLine60Hz ? 480 : 576;
        return true;
    case ApiLegacySpeedDome:
        width = 255;
        height = 255;
        return true;
    default:
        return false;
    }
}

namespace {

// The device's (W, H) and the host's (w, h) sizes of one mask, in 64 bits so products cannot wrap.
struct MaskScale {
    int64_t W = 0;
    int64_t H = 0;
    int64_t w = 0;
    int64_t h = 0;
};

bool ToMaskScale(MaskSpace device, MaskSpace host, MaskScale& k)
{
    // This check is what keeps the divisors in both mask conversions above zero.
    if (!device.IsUsable() || !host.IsUsable()) {
        return false;
    }
    k = MaskScale{device.width, device.height, host.width, host.height};
    return true;
}

} // namespace

// Each edge is scaled by itself and truncated. For a host space of 100x100 and a device of
// 704x576, left 10, top 25, width 50, height 50 give x 70 and 422, with y 144 and 432; on an
// upward axis y becomes 432 and 144.
bool SetPrivacyMask(MotionRegion& region, int32_t left, int32_t top, int32_t width, int32_t height, int32_t apiKind,
                    MaskSpace device, MaskSpace host)
{
    MaskScale k;
    if (!ToMaskScale(device, host, k)) {
        return false;
    }

    region.Clear();
    const int32_t x1 = Saturate(int64_t{left} * k.W / k.w);
    // The right edge is scaled from `left + width` rather than adding a scaled width to `x1`, so
    // only one truncation enters it; the sum is taken in 64 bits.
    const int32_t x2 = Saturate(k.W * (int64_t{left} + width) / k.w);
    int32_t y1 = 0;
    int32_t y2 = 0;
    if (IsUpwardAxis(apiKind)) {
        y1 = Saturate(k.H - k.H * top / k.h);
        y2 = Saturate(k.H - k.H * (int64_t{top} + height) / k.h);
    } else {
        y1 = Saturate(k.H * top / k.h);
        y2 = Saturate(k.H * (int64_t{top} + height) / k.h);
    }
    region.corners[0] = {x1, y1};
    region.corners[1] = {x2, y1};
    region.corners[2] = {x1, y2};
    region.corners[3] = {x2, y2};
    return true;
}

// The corners of the 704x576 example come back as left 9 and width 50 in a 100x100 host space: 70
// * 100 / 704 is 9.9 and loses its fraction.
bool GetPrivacyMask(const MotionRegion& region, int32_t& top, int32_t& left, int32_t& height, int32_t& width,
                    int32_t apiKind, MaskSpace device, MaskSpace host)
{
    MaskScale k;
    if (!ToMaskScale(device, host, k)) {
        return false;
    }
    const auto& c = region.corners;

    const int64_t hostLeft = c[2].x * k.w / k.W;
    left = Saturate(hostLeft);
    width = Saturate(c[3].x * k.w / k.W - hostLeft);
    if (IsUpwardAxis(apiKind)) {
        top = Saturate(k.h - c[0].y * k.h / k.H);
        // With an upward axis the top edge has the larger y, so the bottom is subtracted from it.
        height = Saturate((int64_t{c[0].y} - c[2].y) * k.h / k.H);
    } else {
        const int64_t hostTop = c[1].y * k.h / k.H;
        top = Saturate(hostTop);
        height = Saturate(c[3].y * k.h / k.H - hostTop);
    }
    return true;
}

// The range check also keeps the table index within 0..9. Level 4 gives "45" for the DVR/DVS type
// and "40" for others.
std::string QualityLevelText(int32_t level, int32_t deviceType)
{
    if (!IsQualityLevel(level)) {
        return "1";
    }
    const int32_t* table = deviceType == DvrDvsDeviceType ? DvrDvsQualityValues : OtherQualityValues;
    return std::to_string(table[level - 1]);
}

void SetScheduleRecord(TiXmlElement* schedule, int32_t value)
{
    TiXmlElement* entry = schedule != nullptr ? schedule->FirstChildElement("Entry") : nullptr;
    if (entry == nullptr) {
        return;
    }
    int record = 0;
    // A stored 0 is left alone whatever `value` is; otherwise `value` 1 writes 1 and `value` 0
    // writes 2.
    if (entry->QueryIntAttribute("Record", &record) != TIXML_SUCCESS || record == 0) {
        return;
    }
    entry->SetAttribute("Record", Saturate(2 - int64_t{value}));
}
