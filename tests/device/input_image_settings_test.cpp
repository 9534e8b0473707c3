// Image levels between the host's scale and the device's (with the range's minimum), ranges that
// cannot be used, and the input's mask rectangle through its mask spaces.

#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/InputImageSettings.h"
#include "device/protocol/HikProtocol.h"
#include "tests/network/HostCapture.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(ImageLevels, HostAndDeviceScales)
{
    struct Case {
        int32_t min, max;
        int32_t host, device;         // host -> device
        int32_t deviceBack, hostBack; // device -> host
    } cases[] = {
        {0, 100, 50, 50, 50, 50},     {0, 255, 50, 128, 128, 50}, // 127.5 rounds up; 128 * 100 / 255 = 50.2
        {0, 255, 70, 179, 179, 70},   {0, 10, 50, 5, 5, 50},
        {10, 20, 50, 15, 15, 50}, // the minimum counts both ways
        {10, 20, 0, 10, 10, 0},       {10, 20, 100, 20, 20, 100},
        {-50, 50, 50, 0, -25, 25},    {1, 5, 50, 3, 4, 75},
        {0, 100, 150, 100, 150, 100}, // outside the scales: held within them
        {0, 100, -20, 0, -20, 0},     {INT32_MIN, INT32_MAX, 100, INT32_MAX, INT32_MIN, 0},
    };
    for (const Case& c : cases) {
        const LevelRange range{c.min, c.max, "brightnessLevel"};
        EXPECT_EQ(c.device, HostLevelToDevice(range, c.host)) << c.min << ".." << c.max << " host " << c.host;
        EXPECT_EQ(c.hostBack, DeviceLevelToHost(range, c.deviceBack))
            << c.min << ".." << c.max << " device " << c.deviceBack;
    }
}

TEST(ImageLevels, RangesThatDoNotGrowAreNotUsed)
{
    for (const LevelRange& range : {LevelRange{5, 5, "x"}, LevelRange{100, 0, "x"}, LevelRange{}}) {
        EXPECT_FALSE(range.IsUsable());
        EXPECT_EQ(42, HostLevelToDevice(range, 42));
        EXPECT_EQ(42, DeviceLevelToHost(range, 42));
    }
    const std::vector<LevelRange> ranges = {
        {0, 10, "contrastLevel"}, {0, 255, "brightnessLevel"}, {0, 100, "brightnessLevel"}};
    ASSERT_NE(nullptr, FindLevelRange(ranges, "brightnessLevel"));
    EXPECT_EQ(255, FindLevelRange(ranges, "brightnessLevel")->max);
    EXPECT_EQ(nullptr, FindLevelRange(ranges, "hueLevel"));
    EXPECT_EQ(nullptr, FindLevelRange(ranges, "brightness"));
}

class InputLevels : public ::testing::Test {
protected:
    hostcapture::Scope capture;
    CDevice device{3};
    CInput* input = device.GetInput(0, 0);
};

TEST_F(InputLevels, LevelsByElementName)
{
    input->levelRanges.push_back({0, 255, "contrastLevel"});
    EXPECT_EQ(&input->brightness, input->ColorLevel("brightnessLevel"));
    EXPECT_EQ(&input->contrast, input->ColorLevel("contrastLevel"));
    EXPECT_EQ(&input->saturation, input->ColorLevel("saturationLevel"));
    EXPECT_EQ(&input->hue, input->ColorLevel("hueLevel"));
    EXPECT_EQ(nullptr, input->ColorLevel("gainLevel"));
    EXPECT_EQ(128, input->LevelToDevice("contrastLevel", 50));
    EXPECT_EQ(50, input->LevelToHost("contrastLevel", 128));
    // Without a range the value goes as it is.
    EXPECT_EQ(50, input->LevelToDevice("brightnessLevel", 50));
    EXPECT_EQ(300, input->LevelToHost("brightnessLevel", 300));
    EXPECT_EQ(20, input->motionSensitivityRange.minimum);
    EXPECT_EQ(100, input->motionSensitivityRange.maximum);
}

TEST_F(InputLevels, OneCopyOfLevelsAndQualityUnsetUntilWritten)
{
    // The RTSP input base holds the levels and the quality: what the colour code writes through the
    // input is what a reader through the base sees, and the other way round.
    ZelmarRTSPInput& base = *input;
    for (int32_t* level : {&base.brightness, &base.contrast, &base.saturation, &base.hue, &base.quality})
        EXPECT_EQ(-1, *level);
    *input->ColorLevel("hueLevel") = 40;
    EXPECT_EQ(40, base.hue);
    base.brightness = 70;
    EXPECT_EQ(70, *input->ColorLevel("brightnessLevel"));
    input->SetQualityLevel(6);
    EXPECT_EQ(6, base.quality);
    base.quality = 3;
    EXPECT_EQ(3, input->GetQualityLevel());
}

TEST_F(InputLevels, MaskThroughTheInputsSpaces)
{
    // Legacy camera at 60 Hz without a reported size, host space 320 x 240.
    ASSERT_TRUE(input->SetPrivacyMask(32, 24, 64, 48, hik::ApiKindLegacyCamera));
    const auto& c = input->MaskRegion().corners;
    EXPECT_EQ(70, c[0].x);
    EXPECT_EQ(48, c[0].y);
    EXPECT_EQ(211, c[3].x);
    EXPECT_EQ(144, c[3].y);
    int32_t top = 0, left = 0, height = 0, width = 0;
    ASSERT_TRUE(input->GetPrivacyMask(top, left, height, width, hik::ApiKindLegacyCamera));
    EXPECT_EQ(31, left);
    EXPECT_EQ(24, top);
    EXPECT_EQ(64, width);
    EXPECT_EQ(48, height);

    // The size the device reported wins.
    input->maskReferenceWidth = "1000";
    input->maskReferenceHeight = "500";
    int32_t w = 0, h = 0;
    ASSERT_TRUE(input->GetMaskReferenceSize(hik::ApiKindIsapi, w, h));
    EXPECT_EQ(1000, w);
    EXPECT_EQ(500, h);

    // A host space with a zero side is never divided by: nothing is written or read.
    const auto before = input->MaskRegion().corners;
    input->SetMaskWidth(0);
    EXPECT_FALSE(input->SetPrivacyMask(1, 1, 10, 10, hik::ApiKindIsapi));
    EXPECT_FALSE(input->GetPrivacyMask(top, left, height, width, hik::ApiKindIsapi));
    EXPECT_EQ(before[1].x, input->MaskRegion().corners[1].x);
    EXPECT_EQ(31, left);
    // A kind without masks: no space at all.
    input->SetMaskWidth(320);
    input->maskReferenceWidth = "0";
    EXPECT_FALSE(input->GetMaskReferenceSize(0, w, h));
}

} // namespace
