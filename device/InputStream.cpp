#include "device/InputStream.h"

#include "core/ipPlugin.h"
#include "device/NotifyEvent.h"
#include "rtsp/ZelmarRTSPInput.h"

#include <cerrno>

CInputStream::CInputStream(ZelmarRTSPInput& session, CInputEventState& events)
    : m_session(session),
      m_events(events)
{
}

void CInputStream::SetStreamingAllowed(bool allowed)
{
    if (!allowed && m_streamingAllowed)
        m_session.ResetSession();
    m_streamingAllowed = allowed;
}

void CInputStream::Start(const ipcam::SDeviceAddress& address, uint32_t rtspPort, const SStreamUrlParams& params,
                         const std::string& deviceLogName)
{
    if (!m_session.IsEnabled() || !m_url.empty())
        return;
    // The host could not tell this device's frames from another's: nothing is opened for them.
    if (!DeviceHasMediaAddress(int(m_session.GetDeviceNumber())))
        return;
    transport::ContentStreamFragmentUri& uri = m_session.StreamUri();
    if (BuildStreamUri(uri, address, rtspPort, params))
        m_session.settings.receiverReportOverride = true; // a tunnel has no way back for receiver reports
    m_url = uri.ToString();
    m_session.SetMotion(m_events.IsMotionActive());
    m_session.SetConnectAllowed(true);
    ipPlugin::Log(LogDetail, "%s - Input(%s): Opening RTSP stream - %s.", deviceLogName.c_str(),
                  m_session.GetName().c_str(), StreamUrlForLog(uri).c_str());
    Restart(false);
}

void CInputStream::Restart(bool clearUrl)
{
    m_session.Disconnect(true);
    m_events.Clear();
    m_reportDue = true;
    if (clearUrl)
        m_url.clear();
}

int CInputStream::FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet, int reconnectSeconds)
{
    if (!m_session.IsEnabled() || !m_streamingAllowed) {
        if (m_session.IsConnected())
            Restart(false);
        return -1;
    }
    if (m_url.empty() || !m_hostRequested)
        return -1;
    if (m_descriptorsShort && m_session.IsConnected())
        m_descriptorsShort = false;
    return m_session.CheckTimeouts(readSet, writeSet, errorSet, reconnectSeconds);
}

int64_t CInputStream::ServiceDelayNs(int reconnectSeconds) const
{
    // A report walk that is due needs no timer: it follows in the same service as what made it due.
    if (!m_session.IsEnabled() || !m_streamingAllowed)
        return m_session.IsConnected() ? 0 : INT64_MAX;
    if (m_url.empty() || !m_hostRequested)
        return INT64_MAX;
    return m_session.ServiceDelayNs(reconnectSeconds);
}

void CInputStream::PollSession(fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const std::string& deviceLogName,
                               const StatusTarget& target)
{
    m_session.Perform(readSet, writeSet, errorSet);

    // The RTSP input base takes the session's status during its pass; what it took is kept for us.
    const RtspStatusRecord& record = m_session.PassStatus();
    const int32_t code = record.code;
    if (ZelmarRtspCommandHandler::IsInformational(code)) {
        // Texts from the session may quote a URL; none of its user information goes into a log line.
        ipPlugin::Log(LogDetail, "%s %s: [%d] %s.", deviceLogName.c_str(), m_session.GetName().c_str(), int(code),
                      RedactUrlsInText(record.text).c_str());
    } else if (ZelmarRtspCommandHandler::IsError(code)) {
        const StatusCode status = StatusStreamError();
        NotifyStatus(target, status);
        ipPlugin::Log(LogError, "%s - Streaming Error %d detected", m_session.GetLogName().c_str(), int(status));
        // A session that the error already stopped keeps its reconnect pacing and the input its
        // reported events: a lost connection is no restart of the input.
        if (m_session.HasClient())
            Restart(false);
    }

    if (m_session.IsConnectionTimeout()) {
        NotifyStatus(target, StatusConnectionLost());
        ipPlugin::Log(LogError, "%s - RTSP Connection timeout detected. Attempting to reconnect",
                      m_session.GetLogName().c_str());
        m_session.ClearConnectionTimeout();
        Restart(false);
    }
}

void CInputStream::ReportEvents(const CNotifyEvent& sink, const SInputEventTarget& target,
                                const std::vector<AnalyticRule>& rules, const AnalyticEventNames& names)
{
    const bool connected = m_session.IsConnected();
    if (!m_reportDue && &sink == m_reportedSink && sink.StateVersion() == m_reportedVersion &&
        connected == m_reportedConnected && target.bank == m_reportedBank)
        return;
    m_reportDue = false;
    m_reportedSink = &sink;
    m_reportedVersion = sink.StateVersion();
    m_reportedConnected = connected;
    m_reportedBank = target.bank;
    ++m_reportWalks;
    if (m_events.ReportMotion(sink, target))
        m_session.SetMotion(m_events.IsMotionActive());
    m_events.ReportVideoLoss(sink, target, connected);
    if (target.streamType == 0)
        m_events.ReportAllAnalytics(sink, target, rules, names);
}

void CInputStream::FinishPass()
{
    if (!m_session.IsConnectAllowed()) {
        ipPlugin::Log(LogDetail, "%s: RTSP stream encountered error while not yet connected. Delay reconnection.",
                      m_session.GetLogName().c_str());
        m_session.SetConnectAllowed(true);
    }
}

void CInputStream::OnTransportError(int32_t code, const std::string& text)
{
    if (code == -EMFILE || code == -ENFILE) {
        // Every try of the retry policy meets the same shortage: one line per outage is enough.
        if (!m_descriptorsShort)
            ipPlugin::Log(LogError, "Device %u %s: Cannot connect the RTSP stream, no descriptor left (%s). Retrying.",
                          unsigned(m_session.GetDeviceNumber()), m_session.GetName().c_str(),
                          RedactUrlsInText(text).c_str());
        m_descriptorsShort = true;
        return;
    }
    ipPlugin::Log(LogDetail, "%s: Transport error %d - %s.", m_session.GetLogName().c_str(), int(code),
                  RedactUrlsInText(text).c_str());
}

void CInputStream::OnTransportStatus(int32_t device, int32_t scheme)
{
    NotifyTransportStatus(device, scheme);
}
