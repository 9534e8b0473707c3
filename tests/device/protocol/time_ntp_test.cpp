// The device's clock: the time mode and zone written back, the NTP server entry brought to the
// plug-in's server, the date/time overlay switched off, each path written once per connection.

#include "core/ipPluginInstance.h"
#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

namespace {

using deviceharness::Reply;

// A plain IPv4 literal, because the NTP rewrite refuses any other kind of server. The tests look
// for this exact text in the bodies sent.
const char* const Wanted = "192.0.2.10";

// An empty argument leaves its element out altogether, so an element that is present but empty has
// to be written by hand. Values go in unescaped and must hold no markup.
std::string TimeDocument(const std::string& mode, const std::string& zone)
{
    std::string xml = "<Time>";
    if (!mode.empty())
        xml += "<timeMode>" + mode + "</timeMode>";
    if (!zone.empty())
        xml += "<timeZone>" + zone + "</timeZone>";
    return xml + "</Time>";
}

// The NTP server name lives in the shared plug-in instance, not in the device under test, so the
// fixture sets it before each test and puts the old value back afterwards.
class TimeTest : public ::testing::Test {
protected:
    TimeTest()
    {
        // Read before the overwrite on the next line; the other way round, the destructor would
        // restore the test address and leak it into later tests.
        previousServer = GetPluginInstance()->GetNtpServer();
        GetPluginInstance()->SetNtpServer(Wanted);
        d.UseProtocol(hik::ApiModeLegacy, hik::DeviceTypeIPCamera, 0);
    }
    // Restoring here rather than at the end of a test body also covers a failed ASSERT, which
    // returns from the body early.
    ~TimeTest() override { GetPluginInstance()->SetNtpServer(previousServer); }

    // The device already uses the wanted server, so the time handler asks for no NTP rewrite.
    void KnowWantedServer() { d.device->SetDeviceNtpServer(Wanted); }

    // Returns the first PUT to the path, or null. The pointer leads into d.requests, so it must
    // not be used after that list is cleared or another request is recorded.
    const SRecordedRequest* Put(const std::string& path) const
    {
        for (const SRecordedRequest& r : d.requests)
            if (r.method == "PUT" && r.path == path)
                return &r;
        return nullptr;
    }

    deviceharness::Device d;
    std::string previousServer;
};

// The zone keeps its name and its style of offset: "CST-8:00:00" becomes "CST+0:00:00", while
// "EST5EDT" loses its daylight part and becomes "EST+0". A zone already at zero causes no write.
TEST_F(TimeTest, TheZoneBecomesZeroOffsetOnlyWhenThePluginManagesIt)
{
    struct Case {
        const char* zone;
        const char* oem;      // "OstrelStandardIN" leaves the zone to the camera
        const char* expected; // null: not written
    } cases[] = {
        {"CST-8:00:00", "", "CST+0:00:00"},
        {"EST5EDT", "", "EST+0"},
        {"EST+0", "", nullptr},
        {"CST+0:00:00", "", nullptr},
        {"CST-8:00:00", "OstrelStandardIN", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " oem '" + c.oem + "'");
        // Both resets are needed between cases. The first drops recorded requests; the second
        // forgets that the time path was written, which would otherwise block the PUT of the next
        // case.
        d.requests.clear();
        d.device->Rewrites().Clear();
        d.device->SetOem(c.oem);
        // Without this the handler would also fetch the NTP server list, and the cases that expect
        // no request at all would fail.
        KnowWantedServer();
        Reply reply(TimeDocument("NTP", c.zone));
        EXPECT_TRUE(d.Protocol().OnTime(reply.Handle()));
        const SRecordedRequest* put = Put("System/time");
        // The mode is already NTP and the zone is either right or left to the camera, so nothing
        // is left to change.
        if (c.expected == nullptr) {
            EXPECT_TRUE(d.requests.empty());
            continue;
        }
        // Must be an ASSERT, since the following checks dereference the pointer.
        ASSERT_NE(nullptr, put);
        // Searching for the whole element, closing tag included, keeps "EST+0" from matching a
        // longer value such as "EST+0:00:00".
        EXPECT_NE(std::string::npos, put->body.find(std::string("<timeZone>") + c.expected + "</timeZone>"))
            << put->body;
        EXPECT_NE(std::string::npos, put->body.find("<timeMode>NTP</timeMode>")) << put->body;
    }
}

TEST_F(TimeTest, TheTimeModeBecomesNtpAndADocumentWithoutOneIsNeverWritten)
{
    KnowWantedServer();
    // This OEM value takes the zone out of play, so the mode alone causes the write. The zone must
    // then come back in the body unchanged, still at -8.
    d.device->SetOem("OstrelStandardIN");
    Reply manual(TimeDocument("manual", "CST-8:00:00"));
    EXPECT_TRUE(d.Protocol().OnTime(manual.Handle()));
    ASSERT_EQ(std::vector<std::string>{"PUT System/time"}, d.Lines());
    EXPECT_NE(std::string::npos, d.requests[0].body.find("<timeMode>NTP</timeMode>"));
    EXPECT_NE(std::string::npos, d.requests[0].body.find("<timeZone>CST-8:00:00</timeZone>"));

    d.requests.clear();
    d.device->Rewrites().Clear();
    // With the zone managed again, "CST-8:00:00" would be a reason to write. That nothing is sent
    // shows that a missing mode stops the zone change too.
    d.device->SetOem("");
    Reply noMode(TimeDocument("", "CST-8:00:00"));
    EXPECT_TRUE(d.Protocol().OnTime(noMode.Handle())) << "true whatever was written";
    // An empty mode element counts the same as a missing one.
    Reply empty("<Time><timeMode/></Time>");
    EXPECT_TRUE(d.Protocol().OnTime(empty.Handle()));
    Reply other("<Other/>");
    EXPECT_TRUE(d.Protocol().OnTime(other.Handle()));
    // The list is not cleared between the three replies, so this one check covers them all.
    EXPECT_TRUE(d.requests.empty());
}

TEST_F(TimeTest, TheTimeReplyAsksForTheNtpRewriteBeforeItsOwnPutAndClearsTheSettingsBits)
{
    // 7 is binary 111 and the test ends with 1, so the reply clears the bits worth 2 and 4 and
    // leaves the lowest bit alone.
    d.device->SetConfigMode(7);
    Reply reply(TimeDocument("manual", "CST+0:00:00"));
    EXPECT_TRUE(d.Protocol().OnTime(reply.Handle()));
    // The zone is already zero, so the PUT comes from the mode alone. The GET appears because this
    // test never tells the device object about the wanted server. The extra parentheses stop the
    // macro from splitting at the comma inside the braces.
    EXPECT_EQ((std::vector<std::string>{"GET System/time/ntpServers", "PUT System/time"}), d.Lines());
    // The wanted server is stored on the device object by the time OnTime returns; the test has
    // handed over no server list yet.
    EXPECT_EQ(Wanted, d.device->GetDeviceNtpServer());
    EXPECT_EQ(1u, d.device->GetConfigMode());
}

TEST_F(TimeTest, TheNtpServerReplyTellsWhichServerTheDeviceUses)
{
    Reply reply("<NTPServerList><NTPServer><id>1</id><ipAddress>10.9.8.7</ipAddress></NTPServer></NTPServerList>");
    EXPECT_FALSE(d.Protocol().OnNtpServers(reply.Handle()));
    EXPECT_EQ("10.9.8.7", d.device->GetDeviceNtpServer());
    Reply none("<NTPServerList><NTPServer><id>1</id><ipAddress/></NTPServer></NTPServerList>");
    EXPECT_FALSE(d.Protocol().OnNtpServers(none.Handle()));
    EXPECT_EQ("", d.device->GetDeviceNtpServer());
}

// Runs one server list through UpdateNtpServer at a time and hands back the body written, so that
// each test can be a table of replies and expected fragments.
class NtpRewriteTest : public TimeTest {
protected:
    // The body PUT to the NTP path for the reply, or "" when nothing was written.
    std::string Update(const std::string& xml)
    {
        d.requests.clear();
        // Makes each call look like the first on a connection. A test of the once-only rule must
        // therefore make its second call without this helper.
        d.device->Rewrites().Clear();
        // The rewrite takes its target from the device object. The plug-in's own setting stays at
        // the fixture's address even when a test changes the member.
        d.device->SetDeviceNtpServer(wanted);
        Reply reply(xml);
        // The result is false whether or not a PUT was sent, so it says nothing about a write.
        EXPECT_FALSE(d.Protocol().UpdateNtpServer(reply.Handle()));
        const SRecordedRequest* put = Put("System/time/ntpServers");
        EXPECT_LE(d.requests.size(), 1u);
        return put != nullptr ? put->body : std::string();
    }

    // A changeable copy of the constant, so that a test can try servers that must be refused.
    std::string wanted = Wanted;
};

std::string Entry(const std::string& inner)
{
    return "<NTPServerList><NTPServer>" + inner + "</NTPServer></NTPServerList>";
}

// The format element decides. A host name entry is converted, an address entry is changed if the
// address differs or the interval is 0, and an entry with a missing or unknown format is left
// alone even when its address is wrong. An interval of 60 is kept, while 0 becomes 1440. An empty
// list gets a new entry with id 1.
TEST_F(NtpRewriteTest, TheFirstEntryIsBroughtToTheIpAddressFormWithTheWantedServer)
{
    struct Case {
        const char* name;
        std::string reply;
        std::vector<std::string> written; // fragments of the body; empty: not written
        // Fragments that must be gone from the body. They are checked only for cases that expect a
        // write.
        std::vector<std::string> absent;
    } cases[] = {
        {"host name with interval 0",
         Entry("<id>1</id><addressingFormatType>hostname</addressingFormatType><hostName>pool.example</hostName>"
               "<Extensions><synchronizeInterval>0</synchronizeInterval></Extensions>"),
         {"<addressingFormatType>ipaddress</addressingFormatType>", "<ipAddress>192.0.2.10</ipAddress>",
          "<synchronizeInterval>1440</synchronizeInterval>"},
         {"hostName"}},
        {"host name next to an address keeps one address",
         Entry("<addressingFormatType>hostname</addressingFormatType><hostName>pool.example</hostName>"
               "<ipAddress>0.0.0.0</ipAddress>"),
         {"<ipAddress>192.0.2.10</ipAddress>"},
         {"hostName", "0.0.0.0"}},
        {"wanted address, interval 60",
         Entry("<addressingFormatType>ipaddress</addressingFormatType><ipAddress>192.0.2.10</ipAddress>"
               "<Extensions><synchronizeInterval>60</synchronizeInterval></Extensions>"),
         {},
         {}},
        {"another address",
         Entry("<addressingFormatType>ipaddress</addressingFormatType><ipAddress>10.0.0.1</ipAddress>"),
         {"<ipAddress>192.0.2.10</ipAddress>"},
         {"10.0.0.1"}},
        {"wanted address, interval 0",
         Entry("<addressingFormatType>ipaddress</addressingFormatType><ipAddress>192.0.2.10</ipAddress>"
               "<Extensions><synchronizeInterval>0</synchronizeInterval></Extensions>"),
         {"<synchronizeInterval>1440</synchronizeInterval>", "<ipAddress>192.0.2.10</ipAddress>"},
         {}},
        {"empty list",
         "<NTPServerList/>",
         {"<NTPServer>\n<id>1</id>\n<addressingFormatType>ipaddress</addressingFormatType>\n"
          "<ipAddress>192.0.2.10</ipAddress>\n</NTPServer>"},
         {}},
        {"ipaddress form without an address", Entry("<addressingFormatType>ipaddress</addressingFormatType>"), {}, {}},
        {"host name form without a host name", Entry("<addressingFormatType>hostname</addressingFormatType>"), {}, {}},
        {"no format", Entry("<ipAddress>10.0.0.1</ipAddress>"), {}, {}},
        {"unknown format",
         Entry("<addressingFormatType>ipv6address</addressingFormatType><ipAddress>10.0.0.1</ipAddress>"),
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = Update(c.reply);
        if (c.written.empty()) {
            EXPECT_EQ("", body);
            continue;
        }
        // Each fragment is looked up separately, so the order of elements matters only inside a
        // fragment that spans several of them, as in the empty list case.
        for (const std::string& fragment : c.written)
            EXPECT_NE(std::string::npos, body.find(fragment)) << body;
        for (const std::string& fragment : c.absent)
            EXPECT_EQ(std::string::npos, body.find(fragment)) << body;
    }
}

// A wrong root element differs from an empty list: the empty list gets an entry added, while this
// reply is dropped with a warning.
TEST_F(NtpRewriteTest, AListWithoutTheListElementIsLoggedAndNotWritten)
{
    EXPECT_EQ("", Update("<ResponseStatus><statusCode>4</statusCode></ResponseStatus>"));
    const std::vector<std::string> warnings = deviceharness::LogLines(LogWarning);
    // Guards the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ("(10.1.2.3) - UpdateNtpServer called with invalid XML.", warnings.back());
}

TEST_F(NtpRewriteTest, AWantedServerThatIsNotAnIpv4AddressIsNeverWritten)
{
    const std::string other =
        Entry("<addressingFormatType>ipaddress</addressingFormatType><ipAddress>10.0.0.1</ipAddress>");
    // Nothing at all, a host name, an IPv6 address, and a dotted form whose last part, 300, is
    // above 255.
    for (const char* server : {"", "ntp.example", "2001:db8::1", "192.0.2.300"}) {
        SCOPED_TRACE(server);
        wanted = server;
        EXPECT_EQ("", Update(other));
        // The refusal must hold on both routes, changing an existing entry and adding one to an
        // empty list.
        EXPECT_EQ("", Update("<NTPServerList/>"));
    }
    const std::vector<std::string> warnings = deviceharness::LogLines(LogWarning);
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(std::string::npos, warnings.back().find("is not an IPv4 address")) << warnings.back();
}

TEST_F(NtpRewriteTest, APathIsWrittenOncePerConnectionUnlessTheHostWantsAnotherServer)
{
    const std::string other =
        Entry("<addressingFormatType>ipaddress</addressingFormatType><ipAddress>10.0.0.1</ipAddress>");
    EXPECT_NE("", Update(other));
    // The device answered with its old entry again: no second write on this connection.
    Reply again(other);
    // Only the requests are cleared. The claim on the path made by the first write stays, and that
    // is what this step tests.
    d.requests.clear();
    EXPECT_FALSE(d.Protocol().UpdateNtpServer(again.Handle()));
    EXPECT_TRUE(d.requests.empty());
    EXPECT_NE(std::string::npos, deviceharness::LogLines(LogWarning).back().find("already written"));

    // The host names another server: the list is fetched and written once more.
    GetPluginInstance()->SetNtpServer("192.0.2.11");
    // The change of server sends a GET by itself and releases the claim, so the next list handed
    // over can be written again.
    d.device->OnNtpServerChanged();
    EXPECT_EQ(std::vector<std::string>{"GET System/time/ntpServers"}, d.Lines());
    Reply third(other);
    EXPECT_FALSE(d.Protocol().UpdateNtpServer(third.Handle()));
    // The GET is still at index 0, so the PUT is read from index 1.
    ASSERT_EQ(2u, d.requests.size());
    EXPECT_NE(std::string::npos, d.requests[1].body.find("<ipAddress>192.0.2.11</ipAddress>"));

    // A new connection may write every path again.
    d.device->StopConnection();
    // The write just above had claimed the path again, so a false result here shows that ending
    // the connection dropped the claim.
    EXPECT_FALSE(d.device->Rewrites().IsClaimed("System/time/ntpServers"));
}

TEST(OsdDatetime, AnEnabledOverlayIsSwitchedOffAtTheInputsOwnPath)
{
    deviceharness::Device d;
    d.UseProtocol(hik::ApiModeLegacy, hik::DeviceTypeDVRDVS, 0);
    // The expected path below belongs to this dialect, so a wrong setup stops the test here rather
    // than showing up as a path mismatch.
    ASSERT_EQ(hik::ApiKindLegacyEncoder, d.Protocol().GetApiKind());
    Reply on("<OsdDatetime><enabled>true</enabled></OsdDatetime>");
    // Inputs count from 0 and channels in the path from 1, so input 1 is written at channel 2.
    EXPECT_FALSE(d.Protocol().OnOsdDatetime(on.Handle(), 1));
    ASSERT_EQ(std::vector<std::string>{"PUT Video/inputs/channels/2/osdDatetime"}, d.Lines());
    EXPECT_NE(std::string::npos, d.requests[0].body.find("<enabled>false</enabled>"));

    d.requests.clear();
    // Only the exact lower-case "true" counts as switched on; "TRUE" and a missing element both
    // lead to no write.
    for (const char* xml : {"<OsdDatetime><enabled>false</enabled></OsdDatetime>",
                            "<OsdDatetime><enabled>TRUE</enabled></OsdDatetime>", "<OsdDatetime/>"}) {
        Reply off(xml);
        EXPECT_FALSE(d.Protocol().OnOsdDatetime(off.Handle(), 0));
    }
    EXPECT_TRUE(d.requests.empty());
}

TEST(OsdDatetime, PathsOfBothDialects)
{
    deviceharness::Device d;
    d.UseProtocol(hik::ApiModeIsapi, hik::DeviceTypeIPCamera, hik::ProbeFound);
    // The bank shifts the channel number: input 1 gives channel 6 here, against channel 2 in the
    // test above, which sets no bank.
    d.device->SetBank(2);
    EXPECT_EQ("ISAPI/System/Video/inputs/channels/6/overlays/dateTimeOverlay", d.Protocol().GetOsdDatetimePath(1));
    EXPECT_STREQ("ISAPI/System/time", d.Protocol().GetTimePath());
    EXPECT_STREQ("ISAPI/System/time/ntpServers", d.Protocol().GetNtpServersPath());
}

} // namespace
