// Each device flavour served by the device simulator: the device identifies it over real HTTP
// (falling back from the ISAPI to the legacy class of its type), reads its capabilities, its inputs
// and their streams, with the request order the device list gives.

#include "tests/device/ScenarioFixture.h"

namespace {

using scenariofixture::ScenarioTest;

// The steps build on each other: Connect names the simulated device, Identify settles which
// protocol class talks to it, and Capabilities then fills in the inputs checked below. The request
// log is compared as a whole at the end, so an added, dropped or reordered request fails this test
// even when the values read are right.
TEST_F(ScenarioTest, IsapiCamera)
{
    Connect("isapi_camera");
    Identify();
    EXPECT_EQ(hik::ApiKindIsapi, device->GetProtocol()->GetApiKind());
    EXPECT_EQ(hik::DeviceTypeIPCamera, device->GetDeviceType());
    EXPECT_EQ("DS-2CD2142FWD", device->GetModel());
    EXPECT_EQ("V5.4.5 Build build 170124", device->GetFirmware());
    EXPECT_EQ("OEM brand B", device->GetOem());
    EXPECT_FALSE(device->IsPtzSupported());

    Capabilities();
    EXPECT_EQ(CDevice::PhaseRunning, device->GetPhase());
    EXPECT_EQ(CDevice::ListDone, device->GetListState());
    EXPECT_FALSE(device->IsStarting());
    EXPECT_EQ(1, device->GetVideoInputCount());
    EXPECT_EQ(1, device->GetAudioInputCount());
    EXPECT_EQ(1, device->GetTalkBackChannelCount());
    // The first index is the video input and the second the stream within it, both counted from
    // zero, so a single camera has its main stream at (0, 0) and its second stream at (0, 1).
    CInput* main = device->GetInput(0, 0);
    CInput* sub = device->GetInput(0, 1);
    EXPECT_TRUE(main->IsTalkBackAvailable());
    EXPECT_EQ(1920, main->GetWidth());
    EXPECT_EQ(1080, main->GetHeight());
    EXPECT_EQ(25, main->GetFrameRate());
    EXPECT_EQ(VideoCodecH264, main->GetCodec());
    EXPECT_EQ(8554u, main->GetRtspPort()); // from the administration accesses
    EXPECT_EQ(640, sub->GetWidth());
    EXPECT_EQ(2u, main->Resolutions().size());

    // Order and repeats both count. The second stream's capabilities come after the requests about
    // input 1 and the time settings, and the ntpServers and adminAccesses requests each appear
    // twice, so the list must not be compared as a set. The DELETE on the triggers precedes the
    // GET, which therefore reads what is left after the removal.
    const std::vector<std::string> expected = {
        "GET /ISAPI/System/deviceInfo",
        "GET /ISAPI/Streaming/channels",
        "GET /ISAPI/System/Video/inputs/channels",
        "GET /ISAPI/Image/channels/1",
        "GET /ISAPI/System/Audio/channels",
        "GET /ISAPI/System/TwoWayAudio/channels",
        "GET /ISAPI/System/IO",
        "DELETE /ISAPI/Event/triggers",
        "GET /ISAPI/Event/triggers",
        "GET /ISAPI/Streaming/channels/1/capabilities",
        "GET /ISAPI/System/Video/inputs/channels/1/motionDetection",
        "GET /ISAPI/Event/schedules/motionDetections",
        "GET /ISAPI/System/Video/inputs/channels/1/privacyMask",
        "GET /ISAPI/PTZCtrl/channels/1/presets",
        "GET /ISAPI/System/time/ntpServers",
        "GET /ISAPI/System/time",
        "GET /ISAPI/Streaming/channels/2/capabilities",
        "GET /ISAPI/Security/adminAccesses",
        "GET /ISAPI/System/time/ntpServers",
        "GET /ISAPI/Security/adminAccesses",
    };
    EXPECT_EQ(expected, Requested());
}

// Identification has to survive a first request that leads nowhere: the ISAPI query is tried, then
// the legacy one, and the protocol object must end up as the legacy camera class.
TEST_F(ScenarioTest, LegacyCameraAfterAFailedIsapiProbe)
{
    Connect("legacy_camera");
    Identify();
    EXPECT_EQ(hik::ProbeNothing, device->GetProbeState());
    EXPECT_EQ(hik::ApiKindLegacyCamera, device->GetProtocol()->GetApiKind());
    EXPECT_EQ(hik::DeviceTypeIPCamera, device->GetDeviceType());
    EXPECT_EQ("DS-2CD852", device->GetModel());

    Capabilities();
    EXPECT_EQ(CDevice::ListDone, device->GetListState());
    CInput* main = device->GetInput(0, 0);
    EXPECT_EQ(40, main->brightness);
    EXPECT_EQ(50, main->contrast);
    EXPECT_EQ(1280, main->GetWidth());
    EXPECT_EQ(352, device->GetInput(0, 1)->GetWidth());
    EXPECT_EQ(1, device->GetAudioInputCount());

    const std::vector<std::string> requested = Requested();
    // The four indexed checks below need at least four entries; a shorter log stops the test here
    // instead of reading past the end of the vector.
    ASSERT_GE(requested.size(), 5u);
    EXPECT_EQ("GET /ISAPI/System/deviceInfo", requested[0]);
    EXPECT_EQ("GET /System/deviceInfo", requested[1]);
    EXPECT_EQ("GET /Image/channels/1/powerLineFrequency", requested[2]);
    EXPECT_EQ("GET /Video/inputs/channels", requested[3]);
    // Past the opening requests the order is left free, so this looks for the entry anywhere in
    // the log.
    EXPECT_TRUE(Contains(requested, "GET /Streaming/channels/2/capabilities"));
    // The ISAPI camera is asked for its two-way audio channels, but a legacy camera must not be.
    // Searching for the bare word catches such a request under any path, and the offending line is
    // printed.
    for (const std::string& line : requested)
        EXPECT_EQ(std::string::npos, line.find("TwoWay")) << line;
}

TEST_F(ScenarioTest, LegacySpeedDome)
{
    Connect("legacy_speed_dome");
    Identify();
    EXPECT_EQ(hik::ApiKindLegacyDome, device->GetProtocol()->GetApiKind());
    EXPECT_EQ(hik::DeviceTypeIPDome, device->GetDeviceType());
    EXPECT_TRUE(device->IsPtzSupported());

    Capabilities();
    EXPECT_EQ(704, device->GetInput(0, 0)->GetWidth());
    EXPECT_EQ(12, device->GetInput(0, 1)->GetFrameRate());
    EXPECT_EQ(0, device->GetAudioInputCount());

    const std::vector<std::string> requested = Requested();
    // ISAPI probe, the camera class's query, then the dome class's own.
    ASSERT_GE(requested.size(), 4u);
    // The second and third entries are identical on purpose: the class that first recognises the
    // device and the class that takes over both query it, so dropping one as a duplicate would
    // shift the rest.
    EXPECT_EQ("GET /ISAPI/System/deviceInfo", requested[0]);
    EXPECT_EQ("GET /System/deviceInfo", requested[1]);
    EXPECT_EQ("GET /System/deviceInfo", requested[2]);
    EXPECT_EQ("GET /Video/inputs/channels", requested[3]); // no power-line request on a dome
    EXPECT_TRUE(Contains(requested, "GET /PTZCtrl/channels/1/presets/"));
}

// Channel ids on this device carry the input in the hundreds and the stream in the units, both
// from one, while GetInput counts from zero: id 201 belongs to GetInput(1, 0) and id 102 to
// GetInput(0, 1).
TEST_F(ScenarioTest, LegacyEncoderReadsEveryListedChannel)
{
    Connect("legacy_encoder");
    Identify();
    EXPECT_EQ(hik::ApiKindLegacyEncoder, device->GetProtocol()->GetApiKind());
    EXPECT_EQ(hik::DeviceTypeDVRDVS, device->GetDeviceType());

    Capabilities();
    EXPECT_EQ(2, device->GetVideoInputCount());
    EXPECT_EQ(2, device->GetAudioInputCount());
    EXPECT_EQ(704, device->GetInput(0, 0)->GetWidth());
    EXPECT_EQ(352, device->GetInput(0, 1)->GetWidth());
    EXPECT_EQ(480, device->GetInput(1, 0)->GetHeight());
    EXPECT_EQ(VideoCodecMpeg4, device->GetInput(1, 0)->GetCodec());
    EXPECT_EQ(176, device->GetInput(1, 1)->GetWidth());
    EXPECT_EQ(41, device->GetInput(1, 0)->brightness);

    const std::vector<std::string> requested = Requested();
    // EXPECT_TRUE does not end the loop, so one run reports all the missing paths by name.
    for (const char* path :
         {"GET /Streaming/channels", "GET /Streaming/channels/101/capabilities",
          "GET /Streaming/channels/102/capabilities", "GET /Streaming/channels/201/capabilities",
          "GET /Streaming/channels/202/capabilities", "GET /Event/schedule/VMD_2", "GET /PTZ/channels/2"})
        EXPECT_TRUE(Contains(requested, path)) << path;
    // Multi-channel devices get their capabilities from the channel list only.
    EXPECT_FALSE(Contains(requested, "GET /Streaming/channels/1/capabilities"));
}

TEST_F(ScenarioTest, HandlerRequestsFollowWhatWasQueuedAndPutRepliesGoToTheStatusHandling)
{
    Connect("isapi_camera");
    // The HTTP status is a plain 200; the request for a reboot is carried by statusCode 7 inside
    // the body, so the reply document has to be read even when the PUT succeeded.
    sim.AddRule("{\"method\": \"PUT\", \"path\": \"/x\", \"status\": 200, \"body\": "
                "\"<ResponseStatus><statusCode>7</statusCode><requestURL>/x</requestURL></ResponseStatus>\"}");
    sim.AddRule("{\"method\": \"PUT\", \"path\": \"/y\", \"status\": 403, \"body\": "
                "\"<ResponseStatus><statusCode>4</statusCode><requestURL>/y</requestURL></ResponseStatus>\"}");
    device->SetStarting(false);
    int handled = 0;
    // The string is changed right after the first SendPut, and the log must still show <X/> for
    // it, so the body has to be taken at the time of the call.
    device->SendGet("a", [this, &handled](TiXmlHandle) {
        ++handled;
        std::string body = "<X/>";
        device->SendPut("x", body);
        body = "<Y/>";
        device->SendPut("y", body);
        device->SendGet("x", [](TiXmlHandle) { return false; });
        return false;
    });
    // Queued before the list runs, hence ahead of what the handler of "a" adds while it runs: the
    // additions go to the tail, giving a, b, then x, y, x.
    device->SendGet("b", [](TiXmlHandle) { return false; });
    RunList();
    EXPECT_EQ(1, handled);
    // The reboot the first PUT's reply asked for goes after everything else of the list.
    const std::vector<std::string> expected = {"GET /a", "GET /b", "PUT /x", "PUT /y", "GET /x", "PUT /System/reboot"};
    EXPECT_EQ(expected, Requested());
    const std::vector<devicesim::LoggedRequest> log = sim.Log();
    // The log is indexed up to 5 below, so a size mismatch must end the test here.
    ASSERT_EQ(expected.size(), log.size());
    EXPECT_EQ("<X/>", log[2].body);
    EXPECT_EQ("", log[5].body);
    // The refused PUT is remembered; the reboot reply (a 404 document) cleared the reboot flag.
    EXPECT_TRUE(device->IsRejectedUrl("y"));
    EXPECT_FALSE(device->IsRejectedUrl("x"));
    EXPECT_FALSE(device->IsRebootSent());
}

} // namespace
