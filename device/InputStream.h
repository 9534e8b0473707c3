#pragma once
// The stream face of a video input, on the input's RTSP session: building its URL when streaming
// starts, stopping and restarting it, when it may have descriptors, and what each pass after the
// select learns from the session (stream errors and time-outs for the host, then the input's events).
// The video input owns one, made on its own RTSP base and event state.

#include "core/StatusDocuments.h"
#include "device/InputEventState.h"
#include "device/StreamUrl.h"
#include "network/Endpoint.h"

#include <sys/select.h>

#include <cstdint>
#include <string>
#include <vector>

class CNotifyEvent;
class ZelmarRTSPInput;

class CInputStream {
public:
    // Neither is owned; both outlive this object (they are the input's own base and member).
    CInputStream(ZelmarRTSPInput& session, CInputEventState& events);

    CInputStream(const CInputStream&) = delete;
    CInputStream& operator=(const CInputStream&) = delete;

    // The URL text (options, no credentials); empty until the next start builds it.
    const std::string& GetUrl() const { return m_url; }
    void ClearUrl() { m_url.clear(); }
    bool IsHostRequested() const { return m_hostRequested; }
    void SetHostRequested(bool requested) { m_hostRequested = requested; }
    bool IsStreamingAllowed() const { return m_streamingAllowed; }
    // Withdrawing the permission resets the session first.
    void SetStreamingAllowed(bool allowed);

    // Builds the URL when the input is enabled and has none yet, and leaves the stream stopped for
    // the watchdog to connect.
    void Start(const ipcam::SDeviceAddress& address, uint32_t rtspPort, const SStreamUrlParams& params,
               const std::string& deviceLogName);
    // Stops the stream and forgets the reported events; clearUrl: the next start builds the URL again.
    void Restart(bool clearUrl);

    // Before the select: the watchdog's work and the session's descriptors; -1 while the stream may
    // not run (a running one is stopped).
    int FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet, int reconnectSeconds);
    // Nanoseconds until FdSet or the pass has clock-driven work for this stream; INT64_MAX for none.
    int64_t ServiceDelayNs(int reconnectSeconds) const;
    // After the select: the session's ready work, then its status: informational codes are logged,
    // errors and time-outs go to the host (stream error, connection lost) and restart the stream.
    void PollSession(fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const std::string& deviceLogName,
                     const StatusTarget& target);
    // Then the events of the input's channel; analytics only for a main stream. The sink's states
    // are walked only when something the walk could report changed since the last walk: a state in
    // the sink, the stream's connection, a restart that forgot what was reported, or a request.
    void ReportEvents(const CNotifyEvent& sink, const SInputEventTarget& target, const std::vector<AnalyticRule>& rules,
                      const AnalyticEventNames& names);
    // Has the next ReportEvents walk the sink whatever it holds (the input's analytic rules changed).
    void RequestReport() { m_reportDue = true; }
    // How often ReportEvents walked the sink.
    uint32_t ReportWalks() const { return m_reportWalks; }
    // The end of every pass: a stream that failed before it was ever connected waits for the
    // reconnect interval.
    void FinishPass();

    // The session's listener: transport errors are only logged; a new transport is told to the host.
    void OnTransportError(int32_t code, const std::string& text);
    void OnTransportStatus(int32_t device, int32_t scheme);

private:
    ZelmarRTSPInput& m_session;
    CInputEventState& m_events;
    std::string m_url;
    bool m_hostRequested = true;
    bool m_streamingAllowed = false;
    bool m_descriptorsShort = false; // the shortage was logged; cleared once the stream connects
    // What the last walk of the sink saw.
    bool m_reportDue = true;
    const CNotifyEvent* m_reportedSink = nullptr;
    uint32_t m_reportedVersion = 0;
    uint32_t m_reportedBank = 0;
    bool m_reportedConnected = false;
    uint32_t m_reportWalks = 0;
};
