// The ISAPI analytics rules of each input, derived from the device's event triggers in two passes: the
// first asks which detections are enabled (the answers collect in the input's analytics status list),
// the second builds the rules, keeping the host's settings of rules that existed before.

#include "device/protocol/HikProtocolIsapi.h"

#include "core/Utilities.h"
#include "core/ipPlugin.h"
#include "device/AnalyticRule.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/protocol/AnalyticEventTable.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>

namespace hik {

namespace {

// Marks an input whose enabled detections have been asked for.
const char* const RequestedMarker = "Requested enable status";
const int32_t AudioExceptionId = 10;
const int32_t FirstRuleId = 1;
const int32_t LastRuleId = 7;
// Rule ID of a candidate whose detection the device has enabled, before it has its own id.
const int32_t EnabledCandidate = -1;

const char* TextOf(const TiXmlElement* element)
{
    const char* text = element != nullptr ? element->GetText() : nullptr;
    return text != nullptr ? text : "";
}

bool HasEnabledChild(const TiXmlElement* element)
{
    const TiXmlElement* enabled = element != nullptr ? element->FirstChildElement("enabled") : nullptr;
    return enabled != nullptr && std::strcmp(TextOf(enabled), "true") == 0;
}

TiXmlElement* FindTriggerList(TiXmlHandle reply)
{
    TiXmlElement* list = reply.FirstChild("EventTriggerList").ToElement();
    if (list == nullptr)
        list = reply.FirstChild("EventNotification").FirstChild("EventTriggerList").ToElement();
    return list;
}

// Whether the trigger concerns the input; false with a log line for a channel that is not a number.
bool TriggerConcernsInput(const TiXmlElement& trigger, uint32_t input, const std::string& logName)
{
    const TiXmlElement* channel = trigger.FirstChildElement("videoInputChannelID");
    if (channel == nullptr)
        return true;
    const char* text = TextOf(channel);
    long long value = 0;
    if (*text != 0 && !TryConvert(value, text)) {
        ipPlugin::Log(LogWarning, "%s - Event trigger with video input channel '%s' skipped: not a channel number.",
                      logName.c_str(), text);
        return false;
    }
    return value - 1 == static_cast<long long>(input);
}

AnalyticRule Candidate(int32_t id)
{
    AnalyticRule rule;
    rule.ID = AnalyticRule::BuildingRule;
    rule.Name = AnalyticEventName(id);
    return rule;
}

// The input's rule candidates: one per analytics trigger that concerns it, in list order.
std::vector<AnalyticRule> CandidatesOf(const TiXmlElement& list, uint32_t input, const std::string& logName)
{
    std::vector<AnalyticRule> candidates;
    for (const TiXmlElement* trigger = list.FirstChildElement("EventTrigger"); trigger != nullptr;
         trigger = trigger->NextSiblingElement("EventTrigger")) {
        if (!TriggerConcernsInput(*trigger, input, logName))
            continue;
        const TiXmlElement* type = trigger->FirstChildElement("eventType");
        if (type == nullptr)
            continue;
        const int32_t id = AnalyticEventIdByType(TextOf(type));
        if (id != AnalyticEventNone)
            candidates.push_back(Candidate(id));
    }
    return candidates;
}

bool Contains(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The smallest rule id that no candidate has, or -1 when all are taken.
int32_t FreeRuleId(const std::vector<AnalyticRule>& candidates)
{
    for (int32_t id = FirstRuleId; id <= LastRuleId; ++id) {
        const bool taken =
            std::any_of(candidates.begin(), candidates.end(), [id](const AnalyticRule& rule) { return rule.ID == id; });
        if (!taken)
            return id;
    }
    return -1;
}

} // namespace

bool CHikProtocolIsapi::OnEventTriggers(TiXmlHandle reply)
{
    const int32_t count = m_device->GetVideoInputCount();
    if (count < 1)
        return false;
    bool changed = false;
    bool asked = false;
    for (int32_t i = 0; i < count; ++i) {
        CInput* input = m_device->GetInput(uint32_t(i), 0);
        if (input == nullptr)
            continue;
        if (OnInputEventTriggers(reply, input))
            changed = true;
        if (!input->GetAnalyticsStatus().empty())
            asked = true;
    }
    // After the settings GETs, so the answers are in when the list comes again.
    if (asked)
        m_device->SendGet(GetEventTriggersPath(), Bind(&IHikProtocol::OnEventTriggers));
    return changed;
}

bool CHikProtocolIsapi::OnInputEventTriggers(TiXmlHandle reply, CInput* input)
{
    if (input == nullptr)
        return false;
    const TiXmlElement* list = FindTriggerList(reply);
    if (list == nullptr)
        return false;
    std::vector<AnalyticRule> candidates = CandidatesOf(*list, input->GetNumber(), m_device->GetLogName());
    const std::vector<std::string> status = input->GetAnalyticsStatus();

    if (!candidates.empty() && status.empty()) {
        RequestAnalyticsConfig(candidates, input);
        input->AddAnalyticsStatus(RequestedMarker);
        return false;
    }
    for (AnalyticRule& candidate : candidates) {
        const int32_t id = AnalyticEventIdByName(candidate.Name.c_str());
        if (id != AnalyticEventNone && Contains(status, AnalyticEventElement(id)))
            candidate.ID = EnabledCandidate;
    }
    input->ClearAnalyticsStatus();

    // The host's settings of a rule that is still enabled survive.
    for (const AnalyticRule& rule : input->AnalyticRules()) {
        auto same = std::find_if(candidates.begin(), candidates.end(), [&rule](const AnalyticRule& candidate) {
            return candidate.ID == EnabledCandidate && candidate.Name == rule.Name;
        });
        if (same != candidates.end())
            *same = rule;
    }
    bool newId = false;
    for (AnalyticRule& candidate : candidates) {
        if (candidate.ID != EnabledCandidate)
            continue;
        const int32_t id = FreeRuleId(candidates);
        if (id < 0) {
            ipPlugin::Log(LogWarning, "%s - No analytic rule-id available for %s", m_device->GetModel().c_str(),
                          candidate.Name.c_str());
            continue;
        }
        candidate.ID = id;
        newId = true;
    }
    candidates.erase(
        std::remove_if(candidates.begin(), candidates.end(), [](const AnalyticRule& rule) { return rule.ID < 0; }),
        candidates.end());
    if (candidates == input->AnalyticRules())
        return newId;
    input->AnalyticRules() = std::move(candidates);
    return true;
}

void CHikProtocolIsapi::RequestAnalyticsConfig(const std::vector<AnalyticRule>& candidates, CInput* input)
{
    if (input == nullptr)
        return;
    // Two triggers of one type ask the same question: it is asked once, so a long trigger list
    // cannot fill the request list with copies.
    std::vector<std::string> asked;
    for (const AnalyticRule& candidate : candidates) {
        const int32_t id = AnalyticEventIdByName(candidate.Name.c_str());
        if (id == AnalyticEventNone)
            continue;
        const std::string path = FillChannelPlaceholder(AnalyticEventUrl(id), int32_t(input->GetNumber()));
        if (Contains(asked, path))
            continue;
        asked.push_back(path);
        if (id == AudioExceptionId) {
            m_device->SendGet(path.c_str(),
                              [this, input](TiXmlHandle reply) { return OnAudioDetection(reply, input); });
        } else {
            const std::string element = AnalyticEventElement(id);
            m_device->SendGet(path.c_str(), [this, element, input](TiXmlHandle reply) {
                return OnAnalyticEnabled(reply, element, input);
            });
        }
    }
}

std::string CHikProtocolIsapi::FillChannelPlaceholder(std::string urlTemplate, int32_t input) const
{
    const size_t at = urlTemplate.find("%d");
    if (at != std::string::npos)
        urlTemplate.replace(at, 2, Channel(input));
    return urlTemplate;
}

bool CHikProtocolIsapi::OnAnalyticEnabled(TiXmlHandle reply, const std::string& element, CInput* input)
{
    if (input != nullptr && HasEnabledChild(reply.FirstChild(element.c_str()).ToElement()))
        input->AddAnalyticsStatus(element);
    return false;
}

bool CHikProtocolIsapi::OnAudioDetection(TiXmlHandle reply, CInput* input)
{
    const TiXmlElement* detection = reply.FirstChild("AudioDetection").ToElement();
    if (input == nullptr || detection == nullptr)
        return false;
    for (const char* kind : {"audioInputException", "soundIntensityMutation", "SteepFall"}) {
        if (HasEnabledChild(detection->FirstChildElement(kind))) {
            input->AddAnalyticsStatus(AnalyticEventElement(AudioExceptionId));
            return false;
        }
    }
    return false;
}

} // namespace hik
