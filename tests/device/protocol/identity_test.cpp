// Device identity, video inputs, power-line frequency, administration accesses, audio and two-way audio.

#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

using deviceharness::Device;
using deviceharness::Reply;

namespace {

// Wraps the children in the root element, so that each test spells out only the fields it is
// about.
std::string DeviceInfo(const std::string& children)
{
    return "<DeviceInfo>" + children + "</DeviceInfo>";
}

// Reading the identity returns false and sends nothing. Asking for more is left to other steps,
// which is why the request list must stay empty even when the type is recognised.
TEST(DeviceInfo, WritesIdentityFieldsForEachDialect)
{
    // The type text is matched as a whole: DVRDVS, DVS and DVR contain one another and still give
    // 3, 4 and 5. The PTZ flag is set for every recognised type here except IPCamera.
    struct Case {
        int32_t mode;
        const char* xml;
        int32_t type;
        bool ptz;
    } cases[] = {
        // ISAPI: deviceType stands for deviceDescription.
        {2, "<deviceType>IPDome</deviceType>", 2, true},
        {2, "<deviceDescription>IPCamera</deviceDescription><deviceType>IPCamera</deviceType>", 1, false},
        {2, "<deviceDescription>DVRDVS</deviceDescription>", 3, true},
        {2, "<deviceDescription>DVS</deviceDescription>", 4, true},
        {2, "<deviceDescription>DVR</deviceDescription>", 5, true},
        // Legacy: a deviceType alone sets nothing.
        {1, "<deviceType>IPDome</deviceType>", 0, false},
        {1, "<deviceDescription>IPDome</deviceDescription>", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        Device d;
        d.UseProtocol(c.mode, 0, 0);
        Reply reply(DeviceInfo(std::string("<model>DS-2CD</model><serialNumber>S123</serialNumber>"
                                           "<macAddress>aa:bb</macAddress>") +
                               c.xml));
        // The type rows come last in the reply, after the model, serial number and MAC address, so
        // these are checked in every row whatever becomes of the type.
        EXPECT_FALSE(d.Protocol().OnDeviceInfo(reply.Handle()));
        EXPECT_EQ("DS-2CD", d.device->GetModel());
        EXPECT_EQ("S123", d.device->GetSerialNumber());
        EXPECT_EQ("aa:bb", d.device->GetMacAddress());
        EXPECT_EQ(c.type, d.device->GetDeviceType());
        EXPECT_EQ(c.ptz, d.device->IsPtzSupported());
        // The probe counts as found even in the legacy row whose type stays 0, so the other
        // identity fields are enough for it.
        EXPECT_EQ(hik::ProbeFound, d.device->GetProbeState());
        EXPECT_TRUE(d.requests.empty());
    }
}

// The text is version, then " Build ", then date. It has to be put together anew for each reply,
// because a device may be identified several times and appending to the stored text would make it
// grow each time.
TEST(DeviceInfo, FirmwareTextComesFromTheCurrentReplyOnly)
{
    Device d;
    // A TiXmlHandle only points into a parsed document, so the Reply is a named object that
    // outlives both calls using its handle.
    Reply both(DeviceInfo("<firmwareVersion>V5.4</firmwareVersion><firmwareReleasedDate>build 170101"
                          "</firmwareReleasedDate>"));
    d.Protocol().OnDeviceInfo(both.Handle());
    EXPECT_EQ("V5.4 Build build 170101", d.device->GetFirmware());
    // Identifying again gives the same text, not a longer one.
    d.Protocol().OnDeviceInfo(both.Handle());
    EXPECT_EQ("V5.4 Build build 170101", d.device->GetFirmware());

    Reply dateOnly(DeviceInfo("<firmwareReleasedDate>D2</firmwareReleasedDate>"));
    d.Protocol().OnDeviceInfo(dateOnly.Handle());
    d.Protocol().OnDeviceInfo(dateOnly.Handle());
    // With no version in the reply the text begins with the blank of " Build ". The V5.4 of the
    // reply before is not carried over, and the second call adds nothing.
    EXPECT_EQ(" Build D2", d.device->GetFirmware());
}

// An unknown type text ends the reading at that point: the model read before it is kept, while the
// contact after it never reaches the OEM text.
TEST(DeviceInfo, UnsupportedTypeStopsTheWalk)
{
    Device d;
    Reply reply(DeviceInfo("<model>M</model><deviceDescription>Toaster</deviceDescription>"
                           "<systemContact>OEM brand A</systemContact>"));
    EXPECT_FALSE(d.Protocol().OnDeviceInfo(reply.Handle()));
    EXPECT_EQ("M", d.device->GetModel());
    EXPECT_EQ(0, d.device->GetDeviceType());
    EXPECT_EQ("", d.device->GetOem());
    // The state stays unknown rather than turning to nothing found, so a later reply can still
    // settle it.
    EXPECT_EQ(hik::ProbeUnknown, d.device->GetProbeState());
    const std::vector<std::string> lines = deviceharness::LogLines(75);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("(10.1.2.3) - Error. Device Type not supported", lines[0]);
}

// The first reply that settles the probe decides it for good. A proper answer that arrives after
// an error reply still fills in the identity but does not turn the state back, so the dialect
// cannot flip on a late reply.
TEST(DeviceInfo, ProbeStateMovesOnlyFromUnknown)
{
    Device d;
    Reply error("<ResponseStatus><statusCode>4</statusCode></ResponseStatus>");
    Reply good(DeviceInfo("<model>M</model>"));
    d.Protocol().OnDeviceInfo(error.Handle());
    EXPECT_EQ(hik::ProbeNothing, d.device->GetProbeState());
    d.Protocol().OnDeviceInfo(error.Handle());
    EXPECT_EQ(hik::ProbeNothing, d.device->GetProbeState());
    d.Protocol().OnDeviceInfo(good.Handle());
    EXPECT_EQ(hik::ProbeNothing, d.device->GetProbeState());
    // A failed probe makes the legacy class of the device type.
    d.device->SelectProtocol(false);
    // No reply has given a type, so it is still 0, and the legacy class for type 0 is the camera.
    EXPECT_EQ(hik::ApiKindLegacyCamera, d.Protocol().GetApiKind());
    // Switching the class starts the identification again: one request, now with the legacy path,
    // and the phase back at identify. Anything learned through the former class is asked for again
    // in the new dialect.
    ASSERT_EQ(1u, d.requests.size());
    EXPECT_EQ("GET System/deviceInfo", d.Lines()[0]);
    EXPECT_EQ(CDevice::PhaseIdentify, d.device->GetPhase());
    EXPECT_EQ(CDevice::ListPending, d.device->GetListState());
}

// The comparison is exact, including case. A contact that matches no brand leaves the OEM text
// empty instead of passing the device's own text on.
TEST(DeviceInfo, OemTextOnlyForAKnownBrandExactly)
{
    struct Case {
        const char* contact;
        const char* oem;
    } cases[] = {{"OEM brand C", "OEM brand C"}, {"oem brand c", ""}, {"", ""}, {"Someone", ""}};
    for (const Case& c : cases) {
        Device d;
        Reply reply(DeviceInfo(std::string("<systemContact>") + c.contact + "</systemContact>"));
        d.Protocol().OnDeviceInfo(reply.Handle());
        EXPECT_EQ(c.oem, d.device->GetOem()) << c.contact;
    }
}

// An element that holds another element counts as having no text, so the model stays empty. As
// nothing else in the reply is readable, the probe ends as nothing found, the same as for an error
// reply.
TEST(DeviceInfo, ElementWithChildElementIsNotText)
{
    Device d;
    Reply reply(DeviceInfo("<model><b>x</b></model>"));
    d.Protocol().OnDeviceInfo(reply.Handle());
    EXPECT_EQ("", d.device->GetModel());
    EXPECT_EQ(hik::ProbeNothing, d.device->GetProbeState());
}

// ---- video inputs ----

const char* const InputList =
    "<VideoInputChannelList>"
    "<VideoInputChannel><id>1</id><brightnessLevel>40</brightnessLevel><gainLevel>7</gainLevel></VideoInputChannel>"
    "<VideoInputChannel><name>no id</name></VideoInputChannel>"
    "<VideoInputChannel><id>3</id><contrastLevel> -5x</contrastLevel><saturationLevel>abc</saturationLevel>"
    "</VideoInputChannel>"
    "<VideoInputChannel><id>4</id></VideoInputChannel>"
    "<VideoInputChannel><id>5</id></VideoInputChannel>"
    "</VideoInputChannelList>";

// Only the first four entries of the list are looked at, and one without an id still uses up its
// place. Of the five entries the second has no id and the fifth comes too late, which leaves 3
// inputs. An input's index is its place among the accepted entries, so the entry with id 3 becomes
// input 1.
TEST(VideoInputs, LegacyCountsByPositionReadsLevelsAndAsksForInputSettings)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    // Set before the reply is handled, because the inputs get this bit from the device while the
    // list is read.
    d.device->SetConfigMode(4);
    Reply reply(InputList);
    EXPECT_FALSE(d.Protocol().OnVideoInputs(reply.Handle()));
    EXPECT_EQ(3, d.device->GetVideoInputCount());
    ASSERT_EQ(3u, d.device->Inputs().size());
    CInput* first = d.device->GetInput(0, 0);
    CInput* second = d.device->GetInput(1, 0);
    EXPECT_EQ(40, first->brightness);
    EXPECT_EQ(7, first->gain);
    // Levels are read leniently: leading blanks are skipped and reading stops at the first
    // character that is no digit, so " -5x" is -5. A text without any number, such as "abc", gives
    // 0 and is not reported as an error.
    EXPECT_EQ(-5, second->contrast);
    EXPECT_EQ(0, second->saturation);
    EXPECT_EQ(4u, first->GetConfigMode() & 4u);
    // The per-input settings of a legacy camera with three inputs, in order.
    const std::vector<std::string> expected = {"GET Audio/channels",
                                               "GET IO",
                                               "DELETE Event/triggers",
                                               "GET Event/triggers",
                                               "GET Streaming/channels/1/capabilities",
                                               "GET MotionDetection/1",
                                               "GET Event/schedule",
                                               "GET Video/inputs/channels/1/privacyMask",
                                               "GET PTZCtrl/channels/1/presets/",
                                               "GET Streaming/channels/1/capabilities",
                                               "GET MotionDetection/2",
                                               "GET Event/schedule",
                                               "GET Video/inputs/channels/2/privacyMask",
                                               "GET PTZCtrl/channels/1/presets/",
                                               "GET Streaming/channels/1/capabilities",
                                               "GET MotionDetection/3",
                                               "GET Event/schedule",
                                               "GET Video/inputs/channels/3/privacyMask",
                                               "GET PTZCtrl/channels/1/presets/",
                                               "GET System/time/ntpServers",
                                               "GET System/time"};
    // The comparison covers order as well as content. The triggers are deleted before they are
    // read, so the reply shows what is left. Capabilities and presets name channel 1 for all three
    // inputs because the camera's numbering has no input in it, while motion and privacy mask
    // paths do count up. The time requests come once, at the end.
    EXPECT_EQ(expected, d.Lines());
    // The device counts as running as soon as the requests are queued, without waiting for their
    // replies. The list state is separate and stays pending.
    EXPECT_EQ(CDevice::PhaseRunning, d.device->GetPhase());
    EXPECT_EQ(CDevice::ListPending, d.device->GetListState());
    // The inputs were given the connection settings and restarted.
    EXPECT_TRUE(first->IsSettingsApplied());
}

// Once the device runs, the same reply no longer starts the round of input settings. It only
// decides whether a new description is needed: a list without levels clears the flag and a changed
// gain sets it again.
TEST(VideoInputs, RunningDeviceOnlyReportsChangedLevels)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    d.MakeRunning();
    Reply plain("<VideoInputChannelList><VideoInputChannel><id>1</id></VideoInputChannel></VideoInputChannelList>");
    Reply gain("<VideoInputChannelList><VideoInputChannel><id>1</id><gainLevel>3</gainLevel></VideoInputChannel>"
               "</VideoInputChannelList>");
    // Starting from true makes the clearing visible. With the flag already false, a handler that
    // never touched it would look the same.
    d.device->SetDescriptionPending(true);
    d.Protocol().OnVideoInputs(plain.Handle());
    EXPECT_FALSE(d.device->IsDescriptionPending());
    d.Protocol().OnVideoInputs(gain.Handle());
    EXPECT_TRUE(d.device->IsDescriptionPending());
    EXPECT_TRUE(d.requests.empty());
    // The configuration bit is not raised by a level change, neither on the device nor on its
    // input.
    EXPECT_EQ(0u, d.device->GetConfigMode() & 4u);
    EXPECT_EQ(0u, d.device->GetInput(0, 0)->GetConfigMode());
}

// The colour request goes out while the list is read, once for each input, and so comes before the
// device-wide requests. The levels are expected from that reply and not from the list.
TEST(VideoInputs, IsapiAsksForColourPerInputThenTheInputSettings)
{
    Device d;
    d.UseProtocol(2, 1, 0);
    // Both switches shape the list below: with the OSD not kept the date and time overlay is asked
    // for, and with PTZ off there is no presets request.
    d.device->SetKeepOsd(false);
    d.device->SetPtzEnabled(false);
    Reply reply("<VideoInputChannelList><VideoInputChannel><id>1</id><brightnessLevel>9</brightnessLevel>"
                "</VideoInputChannel></VideoInputChannelList>");
    d.Protocol().OnVideoInputs(reply.Handle());
    EXPECT_EQ(1, d.device->GetVideoInputCount());
    EXPECT_EQ(-1, d.device->GetInput(0, 0)->brightness); // the ISAPI list's levels are not taken
    // A camera with one input gets the short forms here: streaming channel 1 instead of 101, and
    // the schedule path without an input name.
    const std::vector<std::string> expected = {"GET ISAPI/Image/channels/1",
                                               "GET ISAPI/System/Audio/channels",
                                               "GET ISAPI/System/TwoWayAudio/channels",
                                               "GET ISAPI/System/IO",
                                               "DELETE ISAPI/Event/triggers",
                                               "GET ISAPI/Event/triggers",
                                               "GET ISAPI/Streaming/channels/1/capabilities",
                                               "GET ISAPI/System/Video/inputs/channels/1/motionDetection",
                                               "GET ISAPI/Event/schedules/motionDetections",
                                               "GET ISAPI/System/Video/inputs/channels/1/privacyMask",
                                               "GET ISAPI/System/Video/inputs/channels/1/overlays/dateTimeOverlay",
                                               "GET ISAPI/System/time/ntpServers",
                                               "GET ISAPI/System/time"};
    EXPECT_EQ(expected, d.Lines());

    // Running: the description flag is cleared and nothing but the colour is asked again.
    d.requests.clear();
    // The requests of the first call are cleared before this, so the list checked below holds only
    // what a running device asks.
    d.MakeRunning();
    d.device->SetDescriptionPending(true);
    d.Protocol().OnVideoInputs(reply.Handle());
    EXPECT_FALSE(d.device->IsDescriptionPending());
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Image/channels/1"}), d.Lines());
}

// In bank 2 the audio, two-way audio, IO and capabilities requests are left out. So is the DELETE
// of the triggers, which means that handling a second bank does not wipe the device's triggers.
TEST(VideoInputs, MultiChannelBankTwoSkipsTheFirstBankRequests)
{
    Device d;
    d.UseProtocol(2, 4, 0);
    // The bank has to be set before the reply is handled, as the request paths are built from it:
    // input 0 becomes channel 0 + 1 + 4 = 5. The schedule name does not follow the bank and stays
    // VMD_video1.
    d.device->SetBank(2);
    d.device->SetPtzEnabled(false);
    Reply reply("<VideoInputChannelList><VideoInputChannel><id>5</id></VideoInputChannel></VideoInputChannelList>");
    d.Protocol().OnVideoInputs(reply.Handle());
    const std::vector<std::string> expected = {"GET ISAPI/Image/channels/5",
                                               "GET ISAPI/Event/triggers",
                                               "GET ISAPI/System/Video/inputs/channels/5/motionDetection",
                                               "GET ISAPI/Event/schedules/motionDetections/VMD_video1",
                                               "GET ISAPI/System/Video/inputs/channels/5/privacyMask",
                                               "GET ISAPI/System/time/ntpServers",
                                               "GET ISAPI/System/time"};
    EXPECT_EQ(expected, d.Lines());
}

// ---- power line, administration accesses ----

TEST(PowerLineFrequency, SetsEveryInputOnExactTexts)
{
    // Only the exact texts "50hz" and "60hz" are taken, as 0 and 1. Any other text, even "60Hz"
    // with a capital, leaves the former value in place and does not fall back to a default.
    struct Case {
        const char* mode;
        int32_t expected;
    } cases[] = {{"50hz", 0}, {"60hz", 1}, {"60Hz", 7}, {"", 7}};
    for (const Case& c : cases) {
        Device d;
        d.UseProtocol(1, 1, 0);
        // The starting value 7 is one the handler never writes, so an input that was left alone
        // can be told from one that was set to 0 or 1.
        d.device->GetInput(0, 0)->SetPowerLineFrequency(7);
        // The second input differs in both index and stream, which shows that one reply reaches
        // every input of the device and not just the first.
        d.device->GetInput(1, 1)->SetPowerLineFrequency(7);
        Reply reply(std::string("<powerLineFrequency><powerLineFrequencyMode>") + c.mode +
                    "</powerLineFrequencyMode></powerLineFrequency>");
        EXPECT_FALSE(d.Protocol().OnPowerLineFrequency(reply.Handle()));
        EXPECT_EQ(c.expected, d.device->GetInput(0, 0)->GetPowerLineFrequency()) << c.mode;
        EXPECT_EQ(c.expected, d.device->GetInput(1, 1)->GetPowerLineFrequency()) << c.mode;
    }
}

// The search passes over other protocols and over entries with no protocol or an empty one. An
// RTSP entry without a port does not end it either, so the next one supplies 8554. After that it
// stops, and the later RTSP entry with port 9 changes nothing.
TEST(AdminAccesses, FirstRtspEntryWithAPortWins)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    Reply reply("<AdminAccessProtocolList>"
                "<AdminAccessProtocol><protocol>HTTP</protocol><portNo>80</portNo></AdminAccessProtocol>"
                "<AdminAccessProtocol><portNo>1</portNo></AdminAccessProtocol>"
                "<AdminAccessProtocol><protocol></protocol><portNo>2</portNo></AdminAccessProtocol>"
                "<AdminAccessProtocol><protocol>RTSP</protocol></AdminAccessProtocol>"
                "<AdminAccessProtocol><protocol>RTSP</protocol><portNo>8554</portNo></AdminAccessProtocol>"
                "<AdminAccessProtocol><protocol>RTSP</protocol><portNo>9</portNo></AdminAccessProtocol>"
                "</AdminAccessProtocolList>");
    EXPECT_FALSE(d.Protocol().OnAdminAccesses(reply.Handle(), input));
    EXPECT_EQ(8554u, input->GetRtspPort());

    // The inputs belong to the device and not to the protocol object, so the pointer is still good
    // after the class is changed.
    d.UseProtocol(1, 1, 0);
    // The port is moved away from 8554 first; otherwise a legacy handler that read the list would
    // leave the same value as one that ignores it.
    input->SetRtspPort(1);
    EXPECT_FALSE(d.Protocol().OnAdminAccesses(reply.Handle(), input));
    EXPECT_EQ(1u, input->GetRtspPort());
}

// This is the one handler here that answers true whatever the document holds. The true result is
// the request for a new description, where the reading handlers return false.
TEST(IgnoredResponse, AlwaysAsksForADescription)
{
    Device d;
    Reply reply("<Anything/>");
    EXPECT_TRUE(d.Protocol().OnIgnoredResponse(reply.Handle()));
}

// ---- audio ----

TEST(AudioChannels, CountsTheFirstFourEntriesWithAnId)
{
    // At most four channels are counted, so six entries give 4. An entry without an id is skipped,
    // and an empty list or an error reply counts as 0 channels, not as a reason to keep the old
    // count.
    struct Case {
        const char* xml;
        int32_t count;
    } cases[] = {
        {"<AudioChannelList><AudioChannel><id>1</id></AudioChannel><AudioChannel><id>2</id></AudioChannel>"
         "<AudioChannel><id>3</id></AudioChannel><AudioChannel><id>4</id></AudioChannel>"
         "<AudioChannel><id>5</id></AudioChannel><AudioChannel><id>6</id></AudioChannel></AudioChannelList>",
         4},
        {"<AudioChannelList/>", 0},
        {"<ResponseStatus><statusCode>4</statusCode></ResponseStatus>", 0},
        {"<AudioChannelList><AudioChannel/><AudioChannel><id>2</id></AudioChannel></AudioChannelList>", 1},
    };
    // Legacy and ISAPI must count alike, so each case runs in both dialects.
    for (int mode : {1, 2})
        for (const Case& c : cases) {
            Device d;
            d.UseProtocol(mode, 1, 0);
            // Starting from 9, which no reply can produce, proves that the handler writes the
            // count even when the result is 0.
            d.device->SetAudioInputCount(9);
            Reply reply(c.xml);
            EXPECT_FALSE(d.Protocol().OnAudioChannels(reply.Handle()));
            EXPECT_EQ(c.count, d.device->GetAudioInputCount()) << c.xml;
        }
}

// The channel count follows each reply, but the input's mark is only ever set. After the empty
// list the count is back at 0 while the input still offers talk-back, so the two must not be read
// as the same fact.
TEST(TwoWayAudio, IsapiMarksTheTalkBackOutputAndNeverClearsIt)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    Reply one("<TwoWayAudioChannelList><TwoWayAudioChannel><id>1</id></TwoWayAudioChannel>"
              "</TwoWayAudioChannelList>");
    Reply none("<TwoWayAudioChannelList/>");
    EXPECT_FALSE(d.Protocol().OnTwoWayAudioChannels(one.Handle(), input));
    EXPECT_EQ(1, d.device->GetTalkBackChannelCount());
    EXPECT_TRUE(input->IsTalkBackAvailable());
    EXPECT_FALSE(d.Protocol().OnTwoWayAudioChannels(none.Handle(), input));
    EXPECT_EQ(0, d.device->GetTalkBackChannelCount());
    EXPECT_TRUE(input->IsTalkBackAvailable());
}

// A null path is how a legacy class says that it has no two-way audio, and callers have to test
// for it before they build a request. The handler matches this: even a well-formed channel list
// leaves the count at 0 and the input unmarked.
TEST(TwoWayAudio, LegacyHasNoPathsAndReadsNothing)
{
    for (int type : {1, 2, 3}) {
        Device d;
        d.UseProtocol(1, type, 0);
        EXPECT_EQ(nullptr, d.Protocol().GetTwoWayAudioChannelsPath());
        EXPECT_EQ(nullptr, d.Protocol().GetTwoWayAudioOpenPath());
        EXPECT_EQ(nullptr, d.Protocol().GetTwoWayAudioDataPath());
        EXPECT_EQ(nullptr, d.Protocol().GetTwoWayAudioClosePath());
        CInput* input = d.device->GetInput(0, 0);
        Reply one("<TwoWayAudioChannelList><TwoWayAudioChannel><id>1</id></TwoWayAudioChannel>"
                  "</TwoWayAudioChannelList>");
        EXPECT_FALSE(d.Protocol().OnTwoWayAudioChannels(one.Handle(), input));
        EXPECT_EQ(0, d.device->GetTalkBackChannelCount());
        EXPECT_FALSE(input->IsTalkBackAvailable());
        // Its input settings never ask for two-way audio.
        d.device->SetVideoInputCount(0);
        // Called directly, without a video input reply. With the input count at 0 the check is on
        // the requests that concern the device as a whole, which is where the ISAPI class asks for
        // its two-way audio channels.
        d.device->RequestInputSettings();
        for (const std::string& line : d.Lines())
            EXPECT_EQ(std::string::npos, line.find("TwoWay")) << line;
    }
}

} // namespace
