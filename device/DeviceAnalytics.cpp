// The device's part of the host's Analytics documents: the rules of each main-stream input, written
// for the description and read back from the host's configuration.

#include "device/DeviceAnalytics.h"

#include "core/Utilities.h"
#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"
#include "device/AnalyticRule.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/protocol/AnalyticEventTable.h"

#include <tinyxml.h>

#include <stdexcept>

namespace {

// The input an element names: its Number as an unsigned 32-bit value, else -1 (names no input).
long long InputNumberOf(const TiXmlElement& element)
{
    const char* text = element.Attribute("Number");
    long long value = -1;
    if (text == nullptr || !TryConvert(value, text) || value < 0 || value > 0xFFFFFFFFLL)
        return -1;
    return value;
}

} // namespace

AnalyticEventNames DeviceAnalyticEventNames()
{
    AnalyticEventNames names;
    // The table's scene-change alias row has an empty alert type: an event without a type is no
    // analytic event at all.
    names.idByAlertType = [](const char* alertType) {
        if (alertType == nullptr || *alertType == 0)
            return int(AnalyticEventNone);
        return int(AnalyticEventIdByAlertType(alertType));
    };
    names.name = [](int id) { return AnalyticEventName(id); };
    return names;
}

void CDevice::AddAnalyticsDescription(TiXmlElement* analytics)
{
    if (analytics == nullptr)
        return;
    const std::string device = std::to_string(m_deviceNumber);
    const std::string plugin = std::to_string(GetPluginInstance()->GetId());
    TiXmlElement* element = analytics->LinkEndChild(new TiXmlElement("Device"))->ToElement();
    element->SetAttribute("Number", device);
    for (const CInput* input : m_inputs) {
        if (input == nullptr || input->GetStreamType() != 0)
            continue;
        const std::string number = std::to_string(input->GetNumber());
        TiXmlElement* entry = element->LinkEndChild(new TiXmlElement("Input"))->ToElement();
        entry->SetAttribute("Number", number);
        entry->SetAttribute("DevicesID", plugin);
        entry->SetAttribute("DeviceNumber", device);
        entry->SetAttribute("InputNumber", number);
        for (const AnalyticRule& rule : input->AnalyticRules())
            WriteAnalyticRule(rule, *entry);
    }
}

bool CDevice::ApplyAnalyticsConfig(TiXmlElement* device, bool initial)
{
    if (device == nullptr)
        return false;
    bool changed = false;
    for (const TiXmlElement* entry = device->FirstChildElement("Input"); entry != nullptr;
         entry = entry->NextSiblingElement("Input")) {
        const long long number = InputNumberOf(*entry);
        std::vector<AnalyticRule> rules;
        for (const TiXmlElement* element = entry->FirstChildElement("Rule"); element != nullptr;
             element = element->NextSiblingElement("Rule")) {
            AnalyticRule rule;
            try {
                ReadAnalyticRule(rule, *element);
            } catch (const std::invalid_argument& error) {
                // One bad rule costs only itself: the input's other rules and the other inputs apply.
                ipPlugin::Log(LogWarning, "%s - Analytic rule of input %lld skipped: %s", GetLogName().c_str(), number,
                              error.what());
                continue;
            }
            rules.push_back(std::move(rule));
        }
        CInput* target = nullptr;
        for (CInput* input : m_inputs) {
            if (input != nullptr && static_cast<long long>(input->GetNumber()) == number) {
                target = input;
                break;
            }
        }
        if (target == nullptr || target->AnalyticRules() == rules)
            continue;
        target->AnalyticRules() = std::move(rules);
        if (!initial)
            changed = true;
    }
    return changed;
}
