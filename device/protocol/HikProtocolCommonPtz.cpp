// PTZ speeds, the PTZ request bodies and the preset list every class reads.

#include "device/protocol/HikBodies.h"
#include "device/protocol/HikProtocolCommon.h"

#include "core/Utilities.h"
#include "device/CInput.h"

#include <tinyxml.h>

#include <cstdlib>

namespace hik {

namespace {

// Pan and tilt input of this magnitude or more maps to the full device range.
const int32_t MaxPanTiltSpeed = 63;
const int32_t MaxZoomSpeed = 4;
const int32_t MaxListedPreset = 32;

const char* const Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// |v| held within max, on the scale 1..range, with the sign of v; 0 stays 0.
int32_t Scale(int32_t v, int32_t max, int32_t range)
{
    if (v == 0)
        return 0;
    // Widened to 64 bits first, because negating the smallest int32_t would overflow in 32 bits.
    const int64_t magnitude = v < 0 ? -int64_t(v) : int64_t(v);
    const int64_t m = magnitude < max ? magnitude : max;
    // Multiplying before dividing keeps the precision. With v = -32, max = 63 and range = 100 this
    // is 3200 / 63 = 50, returned as -50.
    int64_t s = int64_t(range) * m / max;
    // A slow move must not round down to a stop: v = 1 of 63 on a range of 7 gives 0 here and
    // becomes 1.
    if (s < 1)
        s = 1;
    return int32_t(v < 0 ? -s : s);
}

std::string StartTag(const char* root, const char* version, const char* xmlns)
{
    return std::string("<") + root + " version=\"" + version + "\" xmlns=\"" + xmlns + "\">\n";
}

std::string Line(const char* element, int32_t value)
{
    return std::string("<") + element + ">" + std::to_string(value) + "</" + element + ">\n";
}

// The text of a child that holds text, else the default.
std::string ChildText(TiXmlElement* entry, const char* name, const char* fallback)
{
    const char* text = ElementText(TiXmlHandle(entry).FirstChild(name));
    return text != nullptr ? text : fallback;
}

} // namespace

PtzState ScalePtzSpeed(const PtzState& in, int32_t range)
{
    PtzState out;
    out.pan = Scale(in.pan, MaxPanTiltSpeed, range);
    out.tilt = Scale(in.tilt, MaxPanTiltSpeed, range);
    out.zoom = Scale(in.zoom, MaxZoomSpeed, range);
    return out;
}

// Writes the values as given, so scaling has to happen beforehand. An axis group whose flag is
// false is absent from the body, which differs from sending it as 0.
std::string PtzDataBody(int32_t pan, int32_t tilt, int32_t zoom, bool panTilt, bool zoomLine)
{
    std::string body = std::string(Declaration) + StartTag("PTZData", "1.0", XmlNamespaceV10);
    if (panTilt)
        body += Line("pan", pan) + Line("tilt", tilt);
    if (zoomLine)
        body += Line("zoom", zoom);
    return body + "</PTZData>\n";
}

std::string LensBody(const char* root, const char* element, int32_t value)
{
    return std::string(Declaration) + StartTag(root, "2.0", XmlNamespaceV20) + Line(element, value) + "</" + root +
           ">\n";
}

// Unlike the other two bodies this one carries no XML declaration. The preset number serves as
// both id and name.
std::string PtzPresetBody(int32_t preset)
{
    const std::string number = std::to_string(preset);
    return StartTag("PTZPreset", "1.0", XmlNamespaceV10) + "<enabled>true</enabled>\n<id>" + number +
           "</id>\n<presetName>" + number + "</presetName>\n</PTZPreset>\n";
}

bool CHikProtocolCommon::OnPresets(TiXmlHandle reply, CInput* input)
{
    // The root element tells the two list layouts apart. A reply with neither leaves entry null,
    // so the loop is skipped and the result is still true.
    TiXmlElement* root = reply.FirstChildElement().ToElement();
    const bool encoder = root != nullptr && root->ValueStr() == "PTZChannel";
    TiXmlElement* entry =
        encoder ? reply.FirstChild("PTZChannel").FirstChild("PresetIDList").FirstChild("PresetID").ToElement()
                : reply.FirstChild("PTZPresetList").FirstChild("PTZPreset").ToElement();
    for (; entry != nullptr; entry = entry->NextSiblingElement()) {
        const std::string id = ChildText(entry, "id", "-1");
        // The encoder's list names presets by their number.
        const std::string name = encoder ? id : ChildText(entry, "presetName", "");
        // An entry without an id reads as "-1", which the lower bound of 1 then drops.
        const int32_t number = ParseDecimalInt(id.c_str());
        if (input != nullptr && number >= 1 && number <= MaxListedPreset)
            input->presetNames.emplace(number, name);
    }
    return true;
}

} // namespace hik
