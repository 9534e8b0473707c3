// Motion grids, privacy masks and colour levels of an ISAPI camera, a legacy camera and a speed dome
// served by the device simulator, which keeps the documents a PUT writes: what the host sees after
// connecting, and a host change written in the device's scale and form and read back.

#include "tests/device/ScenarioFixture.h"
#include "tests/device/protocol/SettingsFixtures.h"

using namespace settingsfixtures;

namespace {

struct Point {
    int x, y;
};

// Keeps the points in the order given. The expected bodies are compared whole, so the corner order
// each device class writes is part of the test.
std::string Coordinates(std::initializer_list<Point> points)
{
    std::string out = "<RegionCoordinatesList>";
    for (const Point& p : points)
        out += "<RegionCoordinates><positionX>" + std::to_string(p.x) + "</positionX><positionY>" +
               std::to_string(p.y) + "</positionY></RegionCoordinates>";
    return out + "</RegionCoordinatesList>";
}

// Saturation, hue and sharpness are fixed at what the device already holds. Comparing a PUT with
// this text therefore also shows that levels the host did not change are written back as they
// were.
std::string LegacyColor(int brightness, int contrast)
{
    return std::string(Declaration) + "<Color" + LegacyNs + "><brightnessLevel>" + std::to_string(brightness) +
           "</brightnessLevel><contrastLevel>" + std::to_string(contrast) +
           "</contrastLevel><saturationLevel>60</saturationLevel><hueLevel>50</hueLevel><sharpnessLevel>50"
           "</sharpnessLevel></Color>";
}

// The host's rectangle: left, top, width, height.
std::vector<int> HostMask(CInput* input, int32_t apiKind)
{
    // GetPrivacyMask fills top before left and height before width, while the vector returned here
    // is left, top, width, height. The -1 values make a call that filled nothing stand out.
    int32_t top = -1, left = -1, height = -1, width = -1;
    EXPECT_TRUE(input->GetPrivacyMask(top, left, height, width, apiKind));
    return {left, top, width, height};
}

class SettingsScenario : public scenariofixture::ScenarioTest {
protected:
    // Hides the base method in order to pick up the protocol once the device runs. The Change
    // helpers below use that pointer, so a test that connects by the separate steps must not call
    // them.
    void ConnectRunning(std::initializer_list<std::string> scenarios)
    {
        ScenarioTest::ConnectRunning(scenarios);
        protocol = device->GetProtocol();
    }

    // The host's changes, queued as the device controller queues them.
    void ChangeMask(int left, int top, int width, int height)
    {
        // Copied into locals because the callback runs later, when RunList gets the reply, and
        // captures them by value.
        hik::IHikProtocol* p = protocol;
        CInput* in = input;
        // The DELETE is queued ahead of the GET so that the document comes back without its old
        // regions. SetPrivacyMask stores the new rectangle before the reply arrives, as the
        // callback takes it from the input.
        device->SendDelete(p->GetPrivacyMaskRegionsPath(0).c_str());
        ASSERT_TRUE(input->SetPrivacyMask(left, top, width, height, p->GetApiKind()));
        device->SendGet(p->GetPrivacyMaskPath(0).c_str(),
                        [p, in](TiXmlHandle reply) { return p->UpdatePrivacyMask(reply, in); });
    }

    void ChangeColor(std::initializer_list<std::pair<const char*, int>> hostLevels)
    {
        hik::NameValueList pairs;
        // Levels are converted when the change is queued, with the ranges learned while
        // connecting. A host brightness of 70 becomes 179 for the ISAPI camera and stays 70 for
        // the legacy one.
        for (const auto& level : hostLevels)
            pairs.emplace_back(level.first, std::to_string(input->LevelToDevice(level.first, level.second)));
        hik::IHikProtocol* p = protocol;
        CInput* in = input;
        device->SendGet(p->GetColorPath(0).c_str(),
                        [p, pairs, in](TiXmlHandle reply) { return p->UpdateColor(reply, pairs, in); });
    }

    void ChangeGrid(const std::string& hostText)
    {
        input->Grid().SetText(hostText.c_str());
        hik::IHikProtocol* p = protocol;
        CInput* in = input;
        // An empty path means there is no separate region list to clear. The ISAPI camera gets no
        // DELETE for motion, while the legacy camera must lose its old regions before the document
        // is read.
        const std::string regions = p->GetMotionRegionsPath(0);
        if (!regions.empty())
            device->SendDelete(regions.c_str());
        device->SendGet(p->GetMotionDetectionPath(0).c_str(),
                        [p, in](TiXmlHandle reply) { return p->UpdateMotionDetectionRegion(reply, in, 24); });
    }

    void ChangeSensitivity(int level)
    {
        hik::IHikProtocol* p = protocol;
        CInput* in = input;
        device->SendGet(p->GetMotionDetectionPath(0).c_str(),
                        [p, level, in](TiXmlHandle reply) { return p->UpdateMotionSensitivity(reply, level, in); });
    }

    // Null until ConnectRunning of this class has run.
    hik::IHikProtocol* protocol = nullptr;
};

// A host grid with column 0 and a block of columns 10-15 in rows 5-8 masked.
GridBytes HostGrid()
{
    // Block takes first and last column, then first and last row, both ends included.
    return MaskedCells(Join(Block(0, 0, 0, 17), Block(10, 15, 5, 8)));
}

TEST_F(SettingsScenario, IsapiCamera)
{
    ConnectRunning({"isapi_camera", "isapi_camera_settings"});
    // Motion: the gridMap as the device sent it (upper case), its "3" on the 1..5 scale.
    EXPECT_EQ(18, input->GetMotionGridRows());
    EXPECT_EQ(22, input->GetMotionGridColumns());
    // The device's 3 is the middle of 1..5, hence 5 for the host.
    EXPECT_EQ(5, input->GetMotionSensitivity());
    std::vector<uint8_t> grid;
    // Three bytes a row hold 22 columns, first column in the highest bit, so the last byte ends in
    // two unused bits (0xFC). A cleared bit is a masked cell: 0xC7 is 11000111, which masks
    // columns 2 to 4 in rows 1 and 2. The last row is all zero.
    for (int r = 0; r < 18; ++r) {
        const bool masked = r == 1 || r == 2;
        const std::vector<uint8_t> row =
            r == 17 ? std::vector<uint8_t>{0, 0, 0} : std::vector<uint8_t>{uint8_t(masked ? 0xC7 : 0xFF), 0xFF, 0xFC};
        grid.insert(grid.end(), row.begin(), row.end());
    }
    EXPECT_EQ(grid, GridOf(input));
    // Mask: corners in the device's space (y up), the host's rectangle in its 320 x 240.
    EXPECT_EQ((std::vector<int>{88, 504, 264, 504, 88, 432, 264, 432}), CornersOf(input));
    // The device's space is 704 x 576. Left is 88 * 320 / 704 = 40; the top edge at 504 lies 72
    // below the upper border, and 72 * 240 / 576 = 30.
    EXPECT_EQ((std::vector<int>{40, 30, 80, 30}), HostMask(input, hik::ApiKindIsapi));
    // Colour: on the host's scale once the recommendation gave the ranges.
    EXPECT_EQ(50, input->brightness);
    EXPECT_EQ(25, input->contrast);
    EXPECT_EQ(75, input->saturation);
    EXPECT_EQ(50, input->hue);
    EXPECT_FALSE(input->IsCorridorMode());
    EXPECT_EQ(5u, input->levelRanges.size());
    EXPECT_EQ(5, input->motionSensitivityRange.maximum);
    EXPECT_TRUE(Contains(Requested(), "GET /ISAPI/Image/channels/imageModes/1"));

    // All four changes are queued before the list runs, so their reads come first and the writes
    // follow as the replies are handled.
    ChangeMask(64, 48, 96, 72);
    ChangeColor({{"brightnessLevel", 70}, {"contrastLevel", 40}, {"saturationLevel", 75}, {"hueLevel", 60}});
    const GridBytes host = HostGrid();
    ChangeGrid(GetMotionGridText(host.data(), MotionGridSize));
    ChangeSensitivity(8);
    RunList();

    const std::string mask = "/ISAPI/System/Video/inputs/channels/1/privacyMask";
    const std::string color = "/ISAPI/Image/channels/1";
    const std::string motion = "/ISAPI/System/Video/inputs/channels/1/motionDetection";
    // Each PUT is followed by a GET of the same document, which is how the input gets the values
    // the device really kept. Both motion reads are answered before either motion PUT goes out.
    EXPECT_EQ((std::vector<std::string>{"DELETE " + mask + "/regions", "GET " + mask, "GET " + color, "GET " + motion,
                                        "GET " + motion, "PUT " + mask, "GET " + mask, "PUT " + color, "GET " + color,
                                        "PUT " + motion, "GET " + motion, "PUT " + motion, "GET " + motion}),
              NewRequests());
    ASSERT_EQ(4u, puts.size());
    // Left 64 * 704 / 320 = 140.8 is cut to 140, and the right edge 160 gives 352. The top, 48, is
    // 115 device rows down, so 576 - 115 = 461 with y up; the bottom, 120, gives 288.
    EXPECT_EQ(Body(std::string(Declaration) + "<PrivacyMask" + IsapiNs +
                   "><enabled>true</enabled><normalizedScreenSize><normalizedScreenWidth>704</normalizedScreenWidth>"
                   "<normalizedScreenHeight>576</normalizedScreenHeight></normalizedScreenSize><PrivacyMaskRegionList>"
                   "<PrivacyMaskRegion><id>1</id>" +
                   Coordinates({{140, 288}, {352, 288}, {352, 461}, {140, 461}}) +
                   "</PrivacyMaskRegion></PrivacyMaskRegionList></PrivacyMask>"),
              puts[0]);
    // Brightness 70 is 178.5 of 255 and goes out as 179, contrast 40 as 102, saturation 75 as 191,
    // while hue 60 is unchanged. The other elements of the channel must survive the write.
    EXPECT_EQ(Body(std::string(Declaration) + "<ImageChannel" + IsapiNs +
                   "><id>1</id><enabled>true</enabled><videoInputID>1</videoInputID><Color><brightnessLevel>179"
                   "</brightnessLevel><contrastLevel>102</contrastLevel><saturationLevel>191</saturationLevel>"
                   "<hueLevel>60</hueLevel><grayScale><grayScaleMode>outdoor</grayScaleMode></grayScale></Color>"
                   "<corridor><enabled>false</enabled></corridor><imageMode>standard</imageMode></ImageChannel>"),
              puts[1]);
    // Shared by both motion PUTs, since neither the grid change nor the sensitivity change may
    // alter this part.
    const std::string motionHead = std::string(Declaration) + "<MotionDetection" + IsapiNs +
                                   "><enabled>true</enabled><enableHighlight>false</enableHighlight><samplingInterval>2"
                                   "</samplingInterval><startTriggerTime>500</startTriggerTime><endTriggerTime>500"
                                   "</endTriggerTime><regionType>grid</regionType><Grid><rowGranularity>18"
                                   "</rowGranularity><columnGranularity>22</columnGranularity></Grid>";
    // Two lower-case hex digits a byte, high half first, although the camera sent its own map in
    // upper case.
    std::string hostMap;
    for (uint8_t b : host) {
        static const char digits[] = "0123456789abcdef";
        hostMap += digits[b >> 4];
        hostMap += digits[b & 15];
    }
    EXPECT_EQ(Body(motionHead + "<MotionDetectionLayout version=\"2.0\"><layout><gridMap>" + hostMap +
                   "</gridMap></layout></MotionDetectionLayout></MotionDetection>"),
              puts[2]);
    // The sensitivity PUT is read before the grid PUT went out: it carries no grid at all.
    EXPECT_EQ(Body(motionHead + "<MotionDetectionLayout version=\"2.0\"><sensitivityLevel>4</sensitivityLevel>"
                                "<layout></layout></MotionDetectionLayout></MotionDetection>"),
              puts[3]);

    // Read back from what the device kept: the host's values, up to the scales' truncation.
    EXPECT_EQ((std::vector<int>{140, 461, 352, 461, 140, 288, 352, 288}), CornersOf(input));
    // The left edge 140 comes back as 63.6, cut to 63, while the right edge 352 is still exactly
    // 160. The width therefore grows from 96 to 97.
    EXPECT_EQ((std::vector<int>{63, 48, 97, 72}), HostMask(input, hik::ApiKindIsapi));
    EXPECT_EQ(70, input->brightness);
    EXPECT_EQ(40, input->contrast);
    EXPECT_EQ(75, input->saturation);
    EXPECT_EQ(60, input->hue);
    EXPECT_EQ(GridOf(host), GridOf(input));
    // Host 8 was written as 4, and 4 on the 1..5 scale reads back as (4 - 1) * 10 / 4 = 7.5, cut
    // to 7.
    EXPECT_EQ(7, input->GetMotionSensitivity());
    // The later sensitivity PUT had an empty layout, so this also shows that it did not wipe the
    // grid written before it.
    EXPECT_NE(std::string::npos, sim.ControlGet("/document?name=" + motion).find(hostMap));
}

TEST_F(SettingsScenario, LegacyCamera)
{
    ConnectRunning({"legacy_camera", "legacy_camera_settings"});
    EXPECT_EQ(18, input->GetMotionGridRows());
    EXPECT_EQ(7, input->GetMotionSensitivity());
    EXPECT_EQ(GridOf(MaskedCells(Block(2, 4, 1, 2))), GridOf(input));
    // Legacy corners: y down, the 704 x 480 space of a 60 Hz camera that reports none.
    EXPECT_EQ((std::vector<int>{70, 48, 211, 48, 70, 144, 211, 144}), CornersOf(input));
    // 70 * 320 / 704 = 31.8 is cut to 31 and the right edge 211 to 95, which makes the width 64.
    // Vertically 480 rows map to 240, so 48 gives 24.
    EXPECT_EQ((std::vector<int>{31, 24, 64, 48}), HostMask(input, hik::ApiKindLegacyCamera));

    // This rectangle divides evenly in the 704 x 480 space (160 gives 352, 120 gives 240), so it
    // must read back exactly, unlike the ISAPI one.
    ChangeMask(160, 120, 80, 60);
    ChangeColor({{"brightnessLevel", 70}, {"contrastLevel", 55}});
    const GridBytes host = HostGrid();
    ChangeGrid(GetMotionGridText(host.data(), MotionGridSize));
    RunList();
    const std::string mask = "/Video/inputs/channels/1/privacyMask";
    const std::string color = "/Image/channels/1/Color";
    const std::string motion = "/MotionDetection/1";
    // The motion regions are deleted before the motion document is read, a request the ISAPI
    // camera does not get.
    EXPECT_EQ((std::vector<std::string>{"DELETE " + mask + "/regions", "GET " + mask, "GET " + color,
                                        "DELETE " + motion + "/regions", "GET " + motion, "PUT " + mask, "GET " + mask,
                                        "PUT " + color, "GET " + color, "PUT " + motion, "GET " + motion}),
              NewRequests());
    ASSERT_EQ(3u, puts.size());
    EXPECT_EQ(Body(std::string(Declaration) + "<PrivacyMask" + LegacyNs +
                   "><enabled>true</enabled><PrivacyMaskRegionList><PrivacyMaskRegion><id>1</id>" +
                   Coordinates({{352, 240}, {352, 360}, {528, 360}, {528, 240}}) +
                   "</PrivacyMaskRegion></PrivacyMaskRegionList></PrivacyMask>"),
              puts[0]);
    EXPECT_EQ(Body(LegacyColor(70, 55)), puts[1]);
    const std::string motionHead = std::string(Declaration) + "<MotionDetection" + LegacyNs +
                                   "><id>1</id><enabled>true</enabled><samplingInterval>2</samplingInterval><Grid>"
                                   "<rowGranularity>18</rowGranularity><columnGranularity>22</columnGranularity>"
                                   "</Grid><MotionDetectionRegionList><sensitivityLevel>4</sensitivityLevel>";
    const auto region = [](const char* id, const char* mask, std::initializer_list<Point> points) {
        return std::string("<MotionDetectionRegion><maskEnabled>") + mask +
               "</maskEnabled><enabled>true</enabled>"
               "<id>" +
               id + "</id>" + Coordinates(points) + "</MotionDetectionRegion>";
    };
    // Region 1 is the whole grid unmasked and the masked blocks follow. Far edges are one past the
    // last cell: columns 10 to 15 are x 10 to 16. Here y counts from the bottom, so rows 5 to 8 of
    // 18 lie between 18 - 9 = 9 and 18 - 5 = 13.
    EXPECT_EQ(Body(motionHead + region("1", "false", {{0, 0}, {0, 18}, {22, 18}, {22, 0}}) +
                   region("2", "true", {{0, 0}, {0, 18}, {1, 18}, {1, 0}}) +
                   region("3", "true", {{10, 9}, {10, 13}, {16, 13}, {16, 9}}) +
                   "</MotionDetectionRegionList></MotionDetection>"),
              puts[2]);

    EXPECT_EQ((std::vector<int>{352, 240, 528, 240, 352, 360, 528, 360}), CornersOf(input));
    EXPECT_EQ((std::vector<int>{160, 120, 80, 60}), HostMask(input, hik::ApiKindLegacyCamera));
    EXPECT_EQ(70, input->brightness);
    EXPECT_EQ(55, input->contrast);
    EXPECT_EQ(60, input->saturation);
    EXPECT_EQ(GridOf(host), GridOf(input));

    // The sensitivity on its own pass: its PUT then carries the regions the device now keeps.
    ChangeSensitivity(3);
    RunList();
    EXPECT_EQ((std::vector<std::string>{"GET " + motion, "PUT " + motion, "GET " + motion}), NewRequests());
    ASSERT_EQ(1u, puts.size());
    // Host level 3 is written as 2 and reads back as 3. The third region's id in the same body
    // shows that the masks were sent along with it.
    EXPECT_NE(std::string::npos, puts[0].find("<sensitivityLevel>2</sensitivityLevel>"));
    EXPECT_NE(std::string::npos, puts[0].find("<id>3</id>"));
    EXPECT_EQ(3, input->GetMotionSensitivity());
    EXPECT_EQ(GridOf(host), GridOf(input));
}

TEST_F(SettingsScenario, LegacySpeedDome)
{
    ConnectRunning({"legacy_speed_dome", "legacy_speed_dome_settings"});
    // The dome's mask space is 255 x 255 with y down.
    EXPECT_EQ((std::vector<int>{32, 32, 96, 32, 32, 96, 96, 96}), CornersOf(input));
    // 32 * 320 / 255 = 40.2 gives left 40, and the right edge 96 gives 120, hence a width of 80.
    EXPECT_EQ((std::vector<int>{40, 30, 80, 60}), HostMask(input, hik::ApiKindLegacyDome));
    EXPECT_EQ(7, input->GetMotionSensitivity());

    ChangeMask(80, 60, 160, 120);
    ChangeColor({{"hueLevel", 45}});
    RunList();
    const std::string mask = "/Video/inputs/channels/1/privacyMask";
    EXPECT_EQ((std::vector<std::string>{"DELETE " + mask + "/regions", "GET " + mask, "GET /Image/channels/1/Color",
                                        "PUT " + mask, "GET " + mask, "PUT /Image/channels/1/Color",
                                        "GET /Image/channels/1/Color"}),
              NewRequests());
    ASSERT_EQ(2u, puts.size());
    // The dome's region carries its own enabled flag, a name and a mask type, which the legacy
    // camera's region does not have. The left edge 80 * 255 / 320 = 63.75 is cut to 63 and the
    // right edge 240 to 191.
    EXPECT_EQ(Body(std::string(Declaration) + "<PrivacyMask" + LegacyNs +
                   "><enabled>true</enabled><PrivacyMaskRegionList><PrivacyMaskRegion><id>1</id><enabled>true"
                   "</enabled><privacymaskName>ZelmarPrivacyMask</privacymaskName><maskType>gray</maskType>" +
                   Coordinates({{63, 63}, {63, 191}, {191, 191}, {191, 63}}) +
                   "</PrivacyMaskRegion></PrivacyMaskRegionList></PrivacyMask>"),
              puts[0]);
    EXPECT_NE(std::string::npos, puts[1].find("<hueLevel>45</hueLevel>"));
    EXPECT_EQ((std::vector<int>{63, 63, 191, 63, 63, 191, 191, 191}), CornersOf(input));
    // Both edges lose a pixel on the way back: 63 gives 79 and 191 gives 239. The position shifts
    // by one while the width stays 160.
    EXPECT_EQ((std::vector<int>{79, 59, 160, 120}), HostMask(input, hik::ApiKindLegacyDome));
    EXPECT_EQ(45, input->hue);
    // The host changed the hue alone; brightness must keep the device's value.
    EXPECT_EQ(40, input->brightness);
}

// A device that accepts the PUT switching detection on but keeps answering "off" is written once.
TEST_F(SettingsScenario, DetectionSwitchedOnAtMostOncePerConnection)
{
    std::string rules = scenariofixture::Scenarios({"isapi_camera"});
    // The rules are one JSON array in text form. Its closing bracket is dropped so that more rules
    // can be appended, and the added text closes it again.
    rules.pop_back();
    rules += ",{\"method\": \"GET\", \"path\": \"/ISAPI/System/Video/inputs/channels/1/motionDetection\", "
             "\"body\": \"<MotionDetection><enabled>false</enabled><Grid><rowGranularity>18</rowGranularity>"
             "<columnGranularity>22</columnGranularity></Grid><MotionDetectionLayout><sensitivityLevel>60"
             "</sensitivityLevel></MotionDetectionLayout></MotionDetection>\"},"
             "{\"method\": \"PUT\", \"path\": \"/ISAPI/System/Video/inputs/channels/1/motionDetection\", "
             "\"body\": \"<ResponseStatus><statusCode>1</statusCode></ResponseStatus>\"}]";
    Connect(rules);
    Identify();
    Capabilities();
    const std::vector<std::string> requested = Requested();
    const std::string put = "PUT /ISAPI/System/Video/inputs/channels/1/motionDetection";
    const std::string get = "GET /ISAPI/System/Video/inputs/channels/1/motionDetection";
    EXPECT_EQ(1, std::count(requested.begin(), requested.end(), put));
    // One read finds detection off and causes the PUT, and one read follows that PUT. The second
    // still says off and must not start another round.
    EXPECT_EQ(2, std::count(requested.begin(), requested.end(), get));
    // Without the settings scenario's 1..5 range, the device's 60 becomes 6 for the host.
    EXPECT_EQ(6, device->GetInput(0, 0)->GetMotionSensitivity());
}

// A legacy camera that refuses its motion document: the one reply that found detection off and no
// region writes twice (detection on, region 1 added), both refusals are recorded from the device's
// answers, the documents read again are not written, and motion settings are withdrawn.
TEST_F(SettingsScenario, RefusedMotionDocumentIsNotWrittenAgain)
{
    std::string rules = scenariofixture::Scenarios({"legacy_camera"});
    rules.pop_back();
    // The rule answers each method on this path, so the PUTs meet the same refusing rule as the
    // reads.
    rules += ",{\"method\": \"*\", \"path\": \"/MotionDetection/1\", \"action\": \"document\", \"statusCode\": 4, "
             "\"body\": \"<MotionDetection><id>1</id><enabled>false</enabled><Grid><rowGranularity>18"
             "</rowGranularity><columnGranularity>22</columnGranularity></Grid><MotionDetectionRegionList>"
             "<sensitivityLevel>2</sensitivityLevel></MotionDetectionRegionList></MotionDetection>\"}]";
    Connect(rules);
    Identify();
    Capabilities();
    const std::vector<std::string> requested = Requested();
    EXPECT_EQ(2, std::count(requested.begin(), requested.end(), "PUT /MotionDetection/1"));
    // The first read, and one more after each of the two PUTs.
    EXPECT_EQ(3, std::count(requested.begin(), requested.end(), "GET /MotionDetection/1"));
    // The refused address is looked up without its leading slash.
    EXPECT_TRUE(device->IsRejectedUrl("MotionDetection/1"));
    EXPECT_FALSE(device->IsMotionSupported());
    // The level read from the document is still kept, although motion settings are no longer
    // offered.
    EXPECT_EQ(3, device->GetInput(0, 0)->GetMotionSensitivity());
}

} // namespace
