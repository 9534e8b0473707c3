// The legacy event triggers and schedules: an empty trigger list gets the plug-in's default triggers,
// an empty schedule the whole week, and both are written back.

#include "device/protocol/HikProtocolLegacy.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"

#include <tinyxml.h>

#include <cstdlib>
#include <cstring>

namespace hik {

void CHikProtocolLegacy::AppendEventTrigger(TiXmlHandle document, const std::string& eventType, const std::string& id,
                                            const std::string& description, const std::string& port)
{
    // The legacy list is the document's root element, where the ISAPI nests it in
    // EventNotification.
    FillEventTrigger(document.FirstChild("EventTriggerList"), eventType, id, description, port);
}

// Builds the trigger itself instead of using FillEventTrigger: the id joins type and channel, as
// in "VMD-2", and the description is dropped.
void CHikProtocolEncoder::AppendEventTrigger(TiXmlHandle document, const std::string& eventType, const std::string& id,
                                             const std::string&, const std::string& port)
{
    TiXmlElement* list = document.FirstChild("EventTriggerList").ToElement();
    // Tested before anything is allocated, so an early return leaves no element behind.
    if (list == nullptr)
        return;
    TiXmlElement* trigger = new TiXmlElement("EventTrigger");
    trigger->LinkEndChild(NewTextElement("id", eventType + "-" + id));
    trigger->LinkEndChild(NewTextElement("eventType", eventType));
    trigger->LinkEndChild(NewTextElement("videoInputChannelID", id));
    trigger->LinkEndChild(NewTextElement("inputIOPortID", port));
    trigger->LinkEndChild(NewTriggerNotificationList("email"));
    // The list takes ownership of the trigger here, and the document frees it.
    list->LinkEndChild(trigger);
}

bool CHikProtocolLegacy::OnEventTriggers(TiXmlHandle reply)
{
    // One trigger with an eventType is enough for the device's own list to be kept.
    // AppendEventTrigger is virtual, so below each flavour adds triggers in its own form.
    if (reply.FirstChild("EventTriggerList").FirstChild("EventTrigger").FirstChild("eventType").ToElement() != nullptr)
        return false;
    CDevice& device = *m_device;
    if (!IsMultiChannelType(device.GetDeviceType())) {
        const int32_t count = device.GetAlarmInputCount();
        for (int32_t i = 1; i <= count; ++i)
            AppendEventTrigger(reply, "IO", std::to_string(i), "IO Input Port Active.", std::to_string(i));
        // Motion takes the next free id after the ports: with 2 alarm inputs, IO has 1 and 2 and
        // VMD has 3.
        AppendEventTrigger(reply, "VMD", std::to_string(count + 1), "VMD Event is detected.", std::string());
    } else {
        static const char* const kinds[] = {"VMD", "IO", "videoloss"};
        for (const char* kind : kinds) {
            for (CInput* input : device.Inputs()) {
                // Empty slots and inputs of another stream type add no triggers.
                if (input == nullptr || input->GetStreamType() != 0)
                    continue;
                const std::string id = std::to_string(input->GetNumber() + 1);
                // Only an IO trigger names a port: the input numbered 0 gives id "1" and port
                // "I-1".
                AppendEventTrigger(reply, kind, id, std::string(), std::strcmp(kind, "IO") == 0 ? "I-" + id : "");
            }
        }
    }
    const std::string path = GetEventTriggersPath();
    // Asked before the claim, so a path the device has already rejected doesn't use it up.
    if (device.IsRejectedUrl(path)) {
        MotionConfigurationRefused(nullptr, true);
        return false;
    }
    // The list is read back to see the triggers; a device that took the write and still shows an empty
    // list is left alone instead of being written to for ever.
    if (!device.Rewrites().Claim(path)) {
        ipPlugin::Log(LogWarning, "%s - The device kept its empty event trigger list; it is not written again",
                      device.GetLogName().c_str());
        return false;
    }
    std::string body;
    // The read below goes out even if the document can't be turned into text. Its reply comes back
    // to this method, which then ends at the first test if triggers are there, or at the claim if
    // the list is still empty.
    if (DocumentToString(reply, body))
        device.SendPut(path.c_str(), body);
    device.SendGet(path.c_str(), Bind(&IHikProtocol::OnEventTriggers));
    return false;
}

bool CHikProtocolLegacy::OnEventSchedule(TiXmlHandle reply)
{
    // This form has one schedule for the whole device, so it belongs to the first input.
    CInput* input = m_device->GetInput(0, 0);
    if (FillEmptySchedule(reply.FirstChild("EventSchedule")))
        WriteSchedule(reply, "Event/schedule", true, input);
    return false;
}

// Here the reply itself says which schedule it is: channel 3 with a type containing "VMD" is
// written to "Event/schedule/VMD_3".
bool CHikProtocolEncoder::OnEventSchedule(TiXmlHandle reply)
{
    TiXmlHandle schedule = reply.FirstChild("EventSchedule");
    const char* channelText = ElementText(schedule.FirstChild("videoInputChannelID"));
    const int32_t channel = channelText != nullptr ? ReadDecimal(channelText) : 0;
    // A missing or non-positive channel gives no input, as subtracting 1 from 0 would wrap to a
    // huge unsigned index.
    CInput* input = channel >= 1 ? m_device->GetInput(uint32_t(channel - 1), 0) : nullptr;
    const char* typeText = ElementText(schedule.FirstChild("eventType"));
    // No type gives kind 0 and so the bare path; a type without "VMD" counts as an input port.
    const int32_t kind = typeText == nullptr ? 0 : std::strstr(typeText, "VMD") != nullptr ? 1 : 2;
    // The lowest 32-bit number is kept out of the subtraction, which would overflow.
    if (FillEmptySchedule(schedule))
        WriteSchedule(reply, GetEventSchedulePath(channel > INT32_MIN ? channel - 1 : 0, kind), true, input);
    return false;
}

} // namespace hik
