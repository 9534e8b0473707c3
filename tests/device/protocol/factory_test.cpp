// The protocol factory, the class identities, the shared helpers and every path of each class.

#include "device/protocol/HikProtocolIsapi.h"
#include "device/protocol/HikProtocolLegacy.h"
#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

#include <typeinfo>

using deviceharness::Device;

namespace {

// The first three fields go to CreateProtocol in that order. kind and name are what the new object
// must report through GetApiKind and through the log line written while it is made.
struct FactoryCase {
    int32_t apiMode, deviceType, probeState;
    int32_t kind;
    const char* name;
};

// A nonzero apiMode wins over the probe: {2,3,2} is ISAPI although probe state 2 alone would give
// a legacy class, and {1,3,0} is legacy although probe state 0 alone would give ISAPI. With
// apiMode 0, probe states 0 and 1 give ISAPI and 2 gives a legacy class. Among the legacy classes
// type 2 is the dome, type 3 the encoder, and 0, 1, 4 and 5 all end at the camera.
TEST(ProtocolFactory, ChoosesTheClassByOverrideTypeAndProbe)
{
    const FactoryCase cases[] = {
        {0, 0, 0, 4, "ISAPI"},         {0, 2, 2, 2, "Legacy-Dome"},   {0, 3, 2, 3, "Legacy-Encoder"},
        {0, 4, 2, 1, "Legacy-Camera"}, {0, 5, 2, 1, "Legacy-Camera"}, {1, 3, 0, 3, "Legacy-Encoder"},
        {2, 3, 2, 4, "ISAPI"},         {0, 1, 1, 4, "ISAPI"},         {1, 0, 0, 1, "Legacy-Camera"},
        {1, 2, 1, 2, "Legacy-Dome"},   {0, 1, 2, 1, "Legacy-Camera"},
    };
    Device d;
    for (const FactoryCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.apiMode) + "," + std::to_string(c.deviceType) + "," +
                     std::to_string(c.probeState));
        // Each round expects exactly one log line, so lines left from the harness device or from
        // the round before must go first.
        hostcapture::Packets().clear();
        // The factory hands back a raw pointer that the caller owns. The unique_ptr deletes it at
        // the end of each round, and the harness device does not take it over.
        std::unique_ptr<hik::IHikProtocol> p(
            hik::CHikProtocolCommon::CreateProtocol(d.device.get(), c.apiMode, c.deviceType, c.probeState));
        EXPECT_EQ(c.kind, p->GetApiKind());
        EXPECT_EQ(c.deviceType, p->GetDeviceType());
        // The cast is checked apart from the number, because an object could report the right kind
        // and still be built from the wrong class, with that class's paths and handlers.
        switch (c.kind) {
        case 1:
            EXPECT_NE(nullptr, dynamic_cast<hik::CHikProtocolCamera*>(p.get()));
            break;
        case 2:
            EXPECT_NE(nullptr, dynamic_cast<hik::CHikProtocolSpeedDome*>(p.get()));
            break;
        case 3:
            EXPECT_NE(nullptr, dynamic_cast<hik::CHikProtocolEncoder*>(p.get()));
            break;
        default:
            EXPECT_NE(nullptr, dynamic_cast<hik::CHikProtocolIsapi*>(p.get()));
            break;
        }
        // Making the object is what writes this line, so no other call is needed between the
        // factory and this check.
        const std::vector<std::string> lines = deviceharness::LogLines(25);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(std::string("(10.1.2.3) - Active API is ") + c.name, lines[0]);
    }
}

// Built without the harness, so this shows what the constructor alone leaves behind: a protocol
// object is present from the start, before any reply has told the device its type, which is
// therefore 0.
TEST(ProtocolFactory, NewDeviceStartsOnTheIsapi)
{
    CDevice device(3);
    ASSERT_NE(nullptr, device.GetProtocol());
    EXPECT_EQ(hik::ApiKindIsapi, device.GetProtocol()->GetApiKind());
    EXPECT_EQ(0, device.GetProtocol()->GetDeviceType());
}

TEST(ProtocolHelpers, DeviceInfoPathMultiChannelAndChannelNumbers)
{
    // Only kind 4 gets the ISAPI prefix. Kind 0, which has no class of its own, is treated like
    // the three legacy kinds and gets the bare path.
    EXPECT_STREQ("ISAPI/System/deviceInfo", hik::CHikProtocolCommon::GetDeviceInfoPath(4));
    for (int kind : {0, 1, 2, 3})
        EXPECT_STREQ("System/deviceInfo", hik::CHikProtocolCommon::GetDeviceInfoPath(kind));
    // Types 3, 4 and 5 are the multi-channel ones. Type 6, which is past the known types, must
    // fall on the single-channel side with 0, 1 and 2.
    for (int type : {0, 1, 2, 6})
        EXPECT_FALSE(hik::CHikProtocolCommon::IsMultiChannelType(type));
    for (int type : {3, 4, 5})
        EXPECT_TRUE(hik::CHikProtocolCommon::IsMultiChannelType(type));
    // The number is input + 1 + 4 * (bank - 1), with inputs counted from 0 and banks from 1. Input
    // 2 in bank 4 gives 2 + 1 + 12 = 15. Nothing is clamped: input -4 in bank 1 comes out as -3,
    // so a caller has to pass a valid input itself.
    EXPECT_EQ("1", hik::CHikProtocolCommon::ChannelNumberText(0, 1));
    EXPECT_EQ("4", hik::CHikProtocolCommon::ChannelNumberText(3, 1));
    EXPECT_EQ("5", hik::CHikProtocolCommon::ChannelNumberText(0, 2));
    EXPECT_EQ("15", hik::CHikProtocolCommon::ChannelNumberText(2, 4));
    EXPECT_EQ("-3", hik::CHikProtocolCommon::ChannelNumberText(-4, 1));
}

// An empty piece between two separators is kept, so positions in the list stay true, but a
// separator at the end adds no empty piece: "a,,b," gives "a", "" and "b". An empty text gives no
// pieces at all rather than one empty piece.
TEST(ProtocolHelpers, SplitStringKeepsEmptyInnerPiecesAndWhatWasThere)
{
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"H.264,H.265", {"H.264", "H.265"}},
        {"a,,b,", {"a", "", "b"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        hik::CHikProtocolCommon::SplitString(c.text, ',', out);
        EXPECT_EQ(c.expected, out) << c.text;
    }
    // The pieces are appended to the vector. A caller that uses the same vector again without
    // clearing it gets the old pieces in front of the new ones.
    std::vector<std::string> out{"kept"};
    hik::CHikProtocolCommon::SplitString("x,y", ',', out);
    EXPECT_EQ((std::vector<std::string>{"kept", "x", "y"}), out);
}

// Success replaces the text with the whole document. Failure returns false, leaves the caller's
// text as it was and writes a log line, so the return value must be checked before the text is
// used.
TEST(ProtocolHelpers, DocumentToStringPrintsOneElementPerLineAndReportsNothingToPrint)
{
    Device d;
    // DocumentToString is called through the common base class, so the interface pointer has to be
    // cast first. The ASSERT stops the test before a null pointer could be used.
    auto* common = dynamic_cast<hik::CHikProtocolCommon*>(&d.Protocol());
    ASSERT_NE(nullptr, common);
    deviceharness::Reply reply("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<A xmlns=\"urn:x\">\n  <B>\n    <C>1</C>\n"
                               "  </B>\n  <D>two</D>\n</A>");
    std::string text;
    // A handle on an inner node prints the whole document.
    ASSERT_TRUE(common->DocumentToString(reply.Handle().FirstChild("A").FirstChild("B"), text));
    // The text is printed again from the parsed tree and not copied from the reply. The
    // indentation is therefore gone, the declaration gains a blank before its closing mark, and an
    // element holding only text stays on one line with it.
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<A xmlns=\"urn:x\">\n<B>\n<C>1</C>\n</B>\n<D>two</D>\n</A>\n",
        text);

    // The single line counted below must come from the failing call alone.
    hostcapture::Packets().clear();
    // A recognisable value shows that a failed call does not empty or partly fill the output.
    text = "unchanged";
    EXPECT_FALSE(common->DocumentToString(TiXmlHandle(static_cast<TiXmlNode*>(nullptr)), text));
    EXPECT_EQ("unchanged", text);
    const std::vector<std::string> lines = deviceharness::LogLines(75);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("(10.1.2.3) - Could not generate updateXml string from device XML - The device returned a corrupted XML",
              lines[0]);

    // A node that belongs to no document.
    TiXmlElement loose("Loose");
    // The handle is not null here, yet the call still fails: what counts is whether a document can
    // be reached from the node, not whether there is a node.
    EXPECT_FALSE(common->DocumentToString(TiXmlHandle(&loose), text));
}

// ---- path tables ----

struct PathRow {
    const char* what;
    std::string camera, dome, encoder, isapi;
};

// A class without a given path returns a null pointer, and building a std::string from null is
// undefined. The marker also keeps such a row apart from the getters that return a string and
// answer with an empty one.
std::string Or(const char* path)
{
    return path != nullptr ? path : "<none>";
}

// The position in this list is the row number of the expected tables. The encoder table replaces
// rows by index, so a getter added anywhere but at the end shifts those indexes and the tables
// have to move with it. Rows 19 and 20 call the same getter with schedule kinds 1 and 2.
std::vector<std::string> PathsOf(hik::IHikProtocol& p)
{
    std::vector<std::string> out = {
        Or(p.GetNtpServersPath()),
        Or(p.GetVideoInputsPath()),
        Or(p.GetAudioChannelsPath()),
        Or(p.GetTwoWayAudioChannelsPath()),
        Or(p.GetTwoWayAudioOpenPath()),
        Or(p.GetTwoWayAudioDataPath()),
        Or(p.GetTwoWayAudioClosePath()),
        Or(p.GetIOPath()),
        Or(p.GetEventTriggersPath()),
        Or(p.GetTimePath()),
        p.GetMotionDetectionPath(1),
        p.GetMotionRegionsPath(1),
        p.GetPrivacyMaskRegionsPath(1),
        p.GetPrivacyMaskPath(1),
        p.GetOsdDatetimePath(1),
        p.GetColorPath(1),
        p.GetIOOutputTriggerPath(1),
        p.GetIOOutputsPath(),
        p.GetAdminAccessesPath(),
        p.GetEventSchedulePath(1, 1),
        p.GetEventSchedulePath(1, 2),
        p.GetAlertStreamPath(),
        p.GetStreamingChannelCapabilitiesPath(0, 1),
        p.GetStreamingChannelPath(0, 0),
        p.GetStreamingChannelPath(1, 1),
        Or(p.GetPowerLineFrequencyPath()),
        Or(p.GetStreamingChannelsPath()),
        p.GetPresetsPath(1),
    };
    return out;
}

TEST(ProtocolPaths, EveryPathOfEveryClass)
{
    // Input 1 (the second input), bank 1; the ISAPI object is made for a DVS with two inputs.
    const std::vector<std::string> camera = {"System/time/ntpServers",
                                             "Video/inputs/channels",
                                             "Audio/channels",
                                             "<none>",
                                             "<none>",
                                             "<none>",
                                             "<none>",
                                             "IO",
                                             "Event/triggers",
                                             "System/time",
                                             "MotionDetection/2",
                                             "MotionDetection/2/regions",
                                             "Video/inputs/channels/2/privacyMask/regions",
                                             "Video/inputs/channels/2/privacyMask",
                                             "Video/inputs/channels/2/osdDatetime",
                                             "Image/channels/2/Color",
                                             "IO/outputs/2/trigger",
                                             "",
                                             "",
                                             "Event/schedule",
                                             "Event/schedule",
                                             "Event/notification/alertStream",
                                             "Streaming/channels/2/capabilities",
                                             "Streaming/channels/1",
                                             "Streaming/channels/2",
                                             "Image/channels/1/powerLineFrequency",
                                             "Streaming/channels",
                                             "PTZCtrl/channels/1/presets/"};
    // The encoder differs from the camera in six rows only. Its streaming channel number is (input
    // + 1) * 100 + stream + 1, so input 1, stream 1 is 202, where the camera leaves the input out
    // and answers 2. Its schedules also name the input, and its presets path follows the input
    // instead of staying at channel 1.
    std::vector<std::string> encoder = camera;
    encoder[19] = "Event/schedule/VMD_2";
    encoder[20] = "Event/schedule/IO_IN_2";
    encoder[22] = "Streaming/channels/102/capabilities";
    encoder[23] = "Streaming/channels/101";
    encoder[24] = "Streaming/channels/202";
    encoder[27] = "PTZ/channels/2";
    const std::vector<std::string> isapi = {"ISAPI/System/time/ntpServers",
                                            "ISAPI/System/Video/inputs/channels",
                                            "ISAPI/System/Audio/channels",
                                            "ISAPI/System/TwoWayAudio/channels",
                                            "ISAPI/System/TwoWayAudio/channels/1/open",
                                            "ISAPI/System/TwoWayAudio/channels/1/audioData",
                                            "ISAPI/System/TwoWayAudio/channels/1/close",
                                            "ISAPI/System/IO",
                                            "ISAPI/Event/triggers",
                                            "ISAPI/System/time",
                                            "ISAPI/System/Video/inputs/channels/2/motionDetection",
                                            "",
                                            "ISAPI/System/Video/inputs/channels/2/privacyMask/regions",
                                            "ISAPI/System/Video/inputs/channels/2/privacyMask",
                                            "ISAPI/System/Video/inputs/channels/2/overlays/dateTimeOverlay",
                                            "ISAPI/Image/channels/2",
                                            "ISAPI/System/IO/outputs/2/trigger",
                                            "ISAPI/System/IO/outputs/",
                                            "ISAPI/Security/adminAccesses",
                                            "ISAPI/Event/schedules/motionDetections/VMD_video2",
                                            "ISAPI/Event/schedules/motionDetections/IO_IN_2",
                                            "ISAPI/Event/notification/alertStream",
                                            "ISAPI/Streaming/channels/102/capabilities",
                                            "ISAPI/Streaming/channels/101",
                                            "ISAPI/Streaming/channels/202",
                                            "<none>",
                                            "ISAPI/Streaming/channels",
                                            "ISAPI/PTZCtrl/channels/2/presets"};

    Device d;
    // Set before any path is read, because the ISAPI streaming and schedule paths can depend on
    // how many inputs the device has.
    d.device->SetVideoInputCount(2);
    // Each case forces its dialect through mode, so the probe state plays no part. The dome points
    // at the camera's table because all of its paths are the same.
    struct Case {
        int32_t mode, type, probe;
        const std::vector<std::string>* expected;
    } cases[] = {{1, 1, 0, &camera}, {1, 2, 0, &camera}, {1, 3, 0, &encoder}, {2, 4, 0, &isapi}};
    for (const Case& c : cases) {
        std::unique_ptr<hik::IHikProtocol> p(
            hik::CHikProtocolCommon::CreateProtocol(d.device.get(), c.mode, c.type, c.probe));
        SCOPED_TRACE(hik::ApiKindName(p->GetApiKind()));
        const std::vector<std::string> paths = PathsOf(*p);
        // The sizes must agree before the loop indexes both lists by k. A table that is too short
        // would otherwise be read past its end.
        ASSERT_EQ(c.expected->size(), paths.size());
        for (size_t k = 0; k < paths.size(); ++k)
            EXPECT_EQ((*c.expected)[k], paths[k]) << "row " << k;
    }
}

// Paths are worked out at each call from the device's present bank and input count. The objects
// here are made before the values are set and still answer with the new ones, so a protocol object
// need not be made again when either changes.
TEST(ProtocolPaths, ChannelNumbersFollowTheBankAndTheInputCount)
{
    Device d;
    // A camera with one input: the ISAPI channel path names the stream only.
    std::unique_ptr<hik::IHikProtocol> camera(hik::CHikProtocolCommon::CreateProtocol(d.device.get(), 2, 1, 0));
    d.device->SetVideoInputCount(1);
    // With one input on a camera the input drops out of the number: stream 1 gives 2, not 102. The
    // schedule path likewise loses its VMD_video ending.
    EXPECT_EQ("ISAPI/Streaming/channels/2", camera->GetStreamingChannelPath(0, 1));
    EXPECT_EQ("ISAPI/Event/schedules/motionDetections", camera->GetEventSchedulePath(0, 1));
    // A recorder with bank 2: input 1, stream 0 is channel 6.
    std::unique_ptr<hik::IHikProtocol> recorder(hik::CHikProtocolCommon::CreateProtocol(d.device.get(), 2, 5, 0));
    d.device->SetBank(2);
    // Input 1 in bank 2 is channel 1 + 1 + 4 = 6, and stream 0 makes it 6 * 100 + 0 + 1 = 601.
    EXPECT_EQ("ISAPI/Streaming/channels/601", recorder->GetStreamingChannelPath(1, 0));
    EXPECT_EQ("ISAPI/Streaming/channels/601/capabilities", recorder->GetStreamingChannelCapabilitiesPath(1, 0));
    EXPECT_EQ("ISAPI/Image/channels/6", recorder->GetColorPath(1));
    // Legacy encoder numbering ignores the bank: input 11, stream 1.
    std::unique_ptr<hik::IHikProtocol> encoder(hik::CHikProtocolCommon::CreateProtocol(d.device.get(), 1, 3, 0));
    // The bank is still 2 here, yet the result is (11 + 1) * 100 + 1 + 1 = 1202. Counting the bank
    // in would have given 1602.
    EXPECT_EQ("Streaming/channels/1202", encoder->GetStreamingChannelPath(11, 1));
    // Schedule kind 3 is neither of the two that name an input, so the encoder falls back to the
    // plain path.
    EXPECT_EQ("Event/schedule", encoder->GetEventSchedulePath(0, 3));
    // The ISAPI per-port and image-mode paths.
    auto* isapi = dynamic_cast<hik::CHikProtocolIsapi*>(recorder.get());
    ASSERT_NE(nullptr, isapi);
    // These paths add 1 to the index and leave the bank out: with bank 2 still set, port 0 is
    // output 1 and input 1 is image mode 2, not 6.
    EXPECT_EQ("ISAPI/Event/schedules/inputs/3", isapi->GetInputSchedulePath(2));
    EXPECT_EQ("ISAPI/Event/schedules/outputs/1", isapi->GetOutputSchedulePath(0));
    EXPECT_EQ("ISAPI/Image/channels/imageModes/2", isapi->GetImageModesPath(1));
    auto* legacy = dynamic_cast<hik::CHikProtocolLegacy*>(encoder.get());
    ASSERT_NE(nullptr, legacy);
    // The input is counted from 0 and gets 1 added, but the region number goes into the path
    // exactly as passed.
    EXPECT_EQ("MotionDetection/1/regions/3", legacy->GetMotionRegionPath(0, 3));
}

// Both ends outside 0..4 are tried, since an index below or above the known kinds must give
// "Unknown" and not read outside a table.
TEST(ProtocolPaths, ApiKindNames)
{
    const char* names[] = {"Unknown", "Legacy-Camera", "Legacy-Dome", "Legacy-Encoder", "ISAPI"};
    for (int k = 0; k < 5; ++k)
        EXPECT_STREQ(names[k], hik::ApiKindName(k));
    EXPECT_STREQ("Unknown", hik::ApiKindName(9));
    EXPECT_STREQ("Unknown", hik::ApiKindName(-1));
}

} // namespace
