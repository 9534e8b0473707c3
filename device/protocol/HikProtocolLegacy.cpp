/*
 * Builds the legacy API's request paths and turns its channel and quality answers into the
 * plug-in's own values. Inputs, streams and ports count from 0 inside the plug-in and from 1 in
 * the paths, so the path methods add 1 as they build the text. The camera and speed dome share the
 * base forms, while the encoder overrides those for streams, schedules, presets and quality.
 * Longer paths are put together from shorter ones through virtual calls, so an override of a base
 * path also changes what is built on it.
 */
#include "device/protocol/HikProtocolLegacy.h"

#include "device/CDevice.h"
#include "device/CInput.h"

#include <tinyxml.h>

namespace hik {

namespace {

std::string Number(int32_t value)
{
    return std::to_string(value);
}

// A device quality number to a level by the thresholds of levels 1, 3, 5, 7 and 9.
int32_t LevelByThresholds(int32_t q, const int32_t (&limits)[5])
{
    // The limits must ascend, as the first one above q decides. With 20, 30, 50, 70, 90 a q of 50
    // is not below 50 but is below 70, so it gives level 7; 90 and more give 10.
    static const int32_t levels[5] = {1, 3, 5, 7, 9};
    for (int k = 0; k < 5; ++k)
        if (q < limits[k])
            return levels[k];
    return 10;
}

} // namespace

// ---- paths ----

std::string CHikProtocolLegacy::GetMotionDetectionPath(int32_t input) const
{
    return "MotionDetection/" + Number(input + 1);
}

std::string CHikProtocolLegacy::GetMotionRegionsPath(int32_t input) const
{
    return GetMotionDetectionPath(input) + "/regions";
}

std::string CHikProtocolLegacy::GetMotionRegionPath(int32_t input, int32_t region) const
{
    // The region number goes in as it is, unlike the input, which gets 1 added.
    return GetMotionRegionsPath(input) + "/" + Number(region);
}

std::string CHikProtocolLegacy::GetPrivacyMaskPath(int32_t input) const
{
    return "Video/inputs/channels/" + Number(input + 1) + "/privacyMask";
}

std::string CHikProtocolLegacy::GetOsdDatetimePath(int32_t input) const
{
    return "Video/inputs/channels/" + Number(input + 1) + "/osdDatetime";
}

std::string CHikProtocolLegacy::GetColorPath(int32_t input) const
{
    return "Image/channels/" + Number(input + 1) + "/Color";
}

std::string CHikProtocolLegacy::GetIOOutputTriggerPath(int32_t port) const
{
    return "IO/outputs/" + Number(port + 1) + "/trigger";
}

std::string CHikProtocolLegacy::GetPresetsPath(int32_t) const
{
    // The input is ignored, since this form has the single channel 1. The path ends in a slash,
    // which the encoder's does not, so code that appends a preset number must know which form it
    // has.
    return "PTZCtrl/channels/1/presets/";
}

std::string CHikProtocolLegacy::GetStreamingChannelPath(int32_t, int32_t stream) const
{
    // The input plays no part here: stream 0 is channel 1, stream 1 is channel 2.
    return std::string(GetStreamingChannelsPath()) + "/" + Number(stream + 1);
}

std::string CHikProtocolEncoder::GetStreamingChannelPath(int32_t input, int32_t stream) const
{
    // Input number, a literal 0, then stream number: input 2 with stream 1 gives channel 302.
    return std::string(GetStreamingChannelsPath()) + "/" + Number(input + 1) + "0" + Number(stream + 1);
}

std::string CHikProtocolEncoder::GetEventSchedulePath(int32_t index, int32_t kind) const
{
    // Kind 1 is motion and kind 2 an input port, so index 2 with kind 1 ends in "/VMD_3". Any
    // other kind gives the bare path.
    std::string path = "Event/schedule";
    if (kind == 1)
        path += "/VMD_" + Number(index + 1);
    else if (kind == 2)
        path += "/IO_IN_" + Number(index + 1);
    return path;
}

std::string CHikProtocolEncoder::GetPresetsPath(int32_t input) const
{
    return "PTZ/channels/" + Number(input + 1);
}

// ---- video inputs ----

bool CHikProtocolLegacy::OnVideoInputs(TiXmlHandle reply)
{
    // The levels come with the channel list.
    return ReadVideoInputs(reply, [](TiXmlHandle entry, CInput& input) {
        struct Level {
            const char* name;
            int32_t* field;
        };
        // Pairs each element name with the input's field, so one loop serves all four levels.
        const Level levels[] = {{"gainLevel", &input.gain},
                                {"brightnessLevel", &input.brightness},
                                {"contrastLevel", &input.contrast},
                                {"saturationLevel", &input.saturation}};
        bool changed = false;
        for (const Level& level : levels) {
            const char* text = ElementText(entry.FirstChild(level.name));
            // A level missing from the entry keeps its old value and doesn't count as a change.
            if (text == nullptr)
                continue;
            *level.field = ReadDecimal(text);
            changed = true;
        }
        return changed;
    });
}

// ---- quality ----

int32_t CHikProtocolLegacy::QualityToLevel(const char* value) const
{
    static const int32_t limits[5] = {20, 30, 50, 70, 90};
    // A missing quality gives the lowest level.
    return value == nullptr ? 1 : LevelByThresholds(ReadDecimal(value), limits);
}

int32_t CHikProtocolEncoder::QualityToLevel(const char* value) const
{
    // The encoder's limits differ, so the same number can give another level: 65 is level 7 on a
    // camera but 9 here.
    static const int32_t limits[5] = {25, 35, 50, 65, 80};
    return value == nullptr ? 1 : LevelByThresholds(ReadDecimal(value), limits);
}

// ---- operations whose features come with motion, colour, event, mask and PTZ handling ----

} // namespace hik
