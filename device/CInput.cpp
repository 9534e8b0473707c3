#include "device/CInput.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"

namespace {

std::string InputName(uint32_t index, uint32_t streamType)
{
    std::string name = "Input " + std::to_string(index + 1);
    if (streamType != 0)
        name += " (" + std::to_string(streamType) + ")";
    return name;
}

} // namespace

CInput::CInput(CDevice* device, uint32_t index, uint32_t streamType)
    : m_device(device), m_index(index), m_streamType(streamType), m_name(InputName(index, streamType))
{
}

CInput::~CInput() = default;

void CInput::SetCodec(int32_t codec)
{
    if (m_running)
        Restart(false);
    m_codec = codec;
}

void CInput::SetWidth(int32_t width)
{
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

std::string CInput::GetLogName() const
{
    return (m_device != nullptr ? m_device->GetLogName() : std::string("()")) + " - " + m_name;
}

std::string CInput::QualityLevelText(int32_t level) const
{
    if (!IsQualityLevel(level))
        ipPlugin::Log(QualityLevelFailedLogLevel, QualityLevelFailedFormat, GetLogName().c_str());
    return ::QualityLevelText(level, m_device != nullptr ? m_device->GetDeviceType() : 0);
}

void CInput::CloseTalkBack(bool)
{
    m_talkBackState = TalkBackIdle;
}

void CInput::SendTalkBack(const void*, uint32_t, const ipcam::SCredentials&, uint32_t, const ipcam::SEndpoint&)
{
    // The upload channel comes with the talk-back output; until then host audio is not carried.
}

void CInput::Restart(bool clearUrl)
{
    m_running = false;
    if (clearUrl)
        m_streamUrl.clear();
    ++m_restarts;
}

void CInput::Start(const ipcam::SDeviceAddress&, uint32_t)
{
    // The RTSP session opens here once the input streams.
}

int CInput::FdSet(fd_set*, fd_set*, fd_set*)
{
    // The RTSP session adds its sockets here once the input streams.
    return -1;
}

bool CInput::Poll(fd_set*, fd_set*, fd_set*, ipcam::IChannelObserver*)
{
    return false;
}

void UpdateStreamSettingsFromDevice(HikvisionStreamSettings& settings, int32_t mode, uint32_t codec, int32_t level,
                                    const std::string& deviceText)
{
    CInput* input = settings.Owner();
    if (input == nullptr)
        return;
    if (codec == 0) {
        if (mode != SS::ModeCq)
            return;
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
        if (input->QualityLevelText(int32_t(cq->Quality->Value)) != deviceText)
            cq->Quality->Value = static_cast<unsigned int>(level < 0 ? 0 : level);
    } else if (mode == SS::ModeCvbr) {
        std::shared_ptr<SS::BitrateXmlClass> cvbr = settings.RateControl->Mode(SS::ModeCvbr);
        if (!cvbr || !cvbr->Quality)
            return;
        // Levels come from QualityToLevel (1..10); anything else leaves the model as it is.
        if (input->QualityLevelText(int32_t(cvbr->Quality->Value / 10)) != deviceText && level >= 1 && level <= 10)
            cvbr->Quality->Value = QualityLevelTable[level - 1];
    }
}
