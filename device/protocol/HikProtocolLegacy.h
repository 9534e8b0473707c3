#pragma once
// The legacy HTTP API (paths without a prefix) in its three flavours: fixed camera, PTZ speed dome,
// encoder or recorder. The legacy API has no two-way audio.

#include "device/protocol/HikProtocolCommon.h"

namespace hik {

class CHikProtocolLegacy : public CHikProtocolCommon {
public:
    const char* GetNtpServersPath() const override { return "System/time/ntpServers"; }
    const char* GetVideoInputsPath() const override { return "Video/inputs/channels"; }
    const char* GetAudioChannelsPath() const override { return "Audio/channels"; }
    const char* GetTwoWayAudioChannelsPath() const override { return nullptr; }
    const char* GetTwoWayAudioOpenPath() const override { return nullptr; }
    const char* GetTwoWayAudioDataPath() const override { return nullptr; }
    const char* GetTwoWayAudioClosePath() const override { return nullptr; }
    const char* GetIOPath() const override { return "IO"; }
    const char* GetEventTriggersPath() const override { return "Event/triggers"; }
    const char* GetTimePath() const override { return "System/time"; }
    std::string GetMotionDetectionPath(int32_t input) const override;
    std::string GetMotionRegionsPath(int32_t input) const override;
    std::string GetPrivacyMaskPath(int32_t input) const override;
    std::string GetOsdDatetimePath(int32_t input) const override;
    std::string GetColorPath(int32_t input) const override;
    std::string GetIOOutputTriggerPath(int32_t port) const override;
    std::string GetIOOutputsPath() const override { return std::string(); }
    std::string GetAdminAccessesPath() const override { return std::string(); }
    std::string GetAlertStreamPath() const override { return "Event/notification/alertStream"; }
    const char* GetPowerLineFrequencyPath() const override { return "Image/channels/1/powerLineFrequency"; }
    const char* GetStreamingChannelsPath() const override { return "Streaming/channels"; }

    void PtzMove(const PtzState& current, const PtzState& lastSent, int32_t channel) override;
    void ClearPreset(int32_t input, int32_t preset) override;
    void GotoPreset(int32_t input, int32_t preset) override;
    void SetPreset(int32_t input, int32_t preset) override;
    std::string GetPresetsPath(int32_t input) const override;
    void PtzIrisFocus(const PtzState& current, const PtzState& lastSent, int32_t channel) override;

    bool OnVideoInputs(TiXmlHandle reply) override;
    bool OnTwoWayAudioChannels(TiXmlHandle reply, CInput* input) override { return false; }
    bool OnColor(TiXmlHandle reply, CInput* input) override;
    bool OnMotionDetection(TiXmlHandle reply, CInput* input) override;
    bool OnEventTriggers(TiXmlHandle reply) override;
    bool OnInputEventTriggers(TiXmlHandle reply, CInput* input) override { return false; }
    bool OnAdminAccesses(TiXmlHandle reply, CInput* input) override { return false; }

    bool UpdateMotionDetectionRegion(TiXmlHandle reply, CInput* input, int32_t rowStrideBits) override;
    bool UpdateMotionSensitivity(TiXmlHandle reply, int32_t level, CInput* input) override;
    bool UpdateColor(TiXmlHandle reply, const NameValueList& settings, CInput* input) override;
    bool FillPrivacyMask(TiXmlHandle document, CInput* input) override;
    void SetRegionCorners(const std::vector<std::string>& x, const std::vector<std::string>& y, CInput* input) override;

    // The fixed camera's and the speed dome's forms; the encoder numbers channels and schedules by
    // input and has quality thresholds of its own.
    std::string GetEventSchedulePath(int32_t index, int32_t kind) const override { return "Event/schedule"; }
    std::string GetStreamingChannelPath(int32_t input, int32_t stream) const override;
    void AppendEventTrigger(TiXmlHandle document, const std::string& eventType, const std::string& id,
                            const std::string& description, const std::string& port) override;
    bool OnEventSchedule(TiXmlHandle reply) override;
    int32_t QualityToLevel(const char* value) const override;

    // One legacy motion region: the regions path, "/" and the region number.
    virtual std::string GetMotionRegionPath(int32_t input, int32_t region) const;

    // The input's sensitivity level (1 to 10) and the device's texts "1" to "6", both ways; levels
    // outside 1..10 give "2" (0 or less) and "" (above 10), texts other than "1".."6" give 0.
    static std::string LevelToLegacySensitivity(int32_t level);
    static int32_t LegacySensitivityToLevel(const std::string& text);
    // Appends a MotionDetectionRegion with its corner points to MotionDetection/MotionDetectionRegionList.
    static void AppendMotionDetectionRegion(TiXmlHandle document, const std::string& id, const std::string& enabled,
                                            const std::string& maskEnabled, const std::string& x1,
                                            const std::string& y1, const std::string& x2, const std::string& y2,
                                            const std::string& x3, const std::string& y3, const std::string& x4,
                                            const std::string& y4);
    // The span of the values within 0..limit: SpanLow gives the first column and the width,
    // SpanHigh the first row counted from the top and the height.
    static int32_t SpanLow(const int32_t values[], int32_t& first, int32_t limit, int32_t count);
    static int32_t SpanHigh(const int32_t values[], int32_t& first, int32_t limit, int32_t count);

protected:
    using CHikProtocolCommon::CHikProtocolCommon;
};

class CHikProtocolCamera : public CHikProtocolLegacy {
public:
    CHikProtocolCamera(CDevice* device, int32_t deviceType)
        : CHikProtocolLegacy(device, deviceType)
    {
    }

    int32_t GetApiKind() const override { return ApiKindLegacyCamera; }
};

class CHikProtocolSpeedDome : public CHikProtocolLegacy {
public:
    CHikProtocolSpeedDome(CDevice* device, int32_t deviceType)
        : CHikProtocolLegacy(device, deviceType)
    {
    }

    int32_t GetApiKind() const override { return ApiKindLegacyDome; }
    void AppendPrivacyMaskRegion(TiXmlHandle document, const std::string& id, const std::string& x1,
                                 const std::string& y1, const std::string& x2, const std::string& y2,
                                 const std::string& x3, const std::string& y3, const std::string& x4,
                                 const std::string& y4) override;
};

class CHikProtocolEncoder : public CHikProtocolLegacy {
public:
    CHikProtocolEncoder(CDevice* device, int32_t deviceType)
        : CHikProtocolLegacy(device, deviceType)
    {
    }

    int32_t GetApiKind() const override { return ApiKindLegacyEncoder; }
    std::string GetEventSchedulePath(int32_t index, int32_t kind) const override;
    std::string GetStreamingChannelPath(int32_t input, int32_t stream) const override;
    void PtzMove(const PtzState& current, const PtzState& lastSent, int32_t channel) override;
    void ClearPreset(int32_t input, int32_t preset) override;
    void GotoPreset(int32_t input, int32_t preset) override;
    void SetPreset(int32_t input, int32_t preset) override;
    std::string GetPresetsPath(int32_t input) const override;
    void PtzIrisFocus(const PtzState& current, const PtzState& lastSent, int32_t channel) override;
    void AppendEventTrigger(TiXmlHandle document, const std::string& eventType, const std::string& id,
                            const std::string& description, const std::string& port) override;
    bool OnEventSchedule(TiXmlHandle reply) override;
    int32_t QualityToLevel(const char* value) const override;

    const std::string& LastPanTiltCommand() const { return m_lastPanTiltCommand; }
    const std::string& LastZoomCommand() const { return m_lastZoomCommand; }

private:
    // The command path of a scaled move, remembering its command for the stop that follows; empty for a
    // pan/tilt stop with nothing to stop.
    std::string BuildPanTiltCommand(int32_t pan, int32_t tilt, int32_t channel);
    std::string BuildZoomCommand(int32_t zoom, int32_t channel);

    std::string m_lastPanTiltCommand;
    std::string m_lastZoomCommand;
};

} // namespace hik
