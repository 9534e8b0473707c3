// The device's element of the description document: what the host learns of the device and what the
// configuration file keeps of it, so every element here is one the device's configuration reads back.

#include "device/CDevice.h"

#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"
#include "device/CInput.h"
#include "device/protocol/HikProtocol.h"

#include <tinyxml.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

namespace {

// Written unchanged for every main input in DescribePtz; the device is not asked for either limit.
const int32_t kTourMax = 32;
const int32_t kMaxPresets = 32;
// Both figures go into each AudioChannel element. At 8000 samples a second, a buffer of 320
// samples holds 320 / 8000 = 0.04 seconds of sound.
const int32_t kAudioSampleRate = 8000;
const int32_t kAudioBufferSamples = 320;

// LinkEndChild takes ownership of the new element, so the pointer returned is only borrowed: it
// lives as long as the parent and must not be deleted. LinkEndChild returns a node, hence the
// conversion back to an element. The parent must not be null.
TiXmlElement* AddChild(TiXmlElement* parent, const char* name)
{
    return parent->LinkEndChild(new TiXmlElement(name))->ToElement();
}

// A clone is linked because the parent deletes its children; linking the stored element itself
// would give it two owners. A null pointer means nothing was stored, and no element is written.
void AddCopy(TiXmlElement* parent, const TiXmlElement* stored)
{
    if (stored != nullptr)
        parent->LinkEndChild(stored->Clone());
}

// The plugin's part of every media address built here. The plugin instance must exist by then, as
// its pointer is used unchecked.
uint32_t PluginId()
{
    return GetPluginInstance()->GetId();
}

// The codec ids the input offers on its parent: first, last and, when there are any, all of them.
void WriteCodecList(const CInput& input, TiXmlElement* codec)
{
    // GetCodecList receives both by reference; -1 is what the attributes show if it leaves them
    // untouched.
    int32_t first = -1;
    int32_t last = -1;
    const std::string steps = GetCodecList(input.Codecs(), first, last);
    codec->SetAttribute("MinStandard", first);
    codec->SetAttribute("MaxStandard", last);
    if (!steps.empty())
        codec->SetAttribute("Steps", steps);
}

// Main streams and sub-streams both take their quality from here, so the host sees the two on the
// same scale.
int32_t ChannelQuality(CInput& input)
{
    return SelectedCqQuality(input.StreamSettings(), uint32_t(input.GetCodec()), input.GetQualityLevel());
}

// The host's grid cell size: the picture's size over the grid's columns and rows (sides exchanged in
// corridor mode); 0 and 0 for a grid without rows or columns.
void MotionCellSize(const CInput& input, int32_t& width, int32_t& height)
{
    // Cleared before the grid is looked at, so the early return below leaves 0 and 0 and not the
    // caller's old values.
    width = 0;
    height = 0;
    const int32_t rows = input.GetMotionGridRows();
    const int32_t columns = input.GetMotionGridColumns();
    // Also guards the two divisions below against a zero divisor.
    if (rows <= 0 || columns <= 0)
        return;
    // For a 1920x1080 picture on 22 columns and 18 rows, a cell is 1920 / 22 = 87 wide and 1080 /
    // 18 = 60 high. In corridor mode the sides swap first, giving 1080 / 22 = 49 and 1920 / 18 =
    // 106. The division drops the remainder, so the cells can cover slightly less than the
    // picture: 22 * 87 is 1914.
    const int32_t across = input.IsCorridorMode() ? input.GetHeight() : input.GetWidth();
    const int32_t down = input.IsCorridorMode() ? input.GetWidth() : input.GetHeight();
    width = across / columns;
    height = down / rows;
}

// Used for main streams, where DescribeVideoInput first checks that the device supports motion,
// and for sub-streams, where AddInputDescription calls it without that check.
void WriteMotion(const CInput& input, TiXmlElement* parent)
{
    TiXmlElement* motion = AddChild(parent, "Motion");
    motion->SetAttribute("PreMotion", input.preMotion);
    motion->SetAttribute("PostMotion", input.GetPostMotion());
}

// Writes one main stream's picture settings and its stored schedule, digital PTZ and OSD elements.
// AddDescription must have settled the input's mask width and height beforehand, since the privacy
// mask is described in that space.
void DescribeVideoInput(const CDevice& device, CInput& input, TiXmlElement* video)
{
    TiXmlElement* entry = AddChild(video, "Input");
    entry->SetAttribute("Number", int32_t(input.GetNumber()));
    entry->SetAttribute("Name", input.GetName());
    entry->SetAttribute("Brightness", input.brightness);
    entry->SetAttribute("Contrast", input.contrast);
    entry->SetAttribute("Saturation", input.saturation);
    entry->SetAttribute("Hue", input.hue);
    AddCopy(entry, input.schedule);
    if (device.IsMotionSupported())
        WriteMotion(input, entry);
    // Declared in the order GetPrivacyMask takes them: top before left, height before width. All
    // four have the same type, so exchanged arguments would compile and silently give a wrong
    // rectangle.
    int32_t top = 0;
    int32_t left = 0;
    int32_t height = 0;
    int32_t width = 0;
    // Without a protocol object there is no API kind to ask for, and 0 is passed.
    input.GetPrivacyMask(top, left, height, width,
                         device.GetProtocol() != nullptr ? int32_t(device.GetProtocol()->GetApiKind()) : 0);
    TiXmlElement* mask = AddChild(entry, "Mask");
    mask->SetAttribute("Left", left);
    mask->SetAttribute("Top", top);
    mask->SetAttribute("Width", width);
    mask->SetAttribute("Height", height);
    AddCopy(entry, input.digitalPtz);
    AddCopy(entry, input.osd);
}

// Adds up to three kinds of entry to the shared encoder element for one main stream: its video
// channel, its audio channel, and whatever the audio output writes for talkback.
void DescribeChannels(const CDevice& device, CInput& input, TiXmlElement* encoder)
{
    const uint32_t number = input.GetNumber();
    TiXmlElement* channel = AddChild(encoder, "Channel");
    channel->SetAttribute("Number", int32_t(number));
    channel->SetAttribute("Enabled", input.IsEnabled() ? 1 : 0);
    channel->SetAttribute("Standard", input.GetCodec());
    channel->SetAttribute("Width", input.GetWidth());
    channel->SetAttribute("Height", input.GetHeight());
    channel->SetAttribute("Framerate", input.GetFrameRate());
    channel->SetAttribute("Quality", ChannelQuality(input));
    // The address the stream's frames carry, so the host matches them to this channel.
    channel->SetAttribute("ID",
                          std::to_string(MakeMediaAddress(PluginId(), uint32_t(device.GetDeviceNumber()), number)));
    input.StreamSettings().WriteXml(channel);
    // Without motion support the grid, its cell size and the sensitivity are left out altogether
    // and not written as zeros.
    if (device.IsMotionSupported()) {
        channel->SetAttribute("Mask", input.Grid().Text());
        int32_t cellWidth = 0;
        int32_t cellHeight = 0;
        MotionCellSize(input, cellWidth, cellHeight);
        channel->SetAttribute("MaskWidth", cellWidth);
        channel->SetAttribute("MaskHeight", cellHeight);
        channel->SetAttribute("Sensitivity", input.GetMotionSensitivity());
    }

    // Banks above 1 get no audio channel; AddDescription applies the same bank limit to the Audio
    // element, and the two should stay in step.
    if (input.GetAudioPresent() && device.GetBank() <= 1) {
        TiXmlElement* audio = AddChild(encoder, "AudioChannel");
        audio->SetAttribute("Number", int32_t(number));
        // The wanted setting, not whether sound is arriving at the moment.
        audio->SetAttribute("Enabled", input.settings.audioWanted ? 1 : 0);
        audio->SetAttribute("Standard", 0);
        audio->SetAttribute("SampleRate", kAudioSampleRate);
        audio->SetAttribute("BufSizeSamples", kAudioBufferSamples);
        // Built from the same plugin id and device number as the video address. Adding
        // kAudioChannelBase to the input number is what keeps the sound of an input apart from its
        // picture.
        audio->SetAttribute("ID", std::to_string(MakeMediaAddress(PluginId(), uint32_t(device.GetDeviceNumber()),
                                                                  number + kAudioChannelBase)));
    }
    // Stands outside the audio test, so the audio output is asked for every main stream, in every
    // bank.
    input.AudioOutput().WriteChannel(encoder, input.TalkbackAddress());
}

// Called only for a device with audio inputs. Talkback is written once, from the first input's
// audio output, followed by one Input entry for each main stream.
void DescribeAudio(const CDevice& device, const std::vector<CInput*>& inputs, TiXmlElement* element)
{
    TiXmlElement* audio = AddChild(element, "Audio");
    // The list can be empty when the device has reported no video inputs, and front() on an empty
    // vector is undefined.
    if (device.GetTalkBackChannelCount() > 0 && !inputs.empty())
        inputs.front()->AudioOutput().WriteOutput(audio);
    for (CInput* input : inputs) {
        TiXmlElement* entry = AddChild(audio, "Input");
        entry->SetAttribute("Number", int32_t(input->GetNumber()));
        // The stored name wins, then the description from the packet handler, then a fixed text.
        // The cast yields null both when there is no handler and when it is of another type, so
        // both cases end at the fixed text.
        std::string name = input->audioName;
        if (name.empty()) {
            const auto* handler = dynamic_cast<const AudioMediaSessionPacketHandler*>(input->GetAudioHandler());
            name = handler != nullptr ? handler->GetDescription() : "RTSP Audio";
        }
        entry->SetAttribute("Name", name);
        AddCopy(entry, input->audioSchedule);
    }
    // Counts audio inputs and talkback channels together, so one of each gives 2. It is not the
    // number of Input entries above, which follow the main video streams.
    audio->SetAttribute("Inputs", device.GetAudioInputCount() + device.GetTalkBackChannelCount());
}

// Writes the PTZ switches once for the device, then one Presets element for each main stream with
// its presets, their places in the tour and the tour's timing.
void DescribePtz(const CDevice& device, const std::vector<CInput*>& inputs, TiXmlElement* element)
{
    TiXmlElement* ptz = AddChild(element, "PTZ");
    ptz->SetAttribute("Supported", -1);
    ptz->SetAttribute("Enabled", device.IsPtzEnabled() ? 1 : 0);
    ptz->SetAttribute("Focus", 1);
    ptz->SetAttribute("Iris", 1);
    for (CInput* input : inputs) {
        TiXmlElement* presets = AddChild(ptz, "Presets");
        for (const auto& preset : input->presetNames) {
            TiXmlElement* entry = AddChild(presets, "Preset");
            entry->SetAttribute("Number", preset.first);
            entry->SetAttribute("Name", preset.second);
            // Slots count from 0 and positions from 1. A preset held in slots 0 and 2 gets two
            // Tour children, with positions 1 and 3. A slot whose number has no entry in
            // presetNames is not written.
            for (int32_t slot = 0; slot < TourState::Slots; ++slot)
                if (input->tour.slots[size_t(slot)] == preset.first)
                    AddChild(entry, "Tour")->SetAttribute("Position", slot + 1);
        }
        presets->SetAttribute("Input", int32_t(input->GetNumber()));
        presets->SetAttribute("TourEnabled", input->tour.enabled ? 1 : 0);
        presets->SetAttribute("TourDwell", input->tour.dwell);
        presets->SetAttribute("TourIdle", input->tour.idle);
        presets->SetAttribute("TourMax", kTourMax);
        presets->SetAttribute("MaxPresets", kMaxPresets);
    }
}

void DescribeTrigger(const CDevice& device, TiXmlElement* element)
{
    TiXmlElement* trigger = AddChild(element, "Trigger");
    trigger->SetAttribute("Inputs", device.GetAlarmInputCount());
    trigger->SetAttribute("Outputs", device.GetRelayOutputCount());
    // A missing record is skipped but its number is not reused. With three inputs and no record
    // for number 1, the Inputs attribute says 3 while the entries are numbered 0 and 2.
    for (int32_t i = 0; i < device.GetAlarmInputCount(); ++i) {
        const AlarmInputRecord* record = device.GetAlarmInput(i);
        if (record == nullptr)
            continue;
        TiXmlElement* entry = AddChild(trigger, "Input");
        entry->SetAttribute("Number", i);
        entry->SetAttribute("Name", record->name);
        entry->SetAttribute("NormallyClosed", record->normallyClosed ? 1 : 0);
    }
    for (int32_t i = 0; i < device.GetRelayOutputCount(); ++i) {
        const RelayOutputRecord* record = device.GetRelayOutput(i);
        if (record == nullptr)
            continue;
        TiXmlElement* entry = AddChild(trigger, "Output");
        entry->SetAttribute("Number", i);
        entry->SetAttribute("Name", record->name);
        entry->SetAttribute("NormallyLow", int32_t(record->normalState));
        entry->SetAttribute("Relay", 0);
    }
}

// ---- the running unions of the inputs' offers ----

// What the inputs offer together: their frame rates and resolutions, each once, in the order the
// inputs name them.
struct StreamOfferUnion {
    // The input's frame rates not yet present, then its resolutions whose text is not yet present.
    void Add(const CInput& input);
    // The rates joined by commas, such as "25,12,6"; empty when there are none.
    std::string FrameRateSteps() const;
    // The resolution of the largest area (the first of equal ones); null when there is none.
    const ResolutionOption* Largest() const;

    // Kept in order of first appearance, not sorted.
    std::list<int32_t> frameRates;
    // Largest returns a pointer into this vector, so a later Add may leave that pointer dangling.
    std::vector<ResolutionOption> resolutions;
};

void StreamOfferUnion::Add(const CInput& input)
{
    // After one input offering 25 and 12, another offering 12 and 30 adds only 30, giving 25, 12,
    // 30.
    for (int32_t rate : input.FrameRates())
        if (std::find(frameRates.begin(), frameRates.end(), rate) == frameRates.end())
            frameRates.push_back(rate);
    for (const ResolutionOption& option : input.Resolutions()) {
        // A side of 0 is no picture size: it would be divided by wherever the host scales to it.
        if (option.width <= 0 || option.height <= 0)
            continue;
        // The text alone is the key: options of equal size but different text both stay, and of
        // two with the same text the first one's sides are kept.
        const bool known = std::any_of(resolutions.begin(), resolutions.end(),
                                       [&option](const ResolutionOption& r) { return r.text == option.text; });
        if (!known)
            resolutions.push_back(option);
    }
}

std::string StreamOfferUnion::FrameRateSteps() const
{
    std::string steps;
    for (int32_t rate : frameRates)
        steps += (steps.empty() ? "" : ",") + std::to_string(rate);
    return steps;
}

const ResolutionOption* StreamOfferUnion::Largest() const
{
    const ResolutionOption* largest = nullptr;
    // The areas are multiplied in 64 bits so that large sides cannot overflow. The strict
    // comparison lets a later option win only when it is really larger: 2048x1536 (3145728)
    // replaces 1920x1080 (2073600), while an equal area does not.
    for (const ResolutionOption& option : resolutions)
        if (largest == nullptr || int64_t(option.width) * option.height > int64_t(largest->width) * largest->height)
            largest = &option;
    return largest;
}

} // namespace

// ---- the device's element ----

TiXmlElement* CDevice::AddDescription(TiXmlElement* devices)
{
    // Nothing is built or changed without a parent. Otherwise the element returned belongs to the
    // parent and is only lent to the caller.
    if (devices == nullptr)
        return nullptr;
    TiXmlElement* element = AddChild(devices, "Device");
    element->SetAttribute("Number", m_deviceNumber);
    element->SetAttribute("Enabled", m_enabled ? 1 : 0);
    ipcam::WriteAddressXml(m_endpoint, element);
    WriteHttpConfig(uint32_t(m_httpConfig), element);
    // The clear password goes to the host, which asks for it; OnDescriptionSent stores the
    // enciphered form in the element before the document is saved.
    ipcam::WriteCredentialsXml(m_credentials, element);
    element->SetAttribute("OEM", m_oem);
    element->SetAttribute("Name", m_model);
    element->SetAttribute("Serial", m_macAddress);
    element->SetAttribute("Firmware", m_firmware);

    // The main streams: the device's port, then what they offer together. Input 0 is asked even when
    // the device reported no inputs yet.
    const int32_t count = m_videoInputCount;
    // Borrowed pointers to the main streams that exist; the video, codec, audio and PTZ parts
    // below all walk this list.
    std::vector<CInput*> inputs;
    StreamOfferUnion offers;
    for (int32_t i = 0; i < std::max(count, 1); ++i) {
        CInput* input = GetInput(uint32_t(i), 0);
        if (input == nullptr)
            continue;
        // With a count of 0 the loop still runs once: input 0 then contributes its rates and
        // resolutions but is not listed, so it gets no Input or Channel entry.
        if (i < count) {
            // Building the description also updates the inputs: the port here, the mask size
            // below. The setter is called only when the port really differs.
            if (input->GetDeviceHttpPort() != m_endpoint.port)
                input->SetDeviceHttpPort(m_endpoint.port);
            inputs.push_back(input);
        }
        offers.Add(*input);
    }
    // The host's mask space is the largest picture; settled before the masks are described in it,
    // so the rectangle written is the one the next configuration reads back.
    CInput* first = GetInput(0, 0);
    if (const ResolutionOption* largest = offers.Largest()) {
        first->SetMaskWidth(largest->width);
        first->SetMaskHeight(largest->height);
    }
    // All main streams share one mask space. If input 0 offers 1920x1080 and input 1 offers
    // 2560x1440, both get 2560x1440. When no usable resolution was offered, the first input's
    // existing size is passed on instead.
    for (CInput* input : inputs) {
        input->SetMaskWidth(first->GetMaskWidth());
        input->SetMaskHeight(first->GetMaskHeight());
    }

    TiXmlElement* video = AddChild(element, "Video");
    video->SetAttribute("Inputs", count);
    for (CInput* input : inputs)
        DescribeVideoInput(*this, *input, video);

    TiXmlElement* codec = AddChild(element, "Codec");
    TiXmlElement* encoder = AddChild(codec, "Encoder");
    encoder->SetAttribute("Number", 0);
    // A device without video inputs is not running; otherwise a single stopped main stream is
    // enough to write 0.
    bool running = count > 0;
    for (CInput* input : inputs) {
        // The codec element is shared and SetAttribute replaces a value of the same name, so the
        // range left after the loop is that of the last main stream.
        WriteCodecList(*input, codec);
        DescribeChannels(*this, *input, encoder);
        running = running && input->IsRunning();
    }
    encoder->SetAttribute("Running", running ? 1 : 0);
    AddChild(codec, "Framerate")->SetAttribute("Steps", offers.FrameRateSteps());
    for (const ResolutionOption& option : offers.resolutions) {
        TiXmlElement* resolution = AddChild(codec, "Resolution");
        resolution->SetAttribute("Name", option.text);
        resolution->SetAttribute("Width", option.width);
        resolution->SetAttribute("Height", option.height);
    }

    if (m_audioInputCount > 0 && m_bank <= 1)
        DescribeAudio(*this, inputs, element);
    AddInputDescription(*this, element);
    if (m_ptzSupported)
        DescribePtz(*this, inputs, element);
    if (m_bank <= 1)
        DescribeTrigger(*this, element);
    return element;
}

// ---- the sub-streams ----

void CDevice::AddInputDescription(CDevice& device, TiXmlElement* element)
{
    // The four elements are built side by side and owned here until release() hands each to its
    // parent, so leaving early by an exception would free them.
    std::unique_ptr<TiXmlElement> context(new TiXmlElement("Context"));
    std::unique_ptr<TiXmlElement> video(new TiXmlElement("Video"));
    std::unique_ptr<TiXmlElement> codec(new TiXmlElement("Codec"));
    std::unique_ptr<TiXmlElement> encoder(new TiXmlElement("Encoder"));
    StreamOfferUnion offers;
    bool running = true;
    bool first = true;
    for (CInput* input : device.Inputs()) {
        // Stream type 0 is the main stream, which AddDescription has already described.
        if (input == nullptr || input->GetStreamType() == 0)
            continue;
        const uint32_t number = input->GetNumber();
        const uint32_t streamType = input->GetStreamType();
        // The sub-streams share one Context element, so its number is that of the last one
        // visited.
        context->SetAttribute("Number", int32_t(streamType));
        // A sub-stream the host did not request gets no Input entry, but its channel is still
        // described below.
        if (input->IsHostRequested()) {
            TiXmlElement* entry = AddChild(video.get(), "Input");
            entry->SetAttribute("Number", int32_t(number));
            entry->SetAttribute("Name", input->GetName());
            WriteMotion(*input, entry);
            AddCopy(entry, input->schedule);
            AddCopy(entry, input->digitalPtz);
            AddCopy(entry, input->osd);
        }
        offers.Add(*input);
        // Must follow offers.Add, which supplies the rates. At this point they are those of the
        // first sub-stream, whereas the resolutions are written after the loop and cover all
        // sub-streams.
        if (first) {
            WriteCodecList(*input, codec.get());
            AddChild(codec.get(), "Framerate")->SetAttribute("Steps", offers.FrameRateSteps());
            encoder->SetAttribute("Number", 0);
            first = false;
        }
        running = running && input->IsRunning();

        TiXmlElement* channel = AddChild(encoder.get(), "Channel");
        channel->SetAttribute("Number", int32_t(number));
        channel->SetAttribute("Enabled", input->IsEnabled() ? 1 : 0);
        channel->SetAttribute("Width", input->GetWidth());
        channel->SetAttribute("Height", input->GetHeight());
        channel->SetAttribute("Standard", input->GetCodec());
        channel->SetAttribute("Framerate", input->GetFrameRate());
        channel->SetAttribute("Quality", ChannelQuality(*input));
        // The stream type is part of this address; without it a sub-stream would be given the
        // arguments of the main stream with the same number.
        channel->SetAttribute(
            "ID", std::to_string(MakeMediaAddress(PluginId(), uint32_t(device.GetDeviceNumber()), number, streamType)));
        input->StreamSettings().WriteXml(channel);
    }
    for (const ResolutionOption& option : offers.resolutions) {
        TiXmlElement* resolution = AddChild(codec.get(), "Resolution");
        resolution->SetAttribute("Width", option.width);
        resolution->SetAttribute("Height", option.height);
        resolution->SetAttribute("Name", option.text);
    }
    // Each release() passes ownership to the parent, so the pointer is empty afterwards: the
    // encoder's last attribute has to be set before it is linked.
    context->LinkEndChild(video.release());
    encoder->SetAttribute("Running", running ? 1 : 0);
    codec->LinkEndChild(encoder.release());
    context->LinkEndChild(codec.release());
    element->LinkEndChild(context.release());
}
