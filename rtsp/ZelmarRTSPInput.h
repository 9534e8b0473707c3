#pragma once
// One RTSP session as one input of a device for the host: when to connect and reconnect, the
// stream URI's options, the watchdog of silent streams, the session's status after every pass,
// complete frames to the host as media packets, the connected state and recording marks.

#include <cstdint>
#include <map>
#include <string>

#include "ptime.h"
#include "core/LogRateLimit.h"
#include "rtsp/VideoCodecId.h"
#include "rtsp/ZelmarRtspCommandHandler.h"

class TiXmlElement;

// Equal lengths and every byte pair equal after toupper.
bool EqualsNoCase(const char* a, std::size_t aLength, const char* b, std::size_t bLength);

class ZelmarRTSPInput : public ZelmarRtspCommandHandler {
public:
    static constexpr int64_t kIdleSeconds = 9; // silence beyond this drops a stream
    // Reconnects of one outage made at once (after a lost stream, a 404 or a refused transport)
    // before the retry policy paces them.
    static constexpr int kQuickReconnects = 2;
    static constexpr uint8_t kFlagRecordMark = 0x40;
    static constexpr uint8_t kFlagMotion = 0x80;

    ZelmarRTSPInput(ipcam::IErrorStatus* listener, uint32_t deviceNumber, uint32_t inputIndex, uint32_t context,
                    bool sizeTolerant);
    ~ZelmarRTSPInput() override;

    // Starts a session from the current stream URI and its options.
    void Connect();
    // The watchdog, then the session's descriptors; the highest one or -1.
    int CheckTimeouts(fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, int reconnectSeconds);
    void Disconnect(bool force);
    void SetConnected(bool connected);
    // Whether the watchdog may connect now: at once for the first attempts of an outage, then by
    // the device's retry policy (by the outage's age, with reconnectSeconds past its table).
    bool ReconnectDue(int64_t now, int reconnectSeconds) const;
    // Nanoseconds until the session's own clock-driven work in CheckTimeouts and the pass is due
    // (a reconnect, the watchdog, a step of the handshake); 0 when it is due now, INT64_MAX when
    // nothing is due until somebody changes the session. Its news between asks for service itself.
    int64_t ServiceDelayNs(int reconnectSeconds) const;
    // Start of the current outage (the stream not delivering), 0 while it delivers or before any
    // attempt.
    int64_t GetOutageStart() const { return m_outageStart; }
    // The error status that the last pass took from the session (cleared by the next pass).
    const RtspStatusRecord& PassStatus() const { return m_passStatus; }

    int32_t Perform(const fd_set* readSet, const fd_set* writeSet, const fd_set* exceptSet) override;
    // True when a video format change forced a reconnect or the audio format changed.
    bool PerformPass(const fd_set* readSet, const fd_set* writeSet, const fd_set* exceptSet);
    void OnError(int32_t code, const std::string& text) override;
    void OnConnectionStatus(transport::EConnectionStatus status, transport::EConnectionErrorCode error) override;
    void OnVideoFrame(uint32_t size, uint8_t frameType, uint32_t codecId, uint8_t flags, timeval time) override;
    void OnAudioFrame(uint32_t size, uint32_t codecId, timeval time) override;
    void OnFrameTimes(timeval presentationTime, timeval secondTime, ext::FrameFlags flags) override;
    void OnRtspProgress() override;
    uint32_t GetExpectedWidth() override { return static_cast<uint32_t>(m_expectedWidth); }
    uint32_t GetExpectedHeight() override { return static_cast<uint32_t>(m_expectedHeight); }

    // One Input element of a host record command.
    void HandleRecordCommand(const TiXmlElement* input);
    // Drops ended marks; true while any mark remains.
    bool ExpireRecordMarks();

    static uint32_t CodecIdToHostBits(uint32_t mediaCodecId) { return ::CodecIdToHostBits(mediaCodecId); }
    // Whether the option is present; 'value' is its truth ("1" or "true" in any case).
    static bool GetBoolOption(const transport::ContentStreamFragmentUri& uri, const std::string& name, bool& value);
    // Deletes the owned element and keeps a deep copy of 'source' (none: only deletes).
    static void ReplaceElement(TiXmlElement*& owned, const TiXmlElement* source);

    const std::string& GetName() const { return m_name; }
    void SetName(const std::string& name) { m_name = name; }
    // What its log lines begin with: the name, with the device in front for a device's input, so
    // that the lines of many cameras can be told apart.
    virtual std::string GetLogName() const { return m_name; }
    bool IsConnected() const { return m_connected != 0; }
    bool IsConnectAllowed() const { return m_connectAllowed != 0; }
    void SetConnectAllowed(bool allowed) { m_connectAllowed = allowed ? 1 : 0; }
    bool IsEnabled() const { return m_enabled != 0; }
    void SetEnabled(bool enabled) { m_enabled = enabled ? 1 : 0; }
    bool IsConnectionTimeout() const { return m_connectionTimeout != 0; }
    void ClearConnectionTimeout() { m_connectionTimeout = 0; }
    bool IsStreamMissing() const { return m_streamMissing != 0; }
    bool IsSizeTolerant() const { return m_sizeTolerant != 0; }
    void SetMotion(bool motion) { m_motion = motion ? 1 : 0; }
    int32_t GetLastReportedConnected() const { return m_lastReportedConnected; }
    int64_t GetLastAttempt() const { return m_lastAttempt; }
    // The watchdog connects at its next turn.
    void ClearLastAttempt() { m_lastAttempt = 0; }
    int64_t GetLastActivity() const { return m_lastActivity; }
    VideoCodecId GetCodec() const { return m_codec; }
    void SetCodec(VideoCodecId codec) { m_codec = codec; }
    void SetExpectedSize(int32_t width, int32_t height)
    {
        m_expectedWidth = width;
        m_expectedHeight = height;
    }
    const std::map<int32_t, pt::datetime>& RecordMarks() const { return m_recordMarks; }

    // Copies of the host's configuration kept for device control.
    int32_t brightness = -1;
    int32_t saturation = -1;
    int32_t contrast = -1;
    int32_t hue = -1;
    int32_t expectedFrameRate = -1;
    int32_t quality = -1;
    int32_t preMotion = 1000;
    std::string audioName;
    TiXmlElement* audioSchedule = nullptr;
    TiXmlElement* schedule = nullptr;
    TiXmlElement* digitalPtz = nullptr;
    TiXmlElement* osd = nullptr;

private:
    void ApplyStatus();
    bool CheckFormats();
    void ApplyOptions();
    int64_t ReconnectDelayNs(int64_t now, int reconnectSeconds) const;

    int32_t m_lastReportedConnected = -1;
    std::string m_name = "Stream";
    int32_t m_expectedWidth = 1920;
    int32_t m_expectedHeight = 1080;
    VideoCodecId m_codec = VideoCodecH264;
    uint8_t m_enabled = 1;
    int64_t m_lastAttempt = 0;
    int64_t m_lastConnect = 0;
    int64_t m_outageStart = 0;
    int m_quickReconnects = 0;
    uint8_t m_transportLost = 0;
    uint8_t m_transportUp = 0;   // the session's transport reported itself connected
    uint8_t m_connectFailed = 0; // the transport could not connect: the try is over
    RtspStatusRecord m_passStatus;
    uint8_t m_connectAllowed = 0;
    uint8_t m_connected = 0;
    int64_t m_lastActivity = 0;
    std::map<int32_t, pt::datetime> m_recordMarks;
    uint8_t m_motion = 0;
    uint8_t m_streamMissing = 0;
    uint8_t m_connectionTimeout = 0;
    uint8_t m_sizeTolerant;
    // A camera whose pictures keep changing size would write this line with every picture.
    CLogRateLimit m_resolutionLine{[this] { return NowSeconds() * 1000000000LL; }};
};
