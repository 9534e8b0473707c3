#pragma once
// What both dialects share: the reply and update handlers that read the same documents, the
// element builders, the factory and the small static helpers.

#include "device/protocol/HikProtocol.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hik {

class CHikProtocolCommon : public IHikProtocol {
public:
    // A new object for the device (owned by the caller): the ISAPI class unless the override asks
    // for the legacy API, or nothing overrides and the ISAPI probe found nothing; then the legacy
    // class of the device type.
    static IHikProtocol* CreateProtocol(CDevice* device, int32_t apiMode, int32_t deviceType, int32_t probeState);
    // The kind CreateProtocol chooses (no object, no log line).
    static int32_t ChooseApiKind(int32_t apiMode, int32_t deviceType, int32_t probeState);
    static const char* GetDeviceInfoPath(int32_t apiKind);
    static bool IsMultiChannelType(int32_t deviceType);
    // input + 4 * bank - 3, in decimal.
    static std::string ChannelNumberText(int32_t input, int32_t bank);
    // Appends the pieces between delimiters; a delimiter at the very end adds no empty piece.
    static void SplitString(const std::string& text, char delimiter, std::vector<std::string>& out);

    // The whole document that holds the handle's node, printed for a PUT body (no indentation, a line
    // feed after every element line). False, with a log line, when there is nothing to print.
    bool DocumentToString(TiXmlHandle handle, std::string& text) const;
    // PUTs the edited document back to the path it came from, unless that path was already written
    // on this connection (then logged and not sent). True when the PUT was queued.
    bool PutRewrite(TiXmlHandle document, const std::string& path);

    // Brings the first NTP server entry to the ipaddress form with the device's NTP address; true
    // when the document was usable, changed when it must be written back. A wanted address that is
    // not an IPv4 literal is never written.
    bool RewriteNtpServer(TiXmlHandle document, bool& changed);

    // PUTs the edited document to the path and GETs the path again with the handler; the GET's reply
    // is read after the device controller has seen whether the PUT was refused. False when the
    // document could not be printed (nothing is sent).
    bool PutThenGet(TiXmlHandle document, const std::string& path, std::function<bool(TiXmlHandle)> readAgain);

    // The mask path with "/regions"; the channel path with "/capabilities".
    std::string GetPrivacyMaskRegionsPath(int32_t input) const override;
    std::string GetStreamingChannelCapabilitiesPath(int32_t input, int32_t stream) const override;

    void AppendTimeBlock(TiXmlElement* timeBlockList, const std::string& dayOfWeek) override;
    void AppendPrivacyMaskRegion(TiXmlHandle document, const std::string& id, const std::string& x1,
                                 const std::string& y1, const std::string& x2, const std::string& y2,
                                 const std::string& x3, const std::string& y3, const std::string& x4,
                                 const std::string& y4) override;
    bool AppendNtpServer(TiXmlHandle document, const std::string& address) override;
    void ParseCapabilityOption(const std::string& name, const std::string& optionList, CInput* input) override;

    bool OnDeviceInfo(TiXmlHandle reply) override;
    bool OnAudioChannels(TiXmlHandle reply) override;
    bool OnStreamingChannel(TiXmlHandle reply) override;
    bool OnStreamingChannels(TiXmlHandle reply) override;
    bool OnPrivacyMask(TiXmlHandle reply, CInput* input) override;
    bool OnIOPorts(TiXmlHandle reply) override;
    bool OnPowerLineFrequency(TiXmlHandle reply) override;
    bool OnNtpServers(TiXmlHandle reply) override;
    bool OnTime(TiXmlHandle reply) override;
    bool OnOsdDatetime(TiXmlHandle reply, int32_t input) override;
    bool OnPresets(TiXmlHandle reply, CInput* input) override;
    bool OnIgnoredResponse(TiXmlHandle reply) override;

    bool UpdateStreamingChannel(TiXmlHandle reply, const NameValueList& settings, const std::string& path) override;
    bool UpdatePrivacyMask(TiXmlHandle reply, CInput* input) override;
    bool UpdateNtpServer(TiXmlHandle reply) override;
    bool PutMotionDetection(TiXmlHandle document, int32_t input) override;
    void SetIOOutput(int32_t port, bool low) override;

    int32_t GetDeviceType() const override { return m_deviceType; }
    CDevice* Device() const { return m_device; }

protected:
    CHikProtocolCommon(CDevice* device, int32_t deviceType)
        : m_device(device),
          m_deviceType(deviceType)
    {
    }

    // Walks the reply's video input channels (at most four): each with an id counts, and 'perInput'
    // sees those the device has an input for, after the input has taken the device's naming mode;
    // it returns whether it changed what the input describes. Then the count is set, the description
    // marked pending when anything changed (a device not yet running asks for its inputs' settings
    // instead) and the inputs restarted. Returns false, as the reply handlers do.
    bool ReadVideoInputs(TiXmlHandle reply, const std::function<bool(TiXmlHandle entry, CInput& input)>& perInput);

    // The steps every schedule handler shares: a schedule whose TimeBlockList holds no TimeBlock gets the
    // whole week (days "1" to "7", all day); false when the list is missing or already has blocks.
    bool FillEmptySchedule(TiXmlHandle schedule);
    // Puts the filled schedule back to path, once per connection. A path the device refused before is
    // not sent; a refused motion schedule instead stops the device describing motion and changes the
    // input's recording schedule.
    void WriteSchedule(TiXmlHandle reply, const std::string& path, bool motionSchedule, CInput* input);
    // Clears the motion-capable flag and lets the given inputs' recording schedules know.
    void MotionConfigurationRefused(CInput* input, bool allInputs);

    // A handler bound to this object; the call goes through the interface.
    template <class Method, class... Bound> auto Bind(Method method, Bound... bound)
    {
        IHikProtocol* self = this;
        return [self, method, bound...](TiXmlHandle reply) { return (self->*method)(reply, bound...); };
    }

    CDevice* m_device;
    int32_t m_deviceType;
};

// Small readers of device documents.
// The text of an element with text (its first child's value); null for a missing element or one without.
const char* ElementText(TiXmlHandle handle);
// A decimal integer after optional white space and sign, cut to 32 bits; 0 when no number starts the text.
int32_t ReadDecimal(const char* text);
// Replaces an element's children with one text.
void SetElementText(TiXmlElement* element, const std::string& text);
// "H.265" 6, "H.264" 5, "MPEG4" 4, anything else 0 (MJPEG among them).
int32_t CodecFromDeviceText(const std::string& text);

// A PTZ state's pan and tilt (up to 63) and zoom (up to 4) on a device's speed scale 1..range, sign
// kept; focus and iris are 0.
PtzState ScalePtzSpeed(const PtzState& in, int32_t range);

// Small writers of device documents.
// A new element holding the text (owned by whoever links it).
TiXmlElement* NewTextElement(const char* name, const std::string& text);
// A trigger's notification list: one notification with the id and the method "email".
TiXmlElement* NewTriggerNotificationList(const std::string& id);
// Fills the trigger of the list at the id's position (from 1); a position the list lacks gets nothing.
void FillEventTrigger(TiXmlHandle list, const std::string& eventType, const std::string& id,
                      const std::string& description, const std::string& port);

} // namespace hik
