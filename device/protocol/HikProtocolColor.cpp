// Colour and image levels: the legacy Color document holds the device's values as the host uses
// them; the ISAPI ImageChannel holds them on scales the image-mode recommendation gives.

#include "device/protocol/HikProtocolIsapi.h"
#include "device/protocol/HikProtocolLegacy.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"

#include <tinyxml.h>

#include <cstring>

namespace hik {

namespace {

// In the order they are read.
const char* const ColorLevelNames[] = {"brightnessLevel", "contrastLevel", "saturationLevel", "hueLevel"};

// A recommendation names a dozen levels or so; a device naming thousands gets the first ones kept.
const size_t MaxLevelRanges = 64;

// Writes the pairs into the colour element (only elements it has, with a text), PUTs the document
// and reads it again.
bool WriteColor(CHikProtocolCommon& protocol, TiXmlHandle reply, TiXmlElement* color, const NameValueList& settings,
                CInput* input)
{
    CDevice& device = *protocol.Device();
    if (color == nullptr) {
        ipPlugin::Log(LogWarning, "%s - Color update called with invalid XML.", device.GetLogName().c_str());
        return false;
    }
    if (input == nullptr)
        return false;
    for (const auto& pair : settings) {
        TiXmlElement* level = color->FirstChildElement(pair.first.c_str());
        if (level != nullptr && ElementText(TiXmlHandle(level)) != nullptr)
            SetElementText(level, pair.second);
    }
    IHikProtocol* self = &protocol;
    protocol.PutThenGet(reply, protocol.GetColorPath(int32_t(input->GetNumber())),
                        [self, input](TiXmlHandle fetched) { return self->OnColor(fetched, input); });
    return false;
}

// Reads the four levels from the colour element, each through the conversion.
template <class Convert> void ReadLevels(CDevice& device, TiXmlHandle color, CInput& input, Convert convert)
{
    for (const char* name : ColorLevelNames) {
        if (const char* text = ElementText(color.FirstChild(name)))
            *input.ColorLevel(name) = convert(name, ReadDecimal(text));
        if (device.IsRunning())
            device.SetDescriptionPending(true);
    }
}

} // namespace

// ---- legacy ----

bool CHikProtocolLegacy::UpdateColor(TiXmlHandle reply, const NameValueList& settings, CInput* input)
{
    return WriteColor(*this, reply, reply.FirstChild("Color").ToElement(), settings, input);
}

bool CHikProtocolLegacy::OnColor(TiXmlHandle reply, CInput* input)
{
    if (input == nullptr)
        return false;
    ReadLevels(*m_device, reply.FirstChild("Color"), *input, [](const char*, int32_t value) { return value; });
    return false;
}

// ---- ISAPI ----

bool CHikProtocolIsapi::UpdateColor(TiXmlHandle reply, const NameValueList& settings, CInput* input)
{
    return WriteColor(*this, reply, reply.FirstChild("ImageChannel").FirstChild("Color").ToElement(), settings, input);
}

bool CHikProtocolIsapi::OnColor(TiXmlHandle reply, CInput* input)
{
    if (input == nullptr)
        return false;
    TiXmlHandle channel = reply.FirstChild("ImageChannel");
    ReadLevels(*m_device, channel.FirstChild("Color"), *input,
               [input](const char* name, int32_t value) { return input->LevelToHost(name, value); });

    const TiXmlElement* corridor = channel.FirstChild("corridor").ToElement();
    if (corridor != nullptr && corridor->FirstChild() != nullptr) {
        // Without an enabled text the device says nothing about the mode: the input keeps its own.
        if (const char* enabled = ElementText(channel.FirstChild("corridor").FirstChild("enabled"))) {
            ipPlugin::Log(LogInfo, "%s - Corridor Mode: %s", m_device->GetLogName().c_str(), enabled);
            input->SetCorridorMode(std::strcmp(enabled, "true") == 0);
        }
    }

    if (channel.FirstChild("imageMode").ToElement() != nullptr && input->levelRanges.empty())
        m_device->SendGet(GetImageModesPath(int32_t(input->GetNumber())).c_str(),
                          [this, input](TiXmlHandle modes) { return OnImageModeRecommendation(modes, input); });
    return false;
}

bool CHikProtocolIsapi::OnImageModeRecommendation(TiXmlHandle reply, CInput* input)
{
    const TiXmlElement* recommendation = reply.FirstChild("ImageMode").FirstChild("recommendation").ToElement();
    if (recommendation == nullptr || input == nullptr)
        return false;
    input->motionSensitivityRange = SensitivityRange{1, 5};
    for (const TiXmlElement* entry = recommendation->FirstChildElement(); entry != nullptr;
         entry = entry->NextSiblingElement()) {
        LevelRange range;
        range.name = entry->Value();
        const bool bounded = entry->QueryIntAttribute("min", &range.min) == TIXML_SUCCESS &&
                             entry->QueryIntAttribute("max", &range.max) == TIXML_SUCCESS;
        if (!bounded || !range.IsUsable()) {
            ipPlugin::Log(LogWarning, "%s - Image level range of %s has no usable bounds; it is ignored",
                          m_device->GetLogName().c_str(), range.name.c_str());
            continue;
        }
        // A second recommendation (two colour replies asked for one) must not convert the levels again.
        if (FindLevelRange(input->levelRanges, range.name) != nullptr)
            continue;
        if (input->levelRanges.size() >= MaxLevelRanges) {
            ipPlugin::Log(LogWarning, "%s - More than %u image level ranges; the rest are ignored",
                          m_device->GetLogName().c_str(), unsigned(MaxLevelRanges));
            break;
        }
        input->levelRanges.push_back(range);
        if (int32_t* level = input->ColorLevel(range.name))
            *level = DeviceLevelToHost(range, *level);
    }
    if (m_device->IsRunning())
        m_device->SetDescriptionPending(true);
    return false;
}

} // namespace hik
