// The device controller: construction defaults, its request operations with the list limit, the
// reply handling of GET, PUT and DELETE, the reboot request, inputs, and the status observer.

#include "tests/device/protocol/DeviceHarness.h"

#include "core/ipPluginInstance.h"

#include <gtest/gtest.h>

#include <algorithm>

using deviceharness::Device;

namespace {

// Builds the reply a device sends after a write. An empty url leaves the requestURL element out
// altogether, and more is put in unescaped behind the others, so Status("5", "", "<requestURL/>")
// gives a reply whose URL element is present but empty.
std::string Status(const std::string& code, const std::string& url = "", const std::string& more = "")
{
    std::string xml = "<ResponseStatus><statusCode>" + code + "</statusCode>";
    if (!url.empty())
        xml += "<requestURL>" + url + "</requestURL>";
    return xml + more + "</ResponseStatus>";
}

// The put data is what marks the reply as one to a PUT; what it holds plays no part here. The size
// passed on includes the closing zero byte, so the handler has to cope with a terminator inside
// the given length.
bool PutReply(CDevice& device, const std::string& xml)
{
    std::shared_ptr<ipcam::IPutData> put = std::make_shared<deviceharness::FakePutData>();
    std::string data = xml;
    data.push_back('\0'); // as the channel hands it on
    return device.HandleResponseStatus(data.data(), unsigned(data.size()), put);
}

// Null put data stands for the reply to a DELETE. The text is passed without counting a closing
// zero byte.
bool DeleteReply(CDevice& device, const std::string& xml)
{
    return device.HandleResponseStatus(xml.data(), unsigned(xml.size()), nullptr);
}

TEST(DeviceController, NewDeviceDefaults)
{
    // Opened before the device is made, because the constructor already writes the log line that
    // is checked at the end.
    hostcapture::Scope capture;
    CDevice device(12);
    EXPECT_TRUE(device.Inputs().empty());
    EXPECT_EQ(1, device.GetHttpConfig());
    EXPECT_EQ(1u, device.GetBank());
    EXPECT_EQ("()", device.GetLogName());
    EXPECT_EQ(12, device.GetDeviceNumber());
    // The target for status reports starts with kind 0 and carries the number given to the
    // constructor, so reports can be assigned to the device before it is configured.
    EXPECT_EQ(0, device.GetStatusTarget().kind);
    EXPECT_EQ(12, device.GetStatusTarget().device);
    EXPECT_TRUE(device.IsStarting());
    EXPECT_TRUE(device.IsMotionSupported());
    EXPECT_TRUE(device.IsPtzEnabled());
    EXPECT_TRUE(device.IsKeepOsd());
    // A new device is disabled, so it sends nothing until it is enabled, even if it has a
    // connection.
    EXPECT_FALSE(device.IsEnabled());
    EXPECT_EQ(0, device.GetDeviceType());
    EXPECT_EQ(80, device.Endpoint().port);
    EXPECT_EQ(1u, device.Endpoint().httpMode);
    EXPECT_EQ("CED2203", device.Credentials().encryptTag);
    EXPECT_NE(nullptr, device.Credentials().crypto);
    // The option map accepts only the device's options.
    EXPECT_EQ(OptionMap::ParseOk, device.Endpoint().ParseOptions("#bank=2#support=legacy"));
    EXPECT_NE(OptionMap::ParseOk, device.Endpoint().ParseOptions("#colour=red"));
    const std::vector<std::string> lines = deviceharness::LogLines(25);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("() - Active API is ISAPI", lines[0]);
}

TEST(DeviceController, DisabledOrUnconnectedDeviceSendsNothing)
{
    hostcapture::Scope capture;
    CDevice device(1);
    std::vector<SRecordedRequest> seen;
    device.SetRequestRecorder([&seen](const SRecordedRequest& r) { seen.push_back(r); });
    // Enabled on purpose: the missing connection is then the one thing that holds the requests
    // back. The second half turns this round with a connected but disabled device.
    device.SetEnabled(true);
    std::string body = "x";
    device.SendGet("ISAPI/System/deviceInfo", [](TiXmlHandle) { return true; });
    device.SendPut("ISAPI/System/time", body);
    device.SendDelete("ISAPI/Event/triggers");
    EXPECT_TRUE(seen.empty());
    // A refused request must not leave an empty list behind, because a list that exists is taken
    // as one in progress.
    EXPECT_EQ(nullptr, device.GetRequestList());

    Device d;
    d.device->SetEnabled(false);
    d.device->SendGet("a", [](TiXmlHandle) { return true; });
    d.device->SendDelete("b");
    EXPECT_TRUE(d.requests.empty());
}

TEST(DeviceController, RequestsGoIntoOneListInOrderAndPutsTakeTheBody)
{
    Device d;
    std::string body = "<Time/>";
    d.device->SendGet("ISAPI/System/deviceInfo", [](TiXmlHandle) { return false; });
    d.device->SendPut("ISAPI/System/time", body);
    d.device->SendDelete("ISAPI/Event/triggers");
    // SendPut takes the text out of the caller's string, so the caller must not use it again after
    // a request that was accepted.
    EXPECT_EQ("", body);
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/System/deviceInfo", "PUT ISAPI/System/time",
                                        "DELETE ISAPI/Event/triggers"}),
              d.Lines());
    ASSERT_NE(nullptr, d.device->GetRequestList());
    // The first request creates the list and the next two join it while it is pending, which keeps
    // them in the order of the calls.
    EXPECT_EQ(3u, d.device->GetRequestList()->Size());
    ASSERT_EQ(1u, d.channel->putData.size());
    EXPECT_EQ("<Time/>", d.channel->putData[0]->body);
    // The PUT carries one header line of its own, an Expect field without a value.
    EXPECT_EQ((std::vector<std::string>{"Expect:"}), d.channel->putData[0]->headers);
    // The list completes: the device lets it go and the next request starts a new one.
    d.device->OnRequestListDone(true);
    EXPECT_EQ(nullptr, d.device->GetRequestList());
}

TEST(DeviceController, ListLimitRefusesGetsAndPutsButNotDeletes)
{
    Device d;
    // Fills the list exactly to its limit of 256. None of these is refused, since the check
    // applies to the request that would become number 257.
    for (int k = 0; k < 256; ++k)
        d.device->SendGet(("p/" + std::to_string(k)).c_str(), [](TiXmlHandle) { return false; });
    EXPECT_EQ(256u, d.requests.size());
    std::string body = "b";
    d.device->SendGet("p/last", [](TiXmlHandle) { return false; });
    d.device->SendPut("p/put", body);
    EXPECT_EQ(256u, d.requests.size());
    // A refused PUT leaves the body with the caller, unlike an accepted one, so the text is not
    // lost.
    EXPECT_EQ("b", body);
    // The DELETE goes in as number 257: the limit is not applied to it.
    d.device->SendDelete("p/delete");
    EXPECT_EQ(257u, d.requests.size());
    EXPECT_EQ(257u, d.device->GetRequestList()->Size());
    const std::vector<std::string> lines = deviceharness::LogLines(75);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("10.1.2.3: Device request list reached its limit, GET p/last will not be sent.", lines[0]);
    EXPECT_EQ("10.1.2.3: Device request list reached its limit, PUT p/put will not be sent.", lines[1]);
}

TEST(DeviceController, AListThatCannotStartIsDroppedWithItsRequest)
{
    Device d;
    d.device->SendGet("first", [](TiXmlHandle) { return false; });
    // The channel is still busy with the first list when the device lets that list go.
    d.device->OnRequestListDone(true);
    d.device->SendGet("second", [](TiXmlHandle) { return false; });
    // The list that failed to start is dropped together with its request. If it were kept, later
    // requests would be added to a list that nobody runs.
    EXPECT_EQ(nullptr, d.device->GetRequestList());
    const std::vector<std::string> lines = deviceharness::LogLines(75);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("10.1.2.3: Error 1 trying to execute the request list.", lines[0]);
    // The next request tries again with a list of its own.
    d.device->SendGet("third", [](TiXmlHandle) { return false; });
    EXPECT_EQ(nullptr, d.device->GetRequestList());
}

TEST(DeviceController, GetInputMakesInputsOnlyInRange)
{
    Device d;
    // The first argument counts inputs from 0 and the second picks the stream, 0 or 1. Input 4 is
    // accepted and 5 is not, and a refused call must not create anything.
    EXPECT_EQ(nullptr, d.device->GetInput(5, 0));
    EXPECT_EQ(nullptr, d.device->GetInput(0, 2));
    EXPECT_TRUE(d.device->Inputs().empty());
    CInput* sub = d.device->GetInput(4, 1);
    ASSERT_NE(nullptr, sub);
    EXPECT_EQ(sub, d.device->GetInput(4, 1));
    // Names count from 1 and show the stream in brackets unless it is 0: input 4 with stream 1
    // becomes "Input 5 (1)", input 0 with stream 0 becomes "Input 1".
    EXPECT_EQ("Input 5 (1)", sub->GetName());
    EXPECT_EQ("Input 1", d.device->GetInput(0, 0)->GetName());
    // Asking twice for input 4 made one object, and asking for its stream 1 did not also make
    // stream 0. Together with input 0 that leaves two.
    EXPECT_EQ(2u, d.device->Inputs().size());
}

TEST(DeviceController, XmlRepliesReachTheHandlerOnlyWhenTheyParse)
{
    Device d;
    uint32_t nowMs = 5000;
    d.device->SetClock([&nowMs] { return nowMs; });
    int calls = 0;
    std::string root;
    XmlReplyHandler handler = [&](TiXmlHandle reply) {
        ++calls;
        // The handle stands for the document, so its first child element is the root of the reply.
        root = reply.FirstChildElement().ToElement()->Value();
        return true;
    };
    // Appending the character makes the zero byte part of the string's size, so it is handed over
    // as part of the reply and must not upset the parser.
    const std::string good = std::string("<DeviceInfo><model>M</model></DeviceInfo>") + '\0';
    EXPECT_TRUE(d.device->HandleXmlResponse(good.data(), unsigned(good.size()), handler));
    EXPECT_EQ(1, calls);
    EXPECT_EQ("DeviceInfo", root);
    // Plain text, nothing at all, and a document whose tags do not match. The first is logged and
    // the other two are held back.
    for (const std::string& bad : {std::string("not xml"), std::string(""), std::string("<a><b></a>")}) {
        EXPECT_FALSE(d.device->HandleXmlResponse(bad.data(), unsigned(bad.size()), handler)) << bad;
    }
    EXPECT_EQ(1, calls);
    // A device that keeps sending broken replies gets one line a minute on its clock, and the next
    // line tells how many were held back.
    std::vector<std::string> lines = deviceharness::LogLines(75);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("(10.1.2.3) - XML response could no be parsed.", lines[0]);
    // With the first line at 5000, this is 64999, one millisecond short of the minute, so the
    // reply is held back as the third. At 65000 the limit has passed and the next line reports
    // those three.
    nowMs += 59999;
    EXPECT_FALSE(d.device->HandleXmlResponse("x", 1, handler));
    EXPECT_EQ(1u, deviceharness::LogLines(75).size());
    nowMs += 1;
    EXPECT_FALSE(d.device->HandleXmlResponse("x", 1, handler));
    lines = deviceharness::LogLines(75);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("(10.1.2.3) - XML response could no be parsed. (3 more since 60 s ago)", lines[1]);
}

TEST(DeviceController, RedirectedReplySwitchesHttpToAutomatic)
{
    Device d;
    const std::string good = "<A/>";
    XmlReplyHandler handler = [](TiXmlHandle) { return false; };
    d.device->HandleXmlResponse(good.data(), unsigned(good.size()), handler);
    EXPECT_EQ(1, d.device->GetHttpConfig());
    // The redirect is read from the channel at the time a reply is handled. It moves setting 1 to
    // 2.
    d.channel->redirected = true;
    d.device->HandleXmlResponse(good.data(), unsigned(good.size()), handler);
    EXPECT_EQ(2, d.device->GetHttpConfig());
    // Setting 3 stays although the channel still reports a redirect, so an explicit choice is not
    // overwritten.
    d.device->SetHttpConfig(3);
    d.device->HandleXmlResponse(good.data(), unsigned(good.size()), handler);
    EXPECT_EQ(3, d.device->GetHttpConfig());
}

TEST(ResponseStatus, RejectedPutPathsAreRecordedOnceWithoutTheSlash)
{
    Device d;
    EXPECT_FALSE(PutReply(*d.device, Status("6", "/ISAPI/Event/triggers")));
    // The same rejection a second time adds no entry, so a device that keeps refusing a path does
    // not make the list grow.
    EXPECT_FALSE(PutReply(*d.device, Status("6", "/ISAPI/Event/triggers")));
    EXPECT_EQ((std::vector<std::string>{"ISAPI/Event/triggers"}), d.device->RejectedUrls());
    EXPECT_TRUE(d.device->IsRejectedUrl("ISAPI/Event/triggers"));
    // Paths are stored without the leading slash, in the form the device's own requests use, and
    // are compared as a whole. A path with the slash or a shorter one is not found.
    EXPECT_FALSE(d.device->IsRejectedUrl("/ISAPI/Event/triggers"));
    EXPECT_FALSE(d.device->IsRejectedUrl("ISAPI/Event/trigger"));
    // A DELETE's reply records nothing; neither do the acted-on codes.
    DeleteReply(*d.device, Status("6", "/ISAPI/System/IO"));
    for (const char* code : {"1", "2", "3", "7"})
        PutReply(*d.device, Status(code, "/ISAPI/Other"));
    // No code at all counts like any other code.
    PutReply(*d.device, "<ResponseStatus><requestURL>Plain/path</requestURL></ResponseStatus>");
    EXPECT_EQ((std::vector<std::string>{"ISAPI/Event/triggers", "Plain/path"}), d.device->RejectedUrls());
    // Stopping the connection forgets them.
    d.device->StopConnection();
    EXPECT_TRUE(d.device->RejectedUrls().empty());
}

TEST(ResponseStatus, LogsBusyFirmwareAndCorruptReplies)
{
    // One reply with the log level and the exact text it must produce. Two of the expected lines
    // differ only in the full stop at the end, so keep that difference when editing them.
    struct Case {
        std::string xml;
        int32_t level;
        const char* line;
    } cases[] = {
        {Status("2"), 50, "(10.1.2.3) - 'Device Busy' signal received when requesting configuration from the device"},
        {Status("3"), 75, "(10.1.2.3) - Device Error: Check firmware version"},
        {"<ResponseStatus><statusCode/></ResponseStatus>", 75,
         "(10.1.2.3) - Corrupted xml received from device. Cannot parse response status."},
        {Status("5", "", "<statusString/>"), 75,
         "(10.1.2.3) - Corrupted xml received from device. Cannot parse response status"},
        {Status("5", "", "<requestURL/>"), 75,
         "(10.1.2.3) - Corrupted xml received from device. Cannot parse requester"},
    };
    for (const Case& c : cases) {
        // A new device for each case, so that the limit on repeated lines cannot hide a case
        // behind an earlier one.
        Device d;
        PutReply(*d.device, c.xml);
        const std::vector<std::string> lines = deviceharness::LogLines(c.level);
        ASSERT_EQ(1u, lines.size()) << c.xml;
        EXPECT_EQ(c.line, lines[0]);
        EXPECT_TRUE(d.device->RejectedUrls().empty());
    }
    // Each kind keeps its own limit: the same reply again within the minute adds no line, another
    // kind still gets its own.
    Device same;
    // The clock stands still while each of the five replies is sent 20 times. Each kind logs its
    // first and holds back 19.
    uint32_t nowMs = 0;
    same.device->SetClock([&nowMs] { return nowMs; });
    for (const Case& c : cases)
        for (int i = 0; i < 20; ++i)
            PutReply(*same.device, c.xml);
    for (const Case& c : cases) {
        const std::vector<std::string> lines = deviceharness::LogLines(c.level);
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), c.line)) << c.xml;
    }
    nowMs += 60000;
    PutReply(*same.device, cases[0].xml);
    // The minute has passed exactly, so the next busy reply is logged again and reports the 19
    // held back. The line is the newest one, hence back().
    EXPECT_EQ(std::string(cases[0].line) + " (19 more since 60 s ago)", deviceharness::LogLines(cases[0].level).back());

    // An unparsable reply is ignored silently.
    Device d;
    PutReply(*d.device, "garbage");
    EXPECT_TRUE(deviceharness::LogLines(75).empty());
}

TEST(ResponseStatus, TalkBackOpenIsRefusedOrAccepted)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    input->SetTalkBackOpening();
    // Code 4 ends the opening without a session. The path is also recorded as rejected, so a
    // refused talk-back leaves a trace beyond the input's state.
    PutReply(*d.device, Status("4", "/ISAPI/System/TwoWayAudio/channels/1/open"));
    EXPECT_FALSE(input->IsTalkBackOpening());
    EXPECT_FALSE(input->IsTalkBackOpen());
    EXPECT_TRUE(d.device->IsRejectedUrl("ISAPI/System/TwoWayAudio/channels/1/open"));

    // The refusal has cleared the opening state, so it must be set again. The accepting reply has
    // another root element and no path; it is the waiting input that becomes open.
    input->SetTalkBackOpening();
    PutReply(*d.device, "<TwoWayAudioSession><sessionId>17</sessionId></TwoWayAudioSession>");
    EXPECT_TRUE(input->IsTalkBackOpen());
}

TEST(ResponseStatus, RebootOnlyAfterStreamingStartedAndOneAtATime)
{
    Device d;
    // The reply being handled belongs to a running list.
    d.device->SendGet("ISAPI/System/time", [](TiXmlHandle) { return false; });
    d.requests.clear();
    // While the device is still starting, a reply that asks for a reboot has no effect: no request
    // and no status to the host.
    PutReply(*d.device, Status("7"));
    EXPECT_TRUE(d.requests.empty());
    EXPECT_TRUE(hostcapture::OfType(HostPacketStatus).empty());

    d.device->SetStarting(false);
    PutReply(*d.device, Status("7"));
    EXPECT_EQ((std::vector<std::string>{"PUT System/reboot"}), d.Lines());
    EXPECT_TRUE(d.device->IsRebootSent());
    const auto statuses = hostcapture::OfType(HostPacketStatus);
    ASSERT_EQ(1u, statuses.size());
    // The host gets one status packet together with the reboot request, so it knows why the device
    // is about to go away.
    EXPECT_NE(std::string::npos, statuses[0].text.find("Status=\"4\"")) << statuses[0].text;
    const std::vector<std::string> lines = deviceharness::LogLines(75);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Device( (10.1.2.3) ) - A device configuration change requires a device reboot...", lines[0]);

    // The pending reboot blocks another one. Without this, each setting that needs a reboot would
    // send its own.
    PutReply(*d.device, Status("7"));
    EXPECT_EQ(1u, d.requests.size());

    const std::string ok = Status("1");
    // The answer to the reboot request clears the flag, and a later code 7 may send a reboot
    // again. That makes two requests after three such replies since streaming started.
    d.device->OnRebootResponse(ok.data(), unsigned(ok.size()), nullptr);
    EXPECT_FALSE(d.device->IsRebootSent());
    PutReply(*d.device, Status("7"));
    EXPECT_EQ((std::vector<std::string>{"PUT System/reboot", "PUT System/reboot"}), d.Lines());
}

TEST(TranslateHttpError, DropsUnretried400AndReports405As401)
{
    // The same code 400 is listed twice because the retry flag alone decides whether it is
    // reported. Code 404 is the control case that passes unchanged.
    struct Case {
        uint16_t code;
        bool retrying;
        const char* reported; // null: nothing
    } cases[] = {{400, false, nullptr}, {400, true, "400"}, {405, false, "401"}, {404, false, "404"}};
    for (const Case& c : cases) {
        // A capture for each case keeps the lines of earlier cases out of the count of one below.
        hostcapture::Scope capture;
        hik::CTranslateHttpError observer(9);
        observer.SetName("(cam)");
        observer.OnError(1, "ISAPI/System/deviceInfo", c.retrying, c.code, "", 0);
        const std::vector<std::string> lines = deviceharness::LogLines(25);
        // For a suppressed error no host packet of any type may appear, which is stricter than
        // checking the log alone.
        if (c.reported == nullptr) {
            EXPECT_TRUE(hostcapture::Packets().empty()) << c.code;
            continue;
        }
        ASSERT_EQ(1u, lines.size()) << c.code;
        EXPECT_NE(std::string::npos, lines[0].find(std::string("Network error ") + c.reported)) << lines[0];
    }
}

TEST(DeviceController, NtpServerFromTheHostOrTheLocalAddress)
{
    Device d;
    ipPluginInstance* instance = GetPluginInstance();
    // The plug-in instance outlives this test, so its server is kept here and put back at the end.
    const std::string saved = instance->GetNtpServer();

    // No server configured: the device is pointed at this host's address on the connection.
    instance->SetNtpServer("");
    d.channel->localAddress = "10.9.8.7";
    d.device->OnNtpServerChanged();
    EXPECT_EQ("10.9.8.7", d.device->GetDeviceNtpServer());
    // The change starts with reading the device's current NTP list; nothing is written at this
    // point.
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/System/time/ntpServers"}), d.Lines());
    // Not again while the device already has it.
    d.device->OnNtpServerChanged();
    EXPECT_EQ(1u, d.requests.size());

    // A name that resolves becomes its dotted address; one that does not stays as written. The
    // short numeric form resolves without the machine's name service ("localhost" may not).
    instance->SetNtpServer("127.1");
    d.device->OnNtpServerChanged();
    EXPECT_EQ("127.0.0.1", d.device->GetDeviceNtpServer());
    // The top-level name "invalid" is reserved so that it does not resolve, which makes the
    // failing lookup repeatable.
    instance->SetNtpServer("no-such-host.invalid");
    d.device->OnNtpServerChanged();
    EXPECT_EQ("no-such-host.invalid", d.device->GetDeviceNtpServer());
    // One request for the local address, one for 127.1 and one for the unresolved name. The
    // repeated call in between added none.
    EXPECT_EQ(3u, d.requests.size());

    // A disabled device only remembers the choice.
    d.device->SetEnabled(false);
    instance->SetNtpServer("192.0.2.1");
    d.device->OnNtpServerChanged();
    // The two getters differ here: the server to use follows the host's choice at once, while the
    // device's server keeps the last one that was passed on to an enabled device.
    EXPECT_EQ("192.0.2.1", d.device->GetNtpServerToUse());
    EXPECT_EQ("no-such-host.invalid", d.device->GetDeviceNtpServer());
    instance->SetNtpServer(saved);
}

TEST(DeviceController, ProcessFdsReportsThePendingDescriptionOnlyWithAnEventSink)
{
    Device d;
    d.device->SetDescriptionPending(true);
    // Without an event sink the call returns false and keeps the description marked as pending, so
    // a later call can still report it. Null descriptor sets are accepted in this case.
    EXPECT_FALSE(d.device->ProcessFds(nullptr, nullptr, nullptr));
    EXPECT_TRUE(d.device->IsDescriptionPending());
}

TEST(DeviceController, DescriptionSentWritesTheStoredFormOfTheCredentials)
{
    Device d;
    d.device->Credentials().userName = "admin";
    d.device->Credentials().password = "clear";
    d.device->Credentials().encryptedPassword = "QUJD";
    TiXmlElement element("Device");
    // The clear password is put into the element first, so the test shows that it is overwritten
    // and not just left out. The encrypt attribute names the scheme of the stored form.
    element.SetAttribute("password", "clear");
    d.device->OnDescriptionSent(&element);
    EXPECT_STREQ("admin", element.Attribute("username"));
    EXPECT_STREQ("QUJD", element.Attribute("password"));
    EXPECT_STREQ("CED2203", element.Attribute("encrypt"));
}

TEST(DeviceController, RawDataOnlyForTalkBackOfAConnectedDevice)
{
    CDevice unconnected(2);
    const char audio[4] = {1, 2, 3, 4};
    // The type 24 is the one accepted further down, so here it is the missing connection that
    // makes the call do nothing.
    unconnected.HandleRawData(audio, 4, 24);
    EXPECT_TRUE(unconnected.Inputs().empty());

    Device d;
    // Another data type is ignored even on a connected device. With type 24 the data goes to input
    // 0, which is made if it does not exist yet.
    d.device->HandleRawData(audio, 4, 3);
    EXPECT_TRUE(d.device->Inputs().empty());
    d.device->HandleRawData(audio, 4, 24);
    ASSERT_EQ(1u, d.device->Inputs().size());
    EXPECT_EQ(0u, d.device->Inputs()[0]->GetNumber());
}

TEST(DeviceController, SelectProtocolAsksForTheDeviceInformationWhenTheKindChanges)
{
    Device d;
    d.device->SelectProtocol(false); // ISAPI again: nothing to ask
    EXPECT_TRUE(d.requests.empty());
    d.device->SelectProtocol(true);
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/System/deviceInfo"}), d.Lines());
    // With override 1 and device type 3 the choice falls on the legacy encoder. The type is then
    // reset to 0, because the device has to be identified again under the new protocol.
    d.device->SetApiOverride(1);
    d.device->SetDeviceType(3);
    d.device->SelectProtocol(false);
    EXPECT_EQ(hik::ApiKindLegacyEncoder, d.Protocol().GetApiKind());
    EXPECT_EQ(0, d.device->GetDeviceType());
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/System/deviceInfo", "GET System/deviceInfo"}), d.Lines());
    // The old list was aborted: the new request started a list of its own.
    EXPECT_EQ(1u, d.device->GetRequestList()->Size());
}

TEST(DeviceController, CapabilitiesRequestsPerKind)
{
    // In mode 1 the requests depend on the device type and have no prefix; mode 2 puts ISAPI/ in
    // front. The order of the expected lines counts, since whole lists are compared.
    struct Case {
        int32_t mode, type;
        std::vector<std::string> expected;
    } cases[] = {
        {1, 1, {"GET Image/channels/1/powerLineFrequency", "GET Video/inputs/channels"}},
        {1, 2, {"GET Video/inputs/channels"}},
        {1, 3, {"GET Streaming/channels", "GET Video/inputs/channels"}},
        {2, 1, {"GET ISAPI/Streaming/channels", "GET ISAPI/System/Video/inputs/channels"}},
    };
    for (const Case& c : cases) {
        // A new device for each case, so the recorded requests belong to one kind of protocol.
        Device d;
        d.UseProtocol(c.mode, c.type, 0);
        d.device->RequestCapabilities();
        EXPECT_EQ(c.expected, d.Lines());
    }
}

} // namespace
