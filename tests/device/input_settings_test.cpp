/*
 * Checks the input settings helpers against fixed numbers: a text code that packs three bytes into
 * four printable characters, the 54-byte motion grid that uses it, privacy masks scaled between
 * the host's and the device's spaces, and the texts for quality, codecs and schedules. Encode and
 * Decode wrap the coder with guard bytes, so the coder tests also catch writes past the buffer.
 * Mask tests follow the order a caller needs: find the device space, set the corners, read them
 * back. A refused size or mask must leave its outputs alone, which odd starting values make
 * visible.
 */
#include "device/InputSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The coder is told bufferSize while the real buffer is eight characters longer, so an overrun
// lands in the '#' marks and fails the test instead of corrupting memory. The returned count gives
// the string its length; no terminator is relied on.
std::string Encode(const std::vector<uint8_t>& bytes, uint32_t bufferSize = 256)
{
    std::vector<char> buffer(bufferSize + 8, '#');
    const uint32_t written = EncodeText6(bytes.data(), static_cast<uint32_t>(bytes.size()), buffer.data(), bufferSize);
    EXPECT_LE(written, bufferSize);
    for (size_t i = bufferSize; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], '#') << "wrote past the buffer";
    }
    return std::string(buffer.data(), written);
}

// Same guard scheme for bytes, with 0xA5 as the mark. The result is cut to the count the decoder
// returned, so callers compare the bytes and their number at once.
std::vector<uint8_t> Decode(const std::string& text, uint32_t bufferSize = 256)
{
    std::vector<uint8_t> buffer(bufferSize + 8, 0xA5);
    const uint32_t produced = DecodeText6(text.data(), static_cast<uint32_t>(text.size()), buffer.data(), bufferSize);
    EXPECT_LE(produced, bufferSize);
    for (size_t i = bufferSize; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "wrote past the buffer";
    }
    buffer.resize(produced);
    return buffer;
}

TEST(Text6, KnownVectors)
{
    // Each group of 24 bits is split into four 6-bit values and 0x20 is added to each: 61 62 63
    // hex gives 24, 22, 9, 35, and so the characters 56, 54, 41 and 67, "86)C".
    EXPECT_EQ(Encode({0x61, 0x62, 0x63}), "86)C");
    EXPECT_EQ(Decode("86)C"), (std::vector<uint8_t>{0x61, 0x62, 0x63}));
    // A short last group is filled up with zero bits: FF gives 63 and 48, written as '_' and 'P',
    // then two zero values, written as spaces.
    EXPECT_EQ(Encode({0xFF}), "_P  ");
    EXPECT_EQ(Encode({0xFF, 0xFF}), "__\\ ");
    EXPECT_EQ(Encode({0x00, 0x00, 0x00}), "    ");
    // 54 bytes are 18 groups, so 72 characters: the size of a whole motion grid as text.
    EXPECT_EQ(Encode(std::vector<uint8_t>(54, 0xFF)), std::string(72, '_'));
    EXPECT_EQ(Encode(std::vector<uint8_t>(54, 0x00)).size(), 72u);
}

TEST(Text6, RoundTripEveryLength)
{
    for (uint32_t length = 1; length <= 60; ++length) {
        std::vector<uint8_t> bytes(length);
        for (uint32_t i = 0; i < length; ++i) {
            // Mixes position and length so neighbouring bytes and successive lengths differ; the
            // cast keeps the low eight bits.
            bytes[i] = static_cast<uint8_t>(i * 37 + length * 11);
        }
        const std::string text = Encode(bytes);
        // Integer division rounds up to whole groups: 4 bytes need (4 + 2) / 3 = 2 groups, 8
        // characters.
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << length;
        for (char c : text) {
            ASSERT_GE(c, ' ');
            ASSERT_LE(c, '_');
        }
        const auto back = Decode(text);
        // The text does not carry the original length, so decoding gives whole groups: 4 bytes
        // come back as 6. A caller that needs the exact length must keep it elsewhere.
        ASSERT_GE(back.size(), length);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin())) << length;
        // The padding of the last group decodes as zero bytes.
        for (size_t i = length; i < back.size(); ++i) {
            EXPECT_EQ(back[i], 0) << length;
        }
    }
}

TEST(Text6, LimitsOfBuffersAndTexts)
{
    // No room for a group, or nothing to write.
    EXPECT_EQ(Encode({1, 2, 3}, 3), "");
    // The length is not zero here, so the null pointers themselves have to stop the coder before
    // it reads or writes.
    EXPECT_EQ(EncodeText6(nullptr, 3, nullptr, 10), 0u);
    char unused[8];
    EXPECT_EQ(EncodeText6(reinterpret_cast<const uint8_t*>("abc"), 0, unused, 8), 0u);
    // A group that would not fit whole is not started.
    EXPECT_EQ(Encode({1, 2, 3, 4, 5, 6}, 7), Encode({1, 2, 3}));
    // 100 bytes would need 34 groups; 72 characters hold 18 of them, made from the first 54 bytes.
    EXPECT_EQ(Encode(std::vector<uint8_t>(100, 0xFF), 72), std::string(72, '_'));

    EXPECT_TRUE(Decode("86)").empty());
    EXPECT_TRUE(Decode("86)C", 0).empty());
    // A trailing part under four characters is ignored.
    EXPECT_EQ(Decode("86)C86)"), (std::vector<uint8_t>{0x61, 0x62, 0x63}));
    // The buffer size cuts a group short.
    EXPECT_EQ(Decode("86)C", 2), (std::vector<uint8_t>{0x61, 0x62}));
    // Unlike the encoder, the decoder does start a group that fits only in part: the second group
    // gives just its first byte.
    EXPECT_EQ(Decode("86)C86)C", 4), (std::vector<uint8_t>{0x61, 0x62, 0x63, 0x61}));
    // Nineteen groups into a 54-byte grid: the last group is not decoded.
    EXPECT_EQ(Decode(std::string(76, '_'), 54), std::vector<uint8_t>(54, 0xFF));
}

// Feeds every character value, most of them outside the range ' ' to '_'. 256 characters are 64
// groups or 192 bytes, so the limit of 54 must hold; what the bytes become is left open.
TEST(Text6, HostileCharactersStayInsideTheBuffer)
{
    std::string junk;
    for (int c = 0; c < 256; ++c) {
        junk += static_cast<char>(c);
    }
    const auto bytes = Decode(junk, 54);
    EXPECT_EQ(bytes.size(), 54u);
    EXPECT_EQ(Decode(std::string("\x01\x02\x7f\xff"), 3).size(), 3u);
}

TEST(MotionGrid, NewGridIsAllSet)
{
    MotionGrid grid;
    for (uint32_t i = 0; i < MotionGrid::Size(); ++i) {
        ASSERT_EQ(grid.Byte(i), 0xFF);
    }
    EXPECT_EQ(grid.Text(), std::string(72, '_'));
}

// SetText returns the number of bytes it wrote. Null or less than one group writes nothing, and
// bytes beyond the text keep their earlier value.
TEST(MotionGrid, TextChangesOnlyTheBytesItCovers)
{
    MotionGrid grid;
    EXPECT_EQ(grid.SetText("86)"), 0u);
    EXPECT_EQ(grid.SetText(nullptr), 0u);
    EXPECT_EQ(grid.Text(), std::string(72, '_'));

    EXPECT_EQ(grid.SetText("86)C"), 3u);
    EXPECT_EQ(grid.Byte(0), 0x61);
    EXPECT_EQ(grid.Byte(2), 0x63);
    EXPECT_EQ(grid.Byte(3), 0xFF);
    // The 51 bytes not covered are still FF and encode as 17 groups, 68 underscores.
    EXPECT_EQ(grid.Text(), "86)C" + std::string(68, '_'));

    // A text longer than the grid fills the grid and no more.
    const std::string longText = std::string(72, ' ') + std::string(400, '_');
    EXPECT_EQ(grid.SetText(longText.c_str()), 54u);
    EXPECT_EQ(grid.Text(), std::string(72, ' '));
}

TEST(MotionGrid, GridTextNeverExceedsTheGrid)
{
    std::vector<uint8_t> bytes(200, 0x00);
    // The caller's length of 200 is cut to the grid's 54 bytes, so the text ends at 72 characters.
    EXPECT_EQ(GetMotionGridText(bytes.data(), 200), std::string(72, ' '));
    EXPECT_EQ(GetMotionGridText(bytes.data(), 3), "    ");
    EXPECT_EQ(GetMotionGridText(bytes.data(), 0), "");
}

TEST(MotionGrid, BitsEightCellsAByte)
{
    MotionGrid grid;
    grid.SetBits("1000000111");
    // The first cell is the highest bit: 10000001 is 0x81. The two cells left over do not make a
    // byte and are dropped.
    EXPECT_EQ(grid.Byte(0), 0x81);
    EXPECT_EQ(grid.Byte(1), 0xFF);

    grid.SetBits("0110xx1?"
                 "11111110");
    // Only '1' sets a cell, and other characters count as clear but still take their place:
    // 0110xx1? is read as 01100010, 0x62.
    EXPECT_EQ(grid.Byte(0), 0x62);
    EXPECT_EQ(grid.Byte(1), 0xFE);

    grid.SetBits("1111111"); // under one byte: nothing
    EXPECT_EQ(grid.Byte(0), 0x62);

    // Legacy rows of 24 cells, far more than the grid holds.
    grid.SetBits(std::string(8 * 200, '0'));
    for (uint32_t i = 0; i < MotionGrid::Size(); ++i) {
        ASSERT_EQ(grid.Byte(i), 0x00);
    }
    // Index 54 is one past the end. It reads as FF even though the stored bytes are now all zero,
    // so an FF from Byte does not prove the index was in range.
    EXPECT_EQ(grid.Byte(54), 0xFF);
}

TEST(MotionGrid, ByteWritesAreBounded)
{
    MotionGrid grid;
    const uint8_t zeros[16] = {};
    // Bytes 50 to 53 are the last four, so 4 of the 16 are written and the count says so.
    EXPECT_EQ(grid.SetBytes(50, zeros, 16), 4u);
    EXPECT_EQ(grid.Byte(49), 0xFF);
    EXPECT_EQ(grid.Byte(53), 0x00);
    EXPECT_EQ(grid.SetBytes(54, zeros, 16), 0u);
    // In 32 bits this offset plus 16 wraps round to 15, so a bound check on the sum alone would
    // accept it.
    EXPECT_EQ(grid.SetBytes(UINT32_MAX, zeros, 16), 0u);
    EXPECT_EQ(grid.SetBytes(0, nullptr, 16), 0u);
    grid.SetByte(54, 0x00);
    grid.SetByte(0, 0x12);
    EXPECT_EQ(grid.Byte(0), 0x12);
}

// A reported size wins for any kind, but only if both sides are positive numbers that fit; one bad
// side discards both, so 640 by 0 gives 704 by 576, not 640 by 576. Then the kind decides, and for
// most kinds the mains frequency sets the height. An unknown kind has no size.
TEST(MaskReferenceSize, PreferenceOrder)
{
    struct Case {
        const char* width;
        const char* height;
        int32_t apiKind;
        bool sixtyHz;
        bool known;
        int32_t expectedWidth;
        int32_t expectedHeight;
    };
    const Case cases[] = {
        {"640", "360", ApiIsapi, true, true, 640, 360},
        {"640", "360", 0, true, true, 640, 360}, // reported size works for any kind
        {"", "", ApiLegacyCamera, true, true, 704, 480},
        {"", "", ApiLegacyCamera, false, true, 704, 576},
        {"", "", ApiLegacyEncoder, true, true, 704, 480},
        {"", "", ApiIsapi, false, true, 704, 576},
        {"", "", ApiLegacySpeedDome, true, true, 255, 255},
        {"", "", ApiLegacySpeedDome, false, true, 255, 255},
        {"", "", 0, true, false, 0, 0},
        {"", "", 5, true, false, 0, 0},
        // Reported sizes that cannot divide fall back to the kind.
        {"0", "480", ApiIsapi, true, true, 704, 480},
        {"640", "0", ApiIsapi, false, true, 704, 576},
        {"-640", "-480", ApiIsapi, true, true, 704, 480},
        {"wide", "480", ApiIsapi, true, true, 704, 480},
        {"99999999999", "480", ApiIsapi, true, true, 704, 480},
        {"-5", "480", 0, true, false, 0, 0},
    };
    for (const auto& c : cases) {
        // No case expects -7, so finding it afterwards shows that a refused call wrote nothing.
        int32_t width = -7;
        int32_t height = -7;
        EXPECT_EQ(GetMaskReferenceSize(c.width, c.height, c.apiKind, c.sixtyHz, width, height), c.known)
            << c.width << "x" << c.height << " kind " << c.apiKind;
        if (c.known) {
            EXPECT_EQ(width, c.expectedWidth);
            EXPECT_EQ(height, c.expectedHeight);
        } else {
            EXPECT_EQ(width, -7);
            EXPECT_EQ(height, -7);
        }
    }
}

struct Corners {
    int32_t x1, y1, x2, y2;
};

// Corners are stored row by row: 0 and 1 share the first y, 2 and 3 the second, while 0 and 2
// share the first x.
void ExpectCorners(const MotionRegion& region, Corners c)
{
    EXPECT_EQ(region.corners[0].x, c.x1);
    EXPECT_EQ(region.corners[0].y, c.y1);
    EXPECT_EQ(region.corners[1].x, c.x2);
    EXPECT_EQ(region.corners[1].y, c.y1);
    EXPECT_EQ(region.corners[2].x, c.x1);
    EXPECT_EQ(region.corners[2].y, c.y2);
    EXPECT_EQ(region.corners[3].x, c.x2);
    EXPECT_EQ(region.corners[3].y, c.y2);
}

// Host x 32 of 320 becomes 32 * 704 / 320 = 70.4, cut to 70, and reads back as 70 * 320 / 704 =
// 31.8, cut to 31, so a round trip can lose one unit. ISAPI and the legacy encoder count y from
// the bottom: at 50 Hz, y 24 scales to 57 and is stored as 576 - 57 = 519.
TEST(PrivacyMask, CornersAndReadBackPerApiKind)
{
    struct Case {
        int32_t apiKind;
        bool sixtyHz;
        Corners corners;
        int32_t left, top, width, height; // read back
    };
    const Case cases[] = {
        {ApiLegacyCamera, true, {70, 48, 211, 144}, 31, 24, 64, 48},
        {ApiLegacyCamera, false, {70, 57, 211, 172}, 31, 23, 64, 48},
        {ApiIsapi, false, {70, 519, 211, 404}, 31, 24, 64, 47},
        {ApiIsapi, true, {70, 432, 211, 336}, 31, 24, 64, 48},
        {ApiLegacyEncoder, false, {70, 519, 211, 404}, 31, 24, 64, 47},
        {ApiLegacySpeedDome, true, {25, 25, 76, 76}, 31, 23, 64, 48},
    };
    const MaskSpace host{320, 240};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.apiKind << (c.sixtyHz ? " 60 Hz" : " 50 Hz"));
        MaskSpace device;
        ASSERT_TRUE(GetMaskReferenceSize("", "", c.apiKind, c.sixtyHz, device.width, device.height));
        MotionRegion region;
        ASSERT_TRUE(SetPrivacyMask(region, 32, 24, 64, 48, c.apiKind, device, host));
        ExpectCorners(region, c.corners);

        int32_t top = 0, left = 0, height = 0, width = 0;
        // The argument order differs from SetPrivacyMask: top, left, height, width here, against
        // left, top, width, height there.
        ASSERT_TRUE(GetPrivacyMask(region, top, left, height, width, c.apiKind, device, host));
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(top, c.top);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

// Both spaces end up as divisors, one when setting and the other when reading, so either call
// refuses a zero or negative side in either space.
TEST(PrivacyMask, UnusableSpacesChangeNothing)
{
    const MaskSpace good{704, 480};
    const MaskSpace spaces[] = {{0, 480}, {704, 0}, {-704, 480}, {0, 0}};
    for (const auto& bad : spaces) {
        MotionRegion region;
        region.corners[0] = {1, 2};
        EXPECT_FALSE(SetPrivacyMask(region, 32, 24, 64, 48, ApiIsapi, bad, {320, 240}));
        EXPECT_FALSE(SetPrivacyMask(region, 32, 24, 64, 48, ApiIsapi, good, bad));
        EXPECT_EQ(region.corners[0].x, 1);
        EXPECT_EQ(region.corners[0].y, 2);

        int32_t top = -9, left = -9, height = -9, width = -9;
        EXPECT_FALSE(GetPrivacyMask(region, top, left, height, width, ApiIsapi, bad, {320, 240}));
        EXPECT_FALSE(GetPrivacyMask(region, top, left, height, width, ApiIsapi, good, bad));
        EXPECT_EQ(top, -9);
        EXPECT_EQ(left, -9);
        EXPECT_EQ(height, -9);
        EXPECT_EQ(width, -9);
    }
}

// Products of two 32-bit limits are clamped to the 32-bit range instead of wrapping to the other
// sign.
TEST(PrivacyMask, HugeSizesSaturateInsteadOfOverflowing)
{
    MotionRegion region;
    const MaskSpace device{INT32_MAX, INT32_MAX};
    ASSERT_TRUE(SetPrivacyMask(region, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, ApiLegacyCamera, device, {1, 1}));
    EXPECT_EQ(region.corners[3].x, INT32_MAX);
    EXPECT_EQ(region.corners[3].y, INT32_MAX);
    ASSERT_TRUE(SetPrivacyMask(region, INT32_MIN, 0, 0, INT32_MIN, ApiIsapi, device, {1, 1}));
    EXPECT_EQ(region.corners[0].x, INT32_MIN);
    EXPECT_EQ(region.corners[2].y, INT32_MAX); // H - H * (most negative) saturates high

    int32_t top = 0, left = 0, height = 0, width = 0;
    region.corners[0] = {INT32_MIN, INT32_MIN};
    region.corners[2] = {INT32_MAX, INT32_MAX};
    // For ISAPI the left edge follows corner 2, hence the high limit, and the height is corner 0's
    // y less corner 2's, hence the low one.
    ASSERT_TRUE(GetPrivacyMask(region, top, left, height, width, ApiIsapi, {1, 1}, {INT32_MAX, INT32_MAX}));
    EXPECT_EQ(left, INT32_MAX);
    EXPECT_EQ(height, INT32_MIN);
}

TEST(QualityLevel, TextsPerDeviceType)
{
    const char* dvr[10] = {"20", "30", "30", "45", "45", "60", "60", "75", "75", "90"};
    const char* other[10] = {"1", "20", "20", "40", "40", "60", "60", "80", "80", "100"};
    for (int32_t level = 1; level <= 10; ++level) {
        EXPECT_TRUE(IsQualityLevel(level));
        EXPECT_EQ(QualityLevelText(level, DvrDvsDeviceType), dvr[level - 1]) << level;
        EXPECT_EQ(QualityLevelText(level, 0), other[level - 1]) << level;
        EXPECT_EQ(QualityLevelText(level, 2), other[level - 1]) << level;
    }
    // Outside 1 to 10 the text is "1" for DVRs too, although their own lowest text is "20".
    for (int32_t level : {0, 11, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_FALSE(IsQualityLevel(level));
        EXPECT_EQ(QualityLevelText(level, DvrDvsDeviceType), "1") << level;
        EXPECT_EQ(QualityLevelText(level, 1), "1") << level;
    }
    EXPECT_STREQ(QualityLevelFailedFormat, "%s - Failed to update quality level");
    EXPECT_EQ(QualityLevelFailedLogLevel, 50);
}

TEST(CodecList, IdsInAscendingOrder)
{
    // 99 is no id used here, so the checks show that both outputs are written, also for the empty
    // set, which gives -1 twice.
    int32_t first = 99, last = 99;
    EXPECT_EQ(GetCodecList(std::set<int32_t>{0, 5}, first, last), "0,5");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 5);

    EXPECT_EQ(GetCodecList(std::set<int32_t>{6, 4, 5, 0}, first, last), "0,4,5,6");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 6);

    EXPECT_EQ(GetCodecList(std::set<int32_t>{5}, first, last), "5");
    EXPECT_EQ(first, 5);
    EXPECT_EQ(last, 5);

    EXPECT_EQ(GetCodecList(std::set<int32_t>{}, first, last), "");
    EXPECT_EQ(first, -1);
    EXPECT_EQ(last, -1);

    enum class Codec { Mjpeg = 0, H264 = 5 };
    EXPECT_EQ(GetCodecList(std::set<Codec>{Codec::H264, Codec::Mjpeg}, first, last), "0,5");
}

// Runs SetScheduleRecord on parsed XML and prints the result. Stream printing leaves out indents
// and line breaks, so the outcome can be compared as one string.
std::string RecordAfter(const std::string& xml, int32_t value)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    SetScheduleRecord(doc.RootElement(), value);
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    doc.Accept(&printer);
    return printer.Str();
}

// A value of 1 is written as "1" and 0 as "2". Just the first Entry is touched, and only if its
// Record already holds a usable number: "0", "abc" or a missing attribute stays as it was.
TEST(ScheduleRecord, FirstEntryFollowsTheDevice)
{
    struct Case {
        const char* schedule;
        int32_t value;
        const char* expected;
    };
    const Case cases[] = {
        {"<Schedule><Entry Record=\"2\" /></Schedule>", 1, "<Schedule><Entry Record=\"1\" /></Schedule>"},
        {"<Schedule><Entry Record=\"1\" /></Schedule>", 0, "<Schedule><Entry Record=\"2\" /></Schedule>"},
        {"<Schedule><Entry Record=\"1\" /></Schedule>", 1, "<Schedule><Entry Record=\"1\" /></Schedule>"},
        {"<Schedule><Entry Record=\"0\" /></Schedule>", 1, "<Schedule><Entry Record=\"0\" /></Schedule>"},
        {"<Schedule><Entry Record=\"abc\" /></Schedule>", 1, "<Schedule><Entry Record=\"abc\" /></Schedule>"},
        {"<Schedule><Entry /></Schedule>", 1, "<Schedule><Entry /></Schedule>"},
        {"<Schedule><Other Record=\"2\" /></Schedule>", 1, "<Schedule><Other Record=\"2\" /></Schedule>"},
        {"<Schedule><Entry Record=\"2\" /><Entry Record=\"2\" /></Schedule>", 1,
         "<Schedule><Entry Record=\"1\" /><Entry Record=\"2\" /></Schedule>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordAfter(c.schedule, c.value), c.expected) << c.schedule << " with " << c.value;
    }
    // A document without a root element gives a null pointer here; the call has to return quietly.
    SetScheduleRecord(nullptr, 1);
}

} // namespace
