// Privacy masks: region 1 of the device's document read into the input's corners and the input's
// rectangle written back, with the corner order of each dialect and the speed dome's own region form.

#include "device/protocol/HikProtocolCommon.h"
#include "tests/device/protocol/DeviceHarness.h"
#include "tests/device/protocol/SettingsFixtures.h"

#include <gtest/gtest.h>

using deviceharness::Device;
using deviceharness::LogLines;
using deviceharness::Reply;
using settingsfixtures::Body;
using settingsfixtures::CornersOf;

namespace {

struct Point {
    int x, y;
};

// The order of the points becomes the order of the RegionCoordinates elements. The dialects differ
// in exactly that order, so callers pass points in document order, not in the corner order that
// SetCorners uses.
std::string Coordinates(const std::vector<Point>& points)
{
    std::string out;
    for (const Point& p : points)
        out += "<RegionCoordinates><positionX>" + std::to_string(p.x) + "</positionX><positionY>" +
               std::to_string(p.y) + "</positionY></RegionCoordinates>";
    return out;
}

// The extra text lands between the id and the coordinate list. Bodies are compared as text, so the
// speed dome's additional elements have to stand in exactly this place.
std::string Region(const std::string& id, const std::vector<Point>& points, const std::string& extra = "")
{
    return "<PrivacyMaskRegion><id>" + id + "</id>" + extra + "<RegionCoordinatesList>" + Coordinates(points) +
           "</RegionCoordinatesList></PrivacyMaskRegion>";
}

const char* const ScreenSize = "<normalizedScreenSize><normalizedScreenWidth>704</normalizedScreenWidth>"
                               "<normalizedScreenHeight>576</normalizedScreenHeight></normalizedScreenSize>";

// Passing false for withList leaves the list element out altogether, while empty regions still
// give an empty PrivacyMaskRegionList. The same builder makes the fetched documents and the
// expected bodies, so a comparison shows just what the update changed.
std::string Mask(const std::string& enabled, const std::string& regions, bool withList = true,
                 const std::string& size = ScreenSize)
{
    return "<PrivacyMask version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><enabled>" + enabled +
           "</enabled>" + size + (withList ? "<PrivacyMaskRegionList>" + regions + "</PrivacyMaskRegionList>" : "") +
           "</PrivacyMask>";
}

// Device classes by the factory's arguments: API mode, device type.
struct Kind {
    const char* name;
    int32_t apiMode, deviceType;
};
const Kind Camera = {"legacy camera", 1, 1};
const Kind Dome = {"speed dome", 1, 2};
const Kind Isapi = {"ISAPI", 2, 1};

// The corner array runs row by row: top-left, top-right, bottom-left, bottom-right. A document
// goes round the rectangle instead, so the second coordinate of a legacy document is index 2 here,
// not index 1.
void SetCorners(CInput* input, Point tl, Point tr, Point bl, Point br)
{
    auto& c = input->MaskRegion().corners;
    c[0] = {tl.x, tl.y};
    c[1] = {tr.x, tr.y};
    c[2] = {bl.x, bl.y};
    c[3] = {br.x, br.y};
}

TEST(PrivacyMask, Paths)
{
    Device legacy;
    legacy.UseProtocol(1, 1, 0);
    EXPECT_EQ("Video/inputs/channels/2/privacyMask", legacy.Protocol().GetPrivacyMaskPath(1));
    EXPECT_EQ("Video/inputs/channels/2/privacyMask/regions", legacy.Protocol().GetPrivacyMaskRegionsPath(1));
    Device isapi;
    isapi.UseProtocol(2, 1, 0);
    isapi.device->SetBank(2);
    // A bank covers four inputs, so input index 1 in bank 2 is channel (2 - 1) * 4 + 1 + 1 = 6.
    // The legacy device above has no bank set and gives channel 2 for the same index.
    EXPECT_EQ("ISAPI/System/Video/inputs/channels/6/privacyMask", isapi.Protocol().GetPrivacyMaskPath(1));
    EXPECT_EQ("ISAPI/System/Video/inputs/channels/6/privacyMask/regions",
              isapi.Protocol().GetPrivacyMaskRegionsPath(1));
}

TEST(PrivacyMask, EachClassWritesItsCornerOrderAndReadsItBack)
{
    // The legacy camera and the dome write top-left, bottom-left, bottom-right, top-right. ISAPI
    // starts at the bottom-left and goes bottom-right, top-right, top-left. Its row also has the
    // larger y at the top, so both orders start at the point (10, 20) and part ways at the second
    // one.
    struct Case {
        Kind kind;
        Point tl, tr, bl, br;
        std::vector<Point> written;
        std::string extra;
    } cases[] = {
        {Camera, {10, 20}, {110, 20}, {10, 80}, {110, 80}, {{10, 20}, {10, 80}, {110, 80}, {110, 20}}, ""},
        {Dome,
         {10, 20},
         {110, 20},
         {10, 80},
         {110, 80},
         {{10, 20}, {10, 80}, {110, 80}, {110, 20}},
         "<enabled>true</enabled><privacymaskName>ZelmarPrivacyMask</privacymaskName><maskType>gray</maskType>"},
        {Isapi, {10, 80}, {110, 80}, {10, 20}, {110, 20}, {{10, 20}, {110, 20}, {110, 80}, {10, 80}}, ""},
    };
    for (const Case& c : cases) {
        Device d;
        d.UseProtocol(c.kind.apiMode, c.kind.deviceType, 0);
        CInput* input = d.device->GetInput(0, 0);
        SetCorners(input, c.tl, c.tr, c.bl, c.br);
        const std::vector<int> corners = CornersOf(input);
        // An unrelated region with its own id shows that the update appends to the list and does
        // not replace it.
        const std::string kept = Region("3", {{1, 1}, {2, 2}, {3, 3}, {4, 4}});
        Reply fetched(Mask("false", kept));
        // The result is false although both requests get queued, so a caller can't take it as a
        // sign of failure.
        EXPECT_FALSE(d.Protocol().UpdatePrivacyMask(fetched.Handle(), input)) << c.kind.name;
        const std::string path = d.Protocol().GetPrivacyMaskPath(0);
        ASSERT_EQ((std::vector<std::string>{"PUT " + path, "GET " + path}), d.Lines()) << c.kind.name;
        // Regions already there stay; region 1 comes after them.
        EXPECT_EQ(Body(Mask("true", kept + Region("1", c.written, c.extra))), d.requests[0].body) << c.kind.name;

        // The corners are wiped so that the values compared below can come from the reply alone.
        input->MaskRegion().Clear();
        // The device lists region 1 first when it reads it back.
        Reply back(Mask("true", Region("1", c.written)));
        // The reply leaves out the dome's additional elements, so reading relies on no more than
        // the id and the coordinates.
        EXPECT_FALSE(d.Protocol().OnPrivacyMask(back.Handle(), input));
        EXPECT_EQ(corners, CornersOf(input)) << c.kind.name;
    }
}

TEST(PrivacyMask, DocumentsWithoutARegionList)
{
    // The camera's form needs the list; the speed dome's makes it.
    for (const Kind& kind : {Camera, Dome, Isapi}) {
        Device d;
        d.UseProtocol(kind.apiMode, kind.deviceType, 0);
        CInput* input = d.device->GetInput(0, 0);
        SetCorners(input, {1, 2}, {3, 2}, {1, 4}, {3, 4});
        Reply fetched(Mask("false", "", false, ""));
        d.Protocol().UpdatePrivacyMask(fetched.Handle(), input);
        ASSERT_EQ(2u, d.requests.size()) << kind.name;
        // Device type 2 tells the dome apart here because the ISAPI entry uses type 1. In general
        // the API mode has to be looked at too.
        const bool dome = kind.deviceType == 2;
        EXPECT_EQ(dome, d.requests[0].body.find("<PrivacyMaskRegionList>") != std::string::npos) << kind.name;
        // The mask is switched on even where the missing list leaves no place for the region, so
        // the PUT still goes out for all three kinds.
        EXPECT_NE(std::string::npos, d.requests[0].body.find("<enabled>true</enabled>")) << kind.name;
    }
}

TEST(PrivacyMask, SubStreamOnlySwitchesTheMaskOn)
{
    Device d;
    d.UseProtocol(2, 1, 0);
    CInput* sub = d.device->GetInput(0, 1);
    // The sub stream gets real corners, so their absence from the body below shows that the stream
    // decides, not an empty rectangle.
    SetCorners(sub, {1, 2}, {3, 2}, {1, 4}, {3, 4});
    Reply fetched(Mask("false", ""));
    d.Protocol().UpdatePrivacyMask(fetched.Handle(), sub);
    ASSERT_EQ(2u, d.requests.size());
    EXPECT_EQ(Body(Mask("true", "")), d.requests[0].body);
}

TEST(PrivacyMask, UpdatesThatCannotBeFilledSendNothing)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    CInput* input = d.device->GetInput(0, 0);
    Reply error("<ResponseStatus><statusCode>4</statusCode></ResponseStatus>");
    EXPECT_FALSE(d.Protocol().UpdatePrivacyMask(error.Handle(), input));
    EXPECT_EQ(std::vector<std::string>{"(10.1.2.3) - UpdatePrivacyMask called with invalid XML."}, LogLines(50));
    // The first document has no enabled element and the second has one without any text in it.
    // Both are turned down, because the update overwrites an existing text and does not create
    // one.
    for (const char* xml : {"<PrivacyMask><PrivacyMaskRegionList/></PrivacyMask>",
                            "<PrivacyMask><enabled/><PrivacyMaskRegionList/></PrivacyMask>"}) {
        Reply reply(xml);
        EXPECT_FALSE(d.Protocol().UpdatePrivacyMask(reply.Handle(), input)) << xml;
    }
    Reply good(Mask("true", ""));
    EXPECT_FALSE(d.Protocol().UpdatePrivacyMask(good.Handle(), nullptr));
    // One check at the end covers the four calls above, since nothing clears the request list in
    // between.
    EXPECT_TRUE(d.requests.empty());
}

TEST(PrivacyMask, ReadingTakesRegionOneOnlyWhenEnabled)
{
    struct Case {
        const char* name;
        std::string xml;
        bool changed; // corners and the description
        std::vector<int> corners;
    } cases[] = {
        {"region 1 enabled",
         Mask("true", Region("1", {{5, 6}, {7, 8}, {9, 10}, {11, 12}})),
         true,
         {5, 6, 11, 12, 7, 8, 9, 10}},
        {"first region is 2", Mask("true", Region("2", {{5, 6}, {7, 8}, {9, 10}, {11, 12}})), false, {}},
        {"mask off", Mask("false", Region("1", {{5, 6}, {7, 8}, {9, 10}, {11, 12}})), false, {}},
        {"three corners: the fourth is (0, 0)",
         Mask("true", Region("1", {{5, 6}, {7, 8}, {9, 10}})),
         true,
         {5, 6, 0, 0, 7, 8, 9, 10}},
        {"no region", Mask("true", ""), true, {}},
        {"texts read by their leading number",
         Mask("true", "<PrivacyMaskRegion><id>1</id><RegionCoordinatesList><RegionCoordinates><positionX>12.7"
                      "</positionX><positionY>x3</positionY></RegionCoordinates><RegionCoordinates><positionX>-4"
                      "</positionX><positionY> 9</positionY></RegionCoordinates></RegionCoordinatesList>"
                      "</PrivacyMaskRegion>"),
         true,
         {12, 0, 0, 0, -4, 9, 0, 0}},
    };
    for (const Case& c : cases) {
        Device d;
        d.UseProtocol(1, 1, 0);
        // Only a running device marks its description as pending, so without this call the changed
        // column could not be tested. The ISAPI device further down stays stopped to show the
        // difference.
        d.MakeRunning();
        CInput* input = d.device->GetInput(0, 0);
        // No case produces -1, so a corner that was left alone can be told from one that was set
        // to zero.
        SetCorners(input, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1});
        const std::vector<int> before = CornersOf(input);
        Reply reply(c.xml);
        EXPECT_FALSE(d.Protocol().OnPrivacyMask(reply.Handle(), input)) << c.name;
        // An empty corner list in a case means that the old values must survive. The case without
        // a region has that and still marks the description, so the mark follows the enabled mask
        // and not a change of corners.
        EXPECT_EQ(c.corners.empty() ? before : c.corners, CornersOf(input)) << c.name;
        EXPECT_EQ(c.changed, d.device->IsDescriptionPending()) << c.name;
        // The size of the device's mask space is taken in every case.
        EXPECT_EQ("704", input->maskReferenceWidth) << c.name;
        EXPECT_EQ("576", input->maskReferenceHeight) << c.name;
    }
    // The ISAPI order puts a missing fourth coordinate at the top-left.
    Device isapi;
    isapi.UseProtocol(2, 1, 0);
    CInput* input = isapi.device->GetInput(0, 0);
    Reply reply(Mask("true", Region("1", {{5, 6}, {7, 8}, {9, 10}})));
    isapi.Protocol().OnPrivacyMask(reply.Handle(), input);
    // The three points fill bottom-left (5, 6), bottom-right (7, 8) and top-right (9, 10). The
    // top-left comes last in this dialect, so it gets the zeros, which CornersOf lists first.
    EXPECT_EQ((std::vector<int>{0, 0, 9, 10, 5, 6, 7, 8}), CornersOf(input));
    // Not running: nothing for the host yet; no input: nothing read.
    EXPECT_FALSE(isapi.device->IsDescriptionPending());
    EXPECT_FALSE(isapi.Protocol().OnPrivacyMask(reply.Handle(), nullptr));
}

TEST(PrivacyMask, SetRegionCornersNeedsFourOfEach)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    CInput* input = d.device->GetInput(0, 0);
    d.Protocol().SetRegionCorners({"1", "2", "3"}, {"1", "2", "3", "4"}, input);
    d.Protocol().SetRegionCorners({"1", "2", "3", "4", "5"}, {"1", "2", "3", "4", "5"}, input);
    // Too few and too many values are both ignored as a whole, with no partial write. The eight
    // zeros are the corners of a fresh input.
    EXPECT_EQ(std::vector<int>(8, 0), CornersOf(input));
    d.Protocol().SetRegionCorners({"1", "2", "3", "4"}, {"5", "6", "7", "8"}, input);
    // The lists pair up by position into (1, 5), (2, 6), (3, 7), (4, 8). In the legacy order the
    // fourth pair is the top-right, so it comes second in the result.
    EXPECT_EQ((std::vector<int>{1, 5, 4, 8, 2, 6, 3, 7}), CornersOf(input));
    d.Protocol().SetRegionCorners({"1", "2", "3", "4"}, {"5", "6", "7", "8"}, nullptr);
}

} // namespace
