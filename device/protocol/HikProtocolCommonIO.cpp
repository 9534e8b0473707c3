// Port lists, relay outputs, time blocks and the schedule steps every class shares.

#include "device/protocol/HikBodies.h"
#include "device/protocol/HikProtocolCommon.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"

#include <tinyxml.h>

#include <cstdlib>
#include <cstring>

namespace hik {

// Turns port lists into device counts and alarm polarities, switches relay outputs, and builds the
// XML that schedules and event triggers are filled with. A schedule passes through two steps:
// FillEmptySchedule adds seven all-day blocks to the parsed document in place, and WriteSchedule
// prints that same document and queues it as a PUT. Whether the PUT goes out depends on state kept
// by the device object: its refused URLs and its record of paths already rewritten. The element
// builders hand over heap nodes, which belong to the tree once linked.
const char* const XmlNamespaceV10 = "http://www.hikvision.com/ver10/XMLSchema";
const char* const XmlNamespaceV20 = "http://www.hikvision.com/ver20/XMLSchema";

namespace {

// Ports of a kind looked at in a port list.
const int MaxPorts = 32;

// Positions among the first 32 whose port has an id with content; a gap does not end the count.
int32_t CountPorts(TiXmlHandle list, const char* portName)
{
    // TiXmlHandle passes null along the chain, so a missing list or port just adds nothing. With
    // ids in the first and third ports and an empty id in the second, the result is 2.
    int32_t count = 0;
    for (int i = 0; i < MaxPorts; ++i) {
        const TiXmlElement* id = list.Child(portName, i).FirstChild("id").ToElement();
        if (id != nullptr && id->FirstChild() != nullptr)
            ++count;
    }
    return count;
}

} // namespace

TiXmlElement* NewTextElement(const char* name, const std::string& text)
{
    TiXmlElement* element = new TiXmlElement(name);
    // LinkEndChild takes ownership of the text node, so deleting the element, or the document it
    // ends up in, frees both.
    element->LinkEndChild(new TiXmlText(text.c_str()));
    return element;
}

TiXmlElement* NewTriggerNotificationList(const std::string& id)
{
    TiXmlElement* notification = new TiXmlElement("EventTriggerNotification");
    notification->LinkEndChild(NewTextElement("id", id));
    notification->LinkEndChild(NewTextElement("notificationMethod", "email"));
    TiXmlElement* list = new TiXmlElement("EventTriggerNotificationList");
    list->LinkEndChild(notification);
    return list;
}

void FillEventTrigger(TiXmlHandle list, const std::string& eventType, const std::string& id,
                      const std::string& description, const std::string& port)
{
    // Text that does not start with a number gives 0 and is rejected below. An id of "3" selects
    // the trigger at index 2, since Child counts from 0. The new elements are appended, so
    // children the trigger already has stay in place.
    const int position = std::atoi(id.c_str());
    TiXmlElement* trigger = position >= 1 ? list.Child("EventTrigger", position - 1).ToElement() : nullptr;
    if (trigger == nullptr)
        return;
    trigger->LinkEndChild(NewTextElement("id", id));
    trigger->LinkEndChild(NewTextElement("eventType", eventType));
    trigger->LinkEndChild(NewTextElement("eventDescription", description));
    trigger->LinkEndChild(NewTextElement("inputIOPortID", port));
    trigger->LinkEndChild(NewTriggerNotificationList(id));
}

std::string IOPortDataBody(bool low)
{
    // Written "UTF-8": a declaration naming another encoding is not well-formed and strict devices refuse it.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                       "<IOPortData version=\"1.0\" xmlns=\"") +
           XmlNamespaceV10 + "\">\n<outputState>" + (low ? "low" : "high") + "</outputState>\n</IOPortData>\n";
}

bool CHikProtocolCommon::OnIOPorts(TiXmlHandle reply)
{
    CDevice& device = *m_device;
    TiXmlHandle inputs = reply.FirstChild("IOPortList").FirstChild("IOInputPortList");
    const int32_t inputCount = CountPorts(inputs, "IOInputPort");
    device.SetAlarmInputCount(inputCount);
    // The j-th port element is meant, whether or not it was counted.
    for (int32_t j = 0; j < inputCount; ++j) {
        const char* level = ElementText(inputs.Child("IOInputPort", j).FirstChild("triggering"));
        AlarmInputRecord* record = device.GetAlarmInput(j);
        if (record == nullptr)
            continue;
        // Only the exact text "high" clears the flag; a missing, empty or differently spelled
        // level counts as low. The record is set before the polarity update runs for that input.
        record->triggeringLow = level == nullptr || std::strcmp(level, "high") != 0;
        device.UpdateAlarmInputPolarity(j);
    }
    device.SetRelayOutputCount(
        CountPorts(reply.FirstChild("IOPortList").FirstChild("IOOutputPortList"), "IOOutputPort"));
    return false;
}

void CHikProtocolCommon::SetIOOutput(int32_t port, bool low)
{
    std::string body = IOPortDataBody(low);
    const std::string outputs = GetIOOutputsPath();
    // An empty path means there is no output list to ask for, and the PUT is then the only
    // request.
    if (!outputs.empty())
        m_device->SendGet(outputs.c_str(), Bind(&IHikProtocol::OnIgnoredResponse));
    m_device->SendPut(GetIOOutputTriggerPath(port).c_str(), body);
}

void CHikProtocolCommon::AppendTimeBlock(TiXmlElement* timeBlockList, const std::string& dayOfWeek)
{
    if (timeBlockList == nullptr)
        return;
    TiXmlElement* block = new TiXmlElement("TimeBlock");
    block->LinkEndChild(NewTextElement("dayOfWeek", dayOfWeek));
    TiXmlElement* range = new TiXmlElement("TimeRange");
    range->LinkEndChild(NewTextElement("beginTime", "00:00:00"));
    // The end is written as 24:00:00 because a range ending at 00:00:00 would have no length.
    range->LinkEndChild(NewTextElement("endTime", "24:00:00"));
    block->LinkEndChild(range);
    timeBlockList->LinkEndChild(block);
}

bool CHikProtocolCommon::FillEmptySchedule(TiXmlHandle schedule)
{
    TiXmlElement* list = schedule.FirstChild("TimeBlockList").ToElement();
    // One existing block is enough to leave the schedule alone: a list holding only day "3" is not
    // topped up to a full week.
    if (list == nullptr || list->FirstChildElement("TimeBlock") != nullptr)
        return false;
    for (int day = 1; day <= 7; ++day)
        AppendTimeBlock(list, std::to_string(day));
    return true;
}

void CHikProtocolCommon::MotionConfigurationRefused(CInput* input, bool allInputs)
{
    // Cleared before the loop, so the flag is already off when an input's SetScheduleRecord runs.
    m_device->SetMotionSupported(false);
    if (allInputs) {
        for (CInput* each : m_device->Inputs())
            if (each != nullptr)
                each->SetScheduleRecord(0);
    } else if (input != nullptr) {
        input->SetScheduleRecord(0);
    }
}

void CHikProtocolCommon::WriteSchedule(TiXmlHandle reply, const std::string& path, bool motionSchedule, CInput* input)
{
    // Tested before Claim, so a refused path is not recorded as rewritten.
    if (m_device->IsRejectedUrl(path)) {
        if (motionSchedule)
            MotionConfigurationRefused(input, false);
        return;
    }
    // Claim succeeds once per path on a connection. Without it, a device that accepts the PUT but
    // keeps its schedule empty would be written again after every read.
    if (!m_device->Rewrites().Claim(path)) {
        ipPlugin::Log(LogWarning, "%s - The device kept its empty event schedule %s; it is not written again",
                      m_device->GetLogName().c_str(), path.c_str());
        return;
    }
    std::string body;
    if (DocumentToString(reply, body))
        m_device->SendPut(path.c_str(), body);
}

} // namespace hik
