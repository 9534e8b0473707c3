#pragma once
// One video stream of a device (a main stream or a sub-stream of one video input): its RTSP session
// towards the host, what the device reported about it and what the protocol reply handlers write
// into it, its event reports and, on every input, a talk-back output (the device uses input 0's).

#include "core/StatusDocuments.h"
#include "core/ipDevice.h"
#include "device/AlertParser.h"
#include "device/AnalyticRule.h"
#include "device/AudioOut.h"
#include "device/InputEventState.h"
#include "device/InputImageSettings.h"
#include "device/InputPtz.h"
#include "device/InputSettings.h"
#include "device/InputStream.h"
#include "device/StreamSettings.h"
#include "device/protocol/HikProtocol.h"
#include "rtsp/IErrorStatus.h"
#include "rtsp/VideoCodecId.h"
#include "rtsp/ZelmarRTSPInput.h"

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

class CDevice;
class CNotifyEvent;

namespace ipcam {
struct SCredentials;
struct SDeviceAddress;
struct SEndpoint;
} // namespace ipcam

// One resolution the device offers: "1920x1080", 1920, 1080 (height 0 while only widths are known).
struct ResolutionOption {
    std::string text;
    int32_t width = 0;
    int32_t height = 0;
};

class CInput : public ZelmarRTSPInput, public ConfigMode, public ipcam::IErrorStatus {
public:
    // ConfigMode bit of an input that the device's input list named after a host configuration.
    static const uint32_t ConfigModeNamedByDevice = 4;

    CInput(CDevice* device, uint32_t index, uint32_t streamType);
    ~CInput() override;

    CInput(const CInput&) = delete;
    CInput& operator=(const CInput&) = delete;

    CDevice* GetDevice() const { return m_device; }
    uint32_t GetNumber() const { return m_index; }
    uint32_t GetStreamType() const { return m_streamType; }
    // GetName (of the RTSP input): "Input " + (index + 1), followed by " (" + stream type + ")" for a
    // sub-stream.

    // --- stream parameters ---
    int32_t GetCodec() const { return m_codec; }
    // Restarts a connected stream first.
    void SetCodec(int32_t codec);
    int32_t GetWidth() const { return m_width; }
    int32_t GetHeight() const { return m_height; }
    // A changed size restarts the stream.
    void SetWidth(int32_t width);
    void SetHeight(int32_t height);
    int32_t GetFrameRate() const { return m_frameRate; }
    void SetFrameRate(int32_t rate) { m_frameRate = rate; }
    uint32_t GetRtspPort() const { return m_rtspPort; }
    void SetRtspPort(int32_t port) { m_rtspPort = static_cast<uint32_t>(port); }
    int32_t GetPowerLineFrequency() const { return m_powerLine; }
    void SetPowerLineFrequency(int32_t value) { m_powerLine = static_cast<uint8_t>(value); }
    bool GetAudioPresent() const { return m_streamAudio; }
    void SetAudioPresent(bool present) { m_streamAudio = present; }
    // The RTSP URL with its options (never credentials); empty until the next start builds it.
    const std::string& GetStreamUrl() const { return m_stream.GetUrl(); }
    void ClearStreamUrl() { m_stream.ClearUrl(); }
    bool IsPrimaryVideoInput() const { return m_primaryInput; }
    void SetPrimaryVideoInput(bool primary) { m_primaryInput = primary; }
    uint16_t GetDeviceHttpPort() const { return m_deviceHttpPort; }
    // Always restarts the stream with its URL cleared.
    void SetDeviceHttpPort(uint16_t port);
    int32_t GetPostMotion() const { return m_postMotion; }
    void SetPostMotion(int32_t milliseconds) { m_postMotion = milliseconds; }
    int32_t GetMaskWidth() const { return m_maskWidth; }
    int32_t GetMaskHeight() const { return m_maskHeight; }
    void SetMaskWidth(int32_t width) { m_maskWidth = width; }
    void SetMaskHeight(int32_t height) { m_maskHeight = height; }
    bool IsCorridorMode() const { return m_corridorMode; }
    void SetCorridorMode(bool corridor) { m_corridorMode = corridor; }

    // --- image levels ---
    // Brightness, contrast, saturation and hue are the RTSP input's (-1 until set).
    int32_t gain = 0;
    // The device's scale of each level, as its image-mode recommendation gave it (ISAPI only).
    std::vector<LevelRange> levelRanges;
    SensitivityRange motionSensitivityRange;
    // The level field of a device element name ("brightnessLevel"); null for another name.
    int32_t* ColorLevel(const std::string& name);
    // A level between the host's scale and the device's, through the range of that name (the value
    // itself while the device gave none).
    int32_t LevelToDevice(const std::string& name, int32_t hostValue) const;
    int32_t LevelToHost(const std::string& name, int32_t deviceValue) const;

    // --- capabilities the device offers ---
    std::set<VideoCodecId>& Codecs() { return m_codecs; }
    const std::set<VideoCodecId>& Codecs() const { return m_codecs; }
    std::vector<ResolutionOption>& Resolutions() { return m_resolutions; }
    const std::vector<ResolutionOption>& Resolutions() const { return m_resolutions; }
    std::list<int32_t>& FrameRates() { return m_frameRates; }
    const std::list<int32_t>& FrameRates() const { return m_frameRates; }

    // --- stream settings ---
    HikvisionStreamSettings& StreamSettings() { return m_streamSettings; }
    // The input's own quality level 1..10 (MJPEG streams); -1 until set.
    int32_t GetQualityLevel() const { return quality; }
    void SetQualityLevel(int32_t level) { quality = level; }
    // The device text of a quality level; logs a level outside 1..10 with the input's log name.
    std::string QualityLevelText(int32_t level) const;
    // "<device log name> - <input name>".
    std::string GetLogName() const override;

    // --- motion, masks ---
    MotionGrid& Grid() { return m_motionGrid; }
    MotionRegion& MaskRegion() { return m_maskRegion; }
    int32_t GetMotionGridRows() const { return m_gridRows; }
    int32_t GetMotionGridColumns() const { return m_gridColumns; }
    void SetMotionGridRows(int32_t rows) { m_gridRows = rows; }
    void SetMotionGridColumns(int32_t columns) { m_gridColumns = columns; }
    int32_t GetMotionSensitivity() const { return m_sensitivity; }
    void SetMotionSensitivity(int32_t level) { m_sensitivity = level; }
    void SetMotionGridBits(const std::string& cells) { m_motionGrid.SetBits(cells); }
    // The host's recording schedule of the input (made with the input, never null).
    TiXmlElement& HostSchedule() { return *schedule; }
    std::string maskReferenceWidth;
    std::string maskReferenceHeight;
    // The device's mask space (its reported size, else the kind's own); false when masks are unknown.
    bool GetMaskReferenceSize(int32_t apiKind, int32_t& width, int32_t& height) const;
    // The host's rectangle (in the input's mask space) to the mask region and back; false, changing
    // nothing, while either space has no size.
    bool SetPrivacyMask(int32_t left, int32_t top, int32_t width, int32_t height, int32_t apiKind);
    bool GetPrivacyMask(int32_t& top, int32_t& left, int32_t& height, int32_t& width, int32_t apiKind) const;
    // The recording schedule's first Entry's Record becomes 2 - value (value 0 when the device refused
    // the motion or event configuration).
    void SetScheduleRecord(int32_t value);

    // --- PTZ ---
    hik::PtzState ptz;
    hik::PtzState ptzSent;
    std::map<int32_t, std::string> presetNames;
    PtzPresetState presetState;
    TourState tour;
    AlarmPresetTable alarmPresets;

    // --- analytics ---
    // Whoever may change the rules has the next report walk the events again.
    std::vector<AnalyticRule>& AnalyticRules()
    {
        m_stream.RequestReport();
        return m_analyticRules;
    }
    const std::vector<AnalyticRule>& AnalyticRules() const { return m_analyticRules; }
    void ClearAnalyticsStatus() { m_analyticsStatus.clear(); }
    void AddAnalyticsStatus(const std::string& name) { m_analyticsStatus.push_back(name); }
    std::vector<std::string> GetAnalyticsStatus() const { return m_analyticsStatus; }

    // --- events as last reported to the host ---
    const CInputEventState& Events() const { return m_events; }
    bool IsMotionActive() const { return m_events.IsMotionActive(); }
    int32_t GetVideoLossState() const { return m_events.GetVideoLossState(); }

    // --- talk-back output (only input 0's carries audio) ---
    hik::AudioOut& AudioOutput() { return m_audioOut; }
    const hik::AudioOut& AudioOutput() const { return m_audioOut; }
    bool IsTalkBackAvailable() const { return m_audioOut.IsPresent(); }
    void SetTalkBackAvailable(bool available) { m_audioOut.SetPresent(available); }
    bool IsTalkBackOpening() const { return m_audioOut.IsOpening(); }
    bool IsTalkBackOpen() const { return m_audioOut.IsOpen(); }
    void SetTalkBackOpening() { m_audioOut.SetOpening(); }
    void SetTalkBackOpen() { m_audioOut.SetOpen(); }
    // Ends the upload and the device's session (the device refused it, or the host went quiet).
    void CloseTalkBack(bool fromIdleTimer);
    // Host audio for the device; consumed before the call returns.
    void SendTalkBack(const void* data, uint32_t length, const ipcam::SCredentials& credentials, uint32_t authMode,
                      const ipcam::SEndpoint& endpoint);
    // The media address of the talk-back channel: channel 24 for input 0's main stream.
    uint32_t TalkbackAddress() const;

    // --- the stream ---
    // The session's transport: whether one exists and whether it keeps itself alive (the HTTP tunnel).
    bool HasTransport() const;
    bool TransportKeepsAlive() const;
    // For tests: answer the two questions above as given instead of from the session.
    void SetTransportState(bool hasTransport, bool keepsAlive)
    {
        m_transportOverride = true;
        m_hasTransport = hasTransport;
        m_transportKeepsAlive = keepsAlive;
    }
    // The stream delivers media to the host.
    bool IsRunning() const { return IsConnected(); }
    bool IsSettingsApplied() const { return m_settingsApplied; }
    void SetSettingsApplied(bool applied) { m_settingsApplied = applied; }
    void SetUriUser(const std::string& user) { StreamUri().user = user; }
    void SetUriPassword(const std::string& password) { StreamUri().password = password; }
    // Stops the stream and forgets the reported events; clearUrl: the next start builds the URL again.
    void Restart(bool clearUrl);
    uint32_t RestartCount() const { return m_restarts; }
    // Builds the URL on the device's address and the input's RTSP port (once per start) and leaves the
    // stream for the watchdog to connect.
    void Start(const ipcam::SDeviceAddress& address, uint32_t rtspPort);
    // Whether the device lets the stream run (its Enabled flag); told on every pass of the device.
    void SetStreamingAllowed(bool allowed) { m_stream.SetStreamingAllowed(allowed); }
    bool IsStreamingAllowed() const { return m_stream.IsStreamingAllowed(); }
    // The host's configuration wants this stream (main streams unless told otherwise).
    bool IsHostRequested() const { return m_stream.IsHostRequested(); }
    void SetHostRequested(bool requested);
    // Before the select: the watchdog, then the session's descriptors; the highest one added, or -1.
    int32_t FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet) override;
    // Nanoseconds until FdSet or Poll has clock-driven work for this input; INT64_MAX for none.
    int64_t ServiceDelayNs() const;
    // After the select: the session's ready work, its status for the host, then the events of the
    // input's channel that the device's event sink holds (none without a sink). Always false.
    bool Poll(fd_set* readSet, fd_set* writeSet, fd_set* errorSet, const CNotifyEvent* eventSink,
              const AnalyticEventNames& names = AnalyticEventNames());
    // Where this input's status documents go.
    const StatusTarget& GetStatusTarget() const { return m_statusTarget; }

    // The RTSP session's listener.
    void OnTransportError(int32_t code, const std::string& text) override;
    void OnTransportStatus(uint32_t device, int32_t scheme) override;

private:
    CDevice* m_device;
    uint32_t m_index;
    uint32_t m_streamType;

    int32_t m_codec = VideoCodecJpeg;
    int32_t m_width = 320;
    int32_t m_height = 240;
    int32_t m_frameRate = 30;
    uint32_t m_rtspPort = 0;
    uint8_t m_powerLine = 1;
    bool m_primaryInput = true;
    uint16_t m_deviceHttpPort = 554;
    int32_t m_postMotion = 1000;
    int32_t m_maskWidth = 320;
    int32_t m_maskHeight = 240;
    bool m_corridorMode = false;
    bool m_streamAudio = false;
    std::vector<AnalyticRule> m_analyticRules;
    std::vector<std::string> m_analyticsStatus;
    StatusTarget m_statusTarget;

    std::set<VideoCodecId> m_codecs{VideoCodecJpeg, VideoCodecH264};
    std::vector<ResolutionOption> m_resolutions;
    std::list<int32_t> m_frameRates;

    HikvisionStreamSettings m_streamSettings{this, "StreamSettings"};
    MotionGrid m_motionGrid;
    MotionRegion m_maskRegion;
    int32_t m_gridRows = 15;
    int32_t m_gridColumns = 22;
    int32_t m_sensitivity = 1;

    bool m_settingsApplied = false;
    uint32_t m_restarts = 0;
    bool m_transportOverride = false;
    bool m_hasTransport = false;
    bool m_transportKeepsAlive = false;

    // The stream face works on this object's own RTSP base and event state.
    CInputEventState m_events;
    CInputStream m_stream{*this, m_events};
    hik::AudioOut m_audioOut;
};

// Brings the device's fixedQuality into the stream settings model: the model keeps a value that
// already converts to the device's text, otherwise it adopts the device's level. mode is the
// rate-control index the reply stood for (only 0 and 3 matter), codec 0 for MJPEG.
void UpdateStreamSettingsFromDevice(HikvisionStreamSettings& settings, int32_t mode, uint32_t codec, int32_t level,
                                    const std::string& deviceText);
