#pragma once
// One video stream of a device (a main stream or a sub-stream of one video input): what the device
// reported about it and what the protocol reply handlers write into it.
//
// This is the input's data face. Its streaming face (the RTSP session it will derive from, the stream
// URL, polling and the talk-back output) plugs in behind the hooks marked "stream hook" below, which
// today only keep the state the protocols need.

#include "core/ipDevice.h"
#include "device/InputSettings.h"
#include "device/StreamSettings.h"
#include "protocol/HikProtocol.h"
#include "rtsp/VideoCodecId.h"

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

class CDevice;

namespace ipcam {
class IChannelObserver;
struct SCredentials;
struct SDeviceAddress;
struct SEndpoint;
}

// One resolution the device offers: "1920x1080", 1920, 1080 (height 0 while only widths are known).
struct ResolutionOption {
    std::string text;
    int32_t width = 0;
    int32_t height = 0;
};

// The device's recommended range of one image level.
struct RecommendedRange {
    int32_t min = 0;
    int32_t max = 0;
    std::string name;
};

class CInput : public ConfigMode {
public:
    // ConfigMode bit of an input that the device's input list named after a host configuration.
    static const uint32_t ConfigModeNamedByDevice = 4;

    CInput(CDevice* device, uint32_t index, uint32_t streamType);
    virtual ~CInput();

    CInput(const CInput&) = delete;
    CInput& operator=(const CInput&) = delete;

    CDevice* GetDevice() const { return m_device; }
    uint32_t GetNumber() const { return m_index; }
    uint32_t GetStreamType() const { return m_streamType; }
    // "Input " + (index + 1), followed by " (" + stream type + ")" for a sub-stream.
    const std::string& GetName() const { return m_name; }

    // --- stream parameters ---
    int32_t GetCodec() const { return m_codec; }
    // Restarts a connected stream first (stream hook).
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
    const std::string& GetStreamUrl() const { return m_streamUrl; }
    void ClearStreamUrl() { m_streamUrl.clear(); }

    // --- image levels ---
    int32_t brightness = 0;
    int32_t contrast = 0;
    int32_t saturation = 0;
    int32_t gain = 0;
    int32_t hue = 0;
    std::vector<RecommendedRange> recommendedRanges;
    int32_t rangeMinimum = 20;
    int32_t rangeMaximum = 100;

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
    int32_t GetQualityLevel() const { return m_quality; }
    void SetQualityLevel(int32_t level) { m_quality = level; }
    // The device text of a quality level; logs a level outside 1..10 with the input's log name.
    std::string QualityLevelText(int32_t level) const;
    // "<device log name> - <input name>".
    std::string GetLogName() const;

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
    std::string maskReferenceWidth;
    std::string maskReferenceHeight;

    // --- PTZ ---
    hik::PtzState ptz;
    hik::PtzState ptzSent;
    std::map<int32_t, std::string> presetNames;

    // --- talk-back output (stream hook: the upload channel comes with the audio output) ---
    bool IsTalkBackAvailable() const { return m_talkBackAvailable; }
    void SetTalkBackAvailable(bool available) { m_talkBackAvailable = available; }
    bool IsTalkBackOpening() const { return m_talkBackState == TalkBackOpening; }
    bool IsTalkBackOpen() const { return m_talkBackState == TalkBackOpen; }
    void SetTalkBackOpening() { m_talkBackState = TalkBackOpening; }
    void SetTalkBackOpen() { m_talkBackState = TalkBackOpen; }
    // refused: the device did not accept the session.
    void CloseTalkBack(bool sendClose);
    // Host audio for the device; consumed before the call returns.
    void SendTalkBack(const void* data, uint32_t length, const ipcam::SCredentials& credentials, uint32_t authMode,
                      const ipcam::SEndpoint& endpoint);

    // --- stream hooks ---
    // The session's transport: whether one exists and whether it keeps itself alive (the HTTP tunnel).
    bool HasTransport() const { return m_hasTransport; }
    bool TransportKeepsAlive() const { return m_transportKeepsAlive; }
    bool IsRunning() const { return m_running; }
    bool IsSettingsApplied() const { return m_settingsApplied; }
    void SetSettingsApplied(bool applied) { m_settingsApplied = applied; }
    void SetUriUser(const std::string& user) { m_uriUser = user; }
    void SetUriPassword(const std::string& password) { m_uriPassword = password; }
    // Drops a running stream and (clearUrl) the stream URL, so the next start builds it again.
    void Restart(bool clearUrl);
    uint32_t RestartCount() const { return m_restarts; }
    // Opens the stream on the device's address and the input's RTSP port.
    void Start(const ipcam::SDeviceAddress& address, uint32_t rtspPort);
    // Whether the device lets the stream run (its Enabled flag); told on every pass of the device.
    void SetStreamingAllowed(bool allowed) { m_streamingAllowed = allowed; }
    bool IsStreamingAllowed() const { return m_streamingAllowed; }
    // Adds the session's descriptors before the select; the highest one added, or -1.
    int FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet);
    // The session's ready work after a select; true when the description must be sent again.
    bool Poll(fd_set* readSet, fd_set* writeSet, fd_set* errorSet, ipcam::IChannelObserver* eventSink);

    // For the stream side and tests: what the session's transport is.
    void SetTransportState(bool hasTransport, bool keepsAlive)
    {
        m_hasTransport = hasTransport;
        m_transportKeepsAlive = keepsAlive;
    }

private:
    enum TalkBackState { TalkBackIdle, TalkBackOpening, TalkBackOpen };

    CDevice* m_device;
    uint32_t m_index;
    uint32_t m_streamType;
    std::string m_name;

    int32_t m_codec = VideoCodecJpeg;
    int32_t m_width = 320;
    int32_t m_height = 240;
    int32_t m_frameRate = 30;
    uint32_t m_rtspPort = 0;
    uint8_t m_powerLine = 1;
    bool m_streamAudio = false;
    std::string m_streamUrl;
    int32_t m_quality = -1;

    std::set<VideoCodecId> m_codecs{VideoCodecJpeg, VideoCodecH264};
    std::vector<ResolutionOption> m_resolutions;
    std::list<int32_t> m_frameRates;

    HikvisionStreamSettings m_streamSettings{this, "StreamSettings"};
    MotionGrid m_motionGrid;
    MotionRegion m_maskRegion;
    int32_t m_gridRows = 15;
    int32_t m_gridColumns = 22;
    int32_t m_sensitivity = 1;

    bool m_talkBackAvailable = false;
    TalkBackState m_talkBackState = TalkBackIdle;

    bool m_hasTransport = false;
    bool m_transportKeepsAlive = false;
    bool m_running = false;
    bool m_streamingAllowed = false;
    bool m_settingsApplied = false;
    std::string m_uriUser;
    std::string m_uriPassword;
    uint32_t m_restarts = 0;
};

// Brings the device's fixedQuality into the stream settings model: the model keeps a value that
// already converts to the device's text, otherwise it adopts the device's level. mode is the
// rate-control index the reply stood for (only 0 and 3 matter), codec 0 for MJPEG.
void UpdateStreamSettingsFromDevice(HikvisionStreamSettings& settings, int32_t mode, uint32_t codec, int32_t level,
                                    const std::string& deviceText);
