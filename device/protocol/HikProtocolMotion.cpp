// What both dialects' motion handlers share: the write-and-read-again of the motion document and the
// test whether a reply may write it back.

#include "device/protocol/HikProtocolCommon.h"
#include "device/protocol/MotionReplies.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"

#include <cstring>

namespace hik {

bool CMotionRewrite::Allowed()
{
    // The first answer holds for the life of the object: OnMotionDetection may ask twice for one
    // reply, and a second Claim of the same path could be refused.
    if (m_decided)
        return m_allowed;
    m_decided = true;
    CDevice& device = *m_protocol.Device();
    const std::string path = m_protocol.GetMotionDetectionPath(int32_t(m_input.GetNumber()));
    // A rejected path also turns off motion support for the whole device.
    if (device.IsRejectedUrl(path)) {
        device.SetMotionSupported(false);
        m_input.SetScheduleRecord(0);
        return m_allowed = false;
    }
    // A write is followed by a read whose reply reaches the same handler. Without this claim, a
    // device that keeps its old values would be written to again and again.
    if (!device.Rewrites().Claim(path)) {
        ipPlugin::Log(LogWarning,
                      "%s - %s was written once on this connection and still reads back unchanged; not written again",
                      device.GetLogName().c_str(), path.c_str());
        return m_allowed = false;
    }
    return m_allowed = true;
}

void LogMissingMotionElement(const CDevice& device, const char* what)
{
    ipPlugin::Log(LogError, "%s - Error in Motion Detection XML response returned by the device when retrieving %s",
                  device.GetLogName().c_str(), what);
}

// Besides reading, this sets a switched-off element to true inside the reply, so the caller can
// send the same document back. Text that is not exactly "true" counts as off, "TRUE" included.
bool ReadMotionEnabled(const CDevice& device, TiXmlHandle motion, bool& wasOff)
{
    TiXmlHandle handle = motion.FirstChild("enabled");
    const char* enabled = ElementText(handle);
    if (enabled == nullptr) {
        LogMissingMotionElement(device, "'enabled' state");
        return false;
    }
    wasOff = std::strcmp(enabled, "true") != 0;
    if (wasOff)
        SetElementText(handle.ToElement(), "true");
    return true;
}

// The caller passes its dialect's conversion as toLevel. On a false return, changed keeps the
// value the caller gave it.
bool ReadMotionSensitivity(const CDevice& device, TiXmlHandle parent, CInput& input,
                           int32_t (*toLevel)(const std::string& text), bool& changed)
{
    const char* text = ElementText(parent.FirstChild("sensitivityLevel"));
    if (text == nullptr) {
        LogMissingMotionElement(device, "'sensitivityLevel' ");
        return false;
    }
    const int32_t level = toLevel(text);
    changed = level != input.GetMotionSensitivity();
    if (changed)
        input.SetMotionSensitivity(level);
    return true;
}

bool CHikProtocolCommon::PutMotionDetection(TiXmlHandle document, int32_t input)
{
    // The input number counts from 0; a negative one binds the handler to a null input.
    CInput* target = input >= 0 ? m_device->GetInput(uint32_t(input), 0) : nullptr;
    return PutThenGet(document, GetMotionDetectionPath(input), Bind(&IHikProtocol::OnMotionDetection, target));
}

} // namespace hik
