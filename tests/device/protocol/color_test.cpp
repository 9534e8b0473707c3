// Colour and image levels: the host's levels written into the device's colour document, the levels
// read back (the ISAPI's through the recommended ranges), the corridor mode and the image-mode
// recommendation.

#include "device/protocol/HikProtocolIsapi.h"
#include "tests/device/protocol/DeviceHarness.h"
#include "tests/device/protocol/SettingsFixtures.h"

#include <gtest/gtest.h>

using deviceharness::Device;
using deviceharness::LogLines;
using deviceharness::Reply;
using settingsfixtures::Body;

namespace {

// The legacy document has Color as its root, unlike the ISAPI one, and each protocol refuses to
// update from the other's shape.
std::string LegacyColor(const std::string& levels)
{
    return "<Color version=\"1.0\" xmlns=\"urn:psialliance-org\">" + levels + "</Color>";
}

// Here Color is nested in the channel document, and rest goes in after it as a sibling, which is
// where the corridor and image mode elements belong.
std::string IsapiChannel(const std::string& levels, const std::string& rest = "")
{
    return "<ImageChannel version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><id>1</id>"
           "<enabled>true</enabled><videoInputID>1</videoInputID><Color>" +
           levels + "</Color>" + rest + "</ImageChannel>";
}

std::string Levels(int brightness, int contrast, int saturation)
{
    return "<brightnessLevel>" + std::to_string(brightness) + "</brightnessLevel><contrastLevel>" +
           std::to_string(contrast) + "</contrastLevel><saturationLevel>" + std::to_string(saturation) +
           "</saturationLevel>";
}

// Each entry is an element named after a level, with its bounds in min and max attributes. An
// empty string gives a recommendation that is present but has no entries.
std::string Recommendation(const std::string& entries)
{
    return "<ImageMode version=\"2.0\"><type>standard</type><recommendation>" + entries +
           "</recommendation></ImageMode>";
}

class IsapiColor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The protocol is chosen here and not in a constructor because ASSERT_NE needs a void
        // function to return from; a failed cast then stops the test before isapi is used.
        d.UseProtocol(2, 1, 0);
        input = d.device->GetInput(0, 0);
        isapi = dynamic_cast<hik::CHikProtocolIsapi*>(&d.Protocol());
        ASSERT_NE(nullptr, isapi);
    }

    Device d;
    CInput* input = nullptr;
    hik::CHikProtocolIsapi* isapi = nullptr;
};

TEST(LegacyColorLevels, PathsRawLevelsAndTheDescription)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    // The index counts from 0 and the path from 1, so index 1 gives channel 2.
    EXPECT_EQ("Image/channels/2/Color", d.Protocol().GetColorPath(1));
    CInput* input = d.device->GetInput(0, 0);
    // The reply has no hue element, so this value must survive. That differs from saturation,
    // whose element is present but empty and resets the level to -1.
    input->hue = 33;
    Reply reply(LegacyColor("<brightnessLevel>60</brightnessLevel><contrastLevel>300</contrastLevel>"
                            "<saturationLevel/>"));
    EXPECT_FALSE(d.Protocol().OnColor(reply.Handle(), input));
    EXPECT_EQ(60, input->brightness);
    // Legacy levels are stored as they come: 300 is neither scaled nor clamped, so users of these
    // fields can't rely on 0 to 100.
    EXPECT_EQ(300, input->contrast);
    EXPECT_EQ(-1, input->saturation); // an empty element leaves the level unset
    EXPECT_EQ(33, input->hue);
    EXPECT_FALSE(d.device->IsDescriptionPending());
    // The same reply marks the description as pending once the device is running; before that the
    // levels are stored without it.
    d.MakeRunning();
    EXPECT_FALSE(d.Protocol().OnColor(reply.Handle(), input));
    EXPECT_TRUE(d.device->IsDescriptionPending());
    EXPECT_TRUE(d.requests.empty());
    // A null input is tolerated and gives false.
    EXPECT_FALSE(d.Protocol().OnColor(reply.Handle(), nullptr));
}

TEST(LegacyColorLevels, UpdateReplacesOnlyLevelsTheDocumentHas)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    CInput* input = d.device->GetInput(0, 0);
    const std::string rest = "<sharpnessLevel>50</sharpnessLevel>";
    Reply reply(LegacyColor(Levels(50, 50, 50) + rest));
    // The document has no hue element, so the hue pair is dropped instead of being added. The GET
    // queued after the PUT reads back what the device actually accepted.
    EXPECT_FALSE(d.Protocol().UpdateColor(reply.Handle(), {{"brightnessLevel", "40"}, {"hueLevel", "55"}}, input));
    ASSERT_EQ((std::vector<std::string>{"PUT Image/channels/1/Color", "GET Image/channels/1/Color"}), d.Lines());
    // The body is the device's own document with brightness changed from 50 to 40. The sharpness
    // element, unknown to the pairs, has to come through unchanged, or the PUT would lose
    // settings.
    EXPECT_EQ(Body(LegacyColor(Levels(40, 50, 50) + rest)), d.requests[0].body);

    d.requests.clear();
    // The ISAPI shape has no Color root, so nothing is sent and the error is logged. The null
    // input in the next call is refused too, but without a line, which is why exactly one is
    // expected below.
    Reply wrong(IsapiChannel(Levels(1, 2, 3)));
    EXPECT_FALSE(d.Protocol().UpdateColor(wrong.Handle(), {{"brightnessLevel", "40"}}, input));
    EXPECT_FALSE(d.Protocol().UpdateColor(reply.Handle(), {{"brightnessLevel", "40"}}, nullptr));
    EXPECT_TRUE(d.requests.empty());
    EXPECT_EQ(std::vector<std::string>{"(10.1.2.3) - Color update called with invalid XML."}, LogLines(50));
}

TEST_F(IsapiColor, Paths)
{
    // Index 1 in bank 2 is channel 6 for the colour path but stays 2 for the image modes, so the
    // two numbers must not be swapped.
    d.device->SetBank(2);
    EXPECT_EQ("ISAPI/Image/channels/6", d.Protocol().GetColorPath(1));
    // The image modes number the input without the bank.
    EXPECT_EQ("ISAPI/Image/channels/imageModes/2", isapi->GetImageModesPath(1));
}

TEST_F(IsapiColor, LevelsWithoutRangesAskForTheImageModesOnce)
{
    Reply reply(IsapiChannel(Levels(128, 60, 200), "<imageMode>standard</imageMode>"));
    EXPECT_FALSE(d.Protocol().OnColor(reply.Handle(), input));
    // With no range known the raw 128 is kept for now, which is above the host's 0 to 100, until
    // the image modes arrive.
    EXPECT_EQ(128, input->brightness);
    EXPECT_EQ(200, input->saturation);
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Image/channels/imageModes/1"}), d.Lines());

    // The recommendation converts what was read in place and sets the small sensitivity scale.
    Reply modes(Recommendation("<brightnessLevel min=\"0\" max=\"255\"/><contrastLevel min=\"0\" max=\"100\"/>"
                               "<saturationLevel min=\"0\" max=\"255\"/><WDRLevel min=\"0\" max=\"100\"/>"));
    // Levels already stored are rescaled to 0..100: 128 * 100 / 255 is 50.2 and becomes 50, 200
    // gives 78.4 and becomes 78, and contrast, already on 0..100, stays 60.
    EXPECT_FALSE(isapi->OnImageModeRecommendation(modes.Handle(), input));
    EXPECT_EQ(50, input->brightness);
    EXPECT_EQ(60, input->contrast);
    EXPECT_EQ(78, input->saturation);
    ASSERT_EQ(4u, input->levelRanges.size());
    // Ranges are kept for levels that the colour reply did not contain too, in document order.
    EXPECT_EQ("WDRLevel", input->levelRanges[3].name);
    EXPECT_EQ(1, input->motionSensitivityRange.minimum);
    EXPECT_EQ(5, input->motionSensitivityRange.maximum);

    // With ranges known the next reply is converted as it is read and asks for nothing.
    d.requests.clear();
    Reply again(IsapiChannel(Levels(255, 0, 0), "<imageMode>standard</imageMode>"));
    d.Protocol().OnColor(again.Handle(), input);
    // Converted on reading: 255 * 100 / 255 is 100. As the ranges are known, no further image
    // modes request is needed.
    EXPECT_EQ(100, input->brightness);
    EXPECT_TRUE(d.requests.empty());

    // A second recommendation (a second colour reply asked before the first came) converts nothing again.
    EXPECT_FALSE(isapi->OnImageModeRecommendation(modes.Handle(), input));
    // Another conversion would turn 100 into 39, so stored ranges are the sign that the levels are
    // already on the host's scale. The ranges are not appended a second time either.
    EXPECT_EQ(100, input->brightness);
    EXPECT_EQ(4u, input->levelRanges.size());
}

TEST_F(IsapiColor, RecommendationCases)
{
    // An entry counts if both bounds are present and max is greater than min, which also rules out
    // a division by zero. With min 10 and max 20, a value of 15 becomes (15 - 10) * 100 / 10 = 50;
    // for unusable ranges the value stays as it was. The name doesn't matter for storing: "other"
    // gets a range as well.
    struct Case {
        const char* name;
        std::string entries;
        int32_t brightnessBefore, brightnessAfter;
        size_t ranges;
    } cases[] = {
        {"range 0..100 keeps the value", "<brightnessLevel min=\"0\" max=\"100\"/><other min=\"0\" max=\"100\"/>", 70,
         70, 2},
        {"the minimum counts", "<brightnessLevel min=\"10\" max=\"20\"/>", 15, 50, 1},
        {"max equal to min is ignored", "<brightnessLevel min=\"5\" max=\"5\"/>", 15, 15, 0},
        {"max below min is ignored", "<brightnessLevel min=\"100\" max=\"0\"/>", 15, 15, 0},
        {"missing bounds are ignored", "<brightnessLevel min=\"0\"/><contrastLevel/>", 15, 15, 0},
        {"no entries", "", 15, 15, 0},
    };
    for (const Case& c : cases) {
        Device fresh;
        fresh.UseProtocol(2, 1, 0);
        fresh.MakeRunning();
        CInput* target = fresh.device->GetInput(0, 0);
        target->brightness = c.brightnessBefore;
        Reply modes(Recommendation(c.entries));
        auto* protocol = dynamic_cast<hik::CHikProtocolIsapi*>(&fresh.Protocol());
        EXPECT_FALSE(protocol->OnImageModeRecommendation(modes.Handle(), target)) << c.name;
        EXPECT_EQ(c.brightnessAfter, target->brightness) << c.name;
        EXPECT_EQ(c.ranges, target->levelRanges.size()) << c.name;
        // The small sensitivity scale follows from the recommendation being there at all, so it's
        // also expected in the cases that leave no usable range.
        EXPECT_EQ(5, target->motionSensitivityRange.maximum) << c.name;
        EXPECT_TRUE(fresh.device->IsDescriptionPending()) << c.name;
    }
    // A hostile number of levels: the first 64 are kept.
    std::string many;
    // The names are all different, so the limit is reached by number and not by duplicates. The
    // brightness entry comes last, beyond the limit.
    for (int k = 0; k < 1000; ++k)
        many += "<level" + std::to_string(k) + " min=\"0\" max=\"10\"/>";
    Device flooded;
    flooded.UseProtocol(2, 1, 0);
    CInput* target = flooded.device->GetInput(0, 0);
    Reply huge(Recommendation(many + "<brightnessLevel min=\"0\" max=\"10\"/>"));
    dynamic_cast<hik::CHikProtocolIsapi*>(&flooded.Protocol())->OnImageModeRecommendation(huge.Handle(), target);
    EXPECT_EQ(64u, target->levelRanges.size());
    // One line for the whole reply and not one for each dropped level, so a flood can't fill the
    // log.
    EXPECT_EQ(1u, LogLines(50).size());

    // A device without recommendations answers with an error document: nothing changes.
    Reply error("<ResponseStatus><statusCode>4</statusCode></ResponseStatus>");
    EXPECT_FALSE(isapi->OnImageModeRecommendation(error.Handle(), input));
    // 100 is the maximum the input started with; without a recommendation the device keeps the
    // wide sensitivity scale.
    EXPECT_EQ(100, input->motionSensitivityRange.maximum);
    EXPECT_TRUE(input->levelRanges.empty());
}

TEST_F(IsapiColor, CorridorMode)
{
    // Text other than "true", such as "yes", switches the mode off, while the log quotes it as
    // received. An empty or missing element says nothing about the mode, so the earlier value
    // stays and no line is logged.
    struct Case {
        std::string corridor;
        bool before, after;
        const char* log;
    } cases[] = {
        {"<corridor><enabled>true</enabled></corridor>", false, true, "(10.1.2.3) - Corridor Mode: true"},
        {"<corridor><enabled>false</enabled></corridor>", true, false, "(10.1.2.3) - Corridor Mode: false"},
        {"<corridor><enabled>yes</enabled></corridor>", true, false, "(10.1.2.3) - Corridor Mode: yes"},
        {"<corridor><enabled/></corridor>", true, true, nullptr},
        {"<corridor/>", true, true, nullptr},
        {"", true, true, nullptr},
    };
    for (const Case& c : cases) {
        Device fresh;
        fresh.UseProtocol(2, 1, 0);
        CInput* target = fresh.device->GetInput(0, 0);
        // Where a change is expected the starting value is the opposite of the result, so a
        // handler that did nothing would fail.
        target->SetCorridorMode(c.before);
        Reply reply(IsapiChannel(Levels(1, 2, 3), c.corridor));
        fresh.Protocol().OnColor(reply.Handle(), target);
        EXPECT_EQ(c.after, target->IsCorridorMode()) << c.corridor;
        EXPECT_EQ(c.log != nullptr ? std::vector<std::string>{c.log} : std::vector<std::string>{}, LogLines(0))
            << c.corridor;
    }
}

// A host level converted into the device's scale (as the device controller does) reaches the PUT.
TEST_F(IsapiColor, HostLevelsReachTheDeviceOnItsScale)
{
    // Ranges are set directly, as if the image modes had been read. Saturation and hue get none on
    // purpose, to show that such levels pass through unscaled.
    input->levelRanges.push_back({10, 20, "brightnessLevel"});
    input->levelRanges.push_back({0, 255, "contrastLevel"});
    const std::string corridor = "<corridor><enabled>false</enabled></corridor><imageMode>standard</imageMode>";
    Reply reply(IsapiChannel(Levels(12, 100, 50), corridor));
    // Host level 50 becomes 10 + 50 * 10 / 100 = 15 for brightness and 127.5, rounded to 128, for
    // contrast. Saturation stays 50. Hue is converted too, but the document has no hue element, so
    // it never reaches the PUT.
    const hik::NameValueList pairs = {{"brightnessLevel", std::to_string(input->LevelToDevice("brightnessLevel", 50))},
                                      {"contrastLevel", std::to_string(input->LevelToDevice("contrastLevel", 50))},
                                      {"saturationLevel", std::to_string(input->LevelToDevice("saturationLevel", 50))},
                                      {"hueLevel", std::to_string(input->LevelToDevice("hueLevel", 50))}};
    EXPECT_FALSE(d.Protocol().UpdateColor(reply.Handle(), pairs, input));
    ASSERT_EQ((std::vector<std::string>{"PUT ISAPI/Image/channels/1", "GET ISAPI/Image/channels/1"}), d.Lines());
    EXPECT_EQ(Body(IsapiChannel(Levels(15, 128, 50), corridor)), d.requests[0].body);

    // The device's document read back gives the host's values again.
    Reply back(d.requests[0].body);
    d.Protocol().OnColor(back.Handle(), input);
    EXPECT_EQ(50, input->brightness);
    EXPECT_EQ(50, input->contrast);
    EXPECT_EQ(50, input->saturation);

    // A bare Color root is not a channel document, so the update is refused and neither the PUT
    // nor the read-back is queued.
    Reply legacyShaped(LegacyColor(Levels(1, 2, 3)));
    d.requests.clear();
    EXPECT_FALSE(d.Protocol().UpdateColor(legacyShaped.Handle(), pairs, input));
    EXPECT_TRUE(d.requests.empty());
}

} // namespace
