// Descriptors per streaming camera, through the test host and the plug-in library as the host loads
// them, against the main job's simulated camera (device HTTP, alert stream, H.264 over RTSP/TCP):
// every further device costs at most its RTSP connection, its device HTTP connection and its alert
// stream, whatever the number of devices (the sessions share one scheduler, and a sub-stream that
// never connects costs nothing). A device without a media address (256) opens no stream.

#include "tests/device/PluginHostFixture.h"
#include "tests/device/ServedCamera.h"
#include "tests/support/OpenDescriptors.h"
#include "tools/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* const kPassword = "Fd:count@cam";
const uint32_t kVideoType = 1;

using testsupport::OpenDescriptors;

class StreamDescriptors : public pluginhost::PluginHostFixture {
protected:
    bool AddDevices(int first, int last)
    {
        std::string devices;
        for (int n = first; n <= last; ++n)
            devices += "<Device Number=\"" + std::to_string(n) + "\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"" +
                       std::to_string(camera.http) + "\" username=\"admin\" password=\"" + kPassword + "\"/>";
        return host.Ioctl(2, "<Qarn Delta=\"1\"><Devices ID=\"3473408\">" + devices + "</Devices></Qarn>");
    }

    // Until every device of the range delivered at least 'frames' video frames (60 s at most).
    bool WaitForFrames(int first, int last, size_t frames = 10)
    {
        return host.WaitFor(
            [&](const std::vector<testhost::Packet>& packets) {
                std::vector<size_t> seen(size_t(last + 1), 0);
                for (const testhost::Packet& p : packets) {
                    const int device = int((p.Source() >> 8) & 0xFF);
                    if (p.Type() == kVideoType && device >= first && device <= last)
                        ++seen[size_t(device)];
                }
                for (int n = first; n <= last; ++n)
                    if (seen[size_t(n)] < frames)
                        return false;
                return true;
            },
            60000);
    }

    // The fewest open over three seconds: a request's connection of the moment only adds.
    int SettledDescriptors()
    {
        int fewest = OpenDescriptors();
        for (int i = 0; i < 12; ++i) {
            usleep(250000);
            fewest = std::min(fewest, OpenDescriptors());
        }
        return fewest;
    }

    size_t LinesWith(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& line : host.LogLines())
            n += line.find(text) != std::string::npos;
        return n;
    }

    std::string OpeningLines() const
    {
        std::string lines;
        for (const std::string& line : host.LogLines())
            if (line.find("Opening RTSP stream") != std::string::npos)
                lines += line + "\n";
        return lines;
    }

    void SetUp() override
    {
        pluginhost::PluginHostFixture::SetUp();
        ASSERT_TRUE(camera.Start());
    }

    servedcamera::ServedCamera camera{kPassword};
};

TEST_F(StreamDescriptors, EveryFurtherDeviceStreamingOverTcpHoldsAtMostThreeDescriptors)
{
    const int idle = OpenDescriptors();
    ASSERT_TRUE(AddDevices(1, 2));
    ASSERT_TRUE(WaitForFrames(1, 2)) << "the first two cameras never streamed";
    const int two = SettledDescriptors();

    const int more = 6;
    ASSERT_TRUE(AddDevices(3, 2 + more));
    ASSERT_TRUE(WaitForFrames(3, 2 + more)) << "the further cameras never streamed";
    const int eight = SettledDescriptors();
    ASSERT_TRUE(WaitForFrames(1, 2, 40)) << "the first cameras stopped streaming";

    const double perDevice = double(eight - two) / more;
    std::printf("descriptors: %d idle, %d with 2 devices, %d with %d devices: %.2f per further device\n", idle, two,
                eight, 2 + more, perDevice);
    EXPECT_LE(perDevice, 3.0) << "RTSP connection, device HTTP and alert stream at most";
    // What all devices share (the sessions' scheduler, libcurl's own) stays a few descriptors.
    EXPECT_LE(eight - idle, 3 * (2 + more) + 6);
}

TEST_F(StreamDescriptors, ADeviceWithoutAMediaAddressOpensNoStream)
{
    ASSERT_TRUE(host.Ioctl(2, "<Qarn Delta=\"1\"><Devices ID=\"3473408\">"
                              "<Device Number=\"256\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"" +
                                  std::to_string(camera.http) + "\" username=\"admin\" password=\"" + kPassword +
                                  "\"/></Devices></Qarn>"));
    // Device 255 beside it, on the same camera, shows how far a device gets meanwhile.
    ASSERT_TRUE(AddDevices(255, 255));
    ASSERT_TRUE(WaitForFrames(255, 255, 25)) << "device 255 never streamed";
    usleep(2000000);
    // Each device opens its main stream (channel 101) at the camera's RTSP port and names its
    // sub-stream: device 255's alone. (A device may open its main stream once more before it learnt
    // the port; that line names no port.)
    EXPECT_EQ(
        LinesWith("Opening RTSP stream - rtsp://127.0.0.1:" + std::to_string(camera.rtsp) + "/Streaming/Channels/101"),
        1u)
        << OpeningLines();
    EXPECT_EQ(LinesWith("Opening RTSP stream"), LinesWith("Opening RTSP stream - rtsp://127.0.0.1")) << OpeningLines();
    EXPECT_EQ(LinesWith("Device 256 has no media address"), 1u);
}

} // namespace
