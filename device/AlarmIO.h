#pragma once
// The records of a device's alarm inputs and relay outputs: names, the host's settings, the level the
// device triggers on, and the pulse table that holds a relay in its active state.

#include <array>
#include <cstdint>
#include <memory>
#include <map>
#include <string>

struct AlarmInputRecord {
    explicit AlarmInputRecord(int32_t index)
        : name("Input " + std::to_string(index + 1))
    {
    }

    std::string name;
    // The device does not report the port as triggering on "high".
    bool triggeringLow = true;
    // The host's NormallyClosed.
    bool normallyClosed = false;
};

struct RelayOutputRecord {
    explicit RelayOutputRecord(int32_t index)
        : name("Output " + std::to_string(index + 1))
    {
    }

    // Active while the last commanded state is not the resting one.
    bool IsActive() const { return currentState != normalState; }

    std::string name;
    // 1: the relay rests low (the host's NormallyLow).
    uint8_t normalState = 1;
    // Starts unlike the resting state, so the first idle pass drives the relay to rest and says so.
    uint8_t currentState = 0;
    // Action key to end time (seconds since 1970); -1 while the action lasts.
    std::map<int32_t, int64_t> pulseEnds;
};
