// Descriptors per streaming camera, through the test host and the plug-in library as the host loads
// them, against the main job's simulated camera (device HTTP, alert stream, video-only H.264 over RTSP):
// every further device costs at most its RTSP connection, its device HTTP connection and its alert
// stream, whatever the number of devices (the sessions share one scheduler, and a sub-stream that
// never connects costs nothing); over UDP the RTP and RTCP sockets of its video subsession come on
// top, and a TCP session holds no UDP socket at all. A device without a media address (256) opens no
// stream; one with an address opens each of its streams once, when it knows where they are.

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
using testsupport::OpenUdpSockets;

// What the process held with the first two devices streaming and then with six more.
struct DescriptorGrowth {
    static const int kFirst = 2;
    static const int kMore = 6;
    int idle = 0;
    int first = 0;
    int all = 0;
    int udpSockets = 0; // the most seen while all streamed

    double PerFurtherDevice() const { return double(all - first) / kMore; }
};

class StreamDescriptors : public pluginhost::PluginHostFixture {
protected:
    // 'address' may carry the device's options ("127.0.0.1#transport=udp").
    bool AddDevices(int first, int last, const std::string& address = "127.0.0.1")
    {
        std::string devices;
        for (int n = first; n <= last; ++n)
            devices += "<Device Number=\"" + std::to_string(n) + "\" Enabled=\"1\" ipAddress=\"" + address +
                       "\" Port=\"" + std::to_string(camera.http) + "\" username=\"admin\" password=\"" + kPassword +
                       "\"/>";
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

    // The fewest open over three seconds: a request's connection of the moment only adds. The most
    // UDP sockets seen meanwhile go to 'udpSockets'.
    int SettledDescriptors(int* udpSockets = nullptr)
    {
        int fewest = OpenDescriptors();
        int udp = OpenUdpSockets();
        for (int i = 0; i < 12; ++i) {
            usleep(250000);
            fewest = std::min(fewest, OpenDescriptors());
            udp = std::max(udp, OpenUdpSockets());
        }
        if (udpSockets != nullptr)
            *udpSockets = udp;
        return fewest;
    }

    // Two devices at 'address' streaming, then six more, each step settled; the first two must keep
    // streaming meanwhile.
    void MeasureGrowth(const std::string& address, DescriptorGrowth& growth)
    {
        const int first = DescriptorGrowth::kFirst;
        const int all = first + DescriptorGrowth::kMore;
        growth.idle = OpenDescriptors();
        ASSERT_TRUE(AddDevices(1, first, address));
        ASSERT_TRUE(WaitForFrames(1, first)) << "the first cameras never streamed";
        growth.first = SettledDescriptors();

        ASSERT_TRUE(AddDevices(first + 1, all, address));
        ASSERT_TRUE(WaitForFrames(first + 1, all)) << "the further cameras never streamed";
        growth.all = SettledDescriptors(&growth.udpSockets);
        ASSERT_TRUE(WaitForFrames(1, first, 40)) << "the first cameras stopped streaming";
        ASSERT_TRUE(WaitForFrames(first + 1, all, 40)) << "the further cameras stopped streaming";

        std::printf("descriptors over %s: %d idle, %d with %d devices, %d with %d devices (%d UDP sockets): "
                    "%.2f per further device\n",
                    address.c_str(), growth.idle, growth.first, first, growth.all, all, growth.udpSockets,
                    growth.PerFurtherDevice());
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
    DescriptorGrowth growth;
    ASSERT_NO_FATAL_FAILURE(MeasureGrowth("127.0.0.1", growth));
    const int devices = DescriptorGrowth::kFirst + DescriptorGrowth::kMore;
    EXPECT_LE(growth.PerFurtherDevice(), 3.0) << "RTSP connection, device HTTP and alert stream at most";
    // What all devices share (the sessions' scheduler, libcurl's own) stays a few descriptors.
    EXPECT_LE(growth.all - growth.idle, 3 * devices + 6);
    EXPECT_EQ(growth.udpSockets, 0) << "the media stays on the RTSP connection";
}

TEST_F(StreamDescriptors, EveryFurtherDeviceStreamingOverUdpHoldsAtMostTwoMoreForItsVideoSubsession)
{
    DescriptorGrowth growth;
    ASSERT_NO_FATAL_FAILURE(MeasureGrowth("127.0.0.1#transport=udp", growth));
    const int devices = DescriptorGrowth::kFirst + DescriptorGrowth::kMore;
    EXPECT_LE(growth.PerFurtherDevice(), 3.0 + 2.0) << "the TCP three and the RTP and RTCP sockets at most";
    EXPECT_LE(growth.all - growth.idle, 5 * devices + 6);
    // One RTP and one RTCP socket for each device's video, and no more.
    EXPECT_EQ(growth.udpSockets, 2 * devices);
    // With every RTSP connection held still the frames keep coming: they travel on those sockets.
    ASSERT_TRUE(camera.Command("freeze-rtsp"));
    host.ClearPackets();
    EXPECT_TRUE(WaitForFrames(1, devices, 25)) << "the media came on the RTSP connections";
    ASSERT_TRUE(camera.Command("thaw-rtsp"));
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
    // Device 255 opens its main stream (channel 101) and its sub-stream once each, at the camera's
    // RTSP port: none is opened before the device runs and knows the port and its credentials.
    const std::string at = "Opening RTSP stream - rtsp://127.0.0.1:" + std::to_string(camera.rtsp);
    EXPECT_EQ(LinesWith(at + "/Streaming/Channels/101"), 1u) << OpeningLines();
    EXPECT_EQ(LinesWith(at + "/Streaming/Channels/102"), 1u) << OpeningLines();
    EXPECT_EQ(LinesWith("Opening RTSP stream"), 2u) << OpeningLines();
    EXPECT_EQ(LinesWith("Device 256 has no media address"), 1u);
}

} // namespace
