// The device's element of the description: every part in its order, what the inputs offer together,
// the addresses the host matches frames by, and what the bank, PTZ and motion support leave out.
// The device is built in-process from what the device's replies would have stored; nothing is sent.

#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "network/DelayedExecutor.h"
#include "tests/device/XmlTestSupport.h"
#include "tests/network/HostCapture.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The names of an element's children, or of its attributes, in document order.
std::string Children(const TiXmlElement* element)
{
    // Names are joined by one space with none in front, so two Input children give "Input Input".
    // A null element gives the same empty string as one without children, so a missing part shows
    // up as a failed comparison and not as a crash.
    std::string names;
    for (const TiXmlElement* child = element != nullptr ? element->FirstChildElement() : nullptr; child != nullptr;
         child = child->NextSiblingElement())
        names += (names.empty() ? "" : " ") + std::string(child->Value());
    return names;
}

// TinyXML keeps attributes in the order they were first set, so comparing this string checks the
// writing order as well as the names. Null gives an empty string, as in Children().
std::string Attributes(const TiXmlElement* element)
{
    std::string names;
    for (const TiXmlAttribute* a = element != nullptr ? element->FirstAttribute() : nullptr; a != nullptr;
         a = a->Next())
        names += (names.empty() ? "" : " ") + std::string(a->Name());
    return names;
}

// "(none)" keeps a missing attribute, or a missing element, apart from an attribute that is there
// but empty.
std::string Attr(const TiXmlElement* element, const char* name)
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    return value != nullptr ? value : "(none)";
}

// Each name steps to the first child so called, so with several Input elements this reaches the
// first one. Once a step finds nothing the result stays null through the remaining names, and the
// helpers above accept that null.
const TiXmlElement* Path(const TiXmlElement* element, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        element = element != nullptr ? element->FirstChildElement(name) : nullptr;
    return element;
}

// Each test gets a fresh device with an address, credentials and identity but no inputs.
// FullDevice() fills it where a test needs the parts, and Describe() builds the element to look
// at.
class Description : public ::testing::Test {
protected:
    Description()
    {
        // Number 1 is the device number that the expected media addresses are made with.
        device.reset(new CDevice(1));
        device->SetDelayedExecutor(&executor);
        device->Endpoint().host = "127.0.0.1";
        device->Endpoint().port = 8080;
        device->Credentials().userName = "admin";
        device->Credentials().password = "secret";
        device->SetModel("DS-2DE4220");
        device->SetMacAddress("44:19:b6:00:00:02");
        device->SetFirmware("V5.5.0 Build 180101");
    }
    // The device was handed the executor's address, so it is destroyed while the executor and the
    // capture still exist. The member order gives the same guarantee and should stay as it is.
    ~Description() override { device.reset(); }

    // Two main inputs with audio, talk-back on input 0, a sub-stream the host asked for, PTZ, two
    // alarm inputs and a relay.
    void FullDevice()
    {
        device->SetVideoInputCount(2);
        device->SetAudioInputCount(1);
        device->SetTalkBackChannelCount(1);
        device->SetPtzSupported(true);
        device->SetAlarmInputCount(2);
        device->SetRelayOutputCount(1);
        // The second argument of GetInput picks the stream of an input: (0, 0) and (1, 0) are the
        // two main inputs, (0, 1) is the sub-stream of input 0.
        CInput* first = device->GetInput(0, 0);
        first->Resolutions() = {{"1920x1080", 1920, 1080}, {"1280x720", 1280, 720}};
        first->FrameRates() = {25, 12};
        first->SetAudioPresent(true);
        first->SetTalkBackAvailable(true);
        CInput* second = device->GetInput(1, 0);
        // These offers overlap the first input's on purpose: "1280x720" comes with another height
        // (700), "640x0" has a side of 0, and only "640x480" is new. The frame rates repeat 12 and
        // 25 and add 6.
        second->Resolutions() = {{"1280x720", 1280, 700}, {"640x0", 640, 0}, {"640x480", 640, 480}};
        second->FrameRates() = {12, 6, 25};
        CInput* sub = device->GetInput(0, 1);
        sub->Resolutions() = {{"640x360", 640, 360}};
        // Neither 640x360 nor the rate 15 is offered by a main input, so either one turning up in
        // the device's own Codec part would show that streams were mixed.
        sub->FrameRates() = {15};
        sub->SetHostRequested(true);
    }

    // The returned element belongs to the tree held in devices. Each call frees the previous tree,
    // so pointers from an earlier call must not be used after the next one; take them again or
    // print the element first.
    const TiXmlElement* Describe()
    {
        devices.reset(new TiXmlElement("Devices"));
        return device->AddDescription(devices.get());
    }

    // Declared first so that it is constructed before the device and destroyed after it: whatever
    // the device sends to the host in its lifetime falls inside the capture.
    hostcapture::Scope capture;
    ipcam::CDelayedExecutor executor;
    std::unique_ptr<CDevice> device;
    std::unique_ptr<TiXmlElement> devices;
};

// Whole lists of names are compared as one string, so a part or attribute that is missing, added
// or moved fails the test. Anyone who adds an attribute has to extend the list at the right place.
TEST_F(Description, EveryPartIsWrittenInItsOrderWithItsAttributesInTheirs)
{
    FullDevice();
    const TiXmlElement* element = Describe();
    ASSERT_NE(nullptr, element);
    EXPECT_EQ("Number Enabled ipAddress Port HttpConfig username password OEM Name Serial Firmware",
              Attributes(element));
    EXPECT_EQ("secret", Attr(element, "password")) << "the host asks for the clear password";
    EXPECT_EQ("Video Codec Audio Context PTZ Trigger", Children(element));

    const TiXmlElement* video = element->FirstChildElement("Video");
    EXPECT_EQ("Input Input", Children(video));
    const TiXmlElement* input = video->FirstChildElement("Input");
    EXPECT_EQ("Number Name Brightness Contrast Saturation Hue", Attributes(input));
    EXPECT_EQ("Schedule Motion Mask DigPTZ", Children(input));
    EXPECT_EQ("PreMotion PostMotion", Attributes(input->FirstChildElement("Motion")));
    EXPECT_EQ("Left Top Width Height", Attributes(input->FirstChildElement("Mask")));

    const TiXmlElement* codec = element->FirstChildElement("Codec");
    EXPECT_EQ("MinStandard MaxStandard Steps", Attributes(codec));
    EXPECT_EQ("0", Attr(codec, "MinStandard"));
    EXPECT_EQ("5", Attr(codec, "MaxStandard"));
    EXPECT_EQ("0,5", Attr(codec, "Steps"));
    // The main inputs list five resolutions between them, but the shared 1280x720 is written once
    // and 640x0 is dropped, which leaves three elements.
    EXPECT_EQ("Encoder Framerate Resolution Resolution Resolution", Children(codec));
    const TiXmlElement* encoder = codec->FirstChildElement("Encoder");
    EXPECT_EQ("Number Running", Attributes(encoder));
    // Channels are grouped by input: the video of input 0, its stream audio, its talk-back, then
    // the video of input 1, which has no audio set.
    EXPECT_EQ("Channel AudioChannel AudioChannel Channel", Children(encoder))
        << "input 0: stream audio, then talk-back";
    EXPECT_EQ("Number Enabled Standard Width Height Framerate Quality ID Mask MaskWidth MaskHeight Sensitivity",
              Attributes(encoder->FirstChildElement("Channel")));
    const TiXmlElement* audioChannel = encoder->FirstChildElement("AudioChannel");
    EXPECT_EQ("Number Enabled Standard SampleRate BufSizeSamples ID", Attributes(audioChannel));
    EXPECT_EQ("320", Attr(audioChannel, "BufSizeSamples"));

    const TiXmlElement* audio = element->FirstChildElement("Audio");
    EXPECT_EQ("Outputs Inputs", Attributes(audio));
    EXPECT_EQ("2", Attr(audio, "Inputs")) << "one audio input and the talk-back channel";
    // There are three elements although Inputs says 2, because the talk-back output is written as
    // an Input element too and is counted under Outputs.
    EXPECT_EQ("Input Input Input", Children(audio));
    EXPECT_EQ("8", Attr(audio->FirstChildElement("Input"), "Number")) << "the talk-back output comes first";

    const TiXmlElement* context = element->FirstChildElement("Context");
    EXPECT_EQ("Number", Attributes(context));
    EXPECT_EQ("1", Attr(context, "Number"));
    EXPECT_EQ("Video Codec", Children(context));
    // The sub-stream part has an order of its own: Motion stands before Schedule and there is no
    // Mask. Its Codec begins with Framerate and ends with Encoder, and its Channel has Width and
    // Height ahead of Standard. Code shared between the two parts must keep these differences.
    EXPECT_EQ("Motion Schedule DigPTZ", Children(Path(context, {"Video", "Input"})));
    EXPECT_EQ("Framerate Resolution Encoder", Children(context->FirstChildElement("Codec")));
    EXPECT_EQ("Width Height Name", Attributes(Path(context, {"Codec", "Resolution"})));
    EXPECT_EQ("Number Running", Attributes(Path(context, {"Codec", "Encoder"})));
    EXPECT_EQ("Number Enabled Width Height Standard Framerate Quality ID",
              Attributes(Path(context, {"Codec", "Encoder", "Channel"})));

    const TiXmlElement* ptz = element->FirstChildElement("PTZ");
    EXPECT_EQ("Supported Enabled Focus Iris", Attributes(ptz));
    // One Presets element is written for each of the two main inputs, even though no preset is
    // stored.
    EXPECT_EQ("Presets Presets", Children(ptz));
    EXPECT_EQ("Input TourEnabled TourDwell TourIdle TourMax MaxPresets", Attributes(ptz->FirstChildElement("Presets")));

    const TiXmlElement* trigger = element->FirstChildElement("Trigger");
    EXPECT_EQ("Inputs Outputs", Attributes(trigger));
    EXPECT_EQ("Input Input Output", Children(trigger));
    EXPECT_EQ("Number Name NormallyClosed", Attributes(trigger->FirstChildElement("Input")));
    EXPECT_EQ("Number Name NormallyLow Relay", Attributes(trigger->FirstChildElement("Output")));
}

TEST_F(Description, ChannelsCarryTheAddressesTheirFramesAndTalkBackUse)
{
    FullDevice();
    const TiXmlElement* encoder = Path(Describe(), {"Codec", "Encoder"});
    // The plug-in's id is part of each address, so it is read from the running instance and not
    // assumed.
    const uint32_t plugin = GetPluginInstance()->GetId();
    std::vector<std::string> ids;
    for (const TiXmlElement* c = encoder->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
        ids.push_back(std::string(c->Value()) + " " + Attr(c, "ID"));
    const std::vector<std::string> expected = {
        "Channel " + std::to_string(MakeMediaAddress(plugin, 1, 0)),
        "AudioChannel " + std::to_string(MakeMediaAddress(plugin, 1, kAudioChannelBase)),
        "AudioChannel " + std::to_string(MakeMediaAddress(plugin, 1, kTalkBackChannel)),
        "Channel " + std::to_string(MakeMediaAddress(plugin, 1, 1)),
    };
    EXPECT_EQ(expected, ids);
    // The expected values above come from MakeMediaAddress itself, so a change in that function
    // would move both sides together. This literal pins the number and would catch it.
    EXPECT_EQ("3473664", Attr(encoder->FirstChildElement("Channel"), "ID")) << "device 1, input 0";
    // The fourth argument selects the sub-stream. This Describe() frees the tree that encoder
    // points into, so it has to stay after the last use of encoder.
    EXPECT_EQ(std::to_string(MakeMediaAddress(plugin, 1, 0, 1)),
              Attr(Path(Describe(), {"Context", "Codec", "Encoder", "Channel"}), "ID"));
}

TEST_F(Description, TheInputsOffersAreJoinedOnceInInputOrderAndTheLargestPictureIsTheMaskSpace)
{
    FullDevice();
    const TiXmlElement* codec = Describe()->FirstChildElement("Codec");
    // Input 0 offers 25 and 12; of input 1's 12, 6 and 25 only the 6 is new, and it goes to the
    // end. The list is therefore in order of first appearance, not sorted.
    EXPECT_EQ("25,12,6", Attr(codec->FirstChildElement("Framerate"), "Steps"));
    std::vector<std::string> resolutions;
    for (const TiXmlElement* r = codec->FirstChildElement("Resolution"); r != nullptr;
         r = r->NextSiblingElement("Resolution"))
        resolutions.push_back(Attr(r, "Name") + " " + Attr(r, "Width") + " " + Attr(r, "Height"));
    // For the text "1280x720" input 0 says 1280 by 720 and input 1 says 1280 by 700; the first one
    // met is kept.
    const std::vector<std::string> expected = {"1920x1080 1920 1080", "1280x720 1280 720", "640x480 640 480"};
    EXPECT_EQ(expected, resolutions) << "the first input's size for a shared text; no side of 0";
    // Input 1 offers nothing larger than 1280 wide, yet it reports 1920x1080 too: the mask space
    // is common to the inputs of the device.
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(1920, device->GetInput(i, 0)->GetMaskWidth()) << i;
        EXPECT_EQ(1080, device->GetInput(i, 0)->GetMaskHeight()) << i;
    }
}

TEST_F(Description, TheMotionGridsCellSizeFollowsThePictureAndTheCorridor)
{
    device->SetVideoInputCount(1);
    CInput* input = device->GetInput(0, 0);
    input->SetWidth(1920);
    input->SetHeight(1080);
    // The cell is the picture divided by the grid, rounded down: 1920 / 22 gives 87 and 1080 / 15
    // gives 72. In corridor mode the sides are swapped first, so 1080 / 22 gives 49 and 1920 / 15
    // gives 128. If either rows or columns is 0, both sizes are 0, not just the one that would
    // divide by zero.
    struct Case {
        int32_t rows, columns;
        bool corridor;
        const char *width, *height;
    } cases[] = {
        {15, 22, false, "87", "72"}, {15, 22, true, "49", "128"}, {0, 22, false, "0", "0"}, {15, 0, false, "0", "0"}};
    for (const Case& c : cases) {
        input->SetMotionGridRows(c.rows);
        input->SetMotionGridColumns(c.columns);
        input->SetCorridorMode(c.corridor);
        const TiXmlElement* channel = Path(Describe(), {"Codec", "Encoder", "Channel"});
        EXPECT_EQ(c.width, Attr(channel, "MaskWidth")) << c.rows << "x" << c.columns << " " << c.corridor;
        EXPECT_EQ(c.height, Attr(channel, "MaskHeight")) << c.rows << "x" << c.columns << " " << c.corridor;
        // The mask text has the same length in all four cases, also when there is no grid.
        EXPECT_EQ(72u, Attr(channel, "Mask").size());
    }
}

TEST_F(Description, BankTwoLeavesOutAudioAndTriggersButNotPtzAndNoMotionSupportLeavesOutMotion)
{
    FullDevice();
    // FullDevice() has set up audio and alarm inputs, so their absence below comes from the bank
    // and not from a device that lacks them.
    device->SetBank(2);
    device->SetMotionSupported(false);
    const TiXmlElement* element = Describe();
    EXPECT_EQ("Video Codec Context PTZ", Children(element));
    EXPECT_EQ("Channel AudioChannel Channel", Children(Path(element, {"Codec", "Encoder"})))
        << "only the talk-back channel stays";
    EXPECT_EQ("Schedule Mask DigPTZ", Children(Path(element, {"Video", "Input"})));
    // Without motion support the channel also loses Mask, MaskWidth, MaskHeight and Sensitivity,
    // which otherwise follow ID.
    EXPECT_EQ("Number Enabled Standard Width Height Framerate Quality ID",
              Attributes(Path(element, {"Codec", "Encoder", "Channel"})));
    EXPECT_EQ("Motion Schedule DigPTZ", Children(Path(element, {"Context", "Video", "Input"})))
        << "sub-streams keep Motion";

    // The bank is still 2 here, so this shows that PTZ depends on its own flag alone.
    device->SetPtzSupported(false);
    EXPECT_EQ("Video Codec Context", Children(Describe()));
}

TEST_F(Description, ADeviceWithoutInputsStillDescribesItsEncoderAndAnEmptyContext)
{
    // No counts were set. Audio and PTZ are left out altogether, while Video and Trigger are
    // written even with nothing in them.
    const TiXmlElement* element = Describe();
    EXPECT_EQ("Video Codec Context Trigger", Children(element));
    EXPECT_EQ("0", Attr(element->FirstChildElement("Video"), "Inputs"));
    EXPECT_EQ("", Children(element->FirstChildElement("Video")));
    const TiXmlElement* encoder = Path(element, {"Codec", "Encoder"});
    EXPECT_EQ("0", Attr(encoder, "Number"));
    EXPECT_EQ("0", Attr(encoder, "Running"));
    // Describing has a side effect: it creates input 0 although the video input count is 0 and
    // Video still says so.
    EXPECT_EQ(1u, device->Inputs().size()) << "input 0 is made for the offers";
    const TiXmlElement* context = element->FirstChildElement("Context");
    // With no sub-stream there is no Number, neither on the Context nor on its Encoder. That
    // Encoder still says Running 1, while the device's own Encoder says 0.
    EXPECT_EQ("", Attributes(context));
    EXPECT_EQ("Video Codec", Children(context));
    EXPECT_EQ("Encoder", Children(context->FirstChildElement("Codec")));
    EXPECT_EQ("Running", Attributes(Path(context, {"Codec", "Encoder"})));
    EXPECT_EQ("1", Attr(Path(context, {"Codec", "Encoder"}), "Running"));
}

TEST_F(Description, PresetsToursNamesAndPortsAreDescribedAsStored)
{
    FullDevice();
    CInput* input = device->GetInput(0, 0);
    input->SetName("Front");
    // With the name emptied, the description has to fall back to a default, which is checked
    // further down.
    input->audioName.clear();
    // The presets are given as 4 then 1 and are expected in ascending number, Door before Gate.
    input->presetNames = {{4, "Gate"}, {1, "Door"}};
    // A slot holds a preset number and its index counts from 0, while Position counts from 1.
    // Slots 2 and 6 hold preset 1, so Door gets Positions 3 and 7; slot 3 holds preset 4, so Gate
    // gets Position 4.
    input->tour.slots[2] = 1;
    input->tour.slots[6] = 1;
    input->tour.slots[3] = 4;
    input->tour.enabled = true;
    input->tour.dwell = 10;
    input->tour.idle = 30;
    device->GetAlarmInput(1)->name = "Back door";
    device->GetAlarmInput(1)->normallyClosed = true;
    device->GetRelayOutput(0)->normalState = 0;

    const TiXmlElement* element = Describe();
    EXPECT_EQ("Front", Attr(Path(element, {"Video", "Input"}), "Name"));
    const TiXmlElement* presets = Path(element, {"PTZ", "Presets"});
    EXPECT_EQ("0", Attr(presets, "Input"));
    EXPECT_EQ("1", Attr(presets, "TourEnabled"));
    EXPECT_EQ("10", Attr(presets, "TourDwell"));
    EXPECT_EQ("30", Attr(presets, "TourIdle"));
    const TiXmlElement* door = presets->FirstChildElement("Preset");
    EXPECT_EQ("1 Door", Attr(door, "Number") + " " + Attr(door, "Name"));
    EXPECT_EQ("Tour Tour", Children(door));
    EXPECT_EQ("3", Attr(door->FirstChildElement("Tour"), "Position"));
    EXPECT_EQ("7", Attr(door->FirstChildElement("Tour")->NextSiblingElement("Tour"), "Position"));
    const TiXmlElement* gate = door->NextSiblingElement("Preset");
    EXPECT_EQ("4 Gate", Attr(gate, "Number") + " " + Attr(gate, "Name"));
    EXPECT_EQ("4", Attr(gate->FirstChildElement("Tour"), "Position"));

    // The first Input under Audio is the talk-back output, so the audio of input 0 is the second
    // one.
    const TiXmlElement* audioInput = Path(element, {"Audio", "Input"})->NextSiblingElement("Input");
    EXPECT_EQ("RTSP Audio", Attr(audioInput, "Name")) << "no name and no audio handler";
    const TiXmlElement* port = Path(element, {"Trigger", "Input"})->NextSiblingElement("Input");
    EXPECT_EQ("1 Back door 1", Attr(port, "Number") + " " + Attr(port, "Name") + " " + Attr(port, "NormallyClosed"));
    EXPECT_EQ("0", Attr(Path(element, {"Trigger", "Output"}), "NormallyLow"));
}

TEST_F(Description, AnInputThatRemembersAnotherHttpPortIsGivenTheDevicesAndRestartedWithItsUrlCleared)
{
    device->SetVideoInputCount(1);
    CInput* input = device->GetInput(0, 0);
    // The count is taken beforehand and compared relatively, so the test does not depend on how
    // often setting up the input restarted it.
    const uint32_t restarts = input->RestartCount();
    // Here describing changes the input: it takes over port 8080 from the device's endpoint, and
    // the differing port costs one restart. The host may ask for the description often, so
    // repeating that restart would keep interrupting the stream.
    Describe();
    EXPECT_EQ(8080, input->GetDeviceHttpPort());
    EXPECT_EQ(restarts + 1, input->RestartCount());
    Describe();
    EXPECT_EQ(restarts + 1, input->RestartCount()) << "the same port leaves the stream alone";
}

TEST_F(Description, TheDescriptionIsTheSameEachTimeNothingChanged)
{
    FullDevice();
    // Printed into a string at once, because the next Describe() frees this element.
    const std::string first = Print(*Describe());
    EXPECT_EQ(first, Print(*Describe()));
    EXPECT_EQ(std::string::npos, first.find("encrypt")) << "enciphered only once the document was sent";
}

} // namespace
