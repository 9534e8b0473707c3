// The host's stream settings through the plug-in library as the test host loads and drives it: a
// running ISAPI camera of the device simulator is asked for exactly the size, rate and bit rate the
// host set, once, however often the host repeats its document.

#include "tests/device/PluginFixture.h"
#include "tests/device/SimulatedDevice.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const char* const AlertPath = "/ISAPI/Event/notification/alertStream";
const char* const MainStream = "/ISAPI/Streaming/channels/1";

class StreamSettingsEndToEnd : public plugintest::PluginFixture {
protected:
    // The device's element as the host first configured it, with these children.
    std::string DeviceWith(const std::string& children)
    {
        std::string element = simdevice::DeviceElement(sim.HttpPort());
        element.replace(element.size() - 2, 2, ">" + children + "</Device>");
        return element;
    }

    static std::string Codec(int width, int height, int rate)
    {
        return "<Codec><Encoder><Channel Number=\"0\" Width=\"" + std::to_string(width) + "\" Height=\"" +
               std::to_string(height) + "\" Framerate=\"" + std::to_string(rate) +
               "\"><StreamSettings><RateControl><CBR Selected=\"1\"><TargetBitrate Value=\"2048\"/></CBR>"
               "</RateControl></StreamSettings></Channel></Encoder></Codec>";
    }

    static bool Holds(const std::string& body, const std::string& element, const std::string& value)
    {
        return body.find("<" + element + ">" + value + "</" + element + ">") != std::string::npos;
    }
};

TEST_F(StreamSettingsEndToEnd, TheCameraIsAskedForTheHostsSizeRateAndBitRateOnce)
{
    sim.Rules(simdevice::Rules({"streams_isapi", "isapi_camera"}, AlertPath));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(WaitForOpenStream("alerts")) << "the camera never reached running";

    const size_t descriptions = CountPackets(0x100, "");
    ASSERT_TRUE(Configure(DeviceWith(Codec(1280, 720, 12))));
    ASSERT_TRUE(WaitForRequests("PUT", MainStream, 1)) << "the camera was never asked";
    const std::string asked = Body("PUT", MainStream, 0);
    EXPECT_TRUE(Holds(asked, "videoResolutionWidth", "1280")) << asked;
    EXPECT_TRUE(Holds(asked, "videoResolutionHeight", "720")) << asked;
    EXPECT_TRUE(Holds(asked, "maxFrameRate", "1200")) << asked;
    EXPECT_TRUE(Holds(asked, "videoQualityControlType", "CBR")) << asked;
    EXPECT_NE(std::string::npos, asked.find(">2048</constantBitRate>")) << asked;
    // The camera's document is read again after the write; once that reply is handled the list is done
    // and a description follows the one the change itself brought.
    ASSERT_TRUE(WaitForRequests("GET", MainStream, 2));
    ASSERT_TRUE(WaitForPackets(0x100, "", descriptions + 2)) << "the update's list never completed";

    // Documents are handled in order: had the repeat been sent, its write would come before the next one's.
    ASSERT_TRUE(Configure(DeviceWith(Codec(1280, 720, 12))));
    ASSERT_TRUE(Configure(DeviceWith(Codec(1280, 720, 6))));
    ASSERT_TRUE(WaitForRequests("PUT", MainStream, 2));
    const std::string next = Body("PUT", MainStream, 1);
    EXPECT_TRUE(Holds(next, "maxFrameRate", "600")) << next;
    EXPECT_TRUE(Holds(next, "videoResolutionWidth", "1280")) << next;
    for (const std::string& line : host.LogLines())
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

} // namespace
