#pragma once
// What an input remembers of the host's PTZ wishes beyond the move itself: the preset it stands on and
// whether the operator holds it, its preset tour, and the presets that alarms ask for.

#include <array>
#include <cstdint>
#include <map>

struct PtzPresetState {
    // Seconds since 1970 of the last move the host or the plug-in made.
    int64_t lastMoveTime = 0;
    // -1 after an expired alarm preset, 0 after a manual command.
    int32_t currentPreset = 1;
    // The operator moves the camera: tours and alarm presets wait.
    bool manual = false;
    bool alarmMoved = false;
};

struct TourState {
    static const int32_t Slots = 32;

    bool enabled = false;
    // Seconds on each preset, and seconds after a move before the tour or an alarm preset moves again.
    int32_t dwell = 0;
    int32_t idle = 0;
    // Preset numbers; 0 is an empty slot.
    std::array<int32_t, Slots> slots{};
    int32_t position = 0;
    int64_t lastMoveTime = 0;
};

struct AlarmPresetEntry {
    // Seconds since 1970; 0 while the alarm lasts.
    int64_t endTime = 0;
    int32_t preset = 0;
};

// Action key to the preset an alarm asks for; the smallest key wins.
using AlarmPresetTable = std::map<int32_t, AlarmPresetEntry>;
