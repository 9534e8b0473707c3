#pragma once
// The controller of one configured device: its connection settings and credentials, its channels and
// its one request list, its protocol object, its inputs, and what the device reported about itself.
// Everything runs on the Read thread.

#include "core/LogRateLimit.h"
#include "core/StatusDocuments.h"
#include "device/AlarmIO.h"
#include "core/ipDevice.h"
#include "device/PathRewriteGuard.h"
#include "network/ChannelObserver.h"
#include "network/Credentials.h"
#include "network/Endpoint.h"

#include <tinyxml.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CInput;
class CNotifyEvent;

namespace ipcam {
class CDeviceHttpChannel;
class CRequestList;
class IDelayedExecution;
class IHttpChannel;
class IPutData;
} // namespace ipcam

namespace hik {

class IHikProtocol;

// The device HTTP channel's observer: the base's reports, with two codes translated for the host.
class CTranslateHttpError : public ipcam::CConnectionStatusObserver {
public:
    explicit CTranslateHttpError(int32_t deviceNumber)
        : ipcam::CConnectionStatusObserver(deviceNumber)
    {
    }

    // 400 only while retrying; 405 as 401.
    void OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code, const char* body,
                 uint32_t size) override;
};

} // namespace hik

// The seven option descriptors a device accepts after its address.
extern const char* const DeviceOptionTable[7];

using XmlReplyHandler = std::function<bool(TiXmlHandle)>;

// Whether a failed GET of the device's request lists is sent again under the retry policy: a
// device that did not answer or was busy is asked again; one that refused the request (4xx) has
// answered, and asking again would only repeat the refusal (or lock the account over bad
// credentials).
bool IsRetriedRequestFailure(uint16_t code);

// A request as the device put it into its list ("GET", "PUT" or "DELETE"; the body of a PUT).
struct SRecordedRequest {
    std::string method;
    std::string path;
    std::string body;
};
using RequestRecorder = std::function<void(const SRecordedRequest&)>;

class CDevice : public ipDevice {
public:
    enum Phase : int32_t { PhaseIdentify = 0, PhaseCapabilities = 1, PhaseRunning = 2 };
    enum ListState : int32_t { ListIdle = 0, ListPending = 1, ListDone = 2 };
    static const uint32_t MaxRequests = 256;
    static const uint32_t MaxRecords = 32;

    explicit CDevice(int number);
    ~CDevice() override;

    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // --- ipDevice ---
    int FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet) override;
    bool ProcessFds(fd_set* readSet, fd_set* writeSet, fd_set* errorSet) override;
    void OnTimer(int64_t unixSeconds, uint16_t milliseconds) override;
    TiXmlElement* AddDescription(TiXmlElement* devices) override;
    // The sub-streams' part of the device's element (one Context, written always).
    static void AddInputDescription(CDevice& device, TiXmlElement* element);
    bool ApplyConfig(TiXmlElement* device, bool initial) override;
    void HandleCommand(TiXmlElement* device) override;
    void HandleRawData(const void* data, uint32_t length, uint8_t channel) override;
    void OnNtpServerChanged() override;
    void OnDescriptionSent(TiXmlElement* element) override;
    void AddAnalyticsDescription(TiXmlElement* analytics) override;
    bool ApplyAnalyticsConfig(TiXmlElement* device, bool initial) override;

    // "(" + host + ")".
    std::string GetLogName() const;
    void StopConnection();
    void ResetState();

    // --- requests ---
    void SendGet(const char* path, XmlReplyHandler handler);
    void SendPut(const char* path, std::string& body);
    void SendDelete(const char* path);
    // Number 0..4, stream type 0 main or 1 sub; made on first use; null outside those ranges.
    CInput* GetInput(uint32_t number, uint32_t streamType);
    bool IsRejectedUrl(const std::string& path) const;
    // The paths written back on this connection (each at most once).
    PathRewriteGuard& Rewrites() { return m_rewrites; }
    bool HandleXmlResponse(const char* data, unsigned length, const XmlReplyHandler& handler);
    bool HandleResponseStatus(const char* data, unsigned length, const std::shared_ptr<ipcam::IPutData>& putData);
    bool OnRebootResponse(const char* data, unsigned length, const std::shared_ptr<ipcam::IPutData>& putData);

    // --- connection steps ---
    void SelectProtocol(bool force);
    void RequestCapabilities();
    void RequestInputSettings();
    void RestartInputs();
    void OnRequestListDone(bool ok);
    // Starts the inputs a restart is pending for, once the device runs.
    void StartPendingInputs();
    void StartStreaming();

    // --- clock-driven work of the periodic service ---
    // Drains the event sink's alarm-input queue into host reports.
    void ReportAlarmInputs();
    // True when the plug-in sets the device's time zone, so device event times are reported as the
    // device stamped them.
    bool ServerManagesTimeZone() const;
    // The PTZ pushes, alarm presets and tours of an input and the relay pulses; each true when it sent
    // or did something.
    bool ApplyPtzState(CInput* input);
    bool CheckAlarmPreset(CInput* input, int64_t now);
    bool CheckTour(CInput* input, int64_t now);
    void ExpireAlarmPresets(CInput* input, int64_t now);
    void ProcessRelayPulses();
    // One host PTZ opcode on an input's state (moves) or at once on the device (presets).
    void HandlePtzCommand(CInput* input, int32_t opcode, int32_t parm);

    // --- alarm inputs and relay outputs ---
    // A count below 1 is ignored; at most 32; records below the count are kept.
    void SetAlarmInputCount(int32_t count);
    void SetRelayOutputCount(int32_t count);
    AlarmInputRecord* GetAlarmInput(int32_t index) const;
    RelayOutputRecord* GetRelayOutput(int32_t index) const;
    void UpdateAlarmInputPolarity(int32_t index);
    bool GetAlarmInputPolarity(int32_t index) const;

    // --- the host's stream settings ---
    // The Codec element of one stream type (0 main, 1 sub): what differs from the inputs goes to the
    // device, or is only stored while the device is starting. codecChanged is carried through one
    // configuration document. Non-zero when something changed.
    int32_t ApplyCodecConfig(TiXmlElement* codec, uint32_t streamType, bool starting, bool& codecChanged);
    // A Channel's Quality: stored, and listed for the device unless it is starting; true when taken.
    bool ApplyQuality(TiXmlElement* channel, CInput* input, std::vector<std::pair<std::string, std::string>>& updates);

    // The host's "HttpConfig" of an element (0 when it carries none) and its writing.
    static uint32_t ReadHttpConfig(const TiXmlElement* element);
    static void WriteHttpConfig(uint32_t mode, TiXmlElement* element);

    // Monotonic milliseconds (modulo 2^32): the event expiry and the retry of a failed identification
    // run on it. NowMs unless a test sets another.
    using Clock = std::function<uint32_t()>;
    void SetClock(Clock clock);
    uint32_t ClockMs() const { return m_clock(); }
    // Seconds since 1970: presets, tours and relay pulses run on it, as do the host's Time values.
    using WallClock = std::function<int64_t()>;
    void SetWallClock(WallClock clock);
    int64_t NowSeconds() const { return m_wallClock(); }
    // The delayed executor the device's channels, lists and alert stream use; null means the
    // process-wide one. Set before the device is configured.
    void SetDelayedExecutor(ipcam::IDelayedExecution* executor) { m_executor = executor; }

    // The connection a configuration builds: the "cURL" channel and the device HTTP channel that
    // sends through it, both taken over (the old ones are dropped, the list aborted first). A null
    // executor means the process-wide one.
    void SetConnection(std::unique_ptr<ipcam::IHttpChannel> channel,
                       std::unique_ptr<ipcam::CDeviceHttpChannel> deviceChannel,
                       ipcam::IDelayedExecution* executor = nullptr);
    ipcam::IChannelObserver* GetStatusObserver() const { return m_statusObserver.get(); }
    ipcam::IHttpChannel* GetHttpChannel() const { return m_curlChannel.get(); }
    ipcam::CDeviceHttpChannel* GetDeviceHttpChannel() const { return m_deviceChannel.get(); }
    const std::shared_ptr<ipcam::CRequestList>& GetRequestList() const { return m_requestList; }
    bool HasWorkUnderWay() const override;
    // The nearest of the inputs' watchdogs and retries, a tour's next step and the event expiry, at
    // most a second; the tick while a PTZ move, an alarm preset, a relay pulse or a step of the
    // connection is under way.
    int64_t ServiceDelayNs() const override;
    // The alert stream's pieces; all three exist together while the device streams.
    CNotifyEvent* GetEventSink() const { return m_eventSink.get(); }
    ipcam::IHttpChannel* GetContinuousChannel() const { return m_continuousChannel.get(); }
    ipcam::IChannelObserver* GetConnectedStateObserver() const { return m_connectedObserver.get(); }
    // Sees every request the list accepts, in order (diagnostics and tests).
    void SetRequestRecorder(RequestRecorder recorder) { m_recorder = std::move(recorder); }

    // --- what the device reported ---
    int32_t GetDeviceType() const { return m_deviceType; }
    void SetDeviceType(int32_t type) { m_deviceType = type; }
    const std::string& GetModel() const { return m_model; }
    void SetModel(const std::string& text) { m_model = text; }
    const std::string& GetMacAddress() const { return m_macAddress; }
    void SetMacAddress(const std::string& text) { m_macAddress = text; }
    const std::string& GetSerialNumber() const { return m_serialNumber; }
    void SetSerialNumber(const std::string& text) { m_serialNumber = text; }
    const std::string& GetFirmware() const { return m_firmware; }
    void SetFirmware(const std::string& text) { m_firmware = text; }
    int32_t GetVideoInputCount() const { return m_videoInputCount; }
    void SetVideoInputCount(int32_t count) { m_videoInputCount = count; }
    int32_t GetAudioInputCount() const { return m_audioInputCount; }
    void SetAudioInputCount(int32_t count) { m_audioInputCount = count; }
    int32_t GetTalkBackChannelCount() const { return m_talkBackChannelCount; }
    void SetTalkBackChannelCount(int32_t count) { m_talkBackChannelCount = count; }
    int32_t GetAlarmInputCount() const { return m_alarmInputCount; }
    int32_t GetRelayOutputCount() const { return m_relayOutputCount; }
    bool IsMotionSupported() const { return m_motionSupported; }
    void SetMotionSupported(bool supported) { m_motionSupported = supported; }
    bool IsDescriptionPending() const { return m_descriptionPending; }
    void SetDescriptionPending(bool pending) { m_descriptionPending = pending; }
    bool IsPtzSupported() const { return m_ptzSupported; }
    void SetPtzSupported(bool supported) { m_ptzSupported = supported; }
    const std::string& GetOem() const { return m_oem; }
    void SetOem(const std::string& text) { m_oem = text; }
    const std::string& GetDeviceNtpServer() const { return m_deviceNtpServer; }
    void SetDeviceNtpServer(const std::string& text) { m_deviceNtpServer = text; }
    const std::string& GetNtpServerToUse() const { return m_ntpServerToUse; }
    uint32_t GetBank() const { return m_bank; }
    void SetBank(uint32_t bank) { m_bank = bank; }
    const std::string& GetVideoScanType() const { return m_videoScanType; }
    void SetVideoScanType(const std::string& text) { m_videoScanType = text; }
    int32_t GetCodec() const { return m_codec; }
    void SetCodec(int32_t codec) { m_codec = codec; }

    // --- connection state ---
    int32_t GetDeviceNumber() const { return m_deviceNumber; }
    int32_t GetPhase() const { return m_phase; }
    void SetPhase(int32_t phase) { m_phase = phase; }
    int32_t GetListState() const { return m_listState; }
    void SetListState(int32_t state) { m_listState = state; }
    // Phase running with its list done and the device type known.
    bool IsRunning() const { return m_phase == PhaseRunning && m_listState == ListDone && m_deviceType != 0; }
    bool IsEnabled() const { return m_enabled; }
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    bool IsStarting() const { return m_starting; }
    void SetStarting(bool starting) { m_starting = starting; }
    bool IsRebootSent() const { return m_rebootSent; }
    bool IsPtzEnabled() const { return m_ptzEnabled; }
    void SetPtzEnabled(bool enabled) { m_ptzEnabled = enabled; }
    bool IsKeepOsd() const { return m_keepOsd; }
    void SetKeepOsd(bool keep) { m_keepOsd = keep; }
    int32_t GetApiOverride() const { return m_apiOverride; }
    void SetApiOverride(int32_t mode) { m_apiOverride = mode; }
    int32_t GetProbeState() const { return m_probeState; }
    void SetProbeState(int32_t state) { m_probeState = state; }
    int32_t GetHttpConfig() const { return m_httpConfig; }
    void SetHttpConfig(int32_t mode) { m_httpConfig = mode; }
    int32_t GetTimeZoneMode() const { return m_timeZoneMode; }
    bool IsReconfigurePending() const { return m_reconfigure; }
    bool IsRestartInputsPending() const { return m_restartInputsPending; }
    // The per-device options as the address carried them (name to value).
    const std::unordered_map<std::string, std::string>& Options() const { return m_options; }
    ipcam::SDeviceAddress& Endpoint() { return m_endpoint; }
    const ipcam::SDeviceAddress& Endpoint() const { return m_endpoint; }
    ipcam::SCredentials& Credentials() { return m_credentials; }
    const StatusTarget& GetStatusTarget() const { return m_statusTarget; }
    const std::vector<std::string>& RejectedUrls() const { return m_rejectedUrls; }
    const std::vector<CInput*>& Inputs() const { return m_inputs; }
    hik::IHikProtocol* GetProtocol() const { return m_protocol; }

private:
    void IdentifyStep();
    bool IdentifyRetryDue() const;
    // Identified by nobody yet and waiting only for IdentifyRetryDue.
    bool WaitsForIdentifyRetry() const;
    void RebuildConnection();
    void BuildChannels();
    bool ApplyInputElements(TiXmlElement* device, bool initial);
    // A main stream Channel's Mask and Sensitivity.
    void ApplyMotionSettings(const TiXmlElement& channel, CInput* input, bool starting);
    ipcam::IHttpChannel* MakeChannel(const char* type, const char* options, uint32_t authMode) const;
    // What the alert stream and talk-back offer: only Digest on plain HTTP reached because TLS failed.
    uint32_t StreamAuthMode() const;
    ipcam::IDelayedExecution& Executor() const;
    void QueueGet(const char* path, const XmlReplyHandler& handler, bool stopOnFailure);
    bool EnsureRequestList();
    void StartRequestList();
    ipcam::SEndpoint CurrentEndpoint() const;
    void Record(const char* method, const char* path, const std::string& body = std::string()) const;

    int32_t m_deviceType = 0;
    int32_t m_alarmInputCount = 0;
    int32_t m_relayOutputCount = 0;
    std::string m_model;
    std::string m_macAddress;
    std::string m_serialNumber;
    std::string m_firmware;
    int32_t m_videoInputCount = 0;
    int32_t m_audioInputCount = 0;
    int32_t m_talkBackChannelCount = 0;
    bool m_motionSupported = true;
    std::vector<CInput*> m_inputs;
    bool m_descriptionPending = false;
    bool m_ptzSupported = false;
    std::string m_oem;
    std::string m_deviceNtpServer;
    uint32_t m_bank = 1;
    std::string m_videoScanType;
    int32_t m_codec = 0;
    bool m_reconfigure = false;
    ipcam::SDeviceAddress m_endpoint;
    int32_t m_phase = PhaseIdentify;
    int32_t m_listState = ListIdle;
    int32_t m_deviceNumber;
    bool m_enabled = false;
    bool m_starting = true;
    std::string m_ntpServerToUse;
    std::vector<std::string> m_rejectedUrls;
    PathRewriteGuard m_rewrites;
    std::array<std::unique_ptr<AlarmInputRecord>, MaxRecords> m_alarmInputs;
    std::array<std::unique_ptr<RelayOutputRecord>, MaxRecords> m_relayOutputs;
    std::array<bool, MaxRecords> m_alarmPolarity{};
    std::array<bool, MaxRecords> m_alarmReported{};
    bool m_ptzEnabled = true;
    StatusTarget m_statusTarget;
    std::unordered_map<std::string, std::string> m_options;
    int32_t m_httpConfig = 1;
    hik::IHikProtocol* m_protocol = nullptr;
    bool m_rebootSent = false;
    bool m_restartInputsPending = false;
    int32_t m_apiOverride = 0;
    int32_t m_probeState = 0;
    std::unique_ptr<hik::CTranslateHttpError> m_statusObserver;
    std::shared_ptr<ipcam::CRequestList> m_requestList;
    std::unique_ptr<ipcam::IHttpChannel> m_curlChannel;
    std::unique_ptr<ipcam::CDeviceHttpChannel> m_deviceChannel;
    std::unique_ptr<ipcam::IChannelObserver> m_connectedObserver;
    std::unique_ptr<ipcam::IHttpChannel> m_continuousChannel;
    // The alert stream's observer; it exists only while the device streams.
    std::unique_ptr<CNotifyEvent> m_eventSink;
    bool m_keepOsd = true;
    int32_t m_timeZoneMode = 0;
    ipcam::SCredentials m_credentials;
    ipcam::IDelayedExecution* m_executor = nullptr;
    RequestRecorder m_recorder;
    Clock m_clock;
    WallClock m_wallClock;
    // ClockMs when the last identify list completed (the retry of a failed identification waits from it).
    uint32_t m_identifyDoneAt = 0;
    // Lines a broken device can repeat with every reply, one limit per kind; on the device's clock.
    struct ReplyLines {
        CLogRateLimit unparsable, busy, firmware, corruptCode, corruptText, corruptRequester;
    } m_replyLines;
};
