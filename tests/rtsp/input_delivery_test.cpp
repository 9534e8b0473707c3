// What the host receives from an input besides the frames themselves: frame flags for recording
// marks and motion, the audio channel of an audio-only input with its AudioChannel document, a
// sub-stream's context bits, the size check of an input that is not size-tolerant, and no media
// at all from device 256, whose number does not fit a media address.

#include <gtest/gtest.h>

#include <tinyxml.h>

#include "RtspInputTestSupport.h"

namespace {

using rtsptest::PacketsFor;

class InputDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }
    testhost::TestHost host;
    rtsptest::ServerProcess server;
};

TEST_F(InputDelivery, FlagsChannelsAndResolution)
{
    ASSERT_TRUE(server.Start({}));
    ZelmarRTSPInput marked(nullptr, 60, 2, 1, true); // input 3, sub-stream
    marked.SetName("marked");
    rtsptest::ConfigureInput(marked, server.Port(), "h264_none", StreamSchemeRtspTcp, "", "");
    ZelmarRTSPInput audioOnly(nullptr, 61, 1, 0, true);
    audioOnly.SetName("audio");
    rtsptest::ConfigureInput(audioOnly, server.Port(), "none_pcmu", StreamSchemeRtspUdp, "", "");
    ZelmarRTSPInput strict(nullptr, 62, 0, 0, false);
    strict.SetName("strict");
    rtsptest::ConfigureInput(strict, server.Port(), "h264_none", StreamSchemeRtspTcp, "", "");
    ZelmarRTSPInput unaddressed(nullptr, 256, 0, 0, true);
    unaddressed.SetName("unaddressed");
    rtsptest::ConfigureInput(unaddressed, server.Port(), "h264_pcmu", StreamSchemeRtspTcp, "", "");
    std::vector<ZelmarRTSPInput*> inputs{&marked, &audioOnly, &strict, &unaddressed};

    auto video = [&](uint32_t device, uint32_t input, uint32_t context) {
        return PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(device, input, context));
    };
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 15.0, [&] {
        return video(60, 2, 1).size() >= 3 && video(62, 0, 0).size() >= 3 &&
               PacketsFor(host.Packets(), 2, rtsptest::AudioAddress(61, 1)).size() >= 10;
    }));

    TiXmlElement mark("Input");
    mark.SetAttribute("Time", static_cast<int>(time(nullptr)));
    mark.SetAttribute("Milliseconds", 0);
    mark.SetAttribute("Action", 1);
    mark.SetAttribute("Record", 1);
    marked.HandleRecordCommand(&mark); // a sub-stream needs no Context attribute
    marked.SetMotion(true);
    size_t flaggedFrom = video(60, 2, 1).size();
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 5.0, [&] { return video(60, 2, 1).size() >= flaggedFrom + 3; }));
    marked.SetMotion(false);
    mark.SetAttribute("Record", 0);
    mark.SetAttribute("Time", static_cast<int>(time(nullptr) - 1));
    marked.HandleRecordCommand(&mark);
    size_t clearFrom = video(60, 2, 1).size();
    ASSERT_TRUE(rtsptest::RunUntil(inputs, 300, 5.0, [&] { return video(60, 2, 1).size() >= clearFrom + 3; }));

    auto frames = video(60, 2, 1);
    for (size_t i = 0; i < frames.size(); ++i) {
        uint8_t expected = i < flaggedFrom ? 0 : i < clearFrom ? 0xC0 : 0;
        EXPECT_EQ(frames[i].Byte(51), expected) << "frame " << i;
    }

    // Audio-only: channel input + 16 without context bits, and the connection told through the
    // AudioChannel document instead of the channel status.
    auto audio = PacketsFor(host.Packets(), 2, rtsptest::AudioAddress(61, 1));
    EXPECT_EQ(rtsptest::AudioAddress(61, 1) & 0xFF, 17u);
    bool audioChannel = false, channelStatus = false;
    for (const auto& p : host.Packets()) {
        if (p.Type() != 4 || p.data.find("Number=\"61\"") == std::string::npos)
            continue;
        audioChannel |= p.data.find("AudioChannel") != std::string::npos;
        channelStatus |= p.data.find("<Channel") != std::string::npos;
    }
    EXPECT_TRUE(audioChannel);
    EXPECT_FALSE(channelStatus);

    // Not size-tolerant: the size learned from the description's parameter sets differs from the
    // expected one, which becomes the new expectation with one reconnect; frames then flow.
    EXPECT_EQ(host.CountLogLines("strict connecting to RTSP stream."), 2u);
    EXPECT_GE(video(62, 0, 0).size(), 3u);
    EXPECT_EQ(strict.GetExpectedWidth(), 160u);
    EXPECT_EQ(strict.GetExpectedHeight(), 128u);

    // Device 256 streams, but its frames must not reach the host as device 0's.
    EXPECT_EQ(host.CountLogLines("unaddressed connecting to RTSP stream."), 1u);
    for (const auto& p : host.Packets()) {
        if (p.Type() != 1 && p.Type() != 2)
            continue;
        EXPECT_NE(MediaAddressDevice(p.Source()), 0u) << "a frame addressed to no device";
    }
}

} // namespace
