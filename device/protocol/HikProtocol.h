#pragma once
// The device API as the device controller sees it: request paths, request bodies and reply handlers,
// for the ISAPI and for the legacy HTTP API in its camera, speed-dome and encoder flavours.
// Protocol objects keep (almost) no state: replies are written into the device and its inputs.

#include <tinyxml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CDevice;
class CInput;

namespace hik {

// The dialect and flavour of a protocol object; also the index of ApiKindName.
enum ApiKind : int32_t {
    ApiKindUnknown = 0,
    ApiKindLegacyCamera = 1,
    ApiKindLegacyDome = 2,
    ApiKindLegacyEncoder = 3,
    ApiKindIsapi = 4,
};

// "Unknown", "Legacy-Camera", "Legacy-Dome", "Legacy-Encoder", "ISAPI"; "Unknown" outside 0..4.
const char* ApiKindName(int32_t kind);

// What the device information reply says the device is; 0 while unknown.
enum DeviceType : int32_t {
    DeviceTypeUnknown = 0,
    DeviceTypeIPCamera = 1,
    DeviceTypeIPDome = 2,
    DeviceTypeDVRDVS = 3,
    DeviceTypeDVS = 4,
    DeviceTypeDVR = 5,
};

// The API override of a device (option "support").
enum ApiMode : int32_t {
    ApiModeAutomatic = 0,
    ApiModeLegacy = 1,
    ApiModeIsapi = 2,
};

// How far the ISAPI device-information probe got.
enum ProbeState : int32_t {
    ProbeUnknown = 0,
    ProbeFound = 1,   // the reply held at least one known element
    ProbeNothing = 2, // the reply held none: the device does not speak the ISAPI
};

// A PTZ request: the sign gives the direction (pan right, tilt up, zoom in, focus near, iris open
// positive), 0 stops.
struct PtzState {
    int32_t pan = 0;
    int32_t tilt = 0;
    int32_t zoom = 0;
    int32_t focus = 0;
    int32_t iris = 0;

    bool operator==(const PtzState& o) const
    {
        return pan == o.pan && tilt == o.tilt && zoom == o.zoom && focus == o.focus && iris == o.iris;
    }
    bool operator!=(const PtzState& o) const { return !(*this == o); }
};

// (element name, value text) pairs written into a device document.
using NameValueList = std::vector<std::pair<std::string, std::string>>;

// Constant paths may be null ("none") where a dialect has no such request: test before use.
class IHikProtocol {
public:
    virtual ~IHikProtocol() = default;

    virtual int32_t GetDeviceType() const = 0;
    virtual int32_t GetApiKind() const = 0;

    virtual const char* GetNtpServersPath() const = 0;
    virtual const char* GetVideoInputsPath() const = 0;
    virtual const char* GetAudioChannelsPath() const = 0;
    virtual const char* GetTwoWayAudioChannelsPath() const = 0;
    virtual const char* GetTwoWayAudioOpenPath() const = 0;
    virtual const char* GetTwoWayAudioDataPath() const = 0;
    virtual const char* GetTwoWayAudioClosePath() const = 0;
    virtual const char* GetIOPath() const = 0;
    virtual const char* GetEventTriggersPath() const = 0;
    virtual const char* GetTimePath() const = 0;
    virtual std::string GetMotionDetectionPath(int32_t input) const = 0;
    virtual std::string GetMotionRegionsPath(int32_t input) const = 0;
    virtual std::string GetPrivacyMaskRegionsPath(int32_t input) const = 0;
    virtual std::string GetPrivacyMaskPath(int32_t input) const = 0;
    virtual std::string GetOsdDatetimePath(int32_t input) const = 0;
    virtual std::string GetColorPath(int32_t input) const = 0;
    virtual std::string GetIOOutputTriggerPath(int32_t port) const = 0;
    virtual std::string GetIOOutputsPath() const = 0;
    virtual std::string GetAdminAccessesPath() const = 0;
    virtual std::string GetEventSchedulePath(int32_t index, int32_t kind) const = 0;
    virtual std::string GetAlertStreamPath() const = 0;
    virtual std::string GetStreamingChannelCapabilitiesPath(int32_t input, int32_t stream) const = 0;
    virtual std::string GetStreamingChannelPath(int32_t input, int32_t stream) const = 0;
    virtual const char* GetPowerLineFrequencyPath() const = 0;
    virtual const char* GetStreamingChannelsPath() const = 0;

    virtual void PtzMove(const PtzState& current, const PtzState& lastSent, int32_t channel) = 0;
    virtual void ClearPreset(int32_t input, int32_t preset) = 0;
    virtual void GotoPreset(int32_t input, int32_t preset) = 0;
    virtual void SetPreset(int32_t input, int32_t preset) = 0;
    virtual std::string GetPresetsPath(int32_t input) const = 0;
    virtual void PtzIrisFocus(const PtzState& current, const PtzState& lastSent, int32_t channel) = 0;

    virtual void AppendTimeBlock(TiXmlElement* timeBlockList, const std::string& dayOfWeek) = 0;
    virtual void AppendEventTrigger(TiXmlHandle document, const std::string& eventType, const std::string& id,
                                    const std::string& description, const std::string& port) = 0;
    virtual void AppendPrivacyMaskRegion(TiXmlHandle document, const std::string& id, const std::string& x1,
                                         const std::string& y1, const std::string& x2, const std::string& y2,
                                         const std::string& x3, const std::string& y3, const std::string& x4,
                                         const std::string& y4) = 0;
    virtual bool AppendNtpServer(TiXmlHandle document, const std::string& address) = 0;
    virtual void ParseCapabilityOption(const std::string& name, const std::string& optionList, CInput* input) = 0;

    // Reply handlers: true when what they wrote changed the device's description for the host.
    virtual bool OnDeviceInfo(TiXmlHandle reply) = 0;
    virtual bool OnVideoInputs(TiXmlHandle reply) = 0;
    virtual bool OnAudioChannels(TiXmlHandle reply) = 0;
    virtual bool OnTwoWayAudioChannels(TiXmlHandle reply, CInput* input) = 0;
    virtual bool OnStreamingChannel(TiXmlHandle reply) = 0;
    virtual bool OnStreamingChannels(TiXmlHandle reply) = 0;
    virtual bool OnColor(TiXmlHandle reply, CInput* input) = 0;
    virtual bool OnMotionDetection(TiXmlHandle reply, CInput* input) = 0;
    virtual bool OnEventTriggers(TiXmlHandle reply) = 0;
    virtual bool OnInputEventTriggers(TiXmlHandle reply, CInput* input) = 0;
    virtual bool OnPrivacyMask(TiXmlHandle reply, CInput* input) = 0;
    virtual bool OnIOPorts(TiXmlHandle reply) = 0;
    virtual bool OnEventSchedule(TiXmlHandle reply) = 0;
    virtual bool OnPowerLineFrequency(TiXmlHandle reply) = 0;
    virtual bool OnNtpServers(TiXmlHandle reply) = 0;
    virtual bool OnTime(TiXmlHandle reply) = 0;
    // The overlay reply of one input (0-based).
    virtual bool OnOsdDatetime(TiXmlHandle reply, int32_t input) = 0;
    virtual bool OnAdminAccesses(TiXmlHandle reply, CInput* input) = 0;
    virtual bool OnPresets(TiXmlHandle reply, CInput* input) = 0;
    virtual bool OnIgnoredResponse(TiXmlHandle reply) = 0;

    // Update handlers: edit the fetched document, PUT it back, and where said fetch it again.
    virtual bool UpdateStreamingChannel(TiXmlHandle reply, const NameValueList& settings, const std::string& path) = 0;
    virtual bool UpdateMotionDetectionRegion(TiXmlHandle reply, CInput* input, int32_t rowStrideBits) = 0;
    virtual bool UpdateMotionSensitivity(TiXmlHandle reply, int32_t level, CInput* input) = 0;
    virtual bool UpdatePrivacyMask(TiXmlHandle reply, CInput* input) = 0;
    virtual bool UpdateNtpServer(TiXmlHandle reply) = 0;
    virtual bool UpdateColor(TiXmlHandle reply, const NameValueList& settings, CInput* input) = 0;
    virtual bool PutMotionDetection(TiXmlHandle document, int32_t input) = 0;
    virtual void SetIOOutput(int32_t port, bool low) = 0;
    virtual bool FillPrivacyMask(TiXmlHandle document, CInput* input) = 0;
    virtual int32_t QualityToLevel(const char* value) const = 0;
    virtual void SetRegionCorners(const std::vector<std::string>& x, const std::vector<std::string>& y,
                                  CInput* input) = 0;
};

} // namespace hik
