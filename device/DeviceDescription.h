#pragma once
// What a device's inputs offer together in its description: their frame rates and resolutions, each
// once, in the order the inputs name them.

#include "device/CInput.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

struct StreamOfferUnion {
    // The input's frame rates not yet present, then its resolutions whose text is not yet present
    // (a resolution with a side of 0 is none and is left out).
    void Add(const CInput& input);
    // The frame rates comma-separated.
    std::string FrameRateSteps() const;
    // The resolution of the largest area (the first of equal ones); null when there is none.
    const ResolutionOption* Largest() const;

    std::list<int32_t> frameRates;
    std::vector<ResolutionOption> resolutions;
};
