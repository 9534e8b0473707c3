// The main job's simulated camera against the plug-in's own parts: the device controller identifies
// it and reads its capabilities and input settings over Digest without a request the camera does not
// know, and the stream URL built for it streams H.264 from the camera's RTSP server to the host.
// The main job's own self-test (camera, alert stream, talk-back sink, stream and outage) runs too.

#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/StreamUrl.h"
#include "network/DeviceHttpChannel.h"
#include "device/protocol/HikProtocol.h"
#include "tests/network/ChannelHarness.h"
#include "tests/network/HostCapture.h"
#include "tests/device/ServedCamera.h"
#include "tests/rtsp/RtspInputTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kUser = "admin";
// The colon and the at sign are separators in the user part of a URL, so this password only
// survives a stream URL if it is escaped there.
const char* const kPassword = "Main:job@pw";

using servedcamera::Tool;

// The rules come from the same script that serves as the main job's camera. The port given here is
// what the camera reports as its RTSP port, and the controller has to read it back.
std::string CameraRules(int rtspPort)
{
    return rtsptest::RunCommand("/usr/bin/python3 " + Tool("devicesim/mainjob_camera.py") + " rules --rtsp-port " +
                                std::to_string(rtspPort));
}

TEST(MainJobCamera, TheControllerLearnsTheCameraWithoutAnUnknownRequest)
{
    hostcapture::Scope capture;
    devicesim::Simulator sim;
    sim.Config(std::string("{\"auth\": \"digest\", \"user\": \"") + kUser + "\", \"password\": \"" + kPassword +
               "\", \"realm\": \"IP Camera\"}");
    const std::string rules = CameraRules(8554);
    // The rules are a JSON array. If the script fails, its output, even an empty one, does not
    // begin with a bracket, and the test stops here and shows it.
    ASSERT_EQ(rules.compare(0, 1, "["), 0) << rules;
    sim.Rules(rules);

    // Declared before the device and so destroyed after it, because the device and its channel are
    // handed pointers to the loop's delayed work.
    harness::Loop loop;
    CDevice device(1);
    device.Endpoint().host = "127.0.0.1";
    device.Endpoint().port = uint16_t(sim.HttpPort());
    ipcam::SCredentials credentials;
    credentials.userName = kUser;
    credentials.password = kPassword;
    std::unique_ptr<ipcam::IHttpChannel> channel(
        ipcam::CreateChannel("cURL", credentials, 3, "AcceptHttpCode=403, AcceptHttpCode=404"));
    // The device channel gets a plain pointer to the HTTP channel. Moving the owner into the
    // device below does not change that address, but the pointer has to be taken before the move
    // empties the local variable.
    auto deviceChannel = std::make_unique<ipcam::CDeviceHttpChannel>(
        ipcam::SHostAddress(1, "127.0.0.1", uint16_t(sim.HttpPort())), ipcam::SRetryPolicy([] { return 300; }),
        channel.get(), &loop.delayed, device.GetStatusObserver());
    device.SetConnection(std::move(channel), std::move(deviceChannel), &loop.delayed);
    device.SetEnabled(true);
    // A null request list counts as finished, so the requests must have been started before this
    // is called, or it returns at once.
    auto runList = [&] { return loop.RunUntil([&] { return device.GetRequestList() == nullptr; }, 30000); };

    device.SelectProtocol(true);
    ASSERT_TRUE(runList());
    ASSERT_NE(device.GetProtocol(), nullptr);
    EXPECT_EQ(device.GetProtocol()->GetApiKind(), hik::ApiKindIsapi);
    EXPECT_EQ(device.GetDeviceType(), hik::DeviceTypeIPCamera);
    EXPECT_EQ(device.GetModel(), "DS-2CD2042WD-I");

    // Needs the protocol chosen by the first run, since the addresses to ask depend on the API
    // kind found there.
    device.RequestCapabilities();
    device.SetPhase(CDevice::PhaseCapabilities);
    device.SetListState(CDevice::ListPending);
    ASSERT_TRUE(runList());

    EXPECT_EQ(device.GetVideoInputCount(), 1);
    CInput* main = device.GetInput(0, 0);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->GetRtspPort(), 8554u) << "from the camera's adminAccesses";
    EXPECT_EQ(main->GetWidth(), 640);
    EXPECT_EQ(main->GetHeight(), 360);
    EXPECT_EQ(main->GetCodec(), VideoCodecH264);
    EXPECT_TRUE(main->IsTalkBackAvailable());

    const std::vector<devicesim::LoggedRequest> log = sim.Log();
    int answered = 0;
    for (const devicesim::LoggedRequest& r : log) {
        if (r.status == 401)
            continue; // the Digest challenge before each new nonce
        ++answered;
        EXPECT_TRUE(r.authOk) << r.method << " " << r.path;
        EXPECT_NE(r.status, 404) << "the camera does not know " << r.method << " " << r.path;
    }
    // Keeps the loop above from passing on an empty or very short log.
    EXPECT_GE(answered, 8) << "identify, capabilities and the input settings";
    for (const hostcapture::Sent& s : hostcapture::Packets())
        EXPECT_EQ(s.text.find(kPassword), std::string::npos) << "the password reached the host: " << s.text;
}

// The parameter is the transport name put into the device's options; an empty one leaves the
// options alone and tests the default.
class CameraStream : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        host.Attach();
        // The callback is global to the plug-in, so TearDown clears it while the host member still
        // exists; a later packet would otherwise go to a destroyed host.
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }

    testhost::TestHost host;
};

TEST_P(CameraStream, TheUrlBuiltForTheCameraStreamsToTheHost)
{
    servedcamera::ServedCamera camera(kPassword);
    ASSERT_TRUE(camera.Start());

    ipcam::SDeviceAddress address(ipcam::HttpConfigHttp, "127.0.0.1", uint16_t(camera.http), DeviceOptionTable, 7);
    const std::string transport = GetParam();
    if (!transport.empty())
        address.ParseOptions("#transport=" + transport);
    SStreamUrlParams params;
    params.apiKind = hik::ApiKindIsapi;
    params.codec = VideoCodecH264;

    const uint32_t deviceNumber = 5;
    ZelmarRTSPInput input(nullptr, deviceNumber, 0, 0, true);
    input.SetName("Input 1");
    transport::ContentStreamFragmentUri& uri = input.StreamUri();
    uri.user = kUser;
    uri.password = kPassword;
    EXPECT_FALSE(BuildStreamUri(uri, address, uint32_t(camera.rtsp), params));
    EXPECT_EQ(StreamUrlForLog(uri).find(kPassword), std::string::npos);
    // Given only after the address and credentials are complete, because the input may connect
    // from here on.
    input.SetConnectAllowed(true);

    const MediaAddress video = rtsptest::VideoAddress(deviceNumber, 0);
    std::vector<ZelmarRTSPInput*> inputs{&input};
    const bool enough = rtsptest::RunUntil(inputs, 300, 30.0,
                                           [&] { return rtsptest::PacketsFor(host.Packets(), 1, video).size() >= 30; });
    // Disconnecting first ends the stream, so the frames are collected once and the checks below
    // all look at the same set.
    input.Disconnect(true);
    const std::vector<testhost::Packet> frames = rtsptest::PacketsFor(host.Packets(), 1, video);
    ASSERT_TRUE(enough) << frames.size() << " frames from " << uri.ToString();
    EXPECT_EQ(frames.front().Byte(50), FrameTypeI) << "the host's stream starts with a key frame";
    // The frames are joined in the order of arrival and decoded as one H.264 stream; an empty
    // result means that the decoder reported nothing.
    EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(frames), "h264"), "");
}

INSTANTIATE_TEST_SUITE_P(MainJob, CameraStream, ::testing::Values("", "tcp", "udp"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // GoogleTest does not accept an empty name for a parameter, so the
                             // empty transport is shown as "default".
                             return std::string(*info.param ? info.param : "default");
                         });

TEST(MainJobTool, SelfTestPasses)
{
    // The single quotes keep the shell from interpreting the password, which works as long as it
    // contains no single quote itself.
    const std::string output =
        rtsptest::RunCommand("/usr/bin/python3 " + Tool("mainjob.py") + " --selftest --password '" + kPassword + "'");
    EXPECT_NE(output.find("selftest: passed"), std::string::npos) << output;
}

} // namespace
