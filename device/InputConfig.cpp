// The per-input half of a host Device element: its Video, Audio, Codec, PTZ, Trigger and Context
// children. What the plug-in keeps for the host is stored; what lives on the device (privacy mask,
// image levels, streams) is sent to it, or only stored while the stored configuration is loaded.
// Only what differs from what the inputs hold counts as a change or reaches the device, so the same
// document applied again sends nothing.

#include "core/ipPlugin.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/HostAttributes.h"
#include "device/protocol/HikProtocol.h"

#include <tinyxml.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

// An audio Input with this Number describes the talk-back output. It lies above MaxInputNumber, so
// InputOf would refuse it, and ApplyAudio has to pick it out first.
const int32_t TalkBackNumber = 8;
// The highest Number that InputOf accepts, itself included: 0 to 4 pass and 5 is refused.
const int32_t MaxInputNumber = 4;

// The device's image level names, in the order the host's attributes are applied.
struct ImageLevelRow {
    // The attribute is looked up on the host's Input element, the deviceName on CInput. Every
    // deviceName needs a row in the table behind CInput::ColorLevel, since ApplyImageLevels uses
    // the returned pointer directly.
    const char* attribute;
    const char* deviceName;
};

const ImageLevelRow ImageLevels[] = {
    {"Brightness", "brightnessLevel"},
    {"Contrast", "contrastLevel"},
    {"Hue", "hueLevel"},
    {"Saturation", "saturationLevel"},
};

// The stored copy of a host element, replaced when the host's differs.
bool ReplaceIfDifferent(TiXmlElement*& stored, const TiXmlElement* host)
{
    // An element the host left out keeps the stored copy, so leaving one out is no way to delete
    // it.
    if (host == nullptr || SameElement(stored, host))
        return false;
    ZelmarRTSPInput::ReplaceElement(stored, host);
    return true;
}

// One pass over one Device element. The two flags gather results across all parts of the document,
// so an object serves a single Apply and is then dropped.
class InputElementReader {
public:
    InputElementReader(CDevice& device, bool initial)
        : m_device(device),
          m_initial(initial),
          m_log(device.GetLogName())
    {
    }

    // Returns whether any part changed something. The device-wide parts come first and the Context
    // elements last, so where both describe the same input, the Context's values are the ones that
    // remain.
    bool Apply(TiXmlElement* element)
    {
        ApplyVideo(element->FirstChildElement("Video"));
        ApplyAudio(element->FirstChildElement("Audio"));
        // A stored configuration describes the device as it was: its audio-input count stands, and is
        // not raised by the codec part's audio channels (the description would then differ from the
        // one it was loaded from).
        const int32_t audioInputs = m_device.GetAudioInputCount();
        // The device-wide Codec is applied as stream type 0. The result only ever raises
        // m_changed; assigning it would lose a change found in the video or audio part.
        if (m_device.ApplyCodecConfig(element->FirstChildElement("Codec"), 0, m_device.IsStarting(), m_codecChanged))
            m_changed = true;
        if (m_initial)
            m_device.SetAudioInputCount(audioInputs);
        ApplyPtz(element->FirstChildElement("PTZ"));
        ApplyTrigger(element->FirstChildElement("Trigger"));
        int32_t streamType = 0;
        for (TiXmlElement* context = element->FirstChildElement("Context"); context != nullptr;
             context = context->NextSiblingElement("Context")) {
            ReadHostNumber(*context, "Number", streamType, m_log);
            ApplyContext(*context, streamType);
        }
        return m_changed;
    }

private:
    // The input an element's Number names; null (logged when malformed) for none.
    CInput* InputOf(const TiXmlElement& element, int32_t streamType, bool create = true)
    {
        int32_t number = -1;
        // The signs are tested before the casts below, where -1 would become 4294967295. A Context
        // numbered 2 therefore reaches no input through here, although its Codec elements are
        // still handed to ApplyCodecConfig.
        if (!ReadHostNumber(element, "Number", number, m_log) || number < 0 || number > MaxInputNumber ||
            streamType < 0 || streamType > 1)
            return nullptr;
        // Without create only the inputs the device already holds are searched and GetInput is not
        // called, so a Delete for an unknown stream does nothing. The list may hold null entries.
        if (!create) {
            for (CInput* input : m_device.Inputs())
                if (input != nullptr && input->GetNumber() == uint32_t(number) &&
                    input->GetStreamType() == uint32_t(streamType))
                    return input;
            return nullptr;
        }
        return m_device.GetInput(uint32_t(number), uint32_t(streamType));
    }

    // Callers put the replacing call in the argument, where it runs before the || is looked at.
    // Written as m_changed || ReplaceIfDifferent(...), the replacement would be skipped once
    // anything had changed.
    void SetChanged(bool changed) { m_changed = m_changed || changed; }

    // Serves both the Video inputs and the Context inputs. The two times are independent: one that
    // is missing or unreadable keeps its held value while the other is still applied.
    void ApplyMotion(const TiXmlElement* motion, CInput* input)
    {
        if (motion == nullptr)
            return;
        int32_t value = 0;
        if (ReadHostNumber(*motion, "PreMotion", value, m_log) && value != input->preMotion) {
            input->preMotion = value;
            m_changed = true;
        }
        if (ReadHostNumber(*motion, "PostMotion", value, m_log) && value != input->GetPostMotion()) {
            input->SetPostMotion(value);
            m_changed = true;
        }
    }

    void ApplyName(const TiXmlElement& element, CInput* input)
    {
        const char* name = element.Attribute("Name");
        // A missing Name keeps the held one, but an empty Name is a value like any other and
        // replaces it.
        if (name != nullptr && input->GetName() != name) {
            input->SetName(name);
            m_changed = true;
        }
    }

    // Reads the host's rectangle, holds it within the mask space, stores it through
    // SetPrivacyMask, and contacts the device only if the stored corners moved. While the stored
    // configuration is loaded nothing happens here, not even the reading.
    void ApplyPrivacyMask(const TiXmlElement* mask, CInput* input)
    {
        hik::IHikProtocol* protocol = m_device.GetProtocol();
        if (mask == nullptr || m_initial)
            return;
        int32_t left = 0, top = 0, width = 0, height = 0;
        // Every attribute is read, so each unusable one gets its line.
        const bool hasLeft = ReadHostNumber(*mask, "Left", left, m_log);
        const bool hasTop = ReadHostNumber(*mask, "Top", top, m_log);
        const bool hasWidth = ReadHostNumber(*mask, "Width", width, m_log);
        const bool hasHeight = ReadHostNumber(*mask, "Height", height, m_log);
        // A mask is taken only as a whole: with three usable numbers out of four, the held region
        // stays as it is.
        const bool all = hasLeft && hasTop && hasWidth && hasHeight;
        if (!all || protocol == nullptr)
            return;
        // Held within the host's mask space: a corner outside it, or a side below zero, would reach the
        // device as a region it never had.
        left = std::max(0, std::min(left, input->GetMaskWidth() - 1));
        top = std::max(0, std::min(top, input->GetMaskHeight() - 1));
        // The corner is settled first because the room for the sides depends on it. In a space 704
        // wide, left 700 and width 50 become 700 and 3, so left plus width ends at 703, the last
        // column.
        width = std::max(0, std::min(width, input->GetMaskWidth() - left - 1));
        height = std::max(0, std::min(height, input->GetMaskHeight() - top - 1));
        // This has to be a copy taken now, because SetPrivacyMask writes the input's region in
        // place and the old corners are needed for the comparison after it.
        const MotionRegion before = input->MaskRegion();
        const int32_t number = int32_t(input->GetNumber());
        if (!input->SetPrivacyMask(left, top, width, height, protocol->GetApiKind())) {
            ipPlugin::Log(LogWarning, "%s - Ignoring the host's privacy mask: the input's mask space is not known.",
                          input->GetLogName().c_str());
            return;
        }
        // Stored corners are compared rather than the host's numbers, so a mask that yields the
        // corners already held sends nothing.
        if (SameRegion(before, input->MaskRegion()))
            return;
        // The device's old regions go first in either case; for a removal this is the only
        // request.
        m_device.SendDelete(protocol->GetPrivacyMaskRegionsPath(number).c_str());
        // After the limits above no value is negative, so this means all four are exactly 0. A
        // host mask of -5 on every attribute ends up here as well and counts as a removal.
        if (left < 1 && top < 1 && width < 1 && height < 1) {
            m_changed = true; // the mask is removed
            return;
        }
        // The current mask document is fetched and UpdatePrivacyMask works from the reply. The
        // handler holds protocol and input as plain pointers, so both must live until the reply
        // has been handled.
        m_device.SendGet(protocol->GetPrivacyMaskPath(number).c_str(),
                         [protocol, input](TiXmlHandle reply) { return protocol->UpdatePrivacyMask(reply, input); });
    }

    // Compares corner by corner in stored order; the same rectangle listed from another corner
    // would count as different.
    static bool SameRegion(const MotionRegion& a, const MotionRegion& b)
    {
        for (size_t i = 0; i < a.corners.size(); ++i)
            if (a.corners[i].x != b.corners[i].x || a.corners[i].y != b.corners[i].y)
                return false;
        return true;
    }

    // Works on the host's scale of 0 to 100. While loading, values go straight into the input's
    // fields; otherwise the differing ones are collected and sent together in a single update.
    void ApplyImageLevels(const TiXmlElement& element, CInput* input)
    {
        hik::NameValueList levels;
        for (const ImageLevelRow& row : ImageLevels) {
            int32_t value = 0;
            if (!ReadHostNumberWithin(element, row.attribute, 0, 100, value, m_log))
                continue;
            int32_t* field = input->ColorLevel(row.deviceName);
            if (m_initial) {
                *field = value;
            } else if (value != *field) {
                // The comparison is made on the host's scale and only the value sent is converted.
                // With Brightness 60 against a held 50 and the other three unchanged, the list
                // gets one entry. The field itself is not written here.
                levels.emplace_back(row.deviceName, std::to_string(input->LevelToDevice(row.deviceName, value)));
            }
        }
        hik::IHikProtocol* protocol = m_device.GetProtocol();
        // While the stored configuration is loaded the list is always empty, so this return is
        // also what keeps loading from sending anything.
        if (levels.empty() || !m_device.IsEnabled() || protocol == nullptr)
            return;
        // The device's current colour document is fetched first and the new levels are applied to
        // that reply. The list is captured by copy because it is a local of this method.
        m_device.SendGet(
            protocol->GetColorPath(int32_t(input->GetNumber())).c_str(),
            [protocol, levels, input](TiXmlHandle reply) { return protocol->UpdateColor(reply, levels, input); });
    }

    void ApplyVideo(const TiXmlElement* video)
    {
        if (video == nullptr)
            return;
        int32_t count = 0;
        // The video count is the host's own attribute, unlike the audio count, which is taken from
        // the elements. Without the attribute the device's count stays.
        if (ReadHostNumber(*video, "Inputs", count, m_log))
            m_device.SetVideoInputCount(count);
        for (const TiXmlElement* element = video->FirstChildElement("Input"); element != nullptr;
             element = element->NextSiblingElement("Input")) {
            // Inputs listed directly under the Device element always mean stream type 0; the other
            // stream type is reached through a Context.
            CInput* input = InputOf(*element, 0);
            if (input == nullptr)
                continue;
            ApplyMotion(element->FirstChildElement("Motion"), input);
            ApplyPrivacyMask(element->FirstChildElement("Mask"), input);
            SetChanged(ReplaceIfDifferent(input->osd, element->FirstChildElement("OSD")));
            SetChanged(ReplaceIfDifferent(input->schedule, element->FirstChildElement("Schedule")));
            SetChanged(ReplaceIfDifferent(input->digitalPtz, element->FirstChildElement("DigPTZ")));
            ApplyName(*element, input);
            ApplyImageLevels(*element, input);
        }
    }

    // Without an Audio element the audio-input count is left alone, but an Audio element with no
    // Input in it sets the count to 0.
    void ApplyAudio(const TiXmlElement* audio)
    {
        if (audio == nullptr)
            return;
        int32_t count = 0;
        for (const TiXmlElement* element = audio->FirstChildElement("Input"); element != nullptr;
             element = element->NextSiblingElement("Input")) {
            int32_t number = -1;
            if (!ReadHostNumber(*element, "Number", number, m_log))
                continue;
            if (number == TalkBackNumber) {
                // The talk-back output is described by its own count beside the audio inputs; counting
                // it here too would describe one audio input more than the device has.
                CInput* first = m_device.GetInput(0, 0);
                if (first != nullptr && first->AudioOutput().ReadConfig(element))
                    m_changed = true;
                continue;
            }
            // Counted before InputOf judges the number, so an element numbered 6 still counts
            // although it names no input here. Elements numbered 0, 1 and 8 give a count of 2.
            ++count;
            CInput* input = InputOf(*element, 0);
            if (input == nullptr)
                continue;
            SetChanged(ReplaceIfDifferent(input->audioSchedule, element->FirstChildElement("Schedule")));
            const char* name = element->Attribute("Name");
            if (name != nullptr && input->audioName != name) {
                input->audioName = name;
                m_changed = true;
            }
        }
        m_device.SetAudioInputCount(count);
    }

    // Names and tour stops are rebuilt from the document, so whatever the host left out is
    // dropped. The tour's enabled, dwell and idle values start from the held ones and survive when
    // missing.
    void ApplyPresets(const TiXmlElement& presets)
    {
        int32_t number = -1;
        if (!ReadHostNumber(presets, "Input", number, m_log) || number < 0)
            return;
        CInput* input = m_device.GetInput(uint32_t(number), 0);
        if (input == nullptr)
            return;
        std::map<int32_t, std::string> names;
        // Changes are made on a copy, so the input's own tour stays intact for the comparison at
        // the end.
        TourState tour = input->tour;
        tour.slots.fill(0);
        for (const TiXmlElement* preset = presets.FirstChildElement("Preset"); preset != nullptr;
             preset = preset->NextSiblingElement("Preset")) {
            const char* name = preset->Attribute("Name");
            int32_t presetNumber = 0;
            if (name == nullptr || !ReadHostNumber(*preset, "Number", presetNumber, m_log))
                continue;
            // If two presets share a Number, the later one's name wins.
            names[presetNumber] = name;
            for (const TiXmlElement* stop = preset->FirstChildElement("Tour"); stop != nullptr;
                 stop = stop->NextSiblingElement("Tour")) {
                int32_t position = 0;
                // Positions count from 1 and slots from 0: preset 5 with stops at positions 1 and
                // 3 fills slots 0 and 2. Positions outside the slots are dropped, and a position
                // given twice keeps the later preset.
                if (ReadHostNumber(*stop, "Position", position, m_log) && position >= 1 && position <= TourState::Slots)
                    tour.slots[size_t(position - 1)] = presetNumber;
            }
        }
        int32_t value = 0;
        // Dwell and idle are looked at only when TourEnabled is readable; without it both keep
        // their held values even if the host sent new ones.
        if (ReadHostNumber(presets, "TourEnabled", value, m_log)) {
            tour.enabled = value != 0;
            if (ReadHostNumber(presets, "TourDwell", value, m_log))
                tour.dwell = value;
            if (ReadHostNumber(presets, "TourIdle", value, m_log))
                tour.idle = value;
        }
        // This is a reference into the input, so the comparison has to come before the assignments
        // below, or the tour would be compared with itself.
        const TourState& old = input->tour;
        if (names != input->presetNames || tour.slots != old.slots || tour.enabled != old.enabled ||
            tour.dwell != old.dwell || tour.idle != old.idle)
            m_changed = true;
        input->presetNames = names;
        input->tour = tour;
        // The operator's hold ends with a new preset configuration: tours and alarm presets run again.
        input->presetState.manual = false;
    }

    void ApplyPtz(const TiXmlElement* ptz)
    {
        if (ptz == nullptr)
            return;
        int32_t enabled = 0;
        // Any non-zero number means enabled, and the comparison is between truth values, so a 2
        // for a device already enabled is no change.
        if (ReadHostNumber(*ptz, "Enabled", enabled, m_log) && (enabled != 0) != m_device.IsPtzEnabled()) {
            m_device.SetPtzEnabled(enabled != 0);
            m_changed = true;
        }
        for (const TiXmlElement* presets = ptz->FirstChildElement("Presets"); presets != nullptr;
             presets = presets->NextSiblingElement("Presets"))
            ApplyPresets(*presets);
    }

    void ApplyTrigger(const TiXmlElement* trigger)
    {
        if (trigger == nullptr)
            return;
        int32_t count = 0;
        if (ReadHostNumber(*trigger, "Inputs", count, m_log))
            m_device.SetAlarmInputCount(count);
        for (const TiXmlElement* element = trigger->FirstChildElement("Input"); element != nullptr;
             element = element->NextSiblingElement("Input")) {
            const char* name = element->Attribute("Name");
            int32_t number = 0, closed = 0;
            // Name, Number and polarity are all required; an element lacking one of them is passed
            // over whole, its name included.
            if (name == nullptr || !ReadHostNumber(*element, "Number", number, m_log) ||
                !ReadHostNumber(*element, "NormallyClosed", closed, m_log))
                continue;
            AlarmInputRecord* record = m_device.GetAlarmInput(number);
            if (record == nullptr)
                continue;
            // A new name alone is kept without a new description.
            record->name = name;
            // Only 0 and 1 are polarities. With any other number the name above is still kept, but
            // the polarity stays and nothing is updated.
            if ((closed == 0 || closed == 1) && record->normallyClosed != (closed == 1)) {
                // Set before the call below, which is handed only the input's number and not the
                // new polarity.
                record->normallyClosed = closed == 1;
                m_device.UpdateAlarmInputPolarity(number);
                m_changed = true;
            }
        }
        if (ReadHostNumber(*trigger, "Outputs", count, m_log))
            m_device.SetRelayOutputCount(count);
        for (const TiXmlElement* element = trigger->FirstChildElement("Output"); element != nullptr;
             element = element->NextSiblingElement("Output")) {
            const char* name = element->Attribute("Name");
            int32_t number = 0, low = 0;
            if (name == nullptr || !ReadHostNumber(*element, "Number", number, m_log) ||
                !ReadHostNumber(*element, "NormallyLow", low, m_log))
                continue;
            RelayOutputRecord* record = m_device.GetRelayOutput(number);
            if (record == nullptr)
                continue;
            const uint8_t state = low != 0 ? 1 : 0;
            // The current state is reset along with the normal one. A record whose current state
            // is 1 and normal state 0 therefore counts as changed under NormallyLow 0, even when
            // its name and normal state already match.
            if (record->name != name || record->normalState != state || record->currentState != state) {
                record->name = name;
                record->normalState = state;
                record->currentState = state;
                m_changed = true;
            }
        }
    }

    // The codecs of the context are applied before its inputs. An Input element without Delete is
    // itself the host's request for that stream; one with Delete withdraws the request.
    void ApplyContext(const TiXmlElement& context, int32_t streamType)
    {
        // The sign is tested here because the codec part does not go through InputOf, and the cast
        // would turn a negative type into a huge one.
        for (const TiXmlElement* codec = context.FirstChildElement("Codec"); codec != nullptr;
             codec = codec->NextSiblingElement("Codec"))
            if (streamType >= 0 && m_device.ApplyCodecConfig(const_cast<TiXmlElement*>(codec), uint32_t(streamType),
                                                             m_device.IsStarting(), m_codecChanged))
                m_changed = true;
        for (const TiXmlElement* video = context.FirstChildElement("Video"); video != nullptr;
             video = video->NextSiblingElement("Video"))
            for (const TiXmlElement* element = video->FirstChildElement("Input"); element != nullptr;
                 element = element->NextSiblingElement("Input")) {
                // The presence of the attribute decides, not its number: Delete="0" withdraws the
                // stream just as Delete="1" does.
                if (element->Attribute("Delete") != nullptr) {
                    // A Delete that is no number is skipped with its element: it asks for no stream either.
                    int32_t any = 0;
                    if (!ReadHostNumber(*element, "Delete", any, m_log))
                        continue;
                    CInput* input = InputOf(*element, streamType, false);
                    // A stream that was not requested is left alone, so the same Delete applied
                    // twice counts as a change only once.
                    if (input != nullptr && input->IsHostRequested()) {
                        // Clearing the request restarts the stream with its URL cleared.
                        input->SetHostRequested(false);
                        m_changed = true;
                    }
                    continue;
                }
                CInput* input = InputOf(*element, streamType);
                if (input == nullptr)
                    continue;
                if (!input->IsHostRequested()) {
                    input->SetHostRequested(true);
                    m_changed = true;
                }
                ApplyName(*element, input);
                SetChanged(ReplaceIfDifferent(input->osd, element->FirstChildElement("OSD")));
                SetChanged(ReplaceIfDifferent(input->schedule, element->FirstChildElement("Schedule")));
                ApplyMotion(element->FirstChildElement("Motion"), input);
                SetChanged(ReplaceIfDifferent(input->digitalPtz, element->FirstChildElement("DigPTZ")));
            }
    }

    CDevice& m_device;
    // True while the stored configuration is loaded: image levels are then only stored, the
    // privacy mask is not touched, and the audio-input count is restored after the codec part.
    const bool m_initial;
    const std::string m_log;
    // Goes from false to true and never back during a pass.
    bool m_changed = false;
    // A stream's new codec makes every later stream of the document list all its rate-control values.
    bool m_codecChanged = false;
};

} // namespace

// Every call gets a fresh reader, so both change flags start out false. The element must not be
// null, as Apply reads its children at once.
bool CDevice::ApplyInputElements(TiXmlElement* device, bool initial)
{
    return InputElementReader(*this, initial).Apply(device);
}
