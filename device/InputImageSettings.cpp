/*
 * Converts image levels between the host's scale of 0 to 100 and the range the device recommends,
 * and holds the CInput members built on that. Those members look up the input's range by level
 * name and pass the value through unchanged when there is no range or an unusable one. The mask
 * members first work out the device's reference size, then leave the geometry to free functions of
 * the same name.
 */
#include "device/InputImageSettings.h"

#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/protocol/HikProtocol.h"

#include <cmath>

namespace {

// A whole value held within low..high (a NaN gives low).
int32_t HoldWithin(double value, int32_t low, int32_t high)
{
    // Written as a negation because every comparison with a NaN is false; value < low would let a
    // NaN through to the cast, whose result is then undefined.
    if (!(value >= low))
        return low;
    if (value > high)
        return high;
    return static_cast<int32_t>(value);
}

struct ColorLevelField {
    const char* name;
    int32_t CInput::*field;
};

// The names ColorLevel knows. They must match the device names in the image level table of
// InputConfig.cpp letter for letter.
const ColorLevelField ColorLevelFields[] = {
    {"brightnessLevel", &CInput::brightness},
    {"contrastLevel", &CInput::contrast},
    {"saturationLevel", &CInput::saturation},
    {"hueLevel", &CInput::hue},
};

} // namespace

int32_t HostLevelToDevice(const LevelRange& range, int32_t hostValue)
{
    if (!range.IsUsable())
        return hostValue;
    const int32_t v = hostValue < 0 ? 0 : hostValue > 100 ? 100 : hostValue;
    // Subtracted as doubles, since the span of two far-apart 32-bit bounds can overflow an
    // int32_t. For a range of 1 to 8 and host value 50, the share is 3.5, rounded to 4, and the
    // result is 5.
    const double span = double(range.max) - double(range.min);
    // Only the share of the span is rounded: the device's minimum is a whole value of its own.
    return HoldWithin(double(range.min) + std::trunc(span * v / 100.0 + 0.5), range.min, range.max);
}

int32_t DeviceLevelToHost(const LevelRange& range, int32_t deviceValue)
{
    if (!range.IsUsable())
        return deviceValue;
    const double span = double(range.max) - double(range.min);
    // Coarse device ranges do not convert back exactly: in a range of 1 to 8, host 50 becomes 5,
    // and 5 comes back as 57. Device values below the minimum give 0.
    return HoldWithin(std::trunc((double(deviceValue) - double(range.min)) * 100.0 / span + 0.5), 0, 100);
}

const LevelRange* FindLevelRange(const std::vector<LevelRange>& ranges, const std::string& name)
{
    for (const LevelRange& range : ranges)
        if (range.name == name)
            return &range;
    return nullptr;
}

// ---- the input's members for image levels, masks and the recording schedule ----

int32_t* CInput::ColorLevel(const std::string& name)
{
    // The pointer leads to the input's own field, so writing through it changes the input.
    for (const ColorLevelField& row : ColorLevelFields)
        if (name == row.name)
            return &(this->*row.field);
    return nullptr;
}

int32_t CInput::LevelToDevice(const std::string& name, int32_t hostValue) const
{
    const LevelRange* range = FindLevelRange(levelRanges, name);
    return range != nullptr ? HostLevelToDevice(*range, hostValue) : hostValue;
}

int32_t CInput::LevelToHost(const std::string& name, int32_t deviceValue) const
{
    const LevelRange* range = FindLevelRange(levelRanges, name);
    return range != nullptr ? DeviceLevelToHost(*range, deviceValue) : deviceValue;
}

bool CInput::GetMaskReferenceSize(int32_t apiKind, int32_t& width, int32_t& height) const
{
    // The leading :: picks the free function; without it the name would mean this member.
    return ::GetMaskReferenceSize(maskReferenceWidth, maskReferenceHeight, apiKind, m_powerLine == 1, width, height);
}

bool CInput::SetPrivacyMask(int32_t left, int32_t top, int32_t width, int32_t height, int32_t apiKind)
{
    MaskSpace device;
    // With no reference size the method fails before the stored region is touched.
    if (!GetMaskReferenceSize(apiKind, device.width, device.height))
        return false;
    return ::SetPrivacyMask(m_maskRegion, left, top, width, height, apiKind, device, {m_maskWidth, m_maskHeight});
}

// The order is top, left, height, width, while SetPrivacyMask takes left, top, width, height. All
// are int32_t, so swapped arguments would compile without complaint.
bool CInput::GetPrivacyMask(int32_t& top, int32_t& left, int32_t& height, int32_t& width, int32_t apiKind) const
{
    MaskSpace device;
    if (!GetMaskReferenceSize(apiKind, device.width, device.height))
        return false;
    return ::GetPrivacyMask(m_maskRegion, top, left, height, width, apiKind, device, {m_maskWidth, m_maskHeight});
}

void CInput::SetScheduleRecord(int32_t value)
{
    ::SetScheduleRecord(schedule, value);
}
