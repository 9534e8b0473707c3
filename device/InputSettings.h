#pragma once

// Settings of a video input that travel between the host, the input and the device in more
// than one form: motion grid, privacy-mask rectangle, quality level, codec list and the
// recording mode of the input's schedule.

#include <tinyxml.h>

#include <array>
#include <cstdint>
#include <string>

// --- 6-bit text form of byte values in host documents ---------------------------------------

// Three bytes become four characters between " " and "_". Writes no terminating zero; returns
// the characters written (0 when there is no data or fewer than 4 characters of room).
uint32_t EncodeText6(const uint8_t* bytes, uint32_t length, char* buffer, uint32_t bufferSize);

// Four characters become up to three bytes; a trailing part of fewer than 4 characters is
// ignored. Returns the bytes written, at most `bufferSize`.
uint32_t DecodeText6(const char* text, uint32_t length, uint8_t* buffer, uint32_t bufferSize);

// --- Motion grid ----------------------------------------------------------------------------

constexpr uint32_t MotionGridSize = 54;     // bytes of an input's grid
constexpr uint32_t MotionGridTextSize = 72; // characters of its text form

// The grid's text form: at most 72 characters, so at most 54 bytes of `bytes` are used.
std::string GetMotionGridText(const uint8_t* bytes, uint32_t length);

// An input's motion-detection grid: rows of whole bytes, the most significant bit the leftmost
// cell. Every write stays within the 54 bytes whatever the caller passes.
class MotionGrid {
public:
    MotionGrid() { bytes_.fill(0xFF); }

    // The host's Mask text; returns the bytes decoded (a text under 4 characters changes nothing).
    uint32_t SetText(const char* text);

    // The host's Mask text of the whole grid (72 characters).
    std::string Text() const { return GetMotionGridText(bytes_.data(), MotionGridSize); }

    // A text of cells, 8 characters a byte, "1" a set bit; a trailing part under 8 is ignored.
    void SetBits(const std::string& cells);

    // Copies `length` bytes from `offset` on, cut at the end of the grid; returns bytes copied.
    uint32_t SetBytes(uint32_t offset, const uint8_t* data, uint32_t length);

    // Sets one byte; an index outside the grid is ignored.
    void SetByte(uint32_t index, uint8_t value);

    // One byte; 0xFF (no cell) outside the grid.
    uint8_t Byte(uint32_t index) const { return index < MotionGridSize ? bytes_[index] : 0xFF; }

    void Fill(uint8_t value) { bytes_.fill(value); }

    const uint8_t* Data() const { return bytes_.data(); }
    static constexpr uint32_t Size() { return MotionGridSize; }

private:
    std::array<uint8_t, MotionGridSize> bytes_;
};

// --- Privacy mask ---------------------------------------------------------------------------

struct MotionPoint {
    int32_t x = 0;
    int32_t y = 0;
};

// Privacy-mask rectangle in device coordinates: corner 0 left top, 1 right top, 2 left bottom,
// 3 right bottom.
struct MotionRegion {
    void Clear() { corners = {}; }

    std::array<MotionPoint, 4> corners{};
};

// A coordinate space for masks; usable only when both sides are above zero.
struct MaskSpace {
    int32_t width = 0;
    int32_t height = 0;

    bool IsUsable() const { return width > 0 && height > 0; }
};

// API kinds of the device's protocol object.
enum MaskApiKind : int32_t {
    ApiLegacyCamera = 1,
    ApiLegacySpeedDome = 2,
    ApiLegacyEncoder = 3,
    ApiIsapi = 4,
};

// The device's space for masks: the reference size the device reported when both texts read
// as numbers above zero, else by API kind (704x480 at 60 Hz or 704x576 at 50 Hz for kinds 1, 3
// and 4; 255x255 for kind 2). False when the kind supports no masks.
bool GetMaskReferenceSize(const std::string& referenceWidth, const std::string& referenceHeight, int32_t apiKind,
                          bool powerLine60Hz, int32_t& width, int32_t& height);

// Host rectangle (in `host` space) to device corners (in `device` space). False, with `region`
// unchanged, when either space is not usable.
bool SetPrivacyMask(MotionRegion& region, int32_t left, int32_t top, int32_t width, int32_t height, int32_t apiKind,
                    MaskSpace device, MaskSpace host);

// Device corners back to the host rectangle, up to truncation. False, with the outputs
// unchanged, when either space is not usable.
bool GetPrivacyMask(const MotionRegion& region, int32_t& top, int32_t& left, int32_t& height, int32_t& width,
                    int32_t apiKind, MaskSpace device, MaskSpace host);

// --- Quality levels -------------------------------------------------------------------------

constexpr int32_t DvrDvsDeviceType = 3;

// Device quality value per host level 1..10.
constexpr int32_t DvrDvsQualityValues[10] = {20, 30, 30, 45, 45, 60, 60, 75, 75, 90};
constexpr int32_t OtherQualityValues[10] = {1, 20, 20, 40, 40, 60, 60, 80, 80, 100};

// Logged (at QualityLevelFailedLogLevel, with the input's log name) when a level is out of range.
constexpr const char* QualityLevelFailedFormat = "%s - Failed to update quality level";
constexpr int QualityLevelFailedLogLevel = 50;

constexpr bool IsQualityLevel(int32_t level)
{
    return level >= 1 && level <= 10;
}

// The device text of a host level; "1" for a level outside 1..10 (the caller logs that).
std::string QualityLevelText(int32_t level, int32_t deviceType);

// --- Codec list -----------------------------------------------------------------------------

// The codec ids of an ordered set joined with ","; first and last become the first and last
// id, -1 when the set is empty.
template <class CodecSet> std::string GetCodecList(const CodecSet& codecs, int32_t& first, int32_t& last)
{
    first = -1;
    last = -1;
    std::string text;
    bool any = false;
    for (const auto& codec : codecs) {
        const auto id = static_cast<int32_t>(codec);
        if (any) {
            text += ',';
        } else {
            first = id;
            any = true;
        }
        text += std::to_string(id);
        last = id;
    }
    return text;
}

// --- Recording schedule ---------------------------------------------------------------------

// In the schedule, the first "Entry"'s "Record" becomes 2 - value unless it is 0 or unreadable.
// `value` is 0 when the device rejected the motion or event configuration, else 1.
void SetScheduleRecord(TiXmlElement* schedule, int32_t value);
