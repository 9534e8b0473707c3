// Motion detection on the legacy API: the sensitivity maps, the reply read into the input (grid size,
// sensitivity, masks as cleared cells), detection switched on, region 1 added, the host's mask and
// sensitivity written back as regions, and the refusals of hostile grids and rejected paths.

#include "device/protocol/HikProtocolLegacy.h"
#include "tests/device/protocol/DeviceHarness.h"
#include "tests/device/protocol/SettingsFixtures.h"

#include <gtest/gtest.h>

using deviceharness::Device;
using deviceharness::LogLines;
using deviceharness::Reply;
using hik::CHikProtocolLegacy;
using namespace settingsfixtures;

namespace {

// Builds one region in the child order a device reply uses: id, enabled, maskEnabled, then four
// corners pairing x[j] with y[j]. The regions that the protocol adds itself start with maskEnabled
// instead, and some checks below rely on that difference to tell the two apart.
std::string Region(const std::string& id, const int (&x)[4], const int (&y)[4], const std::string& mask = "true")
{
    std::string corners;
    for (int j = 0; j < 4; ++j)
        corners += "<RegionCoordinates><positionX>" + std::to_string(x[j]) + "</positionX><positionY>" +
                   std::to_string(y[j]) + "</positionY></RegionCoordinates>";
    return "<MotionDetectionRegion><id>" + id + "</id><enabled>true</enabled><maskEnabled>" + mask +
           "</maskEnabled><RegionCoordinatesList>" + corners + "</RegionCoordinatesList></MotionDetectionRegion>";
}

// Corners run bottom-left, top-left, top-right, bottom-right, with y counted from the bottom. The
// defaults match the 18 by 22 grid in Motion, so a test that gives the grid another size has to
// pass that size here as well if the two should agree.
std::string WholeGrid(int rows = 18, int columns = 22)
{
    return Region("1", {0, 0, columns, columns}, {0, rows, rows, 0}, "false");
}

// A rectangle of columns c0..c1 - 1 and rows counted from the bottom y0..y1 - 1, corners in the
// order the device writes them.
std::string Mask(int id, int c0, int c1, int y0, int y1)
{
    // The upper ends are exclusive and y counts upwards, while the stored rows count from the top.
    // On 18 rows, Mask(2, 2, 5, 15, 17) covers columns 2 to 4 and, as 18 - 17 = 1 and 18 - 15 = 3,
    // rows 1 and 2.
    return Region(std::to_string(id), {c0, c0, c1, c1}, {y0, y1, y1, y0});
}

// A device reply with text fields, so that a test can put an empty, negative or oversized value
// where a number belongs. The defaults describe input 1 with detection on, 18 rows, 22 columns and
// sensitivity "4", which reads as level 7. They hold no region, and that alone makes a read write
// region 1 back.
struct Motion {
    std::string id = "1";
    std::string enabled = "true";
    std::string rows = "18";
    std::string columns = "22";
    std::string sensitivity = "4";
    std::string regions;

    std::string Xml() const
    {
        return "<MotionDetection><id>" + id + "</id><enabled>" + enabled + "</enabled><Grid><rowGranularity>" + rows +
               "</rowGranularity><columnGranularity>" + columns +
               "</columnGranularity></Grid><MotionDetectionRegionList><sensitivityLevel>" + sensitivity +
               "</sensitivityLevel>" + regions + "</MotionDetectionRegionList></MotionDetection>";
    }
};

// Each test gets a fresh device with its protocol chosen and its first input at hand. Tests that
// need untouched state in the middle, such as one device per table row, create another Device of
// their own.
class LegacyMotion : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The id in a reply is one above the index used here: id "1" reaches the input at index 0,
        // and id "9" is logged as context 8.
        d.UseProtocol(1, 1, 0);
        input = d.device->GetInput(0, 0);
    }

    bool Read(const Motion& motion)
    {
        // The reply lives only for this call. Later checks therefore look at what the call left
        // behind: the input's values, the recorded requests and the log.
        Reply reply(motion.Xml());
        return d.Protocol().OnMotionDetection(reply.Handle(), nullptr);
    }

    std::vector<uint8_t> InputGrid() const { return GridOf(input); }

    Device d;
    CInput* input = nullptr;
};

// Inside 1 to 10 the text is level / 2 + 1, so 6 and 7 both give "4". Back again the text n gives
// 2n - 1, except "6", which gives 10. A level can thus change on a round trip: 6 becomes "4" and
// returns as 7.
TEST(LegacySensitivity, LevelsToTextsAndBack)
{
    // The index is the level. Levels of 0 and below give "2" and not "1", and levels above 10 give
    // an empty text. The writer tested in HostSensitivityIsWrittenClampedToTheDeviceTexts differs
    // at both ends, as it clamps first.
    const char* const written[] = {"2", "1", "2", "2", "3", "3", "4", "4", "5", "5", "6", ""};
    for (int level = 0; level <= 11; ++level)
        EXPECT_EQ(written[level], CHikProtocolLegacy::LevelToLegacySensitivity(level)) << level;
    EXPECT_EQ("2", CHikProtocolLegacy::LevelToLegacySensitivity(-7));
    EXPECT_EQ("", CHikProtocolLegacy::LevelToLegacySensitivity(INT32_MAX));

    // The text has to match exactly. A trailing space, a leading zero, an empty text and a number
    // outside 1 to 6 all give level 0, which no valid text gives.
    struct Case {
        const char* text;
        int32_t level;
    } read[] = {{"1", 1}, {"2", 3}, {"3", 5}, {"4", 7},  {"5", 9},  {"6", 10},
                {"0", 0}, {"7", 0}, {"", 0},  {"4 ", 0}, {"04", 0}, {"x", 0}};
    for (const Case& c : read)
        EXPECT_EQ(c.level, CHikProtocolLegacy::LegacySensitivityToLevel(c.text)) << "'" << c.text << "'";
}

TEST(LegacySensitivity, SpansOfCornerValues)
{
    // Both functions clip the smallest and largest corner value to 0..limit and return the
    // distance between them. SpanLow puts the clipped minimum in first. SpanHigh puts limit minus
    // the clipped maximum there, which turns a height counted from the bottom into a row counted
    // from the top: {15, 17, 17, 15} with limit 18 gives first 18 - 17 = 1 and span 2.
    struct Case {
        int values[4];
        int limit;
        int lowFirst, lowSpan, highFirst, highSpan;
    } cases[] = {
        {{2, 2, 5, 5}, 22, 2, 3, 22 - 5, 5 - 2}, {{15, 17, 17, 15}, 18, 15, 2, 1, 2},
        {{0, 0, 22, 22}, 22, 0, 22, 0, 22},      {{-4, 3, 3, -4}, 22, 0, 3, 19, 3}, // below 0 counts from 0
        {{10, 40, 40, 10}, 18, 10, 8, 0, 8}, // above the limit counts to the limit
        {{-3, -1, -2, -5}, 18, 0, 0, 18, 0}, // nothing inside: no span
    };
    for (const Case& c : cases) {
        // A value that no case expects, so the check after SpanLow fails if first was not written,
        // even when the span is 0.
        int first = -99;
        EXPECT_EQ(c.lowSpan, CHikProtocolLegacy::SpanLow(c.values, first, c.limit, 4));
        EXPECT_EQ(c.lowFirst, first);
        EXPECT_EQ(c.highSpan, CHikProtocolLegacy::SpanHigh(c.values, first, c.limit, 4));
        EXPECT_EQ(c.highFirst, first);
    }
}

TEST_F(LegacyMotion, RegionOneAloneGivesSizesLevelAndAFullGrid)
{
    Motion motion;
    motion.regions = WholeGrid();
    // Clearing every cell beforehand shows that a read first sets the whole grid active and does
    // not merely leave it as it was.
    input->Grid().Fill(0);
    EXPECT_TRUE(Read(motion));
    EXPECT_EQ(18, input->GetMotionGridRows());
    EXPECT_EQ(22, input->GetMotionGridColumns());
    EXPECT_EQ(7, input->GetMotionSensitivity());
    // A set bit is an active cell. The grid is compared byte for byte, including the two spare
    // bits at the end of each three-byte row, which stay set when the device has 22 columns.
    EXPECT_EQ(std::vector<uint8_t>(MotionGridSize, 0xFF), InputGrid());
    EXPECT_TRUE(d.requests.empty());

    // The first region is never applied, whatever its corners.
    motion.regions = Mask(1, 2, 5, 15, 17);
    EXPECT_TRUE(Read(motion));
    EXPECT_EQ(std::vector<uint8_t>(MotionGridSize, 0xFF), InputGrid());
}

TEST_F(LegacyMotion, MaskRegionsBecomeClearedCells)
{
    Motion motion;
    motion.regions = WholeGrid() + Region("2", {2, 2, 5, 5}, {15, 17, 17, 15});
    EXPECT_TRUE(Read(motion));
    std::vector<uint8_t> expected(MotionGridSize, 0xFF);
    // Each row takes three bytes, leftmost column in the highest bit. Heights 15 to 17 of 18 are
    // rows 1 and 2, which start at bytes 3 and 6. Columns 2 to 4 are bits 5 to 3, and clearing
    // them turns 0xFF into 0xC7.
    expected[3] = expected[6] = 0xC7;
    EXPECT_EQ(expected, InputGrid());

    // Regions 2 to 6 apply whatever their id, enabled and maskEnabled say; a seventh is ignored;
    // one with no positive span or outside the grid is not applied.
    motion.regions = WholeGrid() + Mask(9, 0, 1, 17, 18) + Region("x", {1, 1, 2, 2}, {17, 18, 18, 17}, "false") +
                     Mask(4, 2, 3, 17, 18) + Mask(5, 3, 3, 0, 18) + Mask(6, 4, 5, 17, 18) + Mask(7, 5, 6, 17, 18);
    EXPECT_TRUE(Read(motion));
    expected.assign(MotionGridSize, 0xFF);
    // The region without width still uses up one of the five places. If it did not, the region for
    // column 5 would move up to sixth and be applied, and the byte would be 0x13.
    expected[0] = 0x17; // columns 0, 1, 2 and 4 of row 0; column 3 had no width; column 5 was the seventh
    EXPECT_EQ(expected, InputGrid());
}

TEST_F(LegacyMotion, DetectionSwitchedOnOnceWithTheDocumentItSent)
{
    Motion motion;
    motion.enabled = "false";
    motion.regions = WholeGrid();
    EXPECT_TRUE(Read(motion));
    // Only the expected text is changed here: the document that was sent has to equal the received
    // one with enabled turned to "true" and everything else kept.
    motion.enabled = "true";
    ASSERT_EQ((std::vector<std::string>{"PUT MotionDetection/1", "GET MotionDetection/1"}), d.Lines());
    EXPECT_EQ(Body(motion.Xml()), d.requests[0].body);

    // The device keeps answering "false": it is not written again on this connection.
    d.requests.clear();
    motion.enabled = "false";
    // The read still succeeds although detection stays off on the device. Without the limit of one
    // write per connection, a device that ignores the setting would be written to after each reply
    // it gives.
    EXPECT_TRUE(Read(motion));
    EXPECT_TRUE(d.requests.empty());
    EXPECT_EQ(1u, LogLines(50).size());

    // A new connection may write it once more.
    d.device->StopConnection();
    EXPECT_TRUE(Read(motion));
    EXPECT_EQ((std::vector<std::string>{"PUT MotionDetection/1", "GET MotionDetection/1"}), d.Lines());
}

// The added region takes its corners from the sizes in the reply. With 15 rows they are (0,0),
// (0,15), (22,15) and (22,0), so a fixed height of 18 would fail here. It is written with
// maskEnabled false, as the region that spans the detection area and not as a mask.
TEST_F(LegacyMotion, NoRegionAddsRegionOneOverTheWholeGrid)
{
    Motion motion;
    motion.rows = "15";
    EXPECT_TRUE(Read(motion));
    ASSERT_EQ((std::vector<std::string>{"PUT MotionDetection/1", "GET MotionDetection/1"}), d.Lines());
    EXPECT_EQ("<MotionDetection>\n<id>1</id>\n<enabled>true</enabled>\n<Grid>\n<rowGranularity>15</rowGranularity>\n"
              "<columnGranularity>22</columnGranularity>\n</Grid>\n<MotionDetectionRegionList>\n"
              "<sensitivityLevel>4</sensitivityLevel>\n<MotionDetectionRegion>\n<maskEnabled>false</maskEnabled>\n"
              "<enabled>true</enabled>\n<id>1</id>\n<RegionCoordinatesList>\n<RegionCoordinates>\n"
              "<positionX>0</positionX>\n<positionY>0</positionY>\n</RegionCoordinates>\n<RegionCoordinates>\n"
              "<positionX>0</positionX>\n<positionY>15</positionY>\n</RegionCoordinates>\n<RegionCoordinates>\n"
              "<positionX>22</positionX>\n<positionY>15</positionY>\n</RegionCoordinates>\n<RegionCoordinates>\n"
              "<positionX>22</positionX>\n<positionY>0</positionY>\n</RegionCoordinates>\n</RegionCoordinatesList>\n"
              "</MotionDetectionRegion>\n</MotionDetectionRegionList>\n</MotionDetection>\n",
              d.requests[0].body);

    // Switched off and without a region: both writes of the one reply go out.
    Device other;
    other.UseProtocol(1, 1, 0);
    motion.enabled = "false";
    Reply reply(motion.Xml());
    EXPECT_TRUE(other.Protocol().OnMotionDetection(reply.Handle(), nullptr));
    EXPECT_EQ((std::vector<std::string>{"PUT MotionDetection/1", "GET MotionDetection/1", "PUT MotionDetection/1",
                                        "GET MotionDetection/1"}),
              other.Lines());
    // Detection is switched on first, so the first document has no region yet. The closing bracket
    // in the search text matters: without it the text would also match MotionDetectionRegionList,
    // which is present in both documents.
    EXPECT_EQ(std::string::npos, other.requests[0].body.find("MotionDetectionRegion>"));
    // Enabled directly followed by id is the order inside an added region. At the top of the
    // document id comes before enabled, so this text cannot be found there.
    EXPECT_NE(std::string::npos, other.requests[2].body.find("<enabled>true</enabled>\n<id>1</id>"));
}

TEST_F(LegacyMotion, RefusedPathIsNotWrittenAndMotionIsWithdrawn)
{
    deviceharness::FakePutData put;
    std::string refusal = "<ResponseStatus><requestURL>/MotionDetection/1</requestURL><statusCode>4</statusCode>"
                          "</ResponseStatus>";
    // Status code 4 puts the path on the device's list of rejected ones. The status names it with
    // a leading slash, yet the lookup below finds it without one.
    d.device->HandleResponseStatus(refusal.c_str(), unsigned(refusal.size()),
                                   std::make_shared<deviceharness::FakePutData>());
    ASSERT_TRUE(d.device->IsRejectedUrl("MotionDetection/1"));
    TiXmlElement schedule("Schedule");
    TiXmlElement entry("Entry");
    entry.SetAttribute("Record", 1);
    schedule.InsertEndChild(entry);
    // The input's own schedule is set aside and put back at the end, because the replacement lives
    // on this test's stack and must not be left in the input. The checks in between are EXPECT and
    // not ASSERT, so that a failure does not return before the pointer is restored.
    TiXmlElement* owned = input->schedule;
    input->schedule = &schedule;

    Motion motion;
    motion.enabled = "false";
    EXPECT_TRUE(Read(motion));
    // The reply says "false" and holds no region, so on an accepted path both writes would go out.
    // The rejected path stops both, and motion support is withdrawn instead.
    EXPECT_TRUE(d.requests.empty());
    EXPECT_FALSE(d.device->IsMotionSupported());
    // InsertEndChild stored a copy of entry, so the changed value has to be looked up in the
    // schedule. The local entry still says 1. Withdrawing motion has rewritten Record from 1 to 2.
    EXPECT_STREQ("2", schedule.FirstChildElement("Entry")->Attribute("Record"));
    input->schedule = owned;
}

TEST_F(LegacyMotion, NewDeviceWhoseOnlyMaskHidesEverythingDropsTheMask)
{
    // The mark is added to the mode bits already set, so the other bits keep their values. The
    // deletion depends on it, and the first read takes it away again, which is why the same reply
    // has a different result the second time.
    input->SetConfigMode(input->GetConfigMode() | CInput::ConfigModeNamedByDevice);
    Motion motion;
    motion.regions = WholeGrid() + Mask(2, 0, 22, 0, 18);
    EXPECT_TRUE(Read(motion));
    EXPECT_EQ((std::vector<std::string>{"DELETE MotionDetection/1/regions/2", "GET MotionDetection/1"}), d.Lines());
    EXPECT_EQ(0u, input->GetConfigMode() & CInput::ConfigModeNamedByDevice);
    // The mask that is being deleted is not applied to the input either: the grid is fully active
    // at once, without waiting for the answer to the GET.
    EXPECT_EQ(std::vector<uint8_t>(MotionGridSize, 0xFF), InputGrid());

    // Without the mark the same reply is a grid with every cell masked.
    d.requests.clear();
    EXPECT_TRUE(Read(motion));
    EXPECT_TRUE(d.requests.empty());
    // Block counts both ends in, unlike Mask, and its rows run from the top. Columns 22 and 23
    // stay set because the device has only 22 columns, so each row is the bytes 00 00 03 and not
    // three zeros.
    EXPECT_EQ(GridOf(MaskedCells(Block(0, 21, 0, 17))), InputGrid());
}

TEST_F(LegacyMotion, BadRepliesAreLoggedAndKeepWhatWasRead)
{
    struct Case {
        const char* name;
        Motion motion;
        const char* log;
    };
    Motion noId;
    noId.id = "";
    Motion unknownInput;
    unknownInput.id = "9";
    Motion noEnabled;
    noEnabled.enabled = "";
    Motion noRows;
    noRows.rows = "";
    Motion noColumns;
    noColumns.columns = "";
    Motion noSensitivity;
    noSensitivity.sensitivity = "";
    const Case cases[] = {
        {"id", noId,
         "(10.1.2.3) - Error in Motion Detection XML response returned by the device when retrieving 'id' number"},
        {"input", unknownInput, "(10.1.2.3) - Error. Input Context 8 not found"},
        {"enabled", noEnabled,
         "(10.1.2.3) - Error in Motion Detection XML response returned by the device when retrieving 'enabled' state"},
        {"rows", noRows,
         "(10.1.2.3) - Error in Motion Detection XML response returned by the device when retrieving "
         "'rowGranularity' "},
        {"columns", noColumns,
         "(10.1.2.3) - Error in Motion Detection XML response returned by the device when retrieving "
         "'columnGranularity' "},
        {"sensitivity", noSensitivity,
         "(10.1.2.3) - Error in Motion Detection XML response returned by the device when retrieving "
         "'sensitivityLevel' "},
    };
    for (const Case& c : cases) {
        // A new device for each case, so that values, requests or marks from one bad reply cannot
        // affect the next.
        Device fresh;
        fresh.UseProtocol(1, 1, 0);
        Reply reply(c.motion.Xml());
        EXPECT_FALSE(fresh.Protocol().OnMotionDetection(reply.Handle(), nullptr)) << c.name;
        EXPECT_EQ(std::vector<std::string>{c.log}, LogLines(75)) << c.name;
    }
    // What was read before the missing element stays.
    Reply reply(noSensitivity.Xml());
    // The rows are set to a value the reply does not contain, so the 18 checked below can only
    // come from this failed read. Values are stored as they are read, not all together at the end.
    input->SetMotionGridRows(3);
    EXPECT_FALSE(d.Protocol().OnMotionDetection(reply.Handle(), nullptr));
    EXPECT_EQ(18, input->GetMotionGridRows());
    EXPECT_EQ(1, input->GetMotionSensitivity());

    // Detection off on a device of no known type: nothing is sent.
    Device untyped;
    untyped.UseProtocol(1, 1, 0);
    // Switching detection on needs a known device type. Here the read fails with its one log line,
    // while the same reply on a typed device succeeds and sends the PUT.
    untyped.device->SetDeviceType(0);
    Motion off;
    off.enabled = "false";
    Reply offReply(off.Xml());
    EXPECT_FALSE(untyped.Protocol().OnMotionDetection(offReply.Handle(), nullptr));
    EXPECT_TRUE(untyped.requests.empty());
    EXPECT_EQ(std::vector<std::string>{"(10.1.2.3) - Error. Device Type not supported"}, LogLines(75));
}

// The input stores 54 bytes, 18 rows of 24 bits. Larger sizes would lead to cells outside that
// buffer, so they are refused before a mask is applied. The table goes one past each limit, below
// zero, and to a number that does not fit in 32 bits.
TEST_F(LegacyMotion, GridSizesTheInputCannotHoldAreRefused)
{
    struct Case {
        const char* rows;
        const char* columns;
    } hostile[] = {{"19", "22"}, {"18", "25"}, {"-1", "22"}, {"18", "-2"}, {"99999999999", "22"}, {"500", "500"}};
    for (const Case& c : hostile) {
        Device fresh;
        fresh.UseProtocol(1, 1, 0);
        CInput* target = fresh.device->GetInput(0, 0);
        Motion motion;
        motion.rows = c.rows;
        motion.columns = c.columns;
        // The mask reaches beyond the grid on two sides and would clear every usable cell, so a
        // fully active grid afterwards shows that no region was applied.
        motion.regions = WholeGrid() + Mask(2, 0, 30, 0, 30);
        Reply reply(motion.Xml());
        EXPECT_FALSE(fresh.Protocol().OnMotionDetection(reply.Handle(), nullptr)) << c.rows << "x" << c.columns;
        EXPECT_EQ(1u, LogLines(75).size()) << c.rows << "x" << c.columns;
        EXPECT_EQ(22, target->GetMotionGridColumns());
        EXPECT_EQ(std::vector<uint8_t>(MotionGridSize, 0xFF), GridOf(target));
    }
    // The largest grid the input holds: 18 rows of 24 cells.
    Motion largest;
    largest.columns = "24";
    largest.regions = WholeGrid(18, 24) + Mask(2, 0, 24, 0, 18);
    EXPECT_TRUE(Read(largest));
    // With 24 columns there are no spare bits, so a full mask clears all 54 bytes.
    EXPECT_EQ(std::vector<uint8_t>(MotionGridSize, 0x00), InputGrid());
}

TEST_F(LegacyMotion, ChangesReachTheHostOnlyWhileRunning)
{
    Motion motion;
    motion.regions = WholeGrid();
    EXPECT_TRUE(Read(motion));
    // The first reply has regions, which count as a change, but the device is not running yet, so
    // no description is pending for the host.
    EXPECT_FALSE(d.device->IsDescriptionPending());
    d.MakeRunning();
    // Text "6" reads as level 10, where the first reply gave 7.
    motion.sensitivity = "6";
    EXPECT_TRUE(Read(motion));
    EXPECT_TRUE(d.device->IsDescriptionPending());
    // A reply with regions always counts as a change; one without, at the same level, does not.
    motion.regions.clear();
    EXPECT_TRUE(Read(motion));
    // The level is still 10 and the reply has no regions, so nothing counts as changed. The
    // pending state seen above is no longer set by now.
    EXPECT_FALSE(d.device->IsDescriptionPending());
}

// The host's grid written as regions: region 1, then the first five rectangles in scan order with
// the corners bottom-left, top-left, top-right, bottom-right.
TEST_F(LegacyMotion, HostMaskIsWrittenAsRegions)
{
    input->SetMotionGridRows(18);
    input->SetMotionGridColumns(22);
    input->SetMotionSensitivity(7);
    // Seven separate blocks, one per pair of rows.
    std::vector<std::pair<int, int>> cells;
    for (int k = 0; k < 7; ++k)
        cells = Join(cells, Block(k, k + 1, 2 * k, 2 * k));
    const GridBytes grid = MaskedCells(cells);
    input->Grid().SetBytes(0, grid.data(), MotionGridSize);

    Motion empty;
    Reply reply(empty.Xml());
    // The result is false although the document was sent. A caller cannot tell from it whether
    // something was written, so the tests look at the recorded requests.
    EXPECT_FALSE(d.Protocol().UpdateMotionDetectionRegion(reply.Handle(), input, 24));
    ASSERT_EQ((std::vector<std::string>{"PUT MotionDetection/1", "GET MotionDetection/1"}), d.Lines());
    Motion expected;
    expected.sensitivity = "4";
    std::string regions = "<MotionDetectionRegion><maskEnabled>false</maskEnabled><enabled>true</enabled><id>1</id>"
                          "<RegionCoordinatesList><RegionCoordinates><positionX>0</positionX><positionY>0</positionY>"
                          "</RegionCoordinates><RegionCoordinates><positionX>0</positionX><positionY>18</positionY>"
                          "</RegionCoordinates><RegionCoordinates><positionX>22</positionX><positionY>18</positionY>"
                          "</RegionCoordinates><RegionCoordinates><positionX>22</positionX><positionY>0</positionY>"
                          "</RegionCoordinates></RegionCoordinatesList></MotionDetectionRegion>";
    for (int k = 0; k < 5; ++k) {
        // Heights count from the bottom: block k lies in row 2k and reaches from 18 - 2k - 1 up to
        // 18 - 2k. For k = 4 that is 9 to 10, with x from 4 to 6 and id 6, the last region
        // written.
        const int top = 18 - 2 * k;
        const std::string x0 = std::to_string(k), x1 = std::to_string(k + 2);
        const std::string yt = std::to_string(top), yb = std::to_string(top - 1);
        regions += "<MotionDetectionRegion><maskEnabled>true</maskEnabled><enabled>true</enabled><id>" +
                   std::to_string(k + 2) + "</id><RegionCoordinatesList>" + "<RegionCoordinates><positionX>" + x0 +
                   "</positionX><positionY>" + yb + "</positionY></RegionCoordinates>" +
                   "<RegionCoordinates><positionX>" + x0 + "</positionX><positionY>" + yt +
                   "</positionY></RegionCoordinates>" + "<RegionCoordinates><positionX>" + x1 +
                   "</positionX><positionY>" + yt + "</positionY></RegionCoordinates>" +
                   "<RegionCoordinates><positionX>" + x1 + "</positionX><positionY>" + yb +
                   "</positionY></RegionCoordinates></RegionCoordinatesList></MotionDetectionRegion>";
    }
    expected.regions = regions;
    EXPECT_EQ(Body(expected.Xml()), d.requests[0].body);

    // No masked cell: region 1 alone.
    d.requests.clear();
    // With every bit set there is no rectangle, and the document still gets region 1, so the
    // device is not left without a detection area.
    input->Grid().Fill(0xFF);
    Reply again(empty.Xml());
    d.Protocol().UpdateMotionDetectionRegion(again.Handle(), input, 24);
    ASSERT_EQ(2u, d.requests.size());
    EXPECT_EQ(std::string::npos, d.requests[0].body.find("<id>2</id>"));
    EXPECT_NE(std::string::npos, d.requests[0].body.find("<id>1</id>"));
}

TEST_F(LegacyMotion, HostMaskOnADeviceThatKeptItsRegions)
{
    // When the fetched document already has regions, they are not replaced, and the number of
    // rectangles in the host's grid decides what happens. Two rectangles send the document, one is
    // refused with a log line and no request, and none sends it with the log line about region 1.
    struct Case {
        std::vector<std::pair<int, int>> masked;
        std::vector<std::string> requests;
        const char* log;
    } cases[] = {
        {Join(Block(0, 0, 0, 0), Block(5, 5, 0, 0)), {"PUT MotionDetection/1", "GET MotionDetection/1"}, nullptr},
        {Block(0, 0, 0, 0), {}, "(10.1.2.3) - Region 1 is not a configurable motion detection region\n"},
        {{},
         {"PUT MotionDetection/1", "GET MotionDetection/1"},
         "(10.1.2.3) - Region 0 is not a valid motion detection region. Adding region 1 as motion detection region\n"},
    };
    for (const Case& c : cases) {
        Device fresh;
        fresh.UseProtocol(1, 1, 0);
        CInput* target = fresh.device->GetInput(0, 0);
        target->SetMotionGridRows(18);
        const GridBytes grid = MaskedCells(c.masked);
        target->Grid().SetBytes(0, grid.data(), MotionGridSize);
        Motion kept;
        kept.regions = WholeGrid() + Mask(2, 3, 4, 3, 4);
        Reply reply(kept.Xml());
        EXPECT_FALSE(fresh.Protocol().UpdateMotionDetectionRegion(reply.Handle(), target, 24));
        EXPECT_EQ(c.requests, fresh.Lines());
        if (c.log != nullptr) {
            EXPECT_EQ(std::vector<std::string>{c.log}, LogLines(0));
        }
        if (!fresh.requests.empty()) {
            // The device's regions stay as it has them.
            EXPECT_NE(std::string::npos, fresh.requests[0].body.find("<id>2</id>"));
            EXPECT_EQ(std::string::npos, fresh.requests[0].body.find("<id>3</id>"));
        }
    }
}

TEST_F(LegacyMotion, HostSensitivityIsWrittenClampedToTheDeviceTexts)
{
    // The index is the level, clamped to 1 to 10 before level / 2 + 1 is taken: 0 becomes 1 and
    // gives "1", 11 becomes 10 and gives "6". Unlike LevelToLegacySensitivity, this never gives an
    // empty text.
    const char* const texts[] = {"1", "1", "2", "2", "3", "3", "4", "4", "5", "5", "6", "6"};
    for (int level = 0; level <= 11; ++level) {
        d.requests.clear();
        Motion motion;
        Reply reply(motion.Xml());
        EXPECT_FALSE(d.Protocol().UpdateMotionSensitivity(reply.Handle(), level, input));
        ASSERT_EQ((std::vector<std::string>{"PUT MotionDetection/1", "GET MotionDetection/1"}), d.Lines());
        motion.sensitivity = texts[level];
        EXPECT_EQ(Body(motion.Xml()), d.requests[0].body) << level;
    }
    // The mask writer's sensitivity is the input's level on the same scale.
    for (int level : {0, 1, 7, 10, 42}) {
        d.requests.clear();
        input->SetMotionSensitivity(level);
        Motion motion;
        motion.regions = WholeGrid() + Mask(2, 0, 1, 0, 1) + Mask(3, 4, 5, 0, 1);
        Reply reply(motion.Xml());
        // Two separate cells make two rectangles. A single one would be refused on a document that
        // already has regions, and there would be no request in which to look for the sensitivity.
        input->Grid().SetBytes(0, MaskedCells(Join(Block(0, 0, 0, 0), Block(4, 4, 0, 0))).data(), MotionGridSize);
        d.Protocol().UpdateMotionDetectionRegion(reply.Handle(), input, 24);
        ASSERT_FALSE(d.requests.empty());
        // Level 42 becomes 10 and gives "6", level 0 becomes 1 and gives "1". Both differ from the
        // "4" in the fetched document, so finding them shows that the value was really replaced.
        const int clamped = std::max(1, std::min(10, level));
        const std::string written = "<sensitivityLevel>" + std::to_string(clamped / 2 + 1) + "</sensitivityLevel>";
        EXPECT_NE(std::string::npos, d.requests[0].body.find(written)) << level;
    }
}

// Both updates change the fetched document and send it back. If its root is not a motion document,
// such as an error status, they log a line and stop, so that an error text is never sent to the
// device as settings.
TEST_F(LegacyMotion, UpdatesOfDocumentsWithoutMotionDetectionSendNothing)
{
    Reply reply("<ResponseStatus><statusCode>4</statusCode></ResponseStatus>");
    EXPECT_FALSE(d.Protocol().UpdateMotionDetectionRegion(reply.Handle(), input, 24));
    EXPECT_FALSE(d.Protocol().UpdateMotionSensitivity(reply.Handle(), 5, input));
    EXPECT_TRUE(d.requests.empty());
    EXPECT_EQ((std::vector<std::string>{"(10.1.2.3) - UpdateMotionDetectionRegion called with invalid XML.",
                                        "(10.1.2.3) - UpdateMotionSensitivity called with invalid XML."}),
              LogLines(50));
}

// Device grid -> input -> host text -> input -> regions written -> the device's document read again:
// the same cells.
TEST_F(LegacyMotion, RoundTripKeepsTheGrid)
{
    Motion device;
    // Three rectangles with gaps between them: columns 2 to 4 of rows 1 and 2, columns 10 to 21 of
    // rows 14 to 17, and column 0 in all rows. They have to stay at five or fewer, since further
    // ones are not written and the grid could not come back whole.
    device.regions = WholeGrid() + Mask(2, 2, 5, 15, 17) + Mask(3, 10, 22, 0, 4) + Mask(4, 0, 1, 0, 18);
    EXPECT_TRUE(Read(device));
    const std::vector<uint8_t> read = InputGrid();
    // If the masks had not been read, the grid would be fully active and the comparisons below
    // could hold without proving anything.
    ASSERT_NE(std::vector<uint8_t>(MotionGridSize, 0xFF), read);

    const std::string hostText = input->Grid().Text();
    // A pattern unlike the grid makes sure that the next check sees what SetText wrote and not
    // what was there before.
    input->Grid().Fill(0x5A);
    input->Grid().SetText(hostText.c_str());
    ASSERT_EQ(read, InputGrid());

    Motion emptied;
    // The fetched document has no regions, which is the case where the host's rectangles are
    // written out. With regions in it, the device's own would have been kept.
    Reply fetched(emptied.Xml());
    d.Protocol().UpdateMotionDetectionRegion(fetched.Handle(), input, 24);
    ASSERT_EQ(2u, d.requests.size());

    Device other;
    other.UseProtocol(1, 1, 0);
    Reply written(d.requests[0].body);
    EXPECT_TRUE(other.Protocol().OnMotionDetection(written.Handle(), nullptr));
    CInput* again = other.device->GetInput(0, 0);
    EXPECT_EQ(read, GridOf(again));
}

} // namespace
