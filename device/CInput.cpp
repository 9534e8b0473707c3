/*
 * Runs one stream of a device by handing the session work to its stream object and supplying what
 * that needs from the device: log name, bank, protocol kind and event target. A changed size, a
 * codec set while connected or a port setting restarts the stream with its URL cleared, so the
 * next Start builds it from the values held by then. On each pass FdSet comes before the select
 * and Poll after it. Calls on the device are guarded, so an input without one falls back to fixed
 * values.
 */
#include "device/CInput.h"

#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"
#include "device/CDevice.h"
#include "device/NotifyEvent.h"

#include <tinyxml.h>

namespace {

std::string InputName(uint32_t index, uint32_t streamType)
{
    // Indexes count from 0 and names from 1: index 0 gives "Input 1" as main stream and "Input 1
    // (1)" as stream type 1.
    std::string name = "Input " + std::to_string(index + 1);
    if (streamType != 0)
        name += " (" + std::to_string(streamType) + ")";
    return name;
}

// Works on its argument alone, so the constructor can call it while the base class is still being
// initialised.
uint32_t DeviceNumberOf(const CDevice* device)
{
    return device != nullptr ? uint32_t(device->GetDeviceNumber()) : 0u;
}

} // namespace

CInput::CInput(CDevice* device, uint32_t index, uint32_t streamType)
    // A new resolution of the stream never reconnects an input: the packet handlers follow it.
    : ZelmarRTSPInput(static_cast<ipcam::IErrorStatus*>(this), DeviceNumberOf(device), index, streamType, true),
      m_device(device),
      m_index(index),
      m_streamType(streamType),
      m_audioOut(device)
{
    // Main stream and sub-stream of one video input share the channel number; only the context
    // tells their status documents apart.
    m_statusTarget.kind = 2;
    m_statusTarget.device = int32_t(DeviceNumberOf(device));
    m_statusTarget.channel = int32_t(index);
    m_statusTarget.context = int32_t(streamType);
    // A sub-stream stays unrequested until SetHostRequested(true).
    m_stream.SetHostRequested(streamType == 0);

    // Inputs record by the host's schedule from the start (the RTSP input's default entry says 2).
    if (schedule != nullptr) {
        // Only the first Entry is touched, and one without a readable Record attribute stays as it
        // is.
        if (TiXmlElement* entry = schedule->FirstChildElement("Entry")) {
            int record = 0;
            if (entry->QueryIntAttribute("Record", &record) == TIXML_SUCCESS && record != 1)
                entry->SetAttribute("Record", 1);
        }
    }
    SetName(InputName(index, streamType));
    audioName = "Audio " + std::to_string(index + 1);
    SetCodec(VideoCodecJpeg);
}

CInput::~CInput()
{
    // The session goes before the members its callbacks reach. A stream that ends with its device
    // is not a lost connection: the host hears that it stopped, with status ok.
    SetEnabled(false);
    m_stream.Restart(true);
}

// There is no comparison with the old codec: setting the same one again still restarts a connected
// stream.
void CInput::SetCodec(int32_t codec)
{
    if (IsConnected())
        Restart(true);
    m_codec = codec;
}

void CInput::SetWidth(int32_t width)
{
    // Device replies may repeat the same size; returning here keeps them from interrupting the
    // stream.
    if (width == m_width)
        return;
    m_width = width;
    Restart(true);
}

void CInput::SetHeight(int32_t height)
{
    if (height == m_height)
        return;
    m_height = height;
    Restart(true);
}

void CInput::SetDeviceHttpPort(uint16_t port)
{
    Restart(true);
    m_deviceHttpPort = port;
}

void CInput::SetHostRequested(bool requested)
{
    // Only the change from requested to not requested restarts the stream. Requesting it merely
    // stores the flag.
    if (!requested && m_stream.IsHostRequested())
        Restart(true);
    m_stream.SetHostRequested(requested);
}

std::string CInput::GetLogName() const
{
    return (m_device != nullptr ? m_device->GetLogName() : std::string("()")) + " - " + GetName();
}

std::string CInput::QualityLevelText(int32_t level) const
{
    // A level out of range is logged but still converted, with device type 0 when there is no
    // device.
    if (!IsQualityLevel(level))
        ipPlugin::Log(QualityLevelFailedLogLevel, QualityLevelFailedFormat, GetLogName().c_str());
    return ::QualityLevelText(level, m_device != nullptr ? m_device->GetDeviceType() : 0);
}

void CInput::CloseTalkBack(bool fromIdleTimer)
{
    m_audioOut.Close(fromIdleTimer);
}

void CInput::SendTalkBack(const void* data, uint32_t length, const ipcam::SCredentials& credentials, uint32_t authMode,
                          const ipcam::SEndpoint& endpoint)
{
    m_audioOut.Send(data, length, credentials, int32_t(authMode), endpoint);
}

uint32_t CInput::TalkbackAddress() const
{
    // The plug-in instance must exist by now, as its id is part of the address.
    return hik::TalkbackAddress(GetPluginInstance()->GetId(), DeviceNumberOf(m_device), m_index, m_streamType);
}

bool CInput::HasTransport() const
{
    if (m_transportOverride)
        return m_hasTransport;
    return GetTransport() != nullptr;
}

bool CInput::TransportKeepsAlive() const
{
    if (m_transportOverride)
        return m_transportKeepsAlive;
    // The HTTP tunnel keeps its own legs alive and goes through the device's HTTP port.
    const std::shared_ptr<transport::ITransport>& transport = GetTransport();
    // Without a transport the answer is false, whatever scheme the URI still holds.
    if (!transport)
        return false;
    const int32_t scheme = StreamUri().streamScheme;
    return scheme == StreamSchemeRtspHttp || scheme == StreamSchemeRtspHttps;
}

void CInput::Restart(bool clearUrl)
{
    m_stream.Restart(clearUrl);
    // Counts every call, also those made while nothing was connected.
    ++m_restarts;
}

// The parameters are a snapshot: a codec or bank changed later does not reach a URL already built.
// Before a protocol is selected the API kind is 0.
void CInput::Start(const ipcam::SDeviceAddress& address, uint32_t rtspPort)
{
    SStreamUrlParams params;
    hik::IHikProtocol* protocol = m_device != nullptr ? m_device->GetProtocol() : nullptr;
    params.apiKind = protocol != nullptr ? int32_t(protocol->GetApiKind()) : 0;
    params.input = m_index;
    params.bank = m_device != nullptr ? m_device->GetBank() : 1u;
    params.streamType = m_streamType;
    params.codec = m_codec;
    m_stream.Start(address, rtspPort, params, m_device != nullptr ? m_device->GetLogName() : std::string("()"));
}

namespace {

// FdSet and ServiceDelayNs must use the same interval, or the computed wait would not match the
// watchdog it waits for.
int SecondsPerConnect()
{
    return GetPluginInstance() != nullptr ? GetPluginInstance()->GetSecondsPerConnect() : 300;
}

} // namespace

int32_t CInput::FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet)
{
    return m_stream.FdSet(readSet, writeSet, errorSet, SecondsPerConnect());
}

int64_t CInput::ServiceDelayNs() const
{
    return m_stream.ServiceDelayNs(SecondsPerConnect());
}

bool CInput::Poll(fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const CNotifyEvent* eventSink,
                  const AnalyticEventNames& names)
{
    const std::string deviceLogName = m_device != nullptr ? m_device->GetLogName() : std::string("()");
    // The session goes first, so its status is handled before the events. FinishPass closes the
    // pass even when there is no event sink.
    m_stream.PollSession(readSet, writeSet, errorSet, deviceLogName, m_statusTarget);
    if (eventSink != nullptr) {
        SInputEventTarget target;
        target.device = int32_t(DeviceNumberOf(m_device));
        target.input = int32_t(m_index);
        target.streamType = int32_t(m_streamType);
        target.bank = m_device != nullptr ? m_device->GetBank() : 1u;
        target.deviceTime = m_device != nullptr ? m_device->ServerManagesTimeZone() : true;
        m_stream.ReportEvents(*eventSink, target, m_analyticRules, names);
    }
    m_stream.FinishPass();
    return false;
}

void CInput::OnTransportError(int32_t code, const std::string& text)
{
    m_stream.OnTransportError(code, text);
}

void CInput::OnTransportStatus(uint32_t device, int32_t scheme)
{
    m_stream.OnTransportStatus(int32_t(device), scheme);
}

// Values are compared by their device text, not by number, so a stored value that already reads as
// the device's text is not overwritten.
void UpdateStreamSettingsFromDevice(HikvisionStreamSettings& settings, int32_t mode, uint32_t codec, int32_t level,
                                    const std::string& deviceText)
{
    CInput* input = settings.Owner();
    if (input == nullptr)
        return;
    if (codec == 0) {
        if (mode != SS::ModeCq)
            return;
        // The unset level -1 is tested first; passing it to QualityLevelText would log it as a bad
        // level.
        if (input->GetQualityLevel() < 0 || input->QualityLevelText(input->GetQualityLevel()) != deviceText)
            input->SetQualityLevel(level);
        return;
    }
    if (!settings.RateControl)
        return;
    if (mode == SS::ModeCq) {
        std::shared_ptr<SS::BitrateXmlClass> cq = settings.RateControl->Mode(SS::ModeCq);
        if (!cq || !cq->Quality)
            return;
        // The model's value is unsigned, so a negative level is stored as 0 instead of wrapping to
        // a huge number.
        if (input->QualityLevelText(int32_t(cq->Quality->Value)) != deviceText)
            cq->Quality->Value = static_cast<unsigned int>(level < 0 ? 0 : level);
    } else if (mode == SS::ModeCvbr) {
        // Here the stored quality is about ten times the level: 67 / 10 is cut to level 6 for the
        // comparison. If the texts differ, the table entry at level - 1 replaces it, so level 1
        // takes the first entry.
        std::shared_ptr<SS::BitrateXmlClass> cvbr = settings.RateControl->Mode(SS::ModeCvbr);
        if (!cvbr || !cvbr->Quality)
            return;
        // Levels come from QualityToLevel (1..10); anything else leaves the model as it is.
        if (input->QualityLevelText(int32_t(cvbr->Quality->Value / 10)) != deviceText && level >= 1 && level <= 10)
            cvbr->Quality->Value = QualityLevelTable[level - 1];
    }
}
