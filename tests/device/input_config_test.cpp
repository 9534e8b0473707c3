// The per-input children of a host Device element on a device that is not connected: what the inputs,
// alarm inputs and relay outputs hold afterwards, which of them count as a change (a new description),
// and that a malformed attribute is logged and skipped while the rest of the document applies.

#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/CodecConfig.h"
#include "network/DelayedExecutor.h"
#include "tests/network/HostCapture.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <string>

namespace {

// The device has an address but no connection, so whatever a document changes has to be visible in
// the device's own objects, and the list of requests should stay empty.
class InputConfig : public ::testing::Test {
protected:
    InputConfig()
    {
        device.reset(new CDevice(2));
        device->SetDelayedExecutor(&executor);
        // Installed before the first document is applied, so the checks for an empty list also
        // cover what that document does.
        device->SetRequestRecorder([this](const SRecordedRequest& r) { requests.push_back(r.method + " " + r.path); });
        // The first document gives the device its address; the tests' documents then keep it.
        Apply("");
    }

    // Returns what ApplyConfig answers: true if the host needs a new description. Pass initial as
    // true for the stored configuration and leave it false for a document the host sends at run
    // time.
    bool Apply(const std::string& children, bool initial = false)
    {
        TiXmlDocument document;
        document.Parse(("<Device Number=\"2\" ipAddress=\"10.1.2.3\" Port=\"80\">" + children + "</Device>").c_str());
        EXPECT_FALSE(document.Error()) << children;
        return device->ApplyConfig(document.RootElement(), initial);
    }

    // Stream printing leaves out indentation and line breaks, so an element compares as one line.
    // TinyXML writes a space before the closing slash, which is why expected texts end in " />"
    // even where the input had none. A null element gives "none", so a missing one fails a
    // comparison and does not crash.
    static std::string Print(const TiXmlElement* element)
    {
        if (element == nullptr)
            return "none";
        TiXmlPrinter printer;
        printer.SetStreamPrinting();
        element->Accept(&printer);
        return printer.CStr();
    }

    size_t Warnings(const std::string& text) const
    {
        size_t count = 0;
        // Adds 1 for a packet that is a warning and also contains the text, and 0 for the rest.
        for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketLog))
            count += s.level == LogWarning && s.text.find(text) != std::string::npos;
        return count;
    }

    hostcapture::Scope capture;
    // Declared before the device, which holds a pointer to it: members are destroyed in reverse
    // order, so the executor outlives the device.
    ipcam::CDelayedExecutor executor;
    std::unique_ptr<CDevice> device;
    std::vector<std::string> requests;
};

TEST_F(InputConfig, VideoInputsKeepTheHostsNamesMotionTimesAndElementsOnce)
{
    const std::string video =
        "<Video Inputs=\"2\"><Input Number=\"1\" Name=\"Gate\"><Motion PreMotion=\"3000\" PostMotion=\"5000\"/>"
        "<OSD Text=\"1\"/><Schedule><Entry Record=\"1\"/></Schedule><DigPTZ Zoom=\"2\"/></Input></Video>";
    EXPECT_TRUE(Apply(video));
    EXPECT_EQ(2, device->GetVideoInputCount());
    CInput* input = device->GetInput(1, 0);
    EXPECT_EQ("Gate", input->GetName());
    EXPECT_EQ(3000, input->preMotion);
    EXPECT_EQ(5000, input->GetPostMotion());
    // The parsed document ended with Apply, so these elements have to be the input's own copies.
    EXPECT_EQ("<OSD Text=\"1\" />", Print(input->osd));
    EXPECT_EQ("<Schedule><Entry Record=\"1\" /></Schedule>", Print(input->schedule));
    EXPECT_EQ("<DigPTZ Zoom=\"2\" />", Print(input->digitalPtz));
    EXPECT_FALSE(Apply(video)) << "the same settings make no new description";

    // One differing child element is enough for a new description. The new DigPTZ takes the place
    // of the old one and is not added beside it.
    EXPECT_TRUE(Apply("<Video><Input Number=\"1\"><DigPTZ Zoom=\"3\"/></Input></Video>"));
    EXPECT_EQ("<DigPTZ Zoom=\"3\" />", Print(input->digitalPtz));
    EXPECT_TRUE(requests.empty());
}

// The same attributes are treated in two ways: stored when they come from the stored
// configuration, and left alone when the host sends them to a device that cannot take them.
TEST_F(InputConfig, ImageLevelsAreStoredOnlyFromTheStoredConfiguration)
{
    CInput* input = device->GetInput(0, 0);
    const std::string levels =
        "<Video><Input Number=\"0\" Brightness=\"40\" Contrast=\"60\" Hue=\"45\" "
        "Saturation=\"55\"><Mask Left=\"1\" Top=\"1\" Width=\"20\" Height=\"20\"/></Input></Video>";
    // Copied by value, so a later change to the input's region cannot alter what it is compared
    // with.
    const MotionRegion mask = input->MaskRegion();
    EXPECT_FALSE(Apply(levels, true)) << "levels make no description of their own";
    EXPECT_EQ(40, input->brightness);
    EXPECT_EQ(60, input->contrast);
    EXPECT_EQ(45, input->hue);
    EXPECT_EQ(55, input->saturation);
    EXPECT_EQ(mask.corners[3].x, input->MaskRegion().corners[3].x) << "the stored mask is the device's";
    // From the host, with the device disabled: neither sent nor stored.
    Apply("<Video><Input Number=\"0\" Brightness=\"90\"/></Video>");
    EXPECT_EQ(40, input->brightness);
    EXPECT_TRUE(requests.empty());
}

// The count follows the latest document and does not add up: three numbered inputs give 3, and the
// next document with one input gives 1.
TEST_F(InputConfig, AudioInputsAreCountedAndNamed)
{
    EXPECT_TRUE(Apply("<Audio><Input Number=\"0\" Name=\"Hall\"><Schedule Any=\"1\"/></Input><Input Number=\"3\"/>"
                      "<Input Number=\"9\"/></Audio>"));
    EXPECT_EQ(3, device->GetAudioInputCount()) << "every numbered input counts, made or not";
    EXPECT_EQ("Hall", device->GetInput(0, 0)->audioName);
    EXPECT_EQ("<Schedule Any=\"1\" />", Print(device->GetInput(0, 0)->audioSchedule));
    // The count falls from 3 to 1, yet that alone makes no new description.
    EXPECT_FALSE(Apply("<Audio><Input Number=\"0\" Name=\"Hall\"><Schedule Any=\"1\"/></Input></Audio>"));
    EXPECT_EQ(1, device->GetAudioInputCount());
}

TEST_F(InputConfig, PresetsAndToursReplaceTheInputsAndEndTheManualHold)
{
    CInput* input = device->GetInput(0, 0);
    // None of these three values is named by the document below. Their absence afterwards shows
    // that presets and tour are replaced and not merged.
    input->presetNames[9] = "Old";
    input->tour.slots[5] = 9;
    input->presetState.manual = true;
    // A tour position is counted from 1, so position 3 fills slot 2. Positions 0 and 33 lie
    // outside the tour and are dropped. Preset 3 has no name, so it is not kept and its position 4
    // stays empty.
    const std::string ptz =
        "<PTZ Enabled=\"0\"><Presets Input=\"0\" TourEnabled=\"1\" TourDwell=\"20\" TourIdle=\"60\">"
        "<Preset Number=\"1\" Name=\"Door\"><Tour Position=\"1\"/><Tour Position=\"3\"/><Tour Position=\"33\"/>"
        "<Tour Position=\"0\"/></Preset><Preset Number=\"2\" Name=\"Yard\"><Tour Position=\"2\"/></Preset>"
        "<Preset Number=\"3\"><Tour Position=\"4\"/></Preset></Presets></PTZ>";
    EXPECT_TRUE(Apply(ptz));
    EXPECT_FALSE(device->IsPtzEnabled());
    EXPECT_EQ((std::map<int32_t, std::string>{{1, "Door"}, {2, "Yard"}}), input->presetNames);
    // The braces set all slots to 0, which stands for an empty slot. The comparison thus also
    // covers slot 5, which held 9 before.
    std::array<int32_t, TourState::Slots> slots{};
    slots[0] = 1;
    slots[1] = 2;
    slots[2] = 1;
    EXPECT_EQ(slots, input->tour.slots);
    EXPECT_TRUE(input->tour.enabled);
    EXPECT_EQ(20, input->tour.dwell);
    EXPECT_EQ(60, input->tour.idle);
    // New presets end a manual hold even though the document says nothing about it.
    EXPECT_FALSE(input->presetState.manual);
    EXPECT_FALSE(Apply(ptz));
}

TEST_F(InputConfig, AlarmInputsAndRelayOutputsTakeTheHostsNamesAndLevels)
{
    // Inputs="2" limits the alarm inputs to numbers 0 and 1, so the entry for number 5 is passed
    // over. NormallyClosed is true for 1 alone: the value 2 is read as not closed.
    const std::string trigger =
        "<Trigger Inputs=\"2\" Outputs=\"1\"><Input Number=\"0\" Name=\"Door\" NormallyClosed=\"1\"/>"
        "<Input Number=\"1\" Name=\"Window\" NormallyClosed=\"2\"/><Input Number=\"5\" Name=\"None\" "
        "NormallyClosed=\"1\"/><Output Number=\"0\" Name=\"Siren\" NormallyLow=\"0\"/></Trigger>";
    EXPECT_TRUE(Apply(trigger));
    EXPECT_EQ(2, device->GetAlarmInputCount());
    EXPECT_EQ("Door", device->GetAlarmInput(0)->name);
    EXPECT_TRUE(device->GetAlarmInput(0)->normallyClosed);
    // The polarity is true when exactly one of the two flags is set. Input 0 is normally closed,
    // so its polarity is true just when it does not trigger low.
    EXPECT_EQ(device->GetAlarmInput(0)->normallyClosed != device->GetAlarmInput(0)->triggeringLow,
              device->GetAlarmInputPolarity(0));
    EXPECT_EQ("Window", device->GetAlarmInput(1)->name);
    EXPECT_FALSE(device->GetAlarmInput(1)->normallyClosed);
    EXPECT_EQ("Siren", device->GetRelayOutput(0)->name);
    EXPECT_EQ(0, device->GetRelayOutput(0)->normalState);
    // The current state starts out equal to the normal state, so the relay is at rest after the
    // document.
    EXPECT_EQ(0, device->GetRelayOutput(0)->currentState);
    EXPECT_FALSE(Apply(trigger));
    // A new name on its own is kept without a new description.
    EXPECT_FALSE(Apply("<Trigger><Input Number=\"1\" Name=\"Back\" NormallyClosed=\"2\"/></Trigger>"));
    EXPECT_EQ("Back", device->GetAlarmInput(1)->name);
}

TEST_F(InputConfig, ContextInputsAreRequestedAndDeletedByTheHost)
{
    EXPECT_FALSE(Apply("<Context Number=\"1\"><Video><Input Number=\"2\" Delete=\"1\"/></Video></Context>"));
    // Looks through the device's own list for number 2 with stream type 1. The Context's number is
    // that stream type, and main streams have type 0.
    EXPECT_EQ(nullptr, [this]() -> CInput* {
        for (CInput* input : device->Inputs())
            if (input->GetNumber() == 2 && input->GetStreamType() == 1)
                return input;
        return nullptr;
    }()) << "no input is made for a deletion";

    const std::string sub =
        "<Context Number=\"1\"><Video><Input Number=\"0\" Name=\"Sub\"><Motion PostMotion=\"2000\"/>"
        "</Input></Video></Context>";
    EXPECT_TRUE(Apply(sub));
    CInput* input = device->GetInput(0, 1);
    // Naming a sub-stream input in a Context without Delete is what requests it.
    EXPECT_TRUE(input->IsHostRequested());
    EXPECT_EQ("Sub", input->GetName());
    EXPECT_EQ(2000, input->GetPostMotion());
    EXPECT_FALSE(Apply(sub));
    // A Context without a Number keeps the previous one's.
    const uint32_t restarts = input->RestartCount();
    // A Delete of 0 withdraws the request too: what counts is that the attribute is a number, not
    // which one. The stream has to restart as a result.
    EXPECT_TRUE(Apply("<Context Number=\"1\"/><Context><Video><Input Number=\"0\" Delete=\"0\"/></Video></Context>"));
    EXPECT_FALSE(input->IsHostRequested());
    EXPECT_LT(restarts, input->RestartCount());
    // A Delete that is no number neither deletes nor requests the stream.
    EXPECT_FALSE(Apply("<Context Number=\"1\"><Video><Input Number=\"0\" Delete=\"yes\"/></Video></Context>"));
    EXPECT_FALSE(input->IsHostRequested());
    EXPECT_EQ(1u, Warnings("Delete=\"yes\""));
}

TEST_F(InputConfig, WhileStartingQualityAndSensitivityAreStoredAndTheRestWaits)
{
    // A precondition of everything below: a device that has not been through its start-up is in
    // the starting state without further help.
    ASSERT_TRUE(device->IsStarting());
    CInput* input = device->GetInput(0, 0);
    const int32_t codec = input->GetCodec();
    EXPECT_TRUE(Apply("<Codec><Encoder><Channel Number=\"0\" Standard=\"6\" Width=\"640\" Height=\"480\" "
                      "Framerate=\"5\" Quality=\"7\" Sensitivity=\"6\"/><AudioChannel Number=\"0\" Enabled=\"0\"/>"
                      "</Encoder></Codec>"));
    EXPECT_EQ(codec, input->GetCodec());
    // 320 and 30 are what the input held before the document, so the 640 and 5 have not been
    // applied.
    EXPECT_EQ(320, input->GetWidth());
    EXPECT_EQ(30, input->GetFrameRate());
    EXPECT_EQ(7u, input->StreamSettings().RateControl->CQ()->Quality->Value) << "the channel's Standard decides";
    // -1 means that no level has been set. The quality of 7 went to the CQ mode and left this
    // value alone.
    EXPECT_EQ(-1, input->GetQualityLevel());
    EXPECT_EQ(6, input->GetMotionSensitivity());
    EXPECT_FALSE(input->settings.audioWanted);
    EXPECT_EQ(1, device->GetAudioInputCount());
    // Without a Standard the input's present codec decides. It is still MJPEG, because the H.265
    // from the first document was not applied, so this quality goes to the input's own level.
    EXPECT_TRUE(Apply("<Codec><Encoder><Channel Number=\"0\" Quality=\"3\"/></Encoder></Codec>"));
    EXPECT_EQ(3, input->GetQualityLevel()) << "an MJPEG input keeps its own level";
    EXPECT_FALSE(Apply("<Codec><Encoder><Channel Number=\"0\" Quality=\"3\"/></Encoder></Codec>"));
    EXPECT_TRUE(requests.empty());
}

// Each bad value sits beside a good one, so the test shows how far the damage reaches: an
// attribute, an input without a usable number, or a whole StreamSettings element.
TEST_F(InputConfig, AMalformedAttributeIsLoggedAndTheRestOfTheDocumentApplies)
{
    const bool changed =
        Apply("<Video Inputs=\"many\"><Input Number=\"x\" Name=\"Lost\"/><Input Number=\"0\" Name=\"Kept\" "
              "Brightness=\"500\"><Motion PreMotion=\"soon\" PostMotion=\"1500\"/></Input></Video>"
              "<Codec><Encoder><Channel Number=\"0\" Quality=\"high\" Framerate=\"-4\"><StreamSettings><RateControl>"
              "<CBR Selected=\"1\"><TargetBitrate Value=\"900\" Min=\"low\"/></CBR></RateControl></StreamSettings>"
              "</Channel></Encoder></Codec><PTZ Enabled=\"0\"/>");
    EXPECT_TRUE(changed);
    EXPECT_EQ("Kept", device->GetInput(0, 0)->GetName());
    EXPECT_EQ(1500, device->GetInput(0, 0)->GetPostMotion());
    // The input keeps the 1000 it had, while the PostMotion of 1500 from the same element is
    // taken.
    EXPECT_EQ(1000, device->GetInput(0, 0)->preMotion);
    EXPECT_FALSE(device->IsPtzEnabled());
    // The Value of 900 is fine by itself, but the bad Min makes the whole StreamSettings element
    // unusable, so the earlier 512 stays.
    EXPECT_EQ(512u, device->GetInput(0, 0)->StreamSettings().RateControl->CBR()->TargetBitrate->Value);
    // The last text names the element and not an attribute, since those settings are accepted or
    // refused as a unit. Two of the others are proper numbers that are out of range: the -4 and
    // the 500.
    for (const char* text : {"Inputs=\"many\"", "Number=\"x\"", "PreMotion=\"soon\"", "Quality=\"high\"",
                             "Framerate=\"-4\"", "Brightness=\"500\"", "StreamSettings of channel 0"})
        EXPECT_EQ(1u, Warnings(text)) << text;
}

// Three codecs have names of their own. Everything else, including the negative value, falls back
// to MJPEG, so the function gives a usable name for any of these inputs.
TEST(CodecName, OneDeviceNamePerHostCodec)
{
    const std::pair<int32_t, const char*> rows[] = {{6, "H.265"}, {5, "H.264"}, {4, "MPEG4"},
                                                    {0, "MJPEG"}, {3, "MJPEG"}, {-1, "MJPEG"}};
    for (const auto& row : rows)
        EXPECT_STREQ(row.second, CodecName(row.first)) << row.first;
}

} // namespace
