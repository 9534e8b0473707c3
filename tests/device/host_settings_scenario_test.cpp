// The host's per-input and codec settings applied to a running device of each simulated class (ISAPI
// camera, legacy camera, legacy speed dome, legacy encoder), which keeps the documents a PUT writes:
// the requests each device receives with their bodies, what the inputs hold afterwards, and that the
// same document applied again sends nothing.

#include "tests/device/ScenarioFixture.h"
#include "tests/device/protocol/SettingsFixtures.h"

using namespace settingsfixtures;

namespace {

// A streaming-channel document as the stream scenarios serve it.
struct Channel {
    // Goes into the start tag directly after the element name, so it has to bring its own leading
    // space.
    std::string ns;
    std::string id;
    int width;
    int height;
    // The defaults describe a stream as it is served before any change. A test copies such a
    // Channel and overrides just the members the host's settings should alter.
    const char* type = "VBR";
    int bitRate = 2048;
    // In hundredths of a frame per second: 2500 is 25 frames, and the host's Framerate of 12 is
    // written as 1200.
    int rate = 2500;
    const char* codec = "H.264";
};

// Only what Channel holds can vary. The rest, such as the fixedQuality of 60, is literal, so a
// test that expects another quality has to patch the returned text. Bodies are compared as whole
// strings, so the order of the elements counts too.
std::string StreamingChannel(const Channel& c)
{
    return std::string(Declaration) + "<StreamingChannel" + c.ns + "><id>" + c.id +
           "</id><channelName>ch</channelName><enabled>true</enabled><Transport><rtspPortNo>554</rtspPortNo>"
           "</Transport><Video><enabled>true</enabled><videoInputChannelID>1</videoInputChannelID><videoCodecType>" +
           c.codec + "</videoCodecType><videoResolutionWidth>" + std::to_string(c.width) +
           "</videoResolutionWidth><videoResolutionHeight>" + std::to_string(c.height) +
           "</videoResolutionHeight><videoQualityControlType>" + c.type +
           "</videoQualityControlType><constantBitRate min=\"32\" max=\"8192\">" + std::to_string(c.bitRate) +
           "</constantBitRate><fixedQuality>60</fixedQuality><vbrUpperCap>2048</vbrUpperCap><maxFrameRate>" +
           std::to_string(c.rate) + "</maxFrameRate></Video><Audio><enabled>true</enabled></Audio></StreamingChannel>";
}

// NewRequests gives the requests since it was last asked, and puts holds the bodies that go with
// the latest batch. The tests therefore read the request list before they look into puts.
class HostSettingsScenario : public scenariofixture::ScenarioTest {
protected:
    // Connected, identified and through its capabilities, with its streams started.
    void ConnectRunning(std::initializer_list<std::string> scenarios)
    {
        ScenarioTest::ConnectRunning(scenarios);
        // In the starting state stream settings are stored without a request, so it has to end
        // before a test can expect a PUT. The one test of that state switches it back on itself.
        device->SetStarting(false);
    }

    // The host's Device element with these children, on the device's own address (nothing of the
    // connection changes); gridMask, when given, becomes the main stream Channel's Mask attribute.
    bool Apply(const std::string& children, const std::string& gridMask = std::string())
    {
        const std::string xml = "<Device Number=\"1\" ipAddress=\"127.0.0.1\" Port=\"" +
                                std::to_string(sim.HttpPort()) + "\">" + children + "</Device>";
        TiXmlDocument document;
        document.Parse(xml.c_str());
        EXPECT_FALSE(document.Error()) << xml;
        if (!gridMask.empty()) {
            // TiXmlHandle carries a missing element through the chain as null, so a document
            // without this path ends in the check below and not in a null dereference. The path
            // starts at the top-level Codec, so a mask cannot be given to a sub-stream inside a
            // Context.
            TiXmlElement* channel = TiXmlHandle(document.RootElement())
                                        .FirstChild("Codec")
                                        .FirstChild("Encoder")
                                        .FirstChild("Channel")
                                        .ToElement();
            EXPECT_NE(nullptr, channel);
            if (channel != nullptr)
                channel->SetAttribute("Mask", gridMask);
        }
        ipcam::CDeviceHttpChannel* before = device->GetDeviceHttpChannel();
        // The false says that the document comes from the host at run time and is not the stored
        // configuration. The answer is taken before RunList, so it tells whether settings
        // differed, not whether the device accepted them.
        const bool changed = device->ApplyConfig(document.RootElement(), false);
        EXPECT_EQ(before, device->GetDeviceHttpChannel()) << "the connection was rebuilt";
        RunList();
        return changed;
    }
};

// The legacy encoder already has a height of 576, so for that class the size differs in its width
// alone; for the others both sides change.
const std::string SizeRateAndCbr =
    "<Codec><Encoder><Channel Number=\"0\" Width=\"1024\" Height=\"576\" Framerate=\"12\"><StreamSettings>"
    "<RateControl><CBR Selected=\"1\"><TargetBitrate Value=\"3000\"/></CBR></RateControl></StreamSettings>"
    "</Channel></Encoder></Codec>";

struct ClassCase {
    const char* name;
    const char* streams;
    const char* base;
    const char* path;
    // Has to match what the streams scenario serves, because the expected PUT body is this value
    // with the host's changes laid over it.
    Channel served;
};

// The number in the path and the id in the document are separate things: the ISAPI camera is
// addressed as channel 1 but its document says 101, while the legacy encoder uses 101 for both.
// Neither can be derived from the other.
const ClassCase ClassCases[] = {
    {"IsapiCamera", "streams_isapi", "isapi_camera", "/ISAPI/Streaming/channels/1", {IsapiNs, "101", 1920, 1080}},
    {"LegacyCamera", "streams_legacy", "legacy_camera", "/Streaming/channels/1", {LegacyNs, "1", 1920, 1080}},
    {"LegacySpeedDome", "streams_legacy", "legacy_speed_dome", "/Streaming/channels/1", {LegacyNs, "1", 1920, 1080}},
    {"LegacyEncoder",
     "streams_legacy_encoder",
     "legacy_encoder",
     "/Streaming/channels/101",
     {LegacyNs, "101", 704, 576}},
};

class EachClass : public HostSettingsScenario, public ::testing::WithParamInterface<ClassCase> { };

// An update is a read, a write of the changed document and a read of what the device kept. Size,
// rate and bit rate live in the same document, so three settings have to share one PUT.
TEST_P(EachClass, SizeRateAndBitRateReachTheDeviceAsOneStreamingChannelUpdate)
{
    const ClassCase& c = GetParam();
    ConnectRunning({c.streams, c.base});
    const uint32_t restarts = input->RestartCount();

    EXPECT_TRUE(Apply(SizeRateAndCbr));
    EXPECT_EQ((std::vector<std::string>{"GET " + std::string(c.path), "PUT " + std::string(c.path),
                                        "GET " + std::string(c.path)}),
              NewRequests());
    // Starting from the served document makes the comparison cover the untouched elements as well:
    // a PUT that dropped the audio or the transport part would fail here. The rate is 12 times
    // 100.
    Channel written = c.served;
    written.width = 1024;
    written.height = 576;
    written.type = "CBR";
    written.bitRate = 3000;
    written.rate = 1200;
    ASSERT_EQ(1u, puts.size());
    EXPECT_EQ(Body(StreamingChannel(written)), puts[0]);
    EXPECT_EQ(1024, input->GetWidth());
    EXPECT_EQ(576, input->GetHeight());
    EXPECT_EQ(12, input->GetFrameRate());
    EXPECT_EQ(SS::ModeCbr, GetSelectedRateControl(input->StreamSettings()));
    EXPECT_EQ(3000u, input->StreamSettings().RateControl->CBR()->TargetBitrate->Value);
    // The stream has to restart to take up the new format. Just a rise is asked for, so the number
    // of restarts is left open.
    EXPECT_LT(restarts, input->RestartCount());

    // The values read back are compared with the host's, so a conversion that did not come back to
    // 12 frames or 3000 kbit would show here as a second PUT.
    EXPECT_FALSE(Apply(SizeRateAndCbr));
    EXPECT_TRUE(NewRequests().empty());
}

// The name becomes part of the test's name, where GoogleTest accepts letters, digits and
// underscores and requires each name to be unique.
INSTANTIATE_TEST_SUITE_P(HostSettings, EachClass, ::testing::ValuesIn(ClassCases),
                         [](const ::testing::TestParamInfo<ClassCase>& info) { return info.param.name; });

// Two streams are changed by one document, and each must be written to its own channel with its
// own values.
TEST_F(HostSettingsScenario, ANewCodecListsEveryValueOfTheSelectedModeAndTheSubStreamHasItsOwnChannel)
{
    ConnectRunning({"streams_isapi", "isapi_camera"});
    // Standard 6 is H.265. The Context's number picks the stream and the Channel's number picks
    // the input, which is why both channels are number 0.
    const std::string document =
        "<Codec><Encoder><Channel Number=\"0\" Standard=\"6\"><StreamSettings><RateControl><CQ Selected=\"1\">"
        "<Quality Value=\"8\"/></CQ></RateControl></StreamSettings></Channel></Encoder></Codec>"
        "<Context Number=\"1\"><Codec><Encoder><Channel Number=\"0\" Framerate=\"6\" Sensitivity=\"9\"><StreamSettings>"
        "<RateControl><CQ Selected=\"1\"><Quality Value=\"5\"/></CQ></RateControl></StreamSettings></Channel>"
        "</Encoder></Codec></Context>";
    // Taken before the document is applied, because the sub-stream's channel carries a Sensitivity
    // of 9 that must not end up on the main input.
    const int32_t sensitivity = input->GetMotionSensitivity();
    EXPECT_TRUE(Apply(document));
    const std::string main = "/ISAPI/Streaming/channels/1";
    const std::string sub = "/ISAPI/Streaming/channels/2";
    // Both documents are read before either is written, and each PUT is followed by its own read.
    // That order loses nothing, since the two streams are separate documents on the device.
    EXPECT_EQ((std::vector<std::string>{"GET " + main, "GET " + sub, "PUT " + main, "GET " + main, "PUT " + sub,
                                        "GET " + sub}),
              NewRequests());
    ASSERT_EQ(2u, puts.size());
    Channel mainWritten{IsapiNs, "101", 1920, 1080};
    mainWritten.codec = "H.265";
    // The text "<fixedQuality>60" is 16 characters long, and quality 8 is expected as 80. The
    // search runs on a second, equal string. If the element were missing, find would return npos
    // and replace would throw. The control type stays VBR: that is how the selected CQ mode is
    // written.
    EXPECT_EQ(Body(StreamingChannel(mainWritten))
                  .replace(Body(StreamingChannel(mainWritten)).find("<fixedQuality>60"), 16, "<fixedQuality>80"),
              puts[0]);
    // The sub-stream's quality is unchanged, yet listed after the main stream's new codec.
    Channel subWritten{IsapiNs, "102", 640, 360};
    // Framerate 6 times 100. Quality 5 is expected as 40 below.
    subWritten.rate = 600;
    EXPECT_EQ(Body(StreamingChannel(subWritten))
                  .replace(Body(StreamingChannel(subWritten)).find("<fixedQuality>60"), 16, "<fixedQuality>40"),
              puts[1]);
    EXPECT_EQ(VideoCodecH265, input->GetCodec());
    EXPECT_EQ(6, device->GetInput(0, 1)->GetFrameRate());
    // A sub-stream's channel has no motion settings.
    EXPECT_EQ(sensitivity, input->GetMotionSensitivity());

    EXPECT_FALSE(Apply(document));
    EXPECT_TRUE(NewRequests().empty());
}

// Quality and sensitivity are taken over at once, while codec, size, rate and motion grid keep
// their old values.
TEST_F(HostSettingsScenario, WhileStartingTheStreamsAreOnlyStored)
{
    ConnectRunning({"streams_isapi", "isapi_camera"});
    device->SetStarting(true);
    const GridBytes grid = MaskedCells(Block(0, 3, 0, 2));
    // True although nothing is sent: the answer is about the settings held here, not about
    // traffic.
    EXPECT_TRUE(Apply("<Codec><Encoder><Channel Number=\"0\" Standard=\"6\" Width=\"640\" Height=\"360\" "
                      "Framerate=\"6\" Quality=\"9\" Sensitivity=\"4\"/></Encoder></Codec>",
                      GetMotionGridText(grid.data(), MotionGridSize)));
    EXPECT_TRUE(NewRequests().empty());
    EXPECT_EQ(VideoCodecH264, input->GetCodec());
    EXPECT_EQ(1920, input->GetWidth());
    EXPECT_EQ(25, input->GetFrameRate());
    // The channel's plain Quality attribute lands in the CQ mode of the stream settings, because
    // the codec is not MJPEG.
    EXPECT_EQ(9u, input->StreamSettings().RateControl->CQ()->Quality->Value);
    EXPECT_EQ(4, input->GetMotionSensitivity());
    // The grid is not stored in this state, unlike the sensitivity that came in the same Channel
    // element.
    EXPECT_NE(GridOf(grid), GridOf(input));
}

const std::string MaskLevelsAndMotion =
    "<Video><Input Number=\"0\" Brightness=\"70\" Contrast=\"55\"><Mask Left=\"160\" Top=\"120\" Width=\"80\" "
    "Height=\"60\"/></Input></Video><Codec><Encoder><Channel Number=\"0\" Sensitivity=\"3\"/></Encoder></Codec>";

// Three device documents are involved: privacy mask, colour and motion detection. Grid and
// sensitivity share the last one, so they have to go out in a single PUT.
TEST_F(HostSettingsScenario, ALegacyCamerasMaskLevelsGridAndSensitivityFromOneDocument)
{
    ConnectRunning({"legacy_camera", "legacy_camera_settings"});
    const GridBytes host = MaskedCells(Join(Block(0, 0, 0, 17), Block(10, 15, 5, 8)));
    const std::string gridText = GetMotionGridText(host.data(), MotionGridSize);
    Apply(MaskLevelsAndMotion, gridText);
    const std::string mask = "/Video/inputs/channels/1/privacyMask";
    const std::string color = "/Image/channels/1/Color";
    const std::string motion = "/MotionDetection/1";
    // No sensitivity write of its own: it would be read before the grid's PUT and undo the grid.
    EXPECT_EQ((std::vector<std::string>{"DELETE " + mask + "/regions", "GET " + mask, "GET " + color,
                                        "DELETE " + motion + "/regions", "GET " + motion, "PUT " + mask, "GET " + mask,
                                        "PUT " + color, "GET " + color, "PUT " + motion, "GET " + motion}),
              NewRequests());
    ASSERT_EQ(3u, puts.size());
    // The mask's Left of 160 becomes 352, a factor of 2.2.
    EXPECT_NE(std::string::npos, puts[0].find("<positionX>352</positionX>"));
    EXPECT_NE(std::string::npos, puts[1].find("<brightnessLevel>70</brightnessLevel>"));
    // The grid's PUT carries the new sensitivity ("2" for level 3) and the new regions.
    EXPECT_NE(std::string::npos, puts[2].find("<sensitivityLevel>2</sensitivityLevel>"));
    EXPECT_NE(std::string::npos, puts[2].find("<id>3</id>"));
    EXPECT_EQ(GridOf(host), GridOf(input));
    EXPECT_EQ(3, input->GetMotionSensitivity());
    EXPECT_EQ(70, input->brightness);
    // Across, 160 and 160 + 80 times 2.2 give 352 and 528; down, 120 and 120 + 60 times 2 give 240
    // and 360. The corners are listed as x, y pairs, upper row first.
    EXPECT_EQ((std::vector<int>{352, 240, 528, 240, 352, 360, 528, 360}), CornersOf(input));

    Apply(MaskLevelsAndMotion, gridText);
    EXPECT_TRUE(NewRequests().empty());

    // Level 2 is written as the same "2" the device holds: nothing to send, whatever level it reads as.
    Apply("<Codec><Encoder><Channel Number=\"0\" Sensitivity=\"2\"/></Encoder></Codec>");
    EXPECT_TRUE(NewRequests().empty());
    Apply("<Codec><Encoder><Channel Number=\"0\" Sensitivity=\"9\"/></Encoder></Codec>");
    // No DELETE this time, because the document names no grid. The regions survive since the PUT
    // is the document just read with one value changed.
    EXPECT_EQ((std::vector<std::string>{"GET " + motion, "PUT " + motion, "GET " + motion}), NewRequests());
    ASSERT_EQ(1u, puts.size());
    EXPECT_NE(std::string::npos, puts[0].find("<sensitivityLevel>5</sensitivityLevel>"));
    EXPECT_NE(std::string::npos, puts[0].find("<id>3</id>")) << "the grid stays";
}

// Here each PUT carries just the part it changes, unlike the legacy camera, where the whole motion
// document is written.
TEST_F(HostSettingsScenario, AnIsapiCamerasGridAndSensitivityAreWrittenApart)
{
    ConnectRunning({"isapi_camera_settings", "isapi_camera"});
    const GridBytes host = MaskedCells(Join(Block(0, 0, 0, 17), Block(10, 15, 5, 8)));
    const std::string gridText = GetMotionGridText(host.data(), MotionGridSize);
    // 10 is a level the device's 1..5 scale keeps (5). The ISAPI conversions are no inverses of each
    // other: 8 is written as 4, read back as 7, and 7 would be written as 3, so a repeated 8 is sent again.
    const std::string document = "<Codec><Encoder><Channel Number=\"0\" Sensitivity=\"10\"/></Encoder></Codec>";
    Apply(document, gridText);
    const std::string motion = "/ISAPI/System/Video/inputs/channels/1/motionDetection";
    // Both reads come before the first PUT, so the sensitivity's PUT is based on a document older
    // than the new grid. Leaving gridMap out of it is what keeps the old grid from coming back.
    EXPECT_EQ((std::vector<std::string>{"GET " + motion, "GET " + motion, "PUT " + motion, "GET " + motion,
                                        "PUT " + motion, "GET " + motion}),
              NewRequests());
    ASSERT_EQ(2u, puts.size());
    EXPECT_NE(std::string::npos, puts[0].find("<gridMap>"));
    EXPECT_EQ(std::string::npos, puts[0].find("<sensitivityLevel>"));
    EXPECT_NE(std::string::npos, puts[1].find("<sensitivityLevel>"));
    EXPECT_EQ(std::string::npos, puts[1].find("<gridMap>"));
    EXPECT_NE(std::string::npos, puts[1].find("<sensitivityLevel>5</sensitivityLevel>"));
    EXPECT_EQ(GridOf(host), GridOf(input));
    EXPECT_EQ(10, input->GetMotionSensitivity());

    // The grid text has to be passed again. Without it the document would not mention the grid,
    // and the silence would prove nothing about comparing it.
    Apply(document, gridText);
    EXPECT_TRUE(NewRequests().empty());
}

// The mask is cut to fit before it is sent, and an empty mask is a removal that needs no document
// at all.
TEST_F(HostSettingsScenario, ASpeedDomesPrivacyMaskIsClampedToTheHostSpaceAndRemovedWithTheDeleteAlone)
{
    ConnectRunning({"legacy_speed_dome", "legacy_speed_dome_settings"});
    const std::string mask = "/Video/inputs/channels/1/privacyMask";
    Apply("<Video><Input Number=\"0\"><Mask Left=\"-20\" Top=\"100\" Width=\"9999\" Height=\"50\"/></Input></Video>");
    EXPECT_EQ((std::vector<std::string>{"DELETE " + mask + "/regions", "GET " + mask, "PUT " + mask, "GET " + mask}),
              NewRequests());
    // The order is top, left, height, width. All four are int32_t, so a swapped pair would compile
    // and merely give wrong numbers.
    int32_t top = 0, left = 0, height = 0, width = 0;
    // Must stop the test on failure: the variables start at 0, which would satisfy the check of
    // left by itself.
    ASSERT_TRUE(input->GetPrivacyMask(top, left, height, width, hik::ApiKindLegacyDome));
    EXPECT_EQ(0, left);
    // A width of 9999 is cut to what the host's space holds, while the height of 50 fits and comes
    // back unchanged.
    EXPECT_LE(width, input->GetMaskWidth() - 1);
    EXPECT_EQ(50, height);

    // A corner beyond the host's space is held at its edge, with no side below zero.
    Apply("<Video><Input Number=\"0\"><Mask Left=\"5000\" Top=\"5000\" Width=\"10\" Height=\"10\"/></Input></Video>");
    EXPECT_EQ((std::vector<std::string>{"DELETE " + mask + "/regions", "GET " + mask, "PUT " + mask, "GET " + mask}),
              NewRequests());
    // These corners are in the speed dome's own coordinates, which have to stay within 0 to 255 on
    // both axes.
    for (const MotionPoint& corner : input->MaskRegion().corners) {
        EXPECT_GE(corner.x, 0);
        EXPECT_GE(corner.y, 0);
        EXPECT_LE(corner.x, 255);
        EXPECT_LE(corner.y, 255);
    }

    // Width and height of 0 ask for no mask, and the Left of -5 does not change that. Nothing is
    // written or read back after the DELETE.
    EXPECT_TRUE(
        Apply("<Video><Input Number=\"0\"><Mask Left=\"-5\" Top=\"0\" Width=\"0\" Height=\"0\"/></Input></Video>"));
    EXPECT_EQ((std::vector<std::string>{"DELETE " + mask + "/regions"}), NewRequests());
    // The mask is already gone, so the same document is no change and causes no second DELETE.
    EXPECT_FALSE(
        Apply("<Video><Input Number=\"0\"><Mask Left=\"-5\" Top=\"0\" Width=\"0\" Height=\"0\"/></Input></Video>"));
    EXPECT_TRUE(NewRequests().empty());
}

} // namespace

TEST_F(HostSettingsScenario, AStreamEnabledAgainIsNotLeftWaitingForARequestList)
{
    ConnectRunning({"streams_isapi", "isapi_camera"});
    EXPECT_TRUE(Apply("<Codec><Encoder><Channel Number=\"0\" Enabled=\"0\"/></Encoder></Codec>"));
    // Switching a stream on is a matter for this side alone. With no request there is no list
    // whose end could carry out the restart.
    EXPECT_TRUE(Apply("<Codec><Encoder><Channel Number=\"0\" Enabled=\"1\"/></Encoder></Codec>"));
    EXPECT_TRUE(NewRequests().empty()) << "nothing for the camera";
    EXPECT_TRUE(input->IsEnabled());
    EXPECT_TRUE(device->IsRestartInputsPending());
    // The next service carries the restart out: the device is not served on every pass for it
    // until some later request list ends.
    fd_set readSet, writeSet, errorSet;
    // The sets are uninitialised until FD_ZERO has run, and FdSet adds to what it is given.
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    // Besides filling the sets, this call performs the pending restart, which the checks after it
    // rely on.
    device->FdSet(&readSet, &writeSet, &errorSet);
    EXPECT_FALSE(device->IsRestartInputsPending());
    EXPECT_FALSE(device->HasWorkUnderWay());
    EXPECT_FALSE(input->GetStreamUrl().empty());
}
