// Motion detection on the ISAPI: the gridMap copied between the device and the input's grid, the
// sensitivity scales, the reply read into the input, and the host's grid and sensitivity written back
// each without the other.

#include "device/protocol/HikProtocolIsapi.h"
#include "tests/device/protocol/DeviceHarness.h"
#include "tests/device/protocol/SettingsFixtures.h"

#include <gtest/gtest.h>

using deviceharness::Device;
using deviceharness::LogLines;
using deviceharness::Reply;
using hik::CHikProtocolIsapi;
using namespace settingsfixtures;

namespace {

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int k = 0; k < times; ++k)
        out += text;
    return out;
}

// One MotionDetection document, used both as the reply of the device and, with a field changed, as
// the body expected to be written. The numbers are kept as text so that a test can also put in
// empty or impossible values.
struct Motion {
    std::string enabled = "true";
    std::string rows = "18";
    std::string columns = "22";
    std::string sensitivity = "60";
    // A row of 22 columns takes 3 bytes, as bits are rounded up to whole bytes, so 18 rows make 54
    // bytes or 108 hex digits, all cells on.
    std::string gridMap = Repeat("ffffff", 18);
    // The two switches remove the element altogether, whereas an empty string leaves an element
    // without text. The tests for written documents depend on the element being gone.
    bool withSensitivity = true;
    bool withGrid = true;

    // Expected bodies are built from this text too, so the order of the elements matters. The
    // layout element stays even when its gridMap is left out.
    std::string Xml() const
    {
        std::string layout = "<MotionDetectionLayout version=\"2.0\">";
        if (withSensitivity)
            layout += "<sensitivityLevel>" + sensitivity + "</sensitivityLevel>";
        layout += "<layout>";
        if (withGrid)
            layout += "<gridMap>" + gridMap + "</gridMap>";
        layout += "</layout></MotionDetectionLayout>";
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MotionDetection version=\"2.0\" "
               "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><enabled>" +
               enabled +
               "</enabled><samplingInterval>2</samplingInterval><regionType>grid</regionType>"
               "<Grid><rowGranularity>" +
               rows + "</rowGranularity><columnGranularity>" + columns + "</columnGranularity></Grid>" + layout +
               "</MotionDetection>";
    }
};

// Gives each test a fresh ISAPI device of type 1 with its input 0. The input belongs to the device
// and is valid as long as the fixture's device is.
class IsapiMotion : public ::testing::Test {
protected:
    void SetUp() override
    {
        d.UseProtocol(2, 1, 0);
        input = d.device->GetInput(0, 0);
    }

    // The parsed reply is gone when this returns, so whatever a test checks afterwards must have
    // been stored in the input or the device.
    bool Read(const Motion& motion)
    {
        Reply reply(motion.Xml());
        return d.Protocol().OnMotionDetection(reply.Handle(), input);
    }

    std::vector<uint8_t> InputGrid() const { return GridOf(input); }

    Device d;
    CInput* input = nullptr;
};

// Input 0 is channel 1 while no bank is set; a bank moves the number, as the reply test shows.
const char* const Path = "ISAPI/System/Video/inputs/channels/1/motionDetection";

TEST(IsapiSensitivity, LevelsOnBothScales)
{
    const SensitivityRange large; // 20 to 100 while no image-mode recommendation has run
    const SensitivityRange small{1, 5};
    // Level times ten, but not below the range's lower end: level 1 would be 10 and is raised to
    // 20, the same text as level 2.
    const char* const onLarge[] = {"20", "20", "30", "40", "50", "60", "70", "80", "90", "100"};
    // Half the level, rounded down and at least 1: level 3 gives 1, level 5 gives 2, level 10
    // gives 5.
    const char* const onSmall[] = {"1", "1", "1", "2", "2", "3", "3", "4", "4", "5"};
    // The small scale has five steps for ten levels, so the way back loses detail: level 4 is sent
    // as "2" and read as 3, level 2 is sent as "1" and read as 1.
    const int32_t readBack[] = {1, 1, 1, 3, 3, 5, 5, 7, 7, 10};
    for (int level = 1; level <= 10; ++level) {
        EXPECT_EQ(onLarge[level - 1], CHikProtocolIsapi::ScaleSensitivityLevel(level, large)) << level;
        EXPECT_EQ(onSmall[level - 1], CHikProtocolIsapi::ScaleSensitivityLevel(level, small)) << level;
        EXPECT_EQ(readBack[level - 1],
                  CHikProtocolIsapi::ParseSensitivityLevel(CHikProtocolIsapi::ScaleSensitivityLevel(level, small)));
    }
    // The parser gets no range and tells the scales apart by value: 1 to 5 are steps of the small
    // scale, larger numbers are divided by ten, so 55 gives 5. Results stay within 1 to 10, also
    // for negative, empty or far too large text.
    struct Case {
        const char* text;
        int32_t level;
    } read[] = {{"1", 1},  {"2", 3},    {"3", 5},    {"4", 7},   {"5", 10}, {"0", 1},           {"20", 2},
                {"55", 5}, {"100", 10}, {"150", 10}, {"-40", 1}, {"", 1},   {"99999999999", 10}};
    for (const Case& c : read)
        EXPECT_EQ(c.level, CHikProtocolIsapi::ParseSensitivityLevel(c.text)) << c.text;
}

TEST(IsapiGridMap, EncodingAndDecoding)
{
    Device d;
    d.UseProtocol(2, 1, 0);
    CInput* input = d.device->GetInput(0, 0);
    input->SetMotionGridRows(18);
    input->SetMotionGridColumns(22);
    EXPECT_EQ(Repeat("ffffff", 18), CHikProtocolIsapi::EncodeGridMap(input));

    // Eight digits and a hundred zeros are 108 digits, enough for all 54 bytes, while the grid set
    // below uses only 52 of them.
    const std::string mixed = "00A1fF7e" + Repeat("0", 100);
    input->SetMotionGridRows(13);
    input->SetMotionGridColumns(25); // 4 bytes a row
    CHikProtocolIsapi::DecodeGridMap(input, mixed);
    EXPECT_EQ(0x00, input->Grid().Byte(0));
    EXPECT_EQ(0xA1, input->Grid().Byte(1));
    EXPECT_EQ(0xFF, input->Grid().Byte(2));
    EXPECT_EQ(0x7E, input->Grid().Byte(3));
    EXPECT_EQ(0x00, input->Grid().Byte(51));
    // The text holds zeros for this byte as well, so the old 0xFF proves that decoding stops at
    // the end of the grid and not at the end of the text.
    EXPECT_EQ(0xFF, input->Grid().Byte(52)); // past 13 rows of 4 bytes
    const std::string encoded = CHikProtocolIsapi::EncodeGridMap(input);
    // 13 rows of 4 bytes are 52 bytes, two digits each. Upper case is accepted when reading, but
    // the output is lower case.
    EXPECT_EQ(104u, encoded.size());
    EXPECT_EQ("00a1ff7e", encoded.substr(0, 8));

    // Reading stops at the first character that is no digit; no digit gives 0.
    input->SetMotionGridRows(1);
    input->SetMotionGridColumns(24);
    // Taken in pairs: "fz" gives 0x0F, "z7" gives 0 because its first character already stops the
    // reading, and "Gg" gives 0.
    CHikProtocolIsapi::DecodeGridMap(input, "fzz7Gg");
    EXPECT_EQ(0x0F, input->Grid().Byte(0));
    EXPECT_EQ(0x00, input->Grid().Byte(1));
    EXPECT_EQ(0x00, input->Grid().Byte(2));

    // A text too short for the grid, or a grid the input cannot hold, changes nothing.
    input->Grid().Fill(0x11);
    input->SetMotionGridRows(18);
    input->SetMotionGridColumns(22);
    // 107 digits, one fewer than the 108 that 18 rows of 3 bytes need; the whole text is refused,
    // not just the last byte.
    CHikProtocolIsapi::DecodeGridMap(input, Repeat("ff", 53) + "f");
    input->SetMotionGridRows(19);
    // This text is long enough for 19 rows, so it is the size that stops it: 19 times 3 is 57
    // bytes and the input holds 54.
    CHikProtocolIsapi::DecodeGridMap(input, Repeat("ff", 57));
    EXPECT_EQ("", CHikProtocolIsapi::EncodeGridMap(input));
    input->SetMotionGridRows(0);
    EXPECT_EQ("", CHikProtocolIsapi::EncodeGridMap(input));
    EXPECT_EQ(std::vector<uint8_t>(MotionGridSize, 0x11), GridOf(input));
    CHikProtocolIsapi::DecodeGridMap(nullptr, "ff");
    EXPECT_EQ("", CHikProtocolIsapi::EncodeGridMap(nullptr));

    // A size fits when rows times bytes per row is at most 54: 6x72 is 6 times 9 and just fits,
    // 7x64 is 7 times 8, or 56, and does not. The INT32_MAX cases need arithmetic that does not
    // overflow while rounding up or multiplying.
    struct Size {
        int32_t rows, columns;
        bool fits;
    } sizes[] = {{18, 22, true},  {18, 24, true},  {19, 22, false},       {54, 8, true},
                 {55, 1, false},  {6, 72, true},   {7, 64, false},        {0, 0, true},
                 {-1, 22, false}, {18, -1, false}, {1, INT32_MAX, false}, {INT32_MAX, 1, false}};
    for (const Size& s : sizes)
        EXPECT_EQ(s.fits, CHikProtocolIsapi::FitsGrid(s.rows, s.columns)) << s.rows << "x" << s.columns;
}

TEST_F(IsapiMotion, ReplyGivesSizesLevelAndGrid)
{
    Motion motion;
    // Each group of six digits is one row, so the last group fills bytes 51 to 53, where the
    // expected values are set below.
    motion.gridMap = "c7ffff" + Repeat("FFFFFF", 16) + "00FF0f";
    // Cleared first, so that the set bits must come from the reply and not from the grid's initial
    // state.
    input->Grid().Fill(0);
    EXPECT_TRUE(Read(motion));
    EXPECT_EQ(18, input->GetMotionGridRows());
    EXPECT_EQ(22, input->GetMotionGridColumns());
    EXPECT_EQ(6, input->GetMotionSensitivity());
    std::vector<uint8_t> expected(MotionGridSize, 0xFF);
    expected[0] = 0xC7;
    expected[51] = 0x00;
    expected[53] = 0x0F;
    EXPECT_EQ(expected, InputGrid());
    EXPECT_TRUE(d.requests.empty());
    // On a device with bank 2 input 0 is channel 5.
    d.device->SetBank(2);
    EXPECT_EQ("ISAPI/System/Video/inputs/channels/5/motionDetection", d.Protocol().GetMotionDetectionPath(0));
    EXPECT_EQ("", d.Protocol().GetMotionRegionsPath(0));
}

TEST_F(IsapiMotion, ShortGridMapLeavesTheGridButCountsAsAChange)
{
    d.MakeRunning();
    // The same level as the reply's 60, so only the gridMap can be the reason for a change.
    input->SetMotionSensitivity(6);
    Motion motion;
    motion.gridMap = Repeat("00", 53) + "0";
    EXPECT_TRUE(Read(motion));
    // A gridMap one digit short is not decoded, yet its presence alone marks the description as
    // pending.
    EXPECT_EQ(std::vector<uint8_t>(MotionGridSize, 0xFF), InputGrid());
    EXPECT_TRUE(d.device->IsDescriptionPending());
    // Without a gridMap and at the same level nothing changed.
    motion.withGrid = false;
    EXPECT_TRUE(Read(motion));
    EXPECT_FALSE(d.device->IsDescriptionPending());
}

TEST_F(IsapiMotion, DetectionSwitchedOnOncePerConnection)
{
    Motion motion;
    motion.enabled = "false";
    EXPECT_TRUE(Read(motion));
    ASSERT_EQ((std::vector<std::string>{std::string("PUT ") + Path, std::string("GET ") + Path}), d.Lines());
    // The PUT sends back the device's own document with nothing but the enabled text changed, so
    // settings the program does not know are preserved.
    Motion sent = motion;
    sent.enabled = "true";
    EXPECT_EQ(Body(sent.Xml()), d.requests[0].body);
    d.requests.clear();
    // The device still says "false", but the switch was already tried on this connection;
    // repeating it would loop between PUT and GET.
    EXPECT_TRUE(Read(motion));
    EXPECT_TRUE(d.requests.empty());

    // A refused path is never written; the device stops offering motion settings.
    Device refused;
    refused.UseProtocol(2, 1, 0);
    std::string status = std::string("<ResponseStatus><requestURL>/") + Path +
                         "</requestURL><statusCode>6</statusCode></ResponseStatus>";
    // The refusal is reported before the first reply is read, so the handler already finds the
    // path rejected when it wants to switch detection on.
    refused.device->HandleResponseStatus(status.c_str(), unsigned(status.size()),
                                         std::make_shared<deviceharness::FakePutData>());
    Reply reply(motion.Xml());
    // Reading still succeeds: a refusal of the write is no error in the reply.
    EXPECT_TRUE(refused.Protocol().OnMotionDetection(reply.Handle(), refused.device->GetInput(0, 0)));
    EXPECT_TRUE(refused.requests.empty());
    EXPECT_FALSE(refused.device->IsMotionSupported());
}

TEST_F(IsapiMotion, BadRepliesAreLoggedAndKeepWhatWasRead)
{
    Motion noEnabled;
    noEnabled.enabled = "";
    Motion noRows;
    noRows.rows = "";
    Motion noColumns;
    noColumns.columns = "";
    Motion noSensitivity;
    noSensitivity.withSensitivity = false;
    // The first three replies have the element without text, the last lacks it altogether; both
    // count as missing. The blanks at the end of the names are part of the logged text.
    struct Case {
        Motion motion;
        const char* what;
    } cases[] = {{noEnabled, "'enabled' state"},
                 {noRows, "'rowGranularity' "},
                 {noColumns, "'columnGranularity' "},
                 {noSensitivity, "'sensitivityLevel' "}};
    for (const Case& c : cases) {
        Device fresh;
        fresh.UseProtocol(2, 1, 0);
        Reply reply(c.motion.Xml());
        EXPECT_FALSE(fresh.Protocol().OnMotionDetection(reply.Handle(), fresh.device->GetInput(0, 0))) << c.what;
        EXPECT_EQ(std::vector<std::string>{std::string("(10.1.2.3) - Error in Motion Detection XML response returned "
                                                       "by the device when retrieving ") +
                                           c.what},
                  LogLines(75));
    }
    Reply reply(noSensitivity.Xml());
    // Set to a value the reply does not contain. The rows are read before the missing sensitivity
    // is noticed and keep their new value, so a false result does not mean an untouched input.
    input->SetMotionGridRows(3);
    EXPECT_FALSE(d.Protocol().OnMotionDetection(reply.Handle(), input));
    EXPECT_EQ(18, input->GetMotionGridRows());
    EXPECT_FALSE(d.Protocol().OnMotionDetection(reply.Handle(), nullptr));
}

TEST_F(IsapiMotion, GridSizesTheInputCannotHoldAreRefused)
{
    struct Case {
        const char* rows;
        const char* columns;
    } hostile[] = {{"19", "22"}, {"7", "64"}, {"55", "1"}, {"-1", "22"}, {"18", "-9"}, {"2147483647", "2147483647"}};
    for (const Case& c : hostile) {
        Device fresh;
        fresh.UseProtocol(2, 1, 0);
        CInput* target = fresh.device->GetInput(0, 0);
        Motion motion;
        motion.rows = c.rows;
        motion.columns = c.columns;
        // 500 zero bytes are more than the sizes just above the limit need, so those are refused
        // for their size and not for a short text. A partial copy would leave zeros in the grid.
        motion.gridMap = Repeat("00", 500);
        Reply reply(motion.Xml());
        EXPECT_FALSE(fresh.Protocol().OnMotionDetection(reply.Handle(), target)) << c.rows << "x" << c.columns;
        EXPECT_EQ(1u, LogLines(75).size());
        // 15 rows and 22 columns are what a new input starts with; a refused size must not replace
        // them, as later code sizes its access to the grid by them.
        EXPECT_EQ(15, target->GetMotionGridRows());
        EXPECT_EQ(22, target->GetMotionGridColumns());
        EXPECT_EQ(std::vector<uint8_t>(MotionGridSize, 0xFF), GridOf(target));
    }
    // 54 rows of one byte fill the grid exactly.
    Motion tall;
    tall.rows = "54";
    tall.columns = "8";
    tall.gridMap = Repeat("01", 54);
    EXPECT_TRUE(Read(tall));
    EXPECT_EQ(std::vector<uint8_t>(MotionGridSize, 0x01), InputGrid());
}

TEST_F(IsapiMotion, HostGridIsWrittenWithoutTheSensitivity)
{
    input->SetMotionGridRows(18);
    input->SetMotionGridColumns(22);
    // Four masked cells at the start of row 0 clear the upper half of its first byte, which is why
    // the expected text begins with 0f: the first column is the highest bit.
    input->Grid().SetBytes(0, MaskedCells(Block(0, 3, 0, 0)).data(), MotionGridSize);
    Motion fetched;
    Reply reply(fetched.Xml());
    // False is returned although the PUT was queued, so callers cannot take it for a failure.
    EXPECT_FALSE(d.Protocol().UpdateMotionDetectionRegion(reply.Handle(), input, 24));
    ASSERT_EQ((std::vector<std::string>{std::string("PUT ") + Path, std::string("GET ") + Path}), d.Lines());
    Motion sent;
    // The sensitivity element is removed from the fetched document before it is sent, so a change
    // of the grid cannot overwrite the level on the device.
    sent.withSensitivity = false;
    sent.gridMap = "0fffff" + Repeat("ffffff", 17);
    EXPECT_EQ(Body(sent.Xml()), d.requests[0].body);

    // No gridMap in the device's document: nothing is sent.
    d.requests.clear();
    Motion noGrid;
    noGrid.withGrid = false;
    Reply other(noGrid.Xml());
    EXPECT_FALSE(d.Protocol().UpdateMotionDetectionRegion(other.Handle(), input, 24));
    EXPECT_TRUE(d.requests.empty());
    // A document without MotionDetection, such as a bare status, leads to no request from either
    // update.
    Reply status("<ResponseStatus/>");
    EXPECT_FALSE(d.Protocol().UpdateMotionDetectionRegion(status.Handle(), input, 24));
    EXPECT_FALSE(d.Protocol().UpdateMotionSensitivity(status.Handle(), 3, input));
    EXPECT_TRUE(d.requests.empty());
    EXPECT_EQ(2u, LogLines(50).size());
}

TEST_F(IsapiMotion, HostSensitivityIsWrittenScaledWithoutTheGrid)
{
    // Levels outside 1 to 10 are brought to the ends of the range: 0 gives 20, 11 gives 100 and -3
    // gives 1. Level 4 on the range 1 to 5 gives 2.
    struct Case {
        int32_t level;
        SensitivityRange range;
        const char* written;
    } cases[] = {{7, {20, 100}, "70"},   {1, {20, 100}, "20"}, {0, {20, 100}, "20"},
                 {11, {20, 100}, "100"}, {4, {1, 5}, "2"},     {-3, {1, 5}, "1"}};
    for (const Case& c : cases) {
        // The device is shared by all cases, so the earlier requests must go before the pair is
        // compared.
        d.requests.clear();
        input->motionSensitivityRange = c.range;
        Motion fetched;
        Reply reply(fetched.Xml());
        EXPECT_FALSE(d.Protocol().UpdateMotionSensitivity(reply.Handle(), c.level, input));
        ASSERT_EQ((std::vector<std::string>{std::string("PUT ") + Path, std::string("GET ") + Path}), d.Lines());
        Motion sent;
        // The counterpart of the grid update: here the gridMap is taken out, so the cells stored
        // on the device are left as they are.
        sent.withGrid = false;
        sent.sensitivity = c.written;
        EXPECT_EQ(Body(sent.Xml()), d.requests[0].body) << c.level;
    }
    // No sensitivity in the device's document: nothing is sent.
    d.requests.clear();
    Motion none;
    none.withSensitivity = false;
    Reply reply(none.Xml());
    EXPECT_FALSE(d.Protocol().UpdateMotionSensitivity(reply.Handle(), 5, input));
    EXPECT_TRUE(d.requests.empty());
}

// Device gridMap -> input -> host text -> input -> gridMap written: the same text, in lower case.
TEST_F(IsapiMotion, RoundTripKeepsTheGrid)
{
    Motion device;
    // 1 + 8 + 1 + 8 rows make the 18. With 22 columns the last two bits of a row belong to no
    // cell; they are 0 in the rows ending in fc and 1 in those ending in ff, and both must come
    // back unchanged.
    device.gridMap = "C7FFFC" + Repeat("ffffff", 8) + "000000" + Repeat("FfFfFc", 8);
    EXPECT_TRUE(Read(device));
    const std::string hostText = input->Grid().Text();
    // Overwritten with another pattern, so the grid can only be right again if the host text
    // carried all of it.
    input->Grid().Fill(0x33);
    input->Grid().SetText(hostText.c_str());

    Motion fetched;
    // The fetched document has every cell on, unlike the input, so a gridMap merely passed through
    // would fail the comparison.
    fetched.gridMap = Repeat("ffffff", 18);
    Reply reply(fetched.Xml());
    d.Protocol().UpdateMotionDetectionRegion(reply.Handle(), input, 24);
    // The PUT and the GET after it; the ASSERT protects the access to the first body.
    ASSERT_EQ(2u, d.requests.size());
    Reply written(d.requests[0].body);
    const char* text = written.Handle()
                           .FirstChild("MotionDetection")
                           .FirstChild("MotionDetectionLayout")
                           .FirstChild("layout")
                           .FirstChild("gridMap")
                           .ToElement()
                           ->GetText();
    std::string lower = device.gridMap;
    // The encoder writes lower case only, so the mixed case of the device's text is levelled
    // before comparing.
    for (char& c : lower)
        c = char(tolower(c));
    EXPECT_EQ(lower, text);
}

} // namespace
