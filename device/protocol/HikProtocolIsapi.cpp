/*
 * Builds the ISAPI request paths and reads the replies about video inputs, two-way audio and
 * administration accesses. Inputs, ports and streams are counted from 0 by callers and from 1 in
 * the paths; most video paths take their channel number from one helper that adds the device's
 * bank. The device type selects between path forms and shifts the quality scale. Reply handlers
 * store what they find in the device or the input, and the video input reply starts a further
 * colour request for each input it reports.
 */
#include "device/protocol/HikProtocolIsapi.h"

#include "device/CDevice.h"
#include "device/CInput.h"

#include <tinyxml.h>

#include <cstring>

namespace hik {

namespace {

std::string Number(int32_t value)
{
    return std::to_string(value);
}

} // namespace

// The paths that need the bank must get their number here, so that they all address the same
// channel.
std::string CHikProtocolIsapi::Channel(int32_t input) const
{
    return ChannelNumberText(input, static_cast<int32_t>(m_device->GetBank()));
}

// ---- paths ----

std::string CHikProtocolIsapi::GetMotionDetectionPath(int32_t input) const
{
    return "ISAPI/System/Video/inputs/channels/" + Channel(input) + "/motionDetection";
}

std::string CHikProtocolIsapi::GetPrivacyMaskPath(int32_t input) const
{
    return "ISAPI/System/Video/inputs/channels/" + Channel(input) + "/privacyMask";
}

std::string CHikProtocolIsapi::GetOsdDatetimePath(int32_t input) const
{
    return "ISAPI/System/Video/inputs/channels/" + Channel(input) + "/overlays/dateTimeOverlay";
}

std::string CHikProtocolIsapi::GetColorPath(int32_t input) const
{
    return "ISAPI/Image/channels/" + Channel(input);
}

std::string CHikProtocolIsapi::GetIOOutputTriggerPath(int32_t port) const
{
    // Port 0 gives "ISAPI/System/IO/outputs/1/trigger".
    return "ISAPI/System/IO/outputs/" + Number(port + 1) + "/trigger";
}

std::string CHikProtocolIsapi::GetEventSchedulePath(int32_t index, int32_t kind) const
{
    std::string path = "ISAPI/Event/schedules/motionDetections";
    // Only this device type has a schedule per input: kind 1 with index 0 ends in "/VMD_video1",
    // kind 2 in "/IO_IN_1". Other types, and other kinds, get the bare path, whatever the index.
    if (m_deviceType == DeviceTypeDVS) {
        if (kind == 1)
            path += "/VMD_video" + Number(index + 1);
        else if (kind == 2)
            path += "/IO_IN_" + Number(index + 1);
    }
    return path;
}

std::string CHikProtocolIsapi::GetStreamingChannelPath(int32_t input, int32_t stream) const
{
    const std::string base = GetStreamingChannelsPath();
    // A device with a single input numbers its streams alone, so stream 0 is "/1" and the input is
    // ignored, unless its type is a multi-channel one.
    if (m_device->GetVideoInputCount() < 2 && !IsMultiChannelType(m_deviceType))
        return base + "/" + Number(stream + 1);
    // Channel and stream are joined as text: channel "2" with stream 1 gives "202".
    return base + "/" + Channel(input) + "0" + Number(stream + 1);
}

std::string CHikProtocolIsapi::GetPresetsPath(int32_t input) const
{
    return "ISAPI/PTZCtrl/channels/" + Channel(input) + "/presets";
}

std::string CHikProtocolIsapi::GetInputSchedulePath(int32_t port) const
{
    return "ISAPI/Event/schedules/inputs/" + Number(port + 1);
}

std::string CHikProtocolIsapi::GetOutputSchedulePath(int32_t port) const
{
    return "ISAPI/Event/schedules/outputs/" + Number(port + 1);
}

std::string CHikProtocolIsapi::GetImageModesPath(int32_t input) const
{
    return "ISAPI/Image/channels/imageModes/" + Number(input + 1);
}

// ---- video inputs, audio, administration accesses ----

bool CHikProtocolIsapi::OnVideoInputs(TiXmlHandle reply)
{
    // The levels come with each input's colour reply.
    return ReadVideoInputs(reply, [this](TiXmlHandle, CInput& input) {
        // The input's address is bound into the reply handler, so the input must still exist when
        // the colour reply arrives.
        m_device->SendGet(GetColorPath(int32_t(input.GetNumber())).c_str(), Bind(&IHikProtocol::OnColor, &input));
        return false;
    });
}

bool CHikProtocolIsapi::OnTwoWayAudioChannels(TiXmlHandle reply, CInput* input)
{
    int32_t count = 0;
    TiXmlHandle list = reply.FirstChild("TwoWayAudioChannelList");
    // Looks at the first four channels only. One without an id is skipped rather than ending the
    // search, so gaps do no harm.
    for (int k = 0; k < 4; ++k) {
        if (ElementText(list.Child("TwoWayAudioChannel", k).FirstChild("id")) == nullptr)
            continue;
        ++count;
        if (input != nullptr)
            input->SetTalkBackAvailable(true);
    }
    // Set even when the list is missing, which resets the count to 0.
    m_device->SetTalkBackChannelCount(count);
    return false;
}

// The first RTSP entry that has a port wins. One without a port is passed over and the search goes
// on; if none fits, the input keeps its present port.
bool CHikProtocolIsapi::OnAdminAccesses(TiXmlHandle reply, CInput* input)
{
    const TiXmlElement* list = reply.FirstChild("AdminAccessProtocolList").ToElement();
    if (list == nullptr || input == nullptr)
        return false;
    for (const TiXmlElement* entry = list->FirstChildElement("AdminAccessProtocol"); entry != nullptr;
         entry = entry->NextSiblingElement("AdminAccessProtocol")) {
        // TiXmlHandle takes only a non-const pointer, hence the cast; the element is just read.
        const char* protocol = ElementText(TiXmlHandle(const_cast<TiXmlElement*>(entry)).FirstChild("protocol"));
        if (protocol == nullptr || std::strcmp(protocol, "RTSP") != 0)
            continue;
        const char* port = ElementText(TiXmlHandle(const_cast<TiXmlElement*>(entry)).FirstChild("portNo"));
        if (port == nullptr)
            continue;
        input->SetRtspPort(ReadDecimal(port));
        break;
    }
    return false;
}

// Turns the device's quality figure into one of the levels 1, 3, 5, 7, 9 and 10. A missing value
// or 0 gives the lowest.
int32_t CHikProtocolIsapi::QualityToLevel(const char* value) const
{
    if (value == nullptr)
        return 1;
    const int32_t q = ReadDecimal(value);
    if (q == 0)
        return 1;
    // The shift matters at the band edges: 50 gives 49 and level 5 on this type, but level 7 on
    // others.
    const int32_t scaled = m_deviceType == DeviceTypeDVS ? q - 1 : q;
    if (scaled < 20)
        return 1;
    if (scaled < 30)
        return 3;
    if (scaled < 50)
        return 5;
    if (scaled < 70)
        return 7;
    if (scaled < 85)
        return 9;
    return 10;
}

// ---- operations whose features come with motion, colour, event, I/O, mask and PTZ handling ----

} // namespace hik
