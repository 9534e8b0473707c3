// What both dialects' motion handlers share: the write-and-read-again of the motion document and the
// test whether a reply may write it back.

#include "protocol/HikProtocolCommon.h"
#include "protocol/MotionRewrite.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"

namespace hik {

bool CMotionRewrite::Allowed()
{
    if (m_decided)
        return m_allowed;
    m_decided = true;
    CDevice& device = *m_protocol.Device();
    const std::string path = m_protocol.GetMotionDetectionPath(int32_t(m_input.GetNumber()));
    if (device.IsRejectedUrl(path)) {
        device.SetMotionSupported(false);
        m_input.SetScheduleRecord(0);
        return m_allowed = false;
    }
    if (!device.Rewrites().Claim(path)) {
        ipPlugin::Log(LogWarning, "%s - %s was written once on this connection and still reads back unchanged; not written again",
                      device.GetLogName().c_str(), path.c_str());
        return m_allowed = false;
    }
    return m_allowed = true;
}

bool CHikProtocolCommon::PutMotionDetection(TiXmlHandle document, int32_t input)
{
    std::string body;
    if (!DocumentToString(document, body))
        return false;
    const std::string path = GetMotionDetectionPath(input);
    m_device->SendPut(path.c_str(), body);
    // Sent after the PUT, so its reply is read once the device controller has seen whether the PUT
    // was refused.
    CInput* target = input >= 0 ? m_device->GetInput(uint32_t(input), 0) : nullptr;
    m_device->SendGet(path.c_str(), Bind(&IHikProtocol::OnMotionDetection, target));
    return true;
}

} // namespace hik
