// The video input as the device controller and the protocols see it: what a new input reports, which
// setters restart its stream, when it may have descriptors, the URL it builds for each API (never
// with credentials, in the URL or the log), the events of its channel reported once, and its
// talk-back address.

#include "core/ipPluginInstance.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/NotifyEvent.h"
#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

#include <tinyxml.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Contains ':' and '@', the characters that separate credentials from the host in a URL, so the
// password checks cover the awkward case too.
const char* const kPassword = "In:put@pw";

// Returns what has been captured since the packets were last cleared, so a test clears them right
// before the step it wants to observe.
std::vector<std::string> Statuses()
{
    std::vector<std::string> out;
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketStatus))
        out.push_back(s.text);
    return out;
}

// Counts texts, not occurrences: a text that contains the part twice adds one.
size_t CountWith(const std::vector<std::string>& texts, const std::string& part)
{
    size_t n = 0;
    for (const std::string& t : texts)
        n += t.find(part) != std::string::npos;
    return n;
}

// The tests hand events to this sink directly through OnMotion, so it needs no connection to a
// device.
std::unique_ptr<CNotifyEvent> MakeSink()
{
    const ipcam::SEndpoint endpoint("10.1.2.3", ipcam::HttpSchemeHttp, ipcam::HttpConfigHttp, 80);
    return std::unique_ptr<CNotifyEvent>(
        new CNotifyEvent(endpoint, nullptr, nullptr, nullptr, "ISAPI/Event/notification/alertStream"));
}

EventInfo Motion(bool active)
{
    EventInfo info;
    // The flag is inverted: 0 means that the motion is active.
    info.notActive = active ? 0 : 1;
    // Nanoseconds since 1970; the status text splits this into Time="1680674828" and
    // Milliseconds="0". The LL suffixes keep the multiplication in 64 bits.
    info.eventTime = 1680674828LL * 1000000000LL;
    return info;
}

// Starts with empty sets, so a result of -1 means that the input has no descriptor to wait for.
int FdSet(CInput& input)
{
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    return input.FdSet(&r, &w, &e);
}

// No descriptor is marked ready, so whatever the input reports during this call comes from the
// sink's events and not from a socket.
void Poll(CInput& input, const CNotifyEvent* sink)
{
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    EXPECT_FALSE(input.Poll(&r, &w, &e, sink));
}

TEST(VideoInput, ANewInputHasItsNamesAndDefaults)
{
    deviceharness::Device d;
    // GetInput takes the input's number and the stream type, both from 0. Names count from 1 and
    // add the stream type only for a sub-stream, so (2, 1) is "Input 3 (1)".
    CInput* main = d.device->GetInput(0, 0);
    CInput* sub = d.device->GetInput(2, 1);
    ASSERT_NE(nullptr, main);
    ASSERT_NE(nullptr, sub);

    EXPECT_EQ("Input 1", main->GetName());
    EXPECT_EQ("Audio 1", main->audioName);
    EXPECT_EQ("Input 3 (1)", sub->GetName());
    EXPECT_EQ("Audio 3", sub->audioName);
    EXPECT_EQ("(10.1.2.3) - Input 3 (1)", sub->GetLogName());

    EXPECT_EQ(320, main->GetWidth());
    EXPECT_EQ(240, main->GetHeight());
    EXPECT_EQ(30, main->GetFrameRate());
    EXPECT_EQ(0, main->GetCodec());
    EXPECT_EQ((std::set<VideoCodecId>{VideoCodecJpeg, VideoCodecH264}), main->Codecs());
    EXPECT_EQ(15, main->GetMotionGridRows());
    EXPECT_EQ(22, main->GetMotionGridColumns());
    EXPECT_EQ(1, main->GetMotionSensitivity());
    EXPECT_EQ(1000, main->GetPostMotion());
    EXPECT_EQ(554, main->GetDeviceHttpPort());
    EXPECT_TRUE(main->GetStreamUrl().empty());
    EXPECT_FALSE(main->IsRunning());

    // The RTSP input's schedule said 2; an input records by the host's schedule.
    ASSERT_NE(nullptr, main->schedule);
    const TiXmlElement* entry = main->schedule->FirstChildElement("Entry");
    ASSERT_NE(nullptr, entry);
    EXPECT_STREQ("1", entry->Attribute("Record"));

    // Main streams run unless the host says otherwise; sub-streams only when it asks for them.
    EXPECT_TRUE(main->IsHostRequested());
    EXPECT_FALSE(sub->IsHostRequested());

    const StatusTarget& target = sub->GetStatusTarget();
    EXPECT_EQ(2, target.kind);
    EXPECT_EQ(7, target.device);
    // The status target keeps the number counted from 0, unlike the name, and its context is the
    // stream type.
    EXPECT_EQ(2, target.channel);
    EXPECT_EQ(1, target.context);
}

TEST(VideoInput, WhichSettersRestartTheStream)
{
    deviceharness::Device d;
    CInput* input = d.device->GetInput(0, 0);
    // The checks compare against this starting count, so restarts during the device's setup don't
    // matter.
    uint32_t restarts = input->RestartCount();

    input->SetWidth(640);
    input->SetWidth(640);
    EXPECT_EQ(restarts + 1, input->RestartCount()) << "the same width twice restarts once";
    // 240 is the default height of a new input, so this sets nothing new.
    input->SetHeight(240);
    EXPECT_EQ(restarts + 1, input->RestartCount()) << "an unchanged height restarts nothing";

    restarts = input->RestartCount();
    input->SetCodec(VideoCodecH265);
    EXPECT_EQ(VideoCodecH265, input->GetCodec());
    EXPECT_EQ(restarts, input->RestartCount()) << "a stream that is not connected only stores the codec";

    // Unlike the width, this counts a restart even for a value that is already set, hence two for
    // the same 554.
    input->SetDeviceHttpPort(554);
    input->SetDeviceHttpPort(554);
    EXPECT_EQ(restarts + 2, input->RestartCount()) << "the device HTTP port always restarts";

    CInput* sub = d.device->GetInput(0, 1);
    restarts = sub->RestartCount();
    // Asking for a sub-stream restarts nothing; only withdrawing the request does.
    sub->SetHostRequested(true);
    EXPECT_EQ(restarts, sub->RestartCount());
    sub->SetHostRequested(false);
    EXPECT_EQ(restarts + 1, sub->RestartCount()) << "a stream no longer wanted stops and forgets its URL";
}

TEST(VideoInput, TheUrlIsBuiltPerApiWithoutCredentialsAndOnlyOncePerStart)
{
    struct Case {
        const char* name;
        int32_t apiMode; // 2 ISAPI, 1 legacy
        int32_t deviceType;
        uint32_t number;
        uint32_t streamType;
        int32_t codec;
        std::string url;
    } cases[] = {
        {"ISAPI main stream", 2, 1, 0, 0, VideoCodecH264,
         "rtsp://10.1.2.3/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp"},
        {"ISAPI sub-stream", 2, 1, 0, 1, VideoCodecH264,
         "rtsp://10.1.2.3/Streaming/Channels/102?transportmode=unicast#timestamp=rtcp"},
        {"legacy camera sub-stream", 1, 1, 1, 1, VideoCodecMpeg4,
         "rtsp://10.1.2.3/mpeg4/ch2/sub/av_stream#timestamp=rtcp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, so that no URL, codec or restart count carries over from the
        // one before.
        deviceharness::Device d;
        d.UseProtocol(c.apiMode, c.deviceType, 0);
        // Drops the packets of the setup, so the log check at the end covers the input's own
        // lines.
        hostcapture::Packets().clear();
        CInput* input = d.device->GetInput(c.number, c.streamType);
        // Must come before Start: the legacy URL contains the codec's name and is built there.
        input->SetCodec(c.codec);
        input->SetUriUser("admin");
        input->SetUriPassword(kPassword);
        input->Start(d.device->Endpoint(), 0);
        EXPECT_EQ(c.url, input->GetStreamUrl());

        // A second start keeps the URL it has; only a restart that clears it builds it again.
        const uint32_t restarts = input->RestartCount();
        // Port 8554 would appear in the URL if it were built again, so an unchanged text proves
        // that the first one was kept.
        input->Start(d.device->Endpoint(), 8554);
        EXPECT_EQ(c.url, input->GetStreamUrl());
        input->Restart(true);
        EXPECT_TRUE(input->GetStreamUrl().empty());
        // The count was taken before the second start, so this also shows that starting again is
        // not a restart.
        EXPECT_EQ(restarts + 1, input->RestartCount());

        const std::vector<hostcapture::Sent> logs = hostcapture::OfType(HostPacketLog);
        // Without any log line the loop below would check nothing and still pass.
        ASSERT_FALSE(logs.empty());
        for (const hostcapture::Sent& s : logs)
            EXPECT_EQ(std::string::npos, s.text.find(kPassword)) << s.text;
    }
}

TEST(VideoInput, DescriptorsOnlyWhileTheStreamMayRun)
{
    deviceharness::Device d;
    d.UseProtocol(2, 1, 0);
    CInput* main = d.device->GetInput(0, 0);
    CInput* sub = d.device->GetInput(0, 1);

    // The main stream is wanted by the host and now allowed to run, so the missing URL is the one
    // thing that holds it back.
    main->SetStreamingAllowed(true);
    EXPECT_EQ(-1, FdSet(*main)) << "no URL yet";

    // A sub-stream the host did not ask for never connects, whatever its URL.
    sub->SetStreamingAllowed(true);
    sub->Start(d.device->Endpoint(), 0);
    // Start builds the URL even for a stream nobody asked for, so it is the host's missing request
    // that keeps the descriptors away below.
    ASSERT_FALSE(sub->GetStreamUrl().empty());
    EXPECT_EQ(-1, FdSet(*sub));
    EXPECT_FALSE(sub->HasClient());

    // A disabled device: nothing, and the URL stays for when it comes back.
    main->Start(d.device->Endpoint(), 0);
    // The URL is already there when streaming is forbidden, so only this flag can be the reason
    // for the -1 that follows.
    main->SetStreamingAllowed(false);
    EXPECT_EQ(-1, FdSet(*main));
    EXPECT_FALSE(main->HasClient());
    EXPECT_FALSE(main->GetStreamUrl().empty());
}

TEST(VideoInput, MotionOfItsChannelIsReportedOncePerChangeWithItsContext)
{
    deviceharness::Device d;
    d.UseProtocol(2, 1, 0);
    d.device->SetOem(""); // the plug-in manages the time zone: the device's event time is reported
    CInput* main = d.device->GetInput(0, 0);
    CInput* sub = d.device->GetInput(0, 1);
    CInput* other = d.device->GetInput(1, 0);
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    hostcapture::Packets().clear();

    const EventInfo active = Motion(true);
    const EventInfo inactive = Motion(false);
    // Channels in events count from 1: channel 1 belongs to input 0, and both its streams have to
    // report it.
    sink->OnMotion(1, &active);
    // The sink keeps the state between polls, so repeated passes would show an input that reports
    // the same state again.
    for (int pass = 0; pass < 3; ++pass) {
        Poll(*main, sink.get());
        Poll(*sub, sink.get());
        Poll(*other, sink.get());
    }
    std::vector<std::string> statuses = Statuses();
    ASSERT_EQ(2u, CountWith(statuses, "Motion=\"1\"")) << "main and sub-stream, once each";
    EXPECT_EQ(1u, CountWith(statuses, "<Input Number=\"0\" Motion=\"1\" Time=\"1680674828\" Milliseconds=\"0\" "
                                      "Context=\"0\""));
    EXPECT_EQ(1u, CountWith(statuses, "<Context Number=\"1\">"));
    EXPECT_EQ(0u, CountWith(statuses, "<Input Number=\"1\""));
    EXPECT_TRUE(main->IsMotionActive());

    sink->OnMotion(1, &inactive);
    Poll(*main, sink.get());
    Poll(*main, sink.get());
    // Only the main stream was polled since the change, so one report is expected and not two.
    EXPECT_EQ(1u, CountWith(Statuses(), "Motion=\"0\""));
    EXPECT_FALSE(main->IsMotionActive());

    // A restart forgets what was reported: the next active state is reported again.
    sink->OnMotion(1, &active);
    Poll(*main, sink.get());
    main->Restart(false);
    EXPECT_FALSE(main->IsMotionActive());
    Poll(*main, sink.get());
    // Packets were not cleared in between: two from the first passes, main and sub-stream, one
    // from the main stream before the restart and one after it make four.
    EXPECT_EQ(4u, CountWith(Statuses(), "Motion=\"1\"")) << "the main stream reported it before and after";

    // Without a sink there is nothing to report.
    hostcapture::Packets().clear();
    Poll(*main, nullptr);
    EXPECT_TRUE(Statuses().empty());
}

TEST(VideoInput, ATransportReachesTheHostAsItsScheme)
{
    deviceharness::Device d;
    CInput* input = d.device->GetInput(0, 0);
    hostcapture::Packets().clear();
    // Called through the interface, the way a transport that knows only its listener would do it.
    ipcam::IErrorStatus& listener = *input;
    listener.OnTransportStatus(7, 3);
    listener.OnTransportError(-104, "rtsp://admin:" + std::string(kPassword) + "@10.1.2.3/x closed");
    const std::vector<std::string> statuses = Statuses();
    // Two calls but one status packet: the transport error doesn't send one of its own.
    ASSERT_EQ(1u, statuses.size());
    EXPECT_NE(std::string::npos, statuses[0].find("<Device Number=\"7\" TransportStatus=\"3\" Status=\"0\""));
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketLog))
        EXPECT_EQ(std::string::npos, s.text.find(kPassword)) << s.text;
}

TEST(VideoInput, ItsStreamLinesNameTheDevice)
{
    deviceharness::Device d;
    CInput* input = d.device->GetInput(2, 1);
    hostcapture::Packets().clear();
    input->SetConnected(true);
    const std::vector<hostcapture::Sent> logs = hostcapture::OfType(HostPacketLog);
    // Exactly one line: connecting is logged once, under the input's log name, with the stream
    // type as its context.
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ("(10.1.2.3) - Input 3 (1) Context 1 is connected.", logs[0].text);
}

TEST(VideoInput, AStreamEndingWithItsDeviceIsNotALostConnection)
{
    // Held by pointer so that the device inside can be destroyed in the middle of the test while
    // the harness around it stays.
    std::unique_ptr<deviceharness::Device> d(new deviceharness::Device);
    d->device->GetInput(0, 0)->SetConnected(true);
    // Cleared after connecting, so the counts below see only what the destruction sends.
    hostcapture::Packets().clear();
    d->device.reset();
    const std::vector<std::string> statuses = Statuses();
    EXPECT_EQ(1u, CountWith(statuses, "Connected=\"0\""));
    EXPECT_EQ(0u, CountWith(statuses, "Status=\"1\"")) << "the host removed the device; nothing was lost";
}

TEST(VideoInput, TalkbackAddressIsChannel24OfItsDevice)
{
    const uint32_t id = GetPluginInstance()->GetId();
    deviceharness::Device d("10.1.2.3", 3);
    // The address is put together from bit fields: the third byte of the plug-in's id, the device
    // number 3 as 0x0300, and 0x18, which is 24.
    EXPECT_EQ((id & 0xFF0000u) | 0x0300u | 0x18u, d.device->GetInput(0, 0)->TalkbackAddress());
    // For input 2, stream 1, two more bits are merged in: 0x10000000 and 0x02. The low byte
    // becomes 0x02 | 0x18 = 0x1A.
    EXPECT_EQ(0x10000000u | (id & 0xFF0000u) | 0x0300u | 0x02u | 0x18u, d.device->GetInput(2, 1)->TalkbackAddress());
}

} // namespace
