/*
 * Holds what the API dialects share: choosing and creating the protocol object, turning reply text
 * into numbers and codecs, and the handlers for identity, inputs, audio and streaming channels. A
 * streaming channel list leads to one capabilities request per listed stream, whose reply comes
 * back to OnStreamingChannel; that handler fills the input, and while the device is starting it
 * also passes the option lists to ParseCapabilityOption. Updates edit the fetched document in
 * place, PUT it and GET it again, so the model follows what the device reports. Results are
 * written into the device and its inputs, and dialect differences come in through virtual path and
 * conversion methods.
 */
#include "device/protocol/HikProtocolCommon.h"

#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/protocol/HikProtocolIsapi.h"
#include "device/protocol/HikProtocolLegacy.h"

#include <tinyxml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace hik {

namespace {

const char* const ApiKindNames[] = {"Unknown", "Legacy-Camera", "Legacy-Dome", "Legacy-Encoder", "ISAPI"};

struct DeviceTypeName {
    const char* text;
    int32_t type;
    bool ptz;
};

const DeviceTypeName DeviceTypeNames[] = {
    {"IPCamera", DeviceTypeIPCamera, false},
    {"IPDome", DeviceTypeIPDome, true},
    {"DVRDVS", DeviceTypeDVRDVS, true},
    {"DVS", DeviceTypeDVS, true},
    {"DVR", DeviceTypeDVR, true},
};

const char* const DeviceInfoNames[] = {"model",           "serialNumber",         "macAddress",
                                       "firmwareVersion", "firmwareReleasedDate", "deviceDescription",
                                       "deviceType",      "systemContact"};

struct QualityControlName {
    const char* text;
    int32_t mode;
};

const QualityControlName QualityControlNames[] = {
    {"VBR", SS::ModeCq},
    {"CBR", SS::ModeCbr},
    {"MINMAX", SS::ModeMinMax},
    {"CVBR", SS::ModeCvbr},
};

// The match is exact and case-sensitive; a text outside the table gives ModeNone rather than a
// guessed mode.
int32_t QualityControlMode(const std::string& text)
{
    for (const QualityControlName& row : QualityControlNames)
        if (text == row.text)
            return row.mode;
    return SS::ModeNone;
}

// The streaming-channel Video elements, in the order they are handled.
const char* const StreamingVideoNames[] = {
    "videoCodecType",  "videoResolutionWidth", "videoResolutionHeight", "videoQualityControlType",
    "constantBitRate", "fixedQuality",         "maxFrameRate",          "videoScanType"};

// Device numbers are parsed as signed; without this a negative one would turn into a huge unsigned
// bitrate or bound.
unsigned int NonNegative(int32_t value)
{
    return value < 0 ? 0u : static_cast<unsigned int>(value);
}

} // namespace

const char* ApiKindName(int32_t kind)
{
    // The upper bound is the last ApiKind value, so a new kind needs both a name in the array and
    // a new bound here.
    return kind >= 0 && kind <= ApiKindIsapi ? ApiKindNames[kind] : ApiKindNames[0];
}

// Null means a missing element, an empty one, or one whose first child is not text, so callers can
// chain FirstChild on a handle and test only the result. The pointer belongs to the document and
// stays valid only while that text node is unchanged.
const char* ElementText(TiXmlHandle handle)
{
    const TiXmlElement* element = handle.ToElement();
    if (element == nullptr)
        return nullptr;
    const TiXmlNode* child = element->FirstChild();
    // Only a text node is text: a child element is never taken for a value.
    if (child == nullptr || child->ToText() == nullptr)
        return nullptr;
    return child->Value();
}

// Reads the leading number and ignores what follows, so "25 fps" gives 25 while "abc" and null
// give 0. Zero therefore does not tell a real 0 from unreadable text.
int32_t ReadDecimal(const char* text)
{
    if (text == nullptr)
        return 0;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text)
        return 0;
    // strtoll itself stops at the limits of long long, so even longer digit strings arrive here as
    // a large value and end at the int32_t limit.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

void SetElementText(TiXmlElement* element, const std::string& text)
{
    // Clear removes all children, nested elements included, but keeps the attributes. LinkEndChild
    // takes ownership of the new text node, so it must not be deleted here.
    element->Clear();
    element->LinkEndChild(new TiXmlText(text.c_str()));
}

int32_t CodecFromDeviceText(const std::string& text)
{
    if (text == "H.265")
        return VideoCodecH265;
    if (text == "H.264")
        return VideoCodecH264;
    if (text == "MPEG4")
        return VideoCodecMpeg4;
    // Unknown texts count as JPEG here, whereas ParseCapabilityOption drops unknown codecs from
    // the list of choices.
    return VideoCodecJpeg;
}

// ---- factory and static helpers ----

int32_t CHikProtocolCommon::ChooseApiKind(int32_t apiMode, int32_t deviceType, int32_t probeState)
{
    // In automatic mode only a probe that found nothing rules the ISAPI out; while the probe is
    // still unknown the ISAPI is chosen, so that it can be tried. A forced ISAPI ignores the
    // probe, and forced legacy never gets this far.
    if (apiMode != ApiModeLegacy && (apiMode == ApiModeIsapi || probeState != ProbeNothing))
        return ApiKindIsapi;
    // DVRDVS alone selects the encoder flavour. DVS and DVR are multi-channel types too, but they
    // end up with the camera flavour below.
    if (deviceType == DeviceTypeDVRDVS)
        return ApiKindLegacyEncoder;
    if (deviceType == DeviceTypeIPDome)
        return ApiKindLegacyDome;
    return ApiKindLegacyCamera;
}

// The object is created with new and handed to the caller, who owns it.
IHikProtocol* CHikProtocolCommon::CreateProtocol(CDevice* device, int32_t apiMode, int32_t deviceType,
                                                 int32_t probeState)
{
    const int32_t kind = ChooseApiKind(apiMode, deviceType, probeState);
    ipPlugin::Log(LogDetail, "%s - Active API is %s", device != nullptr ? device->GetLogName().c_str() : "()",
                  ApiKindName(kind));
    switch (kind) {
    case ApiKindLegacyEncoder:
        return new CHikProtocolEncoder(device, deviceType);
    case ApiKindLegacyDome:
        return new CHikProtocolSpeedDome(device, deviceType);
    case ApiKindLegacyCamera:
        return new CHikProtocolCamera(device, deviceType);
    default:
        return new CHikProtocolIsapi(device, deviceType);
    }
}

const char* CHikProtocolCommon::GetDeviceInfoPath(int32_t apiKind)
{
    return apiKind == ApiKindIsapi ? "ISAPI/System/deviceInfo" : "System/deviceInfo";
}

bool CHikProtocolCommon::IsMultiChannelType(int32_t deviceType)
{
    return deviceType == DeviceTypeDVRDVS || deviceType == DeviceTypeDVS || deviceType == DeviceTypeDVR;
}

// Each bank covers four inputs and numbering starts at 1: input 2 in bank 2 is 2 + 8 - 3 = 7.
// OnStreamingChannels does the reverse, so the two must change together. The sum is made in 64
// bits so that extreme arguments cannot overflow on the way.
std::string CHikProtocolCommon::ChannelNumberText(int32_t input, int32_t bank)
{
    const int64_t value = int64_t(input) + 4 * int64_t(bank) - 3;
    return std::to_string(static_cast<int32_t>(value));
}

// Appends to the list without clearing it. "a,,b" gives three pieces with an empty one in the
// middle, a trailing delimiter adds no empty piece, and empty text adds nothing.
void CHikProtocolCommon::SplitString(const std::string& text, char delimiter, std::vector<std::string>& out)
{
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter))
        out.push_back(piece);
}

bool CHikProtocolCommon::DocumentToString(TiXmlHandle handle, std::string& text) const
{
    const TiXmlNode* node = handle.ToNode();
    if (node == nullptr) {
        ipPlugin::Log(LogError,
                      "%s - Could not generate updateXml string from device XML - The device returned a corrupted XML",
                      m_device->GetLogName().c_str());
        return false;
    }
    // Whichever node the handle points at, the whole document it belongs to is printed, because a
    // PUT sends the complete document back.
    const TiXmlDocument* document = node->GetDocument();
    if (document == nullptr) {
        ipPlugin::Log(LogError,
                      "%s - Could not generate updateXml string from device XML - The device returned a corrupted XML.",
                      m_device->GetLogName().c_str());
        return false;
    }
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("\n");
    document->Accept(&printer);
    text = printer.Str();
    return true;
}

bool CHikProtocolCommon::PutThenGet(TiXmlHandle document, const std::string& path,
                                    std::function<bool(TiXmlHandle)> readAgain)
{
    std::string body;
    if (!DocumentToString(document, body))
        return false;
    // The PUT goes before the GET so that the reading can show the new values. Without a body
    // neither is sent, and readAgain is never handed over.
    m_device->SendPut(path.c_str(), body);
    m_device->SendGet(path.c_str(), std::move(readAgain));
    return true;
}

// ---- paths ----

std::string CHikProtocolCommon::GetPrivacyMaskRegionsPath(int32_t input) const
{
    return GetPrivacyMaskPath(input) + "/regions";
}

std::string CHikProtocolCommon::GetStreamingChannelCapabilitiesPath(int32_t input, int32_t stream) const
{
    return GetStreamingChannelPath(input, stream) + "/capabilities";
}

// ---- element builders (their features come with the event, mask and time handling) ----

// ---- identity ----

bool CHikProtocolCommon::OnDeviceInfo(TiXmlHandle reply)
{
    CDevice& device = *m_device;
    TiXmlHandle info = reply.FirstChild("DeviceInfo");
    bool found = false;
    // The firmware text is made from this reply alone, so identifying again never lengthens it.
    std::string version;
    // The loop follows the order of DeviceInfoNames, not that of the reply. firmwareVersion has to
    // come before firmwareReleasedDate, which appends to it: "V5.0" and "160530" become "V5.0
    // Build 160530".
    for (const char* name : DeviceInfoNames) {
        const char* text = ElementText(info.FirstChild(name));
        if (text == nullptr)
            continue;
        found = true;
        std::string key = name;
        // The ISAPI states the type in deviceType, so that text goes through the same table as the
        // description. It comes later in the name list, so when both are present and known,
        // deviceType has the last word.
        if (GetApiKind() == ApiKindIsapi && key == "deviceType")
            key = "deviceDescription";
        if (key == "model") {
            device.SetModel(text);
        } else if (key == "serialNumber") {
            device.SetSerialNumber(text);
        } else if (key == "macAddress") {
            device.SetMacAddress(text);
        } else if (key == "firmwareVersion") {
            version = text;
            device.SetFirmware(version);
        } else if (key == "firmwareReleasedDate") {
            device.SetFirmware(version + " Build " + text);
        } else if (key == "deviceDescription") {
            const DeviceTypeName* match = nullptr;
            for (const DeviceTypeName& row : DeviceTypeNames)
                if (std::strcmp(text, row.text) == 0)
                    match = &row;
            // An unlisted type ends the handler here: the names after it are not read and the
            // probe state stays as it was.
            if (match == nullptr) {
                ipPlugin::Log(LogError, "%s - Error. Device Type not supported", device.GetLogName().c_str());
                return false;
            }
            device.SetDeviceType(match->type);
            device.SetPtzSupported(match->ptz);
        } else if (key == "systemContact") {
            ipPluginInstance* instance = GetPluginInstance();
            const int count = instance->GetOemCount();
            for (int i = 0; i < count; ++i) {
                const char* brand = instance->GetOemDescription(i);
                // The contact text is taken as the OEM only when it equals one of the brands the
                // plug-in instance lists; any other contact leaves the OEM unchanged.
                if (*text != 0 && brand != nullptr && std::strcmp(text, brand) == 0) {
                    device.SetOem(text);
                    break;
                }
            }
        }
        // A legacy deviceType counts as found but says nothing the description does not.
    }
    // Only the first finished reading settles the probe. A later reply without known elements
    // cannot turn a device that was found into one that is not.
    if (device.GetProbeState() == ProbeUnknown)
        device.SetProbeState(found ? ProbeFound : ProbeNothing);
    return false;
}

// Walks the first four channel entries and leaves the dialect's own fields to perInput, whose true
// result marks the description as changed.
bool CHikProtocolCommon::ReadVideoInputs(TiXmlHandle reply,
                                         const std::function<bool(TiXmlHandle entry, CInput& input)>& perInput)
{
    CDevice& device = *m_device;
    TiXmlHandle list = reply.FirstChild("VideoInputChannelList");
    int32_t count = 0;
    bool changed = false;
    for (int index = 0; index < 4; ++index) {
        TiXmlHandle entry = list.Child("VideoInputChannel", index);
        if (ElementText(entry.FirstChild("id")) == nullptr)
            continue;
        // Inputs are numbered by the entries that carry an id, not by position: if only entries 0
        // and 2 have one, they become inputs 0 and 1.
        CInput* input = device.GetInput(uint32_t(count), 0);
        // Counted before the null test, so the stored count is the number of channels reported
        // even where no input object exists.
        ++count;
        if (input == nullptr)
            continue;
        if ((device.GetConfigMode() & CInput::ConfigModeNamedByDevice) != 0)
            input->SetConfigMode(input->GetConfigMode() | CInput::ConfigModeNamedByDevice);
        if (perInput(entry, *input))
            changed = true;
    }
    device.SetVideoInputCount(count);
    // A running device only has its description flag updated; one that is still starting goes on
    // to request the settings of its inputs.
    if (device.IsRunning())
        device.SetDescriptionPending(changed);
    else
        device.RequestInputSettings();
    device.RestartInputs();
    return false;
}

bool CHikProtocolCommon::OnPowerLineFrequency(TiXmlHandle reply)
{
    const char* text = ElementText(reply.FirstChild("powerLineFrequency").FirstChild("powerLineFrequencyMode"));
    if (text == nullptr)
        return false;
    const std::string mode = text;
    // The reply holds one mode for the whole device, so each input gets it. A text other than the
    // two known ones leaves the inputs as they are.
    for (CInput* input : m_device->Inputs()) {
        if (input == nullptr)
            continue;
        if (mode == "50hz")
            input->SetPowerLineFrequency(0);
        else if (mode == "60hz")
            input->SetPowerLineFrequency(1);
    }
    return false;
}

bool CHikProtocolCommon::OnIgnoredResponse(TiXmlHandle)
{
    return true;
}

// ---- audio ----

bool CHikProtocolCommon::OnAudioChannels(TiXmlHandle reply)
{
    int32_t count = 0;
    TiXmlHandle list = reply.FirstChild("AudioChannelList");
    // Looks at no more than four channels and counts those with an id text, so an element without
    // one does not raise the count.
    for (int k = 0; k < 4; ++k)
        if (ElementText(list.Child("AudioChannel", k).FirstChild("id")) != nullptr)
            ++count;
    m_device->SetAudioInputCount(count);
    return false;
}

// ---- streaming channels ----

bool CHikProtocolCommon::OnStreamingChannels(TiXmlHandle reply)
{
    CDevice& device = *m_device;
    const int32_t bank = static_cast<int32_t>(device.GetBank());
    TiXmlHandle list = reply.FirstChild("StreamingChannelList");
    // Each bank owns eight consecutive list entries, four inputs with two streams: bank 1 reads
    // entries 0 to 7, bank 2 entries 8 to 15. Entries without an id text are passed over.
    for (int k = 0; k < 8; ++k) {
        const char* text = ElementText(list.Child("StreamingChannel", (bank - 1) * 8 + k).FirstChild("id"));
        if (text == nullptr)
            continue;
        if (!IsMultiChannelType(device.GetDeviceType()))
            continue;
        const int32_t value = ReadDecimal(text);
        // The id holds the channel number times 100 plus the stream number. For 502 in bank 2 the
        // input is 5 - 4 - 1 = 0 and the stream is 2 - 1 = 1.
        const int32_t input = value / 100 - (bank - 1) * 4 - 1;
        const int32_t stream = value % 100 - 1;
        CInput* channel = input >= 0 && stream >= 0 ? device.GetInput(uint32_t(input), uint32_t(stream)) : nullptr;
        if (channel == nullptr)
            break;
        // The reply is bound to OnStreamingChannel, which therefore has to cope with both plain
        // channel documents and capabilities documents.
        device.SendGet(GetStreamingChannelCapabilitiesPath(input, stream).c_str(),
                       Bind(&IHikProtocol::OnStreamingChannel));
    }
    return true;
}

bool CHikProtocolCommon::OnStreamingChannel(TiXmlHandle reply)
{
    CDevice& device = *m_device;
    const int32_t bank = static_cast<int32_t>(device.GetBank());
    TiXmlHandle channelDoc = reply.FirstChild("StreamingChannel");
    int32_t inputNumber = 1;
    int32_t streamNumber = 1;
    int32_t streamCount = 1;
    const TiXmlElement* id = channelDoc.FirstChild("id").ToElement();
    if (id != nullptr) {
        const char* text = ElementText(channelDoc.FirstChild("id"));
        if (text != nullptr) {
            const int32_t value = ReadDecimal(text);
            // Ids of 100 and more carry input and stream; 501 in bank 2 gives input 5 - 4 = 1,
            // stream 1. A smaller id names only the stream, and the input stays 1. Both numbers
            // are 1-based until i and s are made below.
            if (value >= 100) {
                inputNumber = value / 100 - 4 * (bank - 1);
                streamNumber = value % 100;
            } else {
                streamNumber = value;
            }
        }
        // On single-channel devices the opt attribute lists the stream ids, and its commas tell
        // how many there are: "101,102" gives two. Only the part before the first blank is
        // counted.
        if (!IsMultiChannelType(device.GetDeviceType())) {
            const char* opt = id->Attribute("opt");
            if (opt != nullptr) {
                std::istringstream words(opt);
                std::string first;
                words >> first;
                for (char c : first)
                    if (c == ',')
                        ++streamCount;
            }
        }
    }
    // A document that names no video input is dropped before the model is touched.
    if (channelDoc.FirstChild("Video").FirstChild("videoInputChannelID").ToElement() == nullptr)
        return false;

    // Only stream types 0 and 1 exist: a longer list asks for no more than the second stream.
    if (streamCount > 2)
        streamCount = 2;
    // Ids from the device can be anything: a number that names no input stays negative.
    const int32_t i = inputNumber > INT32_MIN ? inputNumber - 1 : -1;
    // Subtracting 1 from INT32_MIN would overflow, and ReadDecimal can return exactly that value.
    // The result stays negative, and inputAt turns it into null before the cast to unsigned.
    const int32_t s = streamNumber > INT32_MIN ? streamNumber - 1 : -1;
    auto inputAt = [&device](int32_t number, int32_t stream) -> CInput* {
        return number >= 0 && stream >= 0 ? device.GetInput(uint32_t(number), uint32_t(stream)) : nullptr;
    };

    const int32_t type = device.GetDeviceType();
    if (type != DeviceTypeDVRDVS && type != DeviceTypeDVS) {
        CInput* first = inputAt(i, s);
        // Only the reply for a stream of type 0 asks for further streams, so a second stream's
        // reply does not start another round. For the DVR type streamCount is still 1, because opt
        // was not read, and the loop does nothing.
        if (first != nullptr && first->GetStreamType() == 0)
            for (int32_t t = 1; t < streamCount; ++t)
                device.SendGet(GetStreamingChannelCapabilitiesPath(i, t).c_str(),
                               Bind(&IHikProtocol::OnStreamingChannel));
    }

    CInput* channel = inputAt(i, s);
    // A stream without an input object is no failure: the inputs are restarted and the reply
    // counts as handled.
    if (channel == nullptr) {
        device.RestartInputs();
        return true;
    }

    const char* port = ElementText(channelDoc.FirstChild("Transport").FirstChild("rtspPortNo"));
    if (port != nullptr) {
        if (channel->HasTransport() && !channel->TransportKeepsAlive())
            channel->SetRtspPort(ReadDecimal(port));
    } else if (GetApiKind() == ApiKindIsapi) {
        // An ISAPI reply without a port gets the standard RTSP port for now, and the device's
        // admin accesses are requested with this input as the receiver of the answer.
        channel->SetRtspPort(554);
        device.SendGet(GetAdminAccessesPath().c_str(), Bind(&IHikProtocol::OnAdminAccesses, channel));
    }

    const char* audio = ElementText(channelDoc.FirstChild("Audio").FirstChild("enabled"));
    if (audio != nullptr)
        channel->SetAudioPresent(std::strcmp(audio, "true") == 0);

    // The rate control may be absent, so the branches below test it before use.
    const std::shared_ptr<SS::RateControlXMLClass>& rateControl = channel->StreamSettings().RateControl;
    // Carries the mode from the videoQualityControlType element to the fixedQuality element; it
    // stays ModeNone when the device sends no control type or the input has no rate control.
    int32_t mode = SS::ModeNone;
    TiXmlHandle video = channelDoc.FirstChild("Video");
    // The order of the names matters: the codec must be stored before the bitrate branch tests it,
    // the control type before the bitrate and quality that depend on it, and the width before the
    // height, whose options complete the resolution list.
    for (const char* name : StreamingVideoNames) {
        TiXmlHandle elementHandle = video.FirstChild(name);
        const char* text = ElementText(elementHandle);
        if (text == nullptr)
            continue;
        TiXmlElement* element = elementHandle.ToElement();
        const std::string key = name;
        if (key == "videoCodecType") {
            const int32_t codec = CodecFromDeviceText(text);
            device.SetCodec(codec);
            channel->SetCodec(codec);
            // The legacy stream path contains the codec's name, so a URL built for the previous
            // codec may no longer fit.
            channel->ClearStreamUrl();
        } else if (key == "videoResolutionWidth") {
            channel->SetWidth(ReadDecimal(text));
        } else if (key == "videoResolutionHeight") {
            channel->SetHeight(ReadDecimal(text));
        } else if (key == "videoQualityControlType") {
            const int32_t m = QualityControlMode(text);
            if (rateControl) {
                const int32_t before = GetSelectedRateControl(*rateControl);
                // The device's "VBR" stands for both the host's CQ and its CVBR mode.
                if (m == SS::ModeCq && before == SS::ModeCvbr) {
                    // A plain "VBR" must not throw the host's CVBR choice back to CQ, so the
                    // selection is left alone in this case.
                    mode = SS::ModeCvbr;
                } else {
                    SetSelectedRateControl(*rateControl, m);
                    mode = before;
                }
            }
        } else if (key == "constantBitRate") {
            const unsigned int value = NonNegative(ReadDecimal(text));
            int min = 0;
            int max = 0;
            // Range and value are taken only when both bounds are readable, a codec is known and
            // there is a rate control; a bitrate without min and max changes nothing here.
            if (element->QueryIntAttribute("min", &min) == TIXML_SUCCESS &&
                element->QueryIntAttribute("max", &max) == TIXML_SUCCESS && device.GetCodec() != 0 && rateControl) {
                std::shared_ptr<SS::BitrateXmlClass> cbr = rateControl->Mode(SS::ModeCbr);
                std::shared_ptr<SS::BitrateXmlClass> cvbr = rateControl->Mode(SS::ModeCvbr);
                if (cbr && cbr->TargetBitrate)
                    cbr->TargetBitrate->SetRange(NonNegative(min), NonNegative(max));
                if (cvbr && cvbr->MaximumBitrate)
                    cvbr->MaximumBitrate->SetRange(NonNegative(min), NonNegative(max));
                // Read afresh, because the control type handled just before may have switched the
                // selection. Both modes receive the range, but only the selected one receives the
                // value.
                const int32_t selected = GetSelectedRateControl(*rateControl);
                if (selected == SS::ModeCbr && cbr && cbr->TargetBitrate)
                    cbr->TargetBitrate->Value = value;
                else if (selected == SS::ModeCvbr && cvbr && cvbr->MaximumBitrate)
                    cvbr->MaximumBitrate->Value = value;
            }
        } else if (key == "fixedQuality") {
            const int32_t level = QualityToLevel(text);
            UpdateStreamSettingsFromDevice(channel->StreamSettings(), mode, NonNegative(device.GetCodec()), level,
                                           text);
        } else if (key == "maxFrameRate") {
            const int32_t rate = ReadDecimal(text);
            // The device counts in hundredths of a frame per second, so 2500 becomes 25. Whole
            // rates are kept, and the fraction of something like 1250 is cut off to 12.
            if (rate >= 100) {
                channel->SetFrameRate(rate / 100);
            } else if (device.IsRunning()) {
                // A running device that reports less than one frame per second is set to exactly
                // one, written as 100. This replaces the value that text points to, so text must
                // not be read after it. While the device is starting, a low rate is left alone.
                element->FirstChild()->SetValue("100");
                std::string body;
                // Sent back to the channel the document describes.
                if (DocumentToString(reply, body))
                    device.SendPut(GetStreamingChannelPath(i, s).c_str(), body);
                channel->SetFrameRate(1);
            }
        }
        if (!device.IsRunning()) {
            // The first attribute counts as the option list whatever its name is. For
            // constantBitRate or fixedQuality that does no harm, since ParseCapabilityOption has
            // no branch for those names.
            const TiXmlAttribute* attribute = element->FirstAttribute();
            if (attribute == nullptr)
                continue;
            if (*attribute->Value() == 0) {
                ipPlugin::Log(LogWarning,
                              "%s - Device did not return capabilities information. Waiting on the reconnect "
                              "timeout to try again",
                              device.GetLogName().c_str());
                // Leaves without restarting the inputs, so a start with incomplete capabilities
                // does not go on from here.
                return false;
            }
            ParseCapabilityOption(key, attribute->Value(), channel);
        }
    }
    device.RestartInputs();
    return true;
}

void CHikProtocolCommon::ParseCapabilityOption(const std::string& name, const std::string& optionList, CInput* input)
{
    // The null test covers videoScanType as well, although that branch writes to the device and
    // not to the input.
    if (input == nullptr)
        return;
    std::vector<std::string> items;
    SplitString(optionList, ',', items);
    if (name == "videoCodecType") {
        std::set<VideoCodecId>& codecs = input->Codecs();
        // The list replaces the earlier choices, and the set drops duplicates. Names that are not
        // known are skipped, so the set can end up empty.
        codecs.clear();
        for (const std::string& item : items) {
            if (item == "H.265")
                codecs.insert(VideoCodecH265);
            else if (item == "H.264")
                codecs.insert(VideoCodecH264);
            else if (item == "MPEG4")
                codecs.insert(VideoCodecMpeg4);
            else if (item == "MJPEG")
                codecs.insert(VideoCodecJpeg);
        }
    } else if (name == "videoResolutionWidth") {
        if (items.empty())
            return;
        std::vector<ResolutionOption>& list = input->Resolutions();
        list.clear();
        // Two notations occur: "1920*1080,1280*720" holds whole pairs, while "1920,1280" holds
        // widths whose heights follow in a separate element. The first item decides for the whole
        // list.
        const bool pairs = items.front().find('*') != std::string::npos;
        for (const std::string& item : items) {
            ResolutionOption option;
            if (pairs) {
                const size_t star = item.find('*');
                const std::string a = item.substr(0, star);
                // An item without a star inside a pair list gives an empty second half, and its
                // height reads as 0.
                const std::string b = star == std::string::npos ? std::string() : item.substr(star + 1);
                option.text = a + "x" + b;
                option.width = ReadDecimal(a.c_str());
                option.height = ReadDecimal(b.c_str());
            } else {
                // Left open on purpose: the text stays "1920x" until the height list adds its
                // part.
                option.text = item + "x";
                option.width = ReadDecimal(item.c_str());
            }
            list.push_back(option);
        }
    } else if (name == "videoResolutionHeight") {
        // In pair notation the width call has already filled in the heights, so adding them again
        // would spoil the texts.
        if (items.empty() || items.front().find('*') != std::string::npos)
            return;
        std::vector<ResolutionOption>& list = input->Resolutions();
        // Widths and heights belong together by position: "1920,1280" with "1080,720" gives
        // 1920x1080 and 1280x720. Surplus heights are ignored. This relies on the width call
        // having just rebuilt the list, since texts are appended.
        for (size_t k = 0; k < items.size() && k < list.size(); ++k) {
            list[k].text += items[k];
            list[k].height = ReadDecimal(items[k].c_str());
        }
    } else if (name == "maxFrameRate") {
        std::list<int32_t>& rates = input->FrameRates();
        rates.clear();
        for (const std::string& item : items) {
            const int32_t rate = ReadDecimal(item.c_str());
            // Anything below 100 would divide to a rate of 0, so it is not offered as a choice.
            if (rate >= 100)
                rates.push_back(rate / 100);
        }
    } else if (name == "videoScanType") {
        m_device->SetVideoScanType(optionList);
    }
}

bool CHikProtocolCommon::UpdateStreamingChannel(TiXmlHandle reply, const NameValueList& settings,
                                                const std::string& path)
{
    TiXmlHandle video = reply.FirstChild("StreamingChannel").FirstChild("Video");
    // Only elements the device sent with a text are changed; a setting the document does not have
    // is skipped, so no unknown element is sent to the device.
    for (const auto& pair : settings) {
        TiXmlHandle element = video.FirstChild(pair.first.c_str());
        if (ElementText(element) != nullptr)
            element.ToElement()->FirstChild()->SetValue(pair.second.c_str());
    }
    const std::string& scanType = m_device->GetVideoScanType();
    TiXmlElement* videoElement = video.ToElement();
    // The stored scan type is added only when the document lacks the element, so one sent by the
    // device is kept.
    if (!scanType.empty() && videoElement != nullptr && videoElement->FirstChildElement("videoScanType") == nullptr) {
        TiXmlElement scan("videoScanType");
        // InsertEndChild stores a copy, which is why the local element and text may go out of
        // scope after the block.
        scan.InsertEndChild(TiXmlText(scanType.c_str()));
        videoElement->InsertEndChild(scan);
    }
    std::string body;
    if (DocumentToString(reply, body))
        m_device->SendPut(path.c_str(), body);
    // Unlike PutThenGet, this reads the channel again even when no body could be made, so the
    // model is still brought in line with the device.
    m_device->SendGet(path.c_str(), Bind(&IHikProtocol::OnStreamingChannel));
    return false;
}

// ---- handlers whose features come with the I/O, time, mask and preset handling ----

} // namespace hik
