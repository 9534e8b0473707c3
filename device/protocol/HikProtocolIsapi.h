#pragma once
// The ISAPI: every path begins with "ISAPI/"; video channels are numbered with the device's bank.

#include "device/InputImageSettings.h"
#include "device/protocol/HikProtocolCommon.h"

#include <vector>

class AnalyticRule;

namespace hik {

class CHikProtocolIsapi : public CHikProtocolCommon {
public:
    CHikProtocolIsapi(CDevice* device, int32_t deviceType)
        : CHikProtocolCommon(device, deviceType)
    {
    }

    int32_t GetApiKind() const override { return ApiKindIsapi; }

    const char* GetNtpServersPath() const override { return "ISAPI/System/time/ntpServers"; }
    const char* GetVideoInputsPath() const override { return "ISAPI/System/Video/inputs/channels"; }
    const char* GetAudioChannelsPath() const override { return "ISAPI/System/Audio/channels"; }
    const char* GetTwoWayAudioChannelsPath() const override { return "ISAPI/System/TwoWayAudio/channels"; }
    const char* GetTwoWayAudioOpenPath() const override { return "ISAPI/System/TwoWayAudio/channels/1/open"; }
    const char* GetTwoWayAudioDataPath() const override { return "ISAPI/System/TwoWayAudio/channels/1/audioData"; }
    const char* GetTwoWayAudioClosePath() const override { return "ISAPI/System/TwoWayAudio/channels/1/close"; }
    const char* GetIOPath() const override { return "ISAPI/System/IO"; }
    const char* GetEventTriggersPath() const override { return "ISAPI/Event/triggers"; }
    const char* GetTimePath() const override { return "ISAPI/System/time"; }
    std::string GetMotionDetectionPath(int32_t input) const override;
    std::string GetMotionRegionsPath(int32_t input) const override { return std::string(); }
    std::string GetPrivacyMaskPath(int32_t input) const override;
    std::string GetOsdDatetimePath(int32_t input) const override;
    std::string GetColorPath(int32_t input) const override;
    std::string GetIOOutputTriggerPath(int32_t port) const override;
    std::string GetIOOutputsPath() const override { return "ISAPI/System/IO/outputs/"; }
    std::string GetAdminAccessesPath() const override { return "ISAPI/Security/adminAccesses"; }
    std::string GetEventSchedulePath(int32_t index, int32_t kind) const override;
    std::string GetAlertStreamPath() const override { return "ISAPI/Event/notification/alertStream"; }
    std::string GetStreamingChannelPath(int32_t input, int32_t stream) const override;
    const char* GetPowerLineFrequencyPath() const override { return nullptr; }
    const char* GetStreamingChannelsPath() const override { return "ISAPI/Streaming/channels"; }
    std::string GetPresetsPath(int32_t input) const override;
    // Per-port schedules of the alarm inputs and relay outputs (port index from 0).
    std::string GetInputSchedulePath(int32_t port) const;
    std::string GetOutputSchedulePath(int32_t port) const;
    // Numbers the input without the bank, unlike the colour path.
    std::string GetImageModesPath(int32_t input) const;

    void PtzMove(const PtzState& current, const PtzState& lastSent, int32_t channel) override;
    void ClearPreset(int32_t input, int32_t preset) override;
    void GotoPreset(int32_t input, int32_t preset) override;
    void SetPreset(int32_t input, int32_t preset) override;
    void PtzIrisFocus(const PtzState& current, const PtzState& lastSent, int32_t channel) override;
    void AppendEventTrigger(TiXmlHandle document, const std::string& eventType, const std::string& id,
                            const std::string& description, const std::string& port) override;

    bool OnVideoInputs(TiXmlHandle reply) override;
    bool OnTwoWayAudioChannels(TiXmlHandle reply, CInput* input) override;
    bool OnColor(TiXmlHandle reply, CInput* input) override;
    bool OnMotionDetection(TiXmlHandle reply, CInput* input) override;
    bool OnEventTriggers(TiXmlHandle reply) override;
    bool OnInputEventTriggers(TiXmlHandle reply, CInput* input) override;
    bool OnIOPorts(TiXmlHandle reply) override;
    bool OnEventSchedule(TiXmlHandle reply) override;
    bool OnAdminAccesses(TiXmlHandle reply, CInput* input) override;

    bool UpdateMotionDetectionRegion(TiXmlHandle reply, CInput* input, int32_t rowStrideBits) override;
    bool UpdateMotionSensitivity(TiXmlHandle reply, int32_t level, CInput* input) override;
    bool UpdateColor(TiXmlHandle reply, const NameValueList& settings, CInput* input) override;
    bool FillPrivacyMask(TiXmlHandle document, CInput* input) override;
    int32_t QualityToLevel(const char* value) const override;
    void SetRegionCorners(const std::vector<std::string>& x, const std::vector<std::string>& y, CInput* input) override;

    // Analytics: the settings GETs that ask which candidate rules the device has enabled, and their
    // reply handlers (both return false).
    void RequestAnalyticsConfig(const std::vector<AnalyticRule>& candidates, CInput* input);
    // The template with its first "%d" replaced by the input's channel number.
    std::string FillChannelPlaceholder(std::string urlTemplate, int32_t input) const;
    bool OnAnalyticEnabled(TiXmlHandle reply, const std::string& element, CInput* input);
    bool OnAudioDetection(TiXmlHandle reply, CInput* input);

    // The gridMap text and the input's grid: rows of (columns + 7) / 8 bytes, two hexadecimal digits
    // a byte, written in lower case and read in either. A text too short for the grid, or a grid
    // larger than the input's, changes nothing (decoding) and gives "" (encoding).
    static void DecodeGridMap(CInput* input, const std::string& text);
    static std::string EncodeGridMap(CInput* input);
    // The input's level (1 to 10) on the device's sensitivity scale, and a device value as a level.
    static std::string ScaleSensitivityLevel(int32_t level, const SensitivityRange& range);
    static int32_t ParseSensitivityLevel(const std::string& text);
    // Whether a grid of that many rows and columns fits the input's grid.
    static bool FitsGrid(int32_t rows, int32_t columns);

    // The device's scale of each image level (and the 1..5 motion sensitivity scale that comes with it).
    bool OnImageModeRecommendation(TiXmlHandle reply, CInput* input);

private:
    // The input's video channel number with the device's bank.
    std::string Channel(int32_t input) const;
};

} // namespace hik
