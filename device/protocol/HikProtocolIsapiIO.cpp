// ISAPI port lists with the schedules of every port, its triggers and its named schedules.

#include "device/protocol/HikProtocolIsapi.h"

#include "device/CDevice.h"
#include "device/CInput.h"

#include <tinyxml.h>

#include <string>

namespace hik {

namespace {

// The number after a schedule id's prefix, held within 32 bits; none when the id lacks the prefix.
bool IdNumber(const std::string& id, const char* prefix, size_t skip, int32_t& number)
{
    // The search accepts the prefix anywhere in the id, while skip counts from the id's start, so
    // skip has to equal the prefix's length: "IO_IN_3" with 6 gives 3.
    if (id.find(prefix) == std::string::npos)
        return false;
    // An id that ends with its prefix gives 0, which the callers turn down because their numbers
    // start at 1.
    number = id.size() > skip ? ReadDecimal(id.c_str() + skip) : 0;
    return true;
}

} // namespace

bool CHikProtocolIsapi::OnIOPorts(TiXmlHandle reply)
{
    // The common handler runs before the port counts are read, and its result alone is returned.
    // The schedule requests go out whatever it says.
    const bool result = CHikProtocolCommon::OnIOPorts(reply);
    for (int32_t i = 0; i < m_device->GetAlarmInputCount(); ++i)
        m_device->SendGet(GetInputSchedulePath(i).c_str(), Bind(&IHikProtocol::OnEventSchedule));
    for (int32_t k = 0; k < m_device->GetRelayOutputCount(); ++k)
        m_device->SendGet(GetOutputSchedulePath(k).c_str(), Bind(&IHikProtocol::OnEventSchedule));
    return result;
}

void CHikProtocolIsapi::AppendEventTrigger(TiXmlHandle document, const std::string& eventType, const std::string& id,
                                           const std::string& description, const std::string& port)
{
    FillEventTrigger(document.FirstChild("EventNotification").FirstChild("EventTriggerList"), eventType, id,
                     description, port);
}

bool CHikProtocolIsapi::OnEventSchedule(TiXmlHandle reply)
{
    // The id picks the path to write back to: "IO_IN_3" leads to the schedule path of input port
    // 2, "VMD_video2" to device input 1.
    TiXmlHandle schedule = reply.FirstChild("Schedule");
    const char* idText = ElementText(schedule.FirstChild("id"));
    const std::string id = idText != nullptr ? idText : "";
    std::string path;
    CInput* motionInput = nullptr;
    int32_t number = 0;
    if (IdNumber(id, "VMD_video", 9, number)) {
        // The test for 1 or more comes first, since 0 would wrap to a huge unsigned index.
        motionInput = number >= 1 ? m_device->GetInput(uint32_t(number - 1), 0) : nullptr;
        if (motionInput != nullptr)
            path = GetEventSchedulePath(int32_t(motionInput->GetNumber()), 1);
    } else if (IdNumber(id, "IO_IN_", 6, number)) {
        if (number > 0)
            path = GetInputSchedulePath(number - 1);
    } else if (IdNumber(id, "IO_OUT_", 7, number)) {
        if (number >= 1)
            path = GetOutputSchedulePath(number - 1);
    }
    // An id that matched nothing leaves the path empty, and then nothing is written.
    if (!FillEmptySchedule(schedule) || path.empty())
        return false;
    WriteSchedule(reply, path, motionInput != nullptr, motionInput);
    return false;
}

} // namespace hik
