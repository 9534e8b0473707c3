#pragma once
// The device's scales of an input's image levels and of its ISAPI motion sensitivity, and the
// conversions between them and the host's scale of 0 to 100.

#include <cstdint>
#include <string>
#include <vector>

// The device's recommended range of one image level, named as its element ("brightnessLevel").
struct LevelRange {
    int32_t min = 0;
    int32_t max = 0;
    std::string name;

    // A range that does not grow from min to max would divide by zero: it is never used.
    bool IsUsable() const { return max > min; }
};

// The bounds of the device's ISAPI motion sensitivity scale.
struct SensitivityRange {
    int32_t minimum = 20;
    int32_t maximum = 100;
};

// Host value (0..100, held there) to the device's scale: min + (max - min) * v / 100, rounded.
int32_t HostLevelToDevice(const LevelRange& range, int32_t hostValue);

// Device value to the host's scale: (v - min) * 100 / (max - min), rounded and held within 0..100.
int32_t DeviceLevelToHost(const LevelRange& range, int32_t deviceValue);

// The first range of that name; null when there is none.
const LevelRange* FindLevelRange(const std::vector<LevelRange>& ranges, const std::string& name);
