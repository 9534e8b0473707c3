/*
 * Turns success and failure events of a device's HTTP channel into log lines and status
 * notifications, passing on changes rather than repeats. One observer remembers the last status
 * announced and whether a connection was announced; the other keeps a single state that is
 * unknown, down or up. In both, a failure re-arms the success report and a success re-arms the
 * failure report. SetName also resets that memory, so the next outcome under the new name is
 * reported afresh. A factory picks the observer from a type string.
 */
#include "network/ChannelObserver.h"

#include "core/ipPlugin.h"
#include "network/HttpChannel.h"

#include <curl/curl.h>

#include <stdexcept>

namespace ipcam {

namespace {

const char* SchemeName(uint32_t scheme)
{
    return scheme == 1 ? "http" : "https";
}

StatusTarget DeviceTarget(int32_t deviceNumber)
{
    StatusTarget target;
    target.kind = 0;
    target.device = deviceNumber;
    return target;
}

} // namespace

// The result is a string literal or libcurl's own static text, so callers must not free it. The
// named local codes have to be matched first, because the range test below only separates
// libcurl's codes from the rest.
const char* NetworkErrorText(uint16_t code)
{
    switch (code) {
    case LocalErrorDeferred:
        return "deferred";
    case LocalErrorChannelBusy:
        return "channel busy";
    case LocalErrorExecutorFull:
        return "request queue full";
    case LocalErrorStreamInactive:
        return "stream inactive";
    default:
        break;
    }
    // libcurl's codes lie below the local ones, an HTTP status above them.
    if (code < LocalErrorDeferred)
        return curl_easy_strerror(static_cast<CURLcode>(code));
    return "HTTP status";
}

CConnectionStatusObserver::CConnectionStatusObserver(int32_t deviceNumber)
    : m_target(DeviceTarget(deviceNumber))
{
}

void CConnectionStatusObserver::OnError(uint32_t scheme, const std::string& path, bool /*retrying*/, uint16_t code,
                                        const char* /*body*/, uint32_t /*size*/)
{
    ipPlugin::Log(LogDetail, "%s Network error %d (%s) from request %s using scheme %s.", m_name.c_str(), int(code),
                  NetworkErrorText(code), path.c_str(), SchemeName(scheme));
    const StatusCode status = StatusFromHttpCode(code);
    // Any failure ends the announced connection, so the next success is announced again.
    m_connected = false;
    // The comparison uses the mapped status, not the raw code: two different codes that map to one
    // status give two log lines but a single notification.
    if (status == m_lastStatus)
        return;
    m_lastStatus = status;
    NotifyStatus(m_target, status);
}

void CConnectionStatusObserver::OnConnected(uint32_t scheme, const std::string& /*path*/)
{
    if (m_connected)
        return;
    m_connected = true;
    // The next failure is announced even when it repeats the one before this success.
    m_lastStatus = -1;
    m_tlsFailures.Clear();
    ipPlugin::Log(LogDetail, "%s Connected using %s.", m_name.c_str(), SchemeName(scheme));
    NotifyHttpStatus(m_target.device, int32_t(scheme));
}

void CConnectionStatusObserver::SetName(const std::string& name)
{
    m_name = name;
    m_connected = false;
    m_lastStatus = -1;
    m_tlsFailures.Clear();
}

void CConnectionStatusObserver::OnTlsFailure(uint16_t code, const char* curlText, bool fallingBack)
{
    m_tlsFailures.Report(m_name, code, curlText, fallingBack);
}

CConnectedStateObserver::CConnectedStateObserver(int32_t deviceNumber)
    : m_target(DeviceTarget(deviceNumber))
{
}

void CConnectedStateObserver::OnError(uint32_t /*scheme*/, const std::string& /*path*/, bool /*retrying*/,
                                      uint16_t code, const char* /*body*/, uint32_t /*size*/)
{
    // Only the failure that leaves the up or unknown state notifies and logs as an error. With the
    // state at 1, three failures in a row give one error line and then two detail lines.
    int32_t level = LogDetail;
    if (m_state != 0) {
        m_state = 0;
        NotifyConnectedState(m_target, StatusFromHttpCode(code), 0);
        level = LogError;
    }
    ipPlugin::Log(level, "%s - network communication error %d (%s) in the metadata stream", m_name.c_str(), int(code),
                  NetworkErrorText(code));
}

void CConnectedStateObserver::OnConnected(uint32_t /*scheme*/, const std::string& /*path*/)
{
    // This stands before the early return so that a repeated success clears the TLS failure record
    // too.
    m_tlsFailures.Clear();
    if (m_state == 1)
        return;
    m_state = 1;
    NotifyConnectedState(m_target, StatusOk(), 1);
}

void CConnectedStateObserver::OnClosed()
{
    // After a failure the state is 0 and the disconnection was already reported, so closing then
    // adds no second report.
    if (m_state == 1)
        NotifyConnectedState(m_target, StatusOk(), 0);
}

void CConnectedStateObserver::OnMessage(const char* text)
{
    ipPlugin::Log(LogDetail, "%s - %s", m_name.c_str(), text != nullptr ? text : "");
}

void CConnectedStateObserver::SetName(const std::string& name)
{
    m_state = -1;
    m_name = name;
    m_tlsFailures.Clear();
}

void CConnectedStateObserver::OnTlsFailure(uint16_t code, const char* curlText, bool fallingBack)
{
    m_tlsFailures.Report(m_name, code, curlText, fallingBack);
}

// The caller owns the returned observer. A null type is treated as an empty name and, like any
// unknown one, throws instead of returning null.
IChannelObserver* CreateChannelObserver(const char* type, int32_t deviceNumber)
{
    const std::string name(type != nullptr ? type : "");
    if (name == "ConnectionStatus")
        return new CConnectionStatusObserver(deviceNumber);
    if (name == "ConnectedState")
        return new CConnectedStateObserver(deviceNumber);
    throw std::invalid_argument(name + " is an unknown channel observer.");
}

} // namespace ipcam
