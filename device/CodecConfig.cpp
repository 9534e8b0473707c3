// The host's Codec elements: each stream's codec, size, rate, quality and rate control compared with
// what its input holds, the differences sent as one streaming-channel update; the main stream's motion
// grid and sensitivity; the audio channels.

#include "device/CodecConfig.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/HostAttributes.h"
#include "device/StreamSettingsApply.h"
#include "device/protocol/HikProtocol.h"
#include "device/protocol/HikProtocolIsapi.h"
#include "device/protocol/HikProtocolLegacy.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

// Row stride in bits of the grid the legacy motion writer reads.
const int32_t GridRowStrideBits = 24;
// Matched against the Number of an AudioChannel element, not of a video Channel.
const int32_t TalkBackNumber = 8;
// Beyond any device's stream: a larger size or rate is a fault in the document.
const int32_t MaxDimension = 16384;
// The rate is later multiplied by 100, so this bound also keeps the product small: 1000 gives
// 100000, far inside 32 bits.
const int32_t MaxFrameRate = 1000;

struct CodecNameRow {
    int32_t codec;
    const char* name;
};

// MJPEG has no row because CodecName falls back to it. A codec added here needs the exact text the
// device expects, as the name goes unchanged into the update.
const CodecNameRow CodecNameRows[] = {
    {VideoCodecH265, "H.265"},
    {VideoCodecH264, "H.264"},
    {VideoCodecMpeg4, "MPEG4"},
};

// Whether the device already holds what a sensitivity level writes: its scale is coarser than the
// host's, so the level read back may differ from the one the host sent.
bool DeviceHoldsSensitivity(const hik::IHikProtocol& protocol, const CInput& input, int32_t level)
{
    // Both levels go through the same conversion before they are compared, so two host levels that
    // fall on one device step count as equal and cause no write.
    const int32_t current = input.GetMotionSensitivity();
    if (protocol.GetApiKind() == hik::ApiKindIsapi)
        return hik::CHikProtocolIsapi::ScaleSensitivityLevel(level, input.motionSensitivityRange) ==
               hik::CHikProtocolIsapi::ScaleSensitivityLevel(current, input.motionSensitivityRange);
    return hik::CHikProtocolLegacy::LevelToLegacySensitivity(level) ==
           hik::CHikProtocolLegacy::LevelToLegacySensitivity(current);
}

} // namespace

// Searches the table by number. The result is a string literal, so it is never null and callers
// need not free or copy it.
const char* CodecName(int32_t codec)
{
    for (const CodecNameRow& row : CodecNameRows)
        if (row.codec == codec)
            return row.name;
    return "MJPEG";
}

// Stores the host's quality level in the input and, once the device has started, queues it for the
// caller's update. True means the level was taken as new, even if nothing was queued. JPEG keeps
// its level on the input itself, other codecs in the constant-quality mode of their rate control.
bool CDevice::ApplyQuality(TiXmlElement* channel, CInput* input,
                           std::vector<std::pair<std::string, std::string>>& updates)
{
    if (channel == nullptr || input == nullptr)
        return false;
    const std::string logName = GetLogName();
    // The host's Standard decides, not the input's codec, so a document that changes codec and
    // quality together stores the level in the right place. The result is ignored: the input's
    // codec is the default when no Standard can be read.
    int32_t standard = input->GetCodec();
    ReadHostNumber(*channel, "Standard", standard, logName);
    int32_t level = 0;
    if (!ReadHostNumber(*channel, "Quality", level, logName))
        return false;
    // Stays null when the stream has no rate control or no constant-quality mode; the branches
    // below depend on that.
    std::shared_ptr<SS::UIntVariable> cqQuality;
    if (input->StreamSettings().RateControl)
        if (std::shared_ptr<SS::BitrateXmlClass> cq = input->StreamSettings().RateControl->Mode(SS::ModeCq))
            cqQuality = cq->Quality;
    // The level the input already holds needs no second update.
    if (standard == VideoCodecJpeg) {
        if (input->GetQualityLevel() == level)
            return false;
        input->SetQualityLevel(level);
    } else if (cqQuality) {
        // Compared in 64 bits so that sign matters: a stored 4294967295 does not match a level of
        // -1.
        if (int64_t(cqQuality->Value) == level)
            return false;
        // A negative level becomes 0, because casting -1 to uint32_t would give 4294967295.
        cqQuality->Value = level < 0 ? 0u : uint32_t(level);
    }
    if (m_starting)
        return true;
    updates.emplace_back("fixedQuality", input->QualityLevelText(level));
    input->Restart(false);
    return true;
}

// Returns 1 when a setting changed, else 0. A new Standard is reported through codecChanged
// instead, which is set here but not cleared, so the caller must initialise it. While starting,
// codec, size and rate differences are skipped, but Enabled, quality and audio are still taken
// into the input.
int32_t CDevice::ApplyCodecConfig(TiXmlElement* codec, uint32_t streamType, bool starting, bool& codecChanged)
{
    TiXmlElement* encoder = codec != nullptr ? codec->FirstChildElement("Encoder") : nullptr;
    if (encoder == nullptr)
        return 0;
    const std::string logName = GetLogName();
    int32_t changed = 0;

    for (TiXmlElement* channel = encoder->FirstChildElement("Channel"); channel != nullptr;
         channel = channel->NextSiblingElement("Channel")) {
        int32_t number = -1;
        // Negative numbers must stop here: the cast below would turn -1 into input 4294967295.
        if (!ReadHostNumber(*channel, "Number", number, logName) || number < 0)
            continue;
        CInput* input = GetInput(uint32_t(number), streamType);
        if (input == nullptr)
            continue;
        hik::NameValueList updates;
        int32_t value = 0;

        // Enabled is the input's own state and adds nothing to the device update. Only switching
        // on asks for the inputs to be restarted.
        if (ReadHostNumber(*channel, "Enabled", value, logName) && (value != 0) != input->IsEnabled()) {
            input->ClearLastAttempt();
            input->SetEnabled(value != 0);
            changed = 1;
            if (value != 0)
                m_restartInputsPending = true;
        }
        // Standard 6 on an input that holds 5 queues videoCodecType "H.265". The input's codec
        // number is not set here.
        if (ReadHostNumber(*channel, "Standard", value, logName) && value != input->GetCodec() && !starting) {
            codecChanged = true;
            updates.emplace_back("videoCodecType", CodecName(value));
            input->Restart(true);
            m_restartInputsPending = true;
        }
        int32_t width = 0;
        int32_t height = 0;
        const bool hasWidth = ReadHostNumberWithin(*channel, "Width", 1, MaxDimension, width, logName);
        const bool hasHeight = ReadHostNumberWithin(*channel, "Height", 1, MaxDimension, height, logName);
        // Width and height count only as a pair. If either is absent or out of range the size
        // stays; if just one differs, both are still sent.
        if (hasWidth && hasHeight && !starting && (width != input->GetWidth() || height != input->GetHeight())) {
            updates.emplace_back("videoResolutionWidth", std::to_string(width));
            updates.emplace_back("videoResolutionHeight", std::to_string(height));
            input->Restart(true);
            m_restartInputsPending = true;
            changed = 1;
        }
        if (ReadHostNumberWithin(*channel, "Framerate", 1, MaxFrameRate, value, logName) && !starting &&
            value != input->GetFrameRate()) {
            // The device counts in hundredths of a frame per second: 25 becomes 2500.
            updates.emplace_back("maxFrameRate", std::to_string(value * 100));
            input->Restart(true);
            m_restartInputsPending = true;
            changed = 1;
        }
        // Called during start too, since it checks m_starting itself and then only stores the
        // level.
        if (ApplyQuality(channel, input, updates)) {
            m_restartInputsPending = true;
            changed = 1;
        }
        if (const TiXmlElement* settings = channel->FirstChildElement("StreamSettings")) {
            // A failure here costs only this channel's StreamSettings: updates queued above still
            // go out, and the remaining channels are still handled.
            try {
                bool sendNeeded = false;
                if (ApplyStreamSettings(input->StreamSettings(), updates, settings, starting, codecChanged,
                                        sendNeeded)) {
                    m_restartInputsPending = true;
                    changed = 1;
                }
            } catch (const std::exception& error) {
                ipPlugin::Log(LogWarning, "%s - Ignoring the host's StreamSettings of channel %d: %s.", logName.c_str(),
                              number, error.what());
            }
        }
        if (!updates.empty() && m_protocol != nullptr) {
            hik::IHikProtocol* protocol = m_protocol;
            const std::string path = protocol->GetStreamingChannelPath(number, int32_t(streamType));
            // The changes are merged into the device's own reply, so the GET must come first. The
            // callback copies the list and path, which are locals of this loop pass.
            SendGet(path.c_str(), [protocol, updates, path](TiXmlHandle reply) {
                return protocol->UpdateStreamingChannel(reply, updates, path);
            });
        }
        if (streamType == 0)
            ApplyMotionSettings(*channel, input, starting);
    }

    int32_t audioChannels = 0;
    for (TiXmlElement* audio = encoder->FirstChildElement("AudioChannel"); audio != nullptr;
         audio = audio->NextSiblingElement("AudioChannel")) {
        int32_t number = -1;
        if (!ReadHostNumber(*audio, "Number", number, logName) || number < 0)
            continue;
        // Tested before the input lookup, so this number is neither taken for an input nor counted
        // below.
        if (number == TalkBackNumber) {
            // The talk-back output: configured here, but no audio input of the device.
            CInput* first = GetInput(0, 0);
            if (first == nullptr)
                continue;
            if (first->AudioOutput().ReadConfig(audio))
                changed = 1;
            continue;
        }
        CInput* input = GetInput(uint32_t(number), streamType);
        if (input == nullptr)
            continue;
        ++audioChannels;
        int32_t enabled = 0;
        if (ReadHostNumber(*audio, "Enabled", enabled, logName) && (enabled != 0) != input->settings.audioWanted) {
            input->settings.audioWanted = enabled != 0;
            input->Restart(false);
            changed = 1;
        }
    }
    // The first non-zero count stays; later documents do not alter it.
    if (m_audioInputCount == 0)
        m_audioInputCount = audioChannels;
    return changed;
}

// The mask is handled before the sensitivity because gridSent decides how the sensitivity may be
// sent.
void CDevice::ApplyMotionSettings(const TiXmlElement& channel, CInput* input, bool starting)
{
    const std::string logName = GetLogName();
    hik::IHikProtocol* protocol = m_protocol;
    const int32_t number = int32_t(input->GetNumber());
    bool gridSent = false;
    if (const char* mask = channel.Attribute("Mask")) {
        // Parsed into a copy, so a mask that is too short leaves the input's grid as it was.
        MotionGrid grid = input->Grid();
        if (!starting && grid.SetText(mask) == 0) {
            ipPlugin::Log(LogWarning, "%s - Ignoring the host's motion Mask of channel %d: too short.", logName.c_str(),
                          number);
        } else if (!starting && std::memcmp(grid.Data(), input->Grid().Data(), MotionGridSize) != 0 &&
                   protocol != nullptr) {
            // Stored before the request because the callback is handed the input, not the grid.
            // The input must therefore outlive the request.
            input->Grid() = grid;
            const std::string regions = protocol->GetMotionRegionsPath(number);
            if (!regions.empty())
                SendDelete(regions.c_str());
            SendGet(protocol->GetMotionDetectionPath(number).c_str(), [protocol, input](TiXmlHandle reply) {
                return protocol->UpdateMotionDetectionRegion(reply, input, GridRowStrideBits);
            });
            gridSent = true;
        }
    }
    int32_t level = 0;
    if (!ReadHostNumber(channel, "Sensitivity", level, logName))
        return;
    // Held within 1 to 10: 0 becomes 1 and 15 becomes 10.
    level = std::max(1, std::min(10, level));
    if (starting) {
        input->SetMotionSensitivity(level);
        return;
    }
    if (protocol == nullptr || DeviceHoldsSensitivity(*protocol, *input, level))
        return;
    if (gridSent && protocol->GetApiKind() != hik::ApiKindIsapi) {
        // The legacy grid writer PUTs the input's sensitivity with the new regions. A sensitivity
        // write of its own would be read before that PUT went out and carry the regions the DELETE
        // emptied, undoing the grid.
        input->SetMotionSensitivity(level);
        return;
    }
    // Reached when no grid was sent or the device speaks ISAPI. The callback carries the level
    // itself, as the input has not been given it here.
    SendGet(protocol->GetMotionDetectionPath(number).c_str(), [protocol, level, input](TiXmlHandle reply) {
        return protocol->UpdateMotionSensitivity(reply, level, input);
    });
}
