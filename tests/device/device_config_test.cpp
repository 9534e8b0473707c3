/*
 * Checks how a Device element is laid over the connection a device already has, and which flags
 * tell the caller what differs. ReadDeviceConfig takes the element, the earlier SDeviceConnection
 * and a log prefix, and returns the new connection together with the differences; the fixture's
 * Read() parses XML text and makes that call. Configured() supplies an earlier state to compare
 * with, while the plain member current stands for a device that was never configured. The option
 * text, the option table and the HttpConfig attribute are also tested by themselves, without the
 * fixture. Tests that count log lines open a hostcapture::Scope first and then look through the
 * captured packets.
 */
#include "device/DeviceConfig.h"

#include "../network/HostCapture.h"

#include <gtest/gtest.h>

#include <tinyxml.h>

#include <memory>
#include <string>

namespace {

// Stands in for the host's cipher: "enciphering" reverses the text.
std::shared_ptr<ipcam::Cryptographer> ReversingCipher()
{
    auto reverse = [](const std::string& text) {
        return std::optional<std::string>(std::string(text.rbegin(), text.rend()));
    };
    // Reversing twice gives the text back, so one function serves for both directions.
    return std::make_shared<ipcam::Cryptographer>(reverse, reverse);
}

// Owns the parsed document; the reference from operator* is valid only as long as this object
// lives. The text must contain a root element, since operator* dereferences it unchecked.
class Element {
public:
    explicit Element(const std::string& xml)
    {
        doc_.Parse(xml.c_str());
        EXPECT_FALSE(doc_.Error()) << xml;
    }
    const TiXmlElement& operator*() const { return *doc_.RootElement(); }

private:
    TiXmlDocument doc_;
};

class DeviceConfigTest : public ::testing::Test {
protected:
    DeviceConfigTest()
    {
        // The cipher and the tag belong to the starting state so that an element with a stored,
        // enciphered password can be read against it.
        current.credentials.crypto = ReversingCipher();
        current.credentials.encryptTag = ipcam::EncryptTag;
    }

    // A device that an earlier element configured: enabled, HTTPS only, admin/secret.
    SDeviceConnection Configured()
    {
        // A copy of current, so it shares the same cipher object.
        SDeviceConnection c = current;
        c.enabled = true;
        c.address.host = "10.0.0.5";
        c.address.port = 443;
        c.address.httpMode = ipcam::HttpConfigHttps;
        c.address.ParseOptions("#bank=2");
        // The mode is kept twice, in the address and in the connection, and the tests check both.
        // They have to agree here, or the starting state would already contain a difference.
        c.httpMode = ipcam::HttpConfigHttps;
        c.credentials.userName = "admin";
        c.credentials.SetPassword("secret");
        return c;
    }

    SDeviceConfigUpdate Read(const std::string& xml, const SDeviceConnection& from)
    {
        // The element is gone when Read() returns, so the update has to hold its own copies of
        // what it took from it.
        Element element(xml);
        return ReadDeviceConfig(*element, from, "(10.0.0.5)");
    }

    SDeviceConnection current;
};

TEST_F(DeviceConfigTest, ANewDeviceWithoutEnabledStaysDisabled)
{
    SDeviceConfigUpdate u = Read(R"(<Device ipAddress="10.0.0.5" Port="80" username="admin" password="pw"/>)", current);
    EXPECT_FALSE(u.connection.enabled);
    EXPECT_FALSE(u.enabledChanged);
    EXPECT_EQ(u.connection.address.host, "10.0.0.5");
    // Only the host counts as different: Port 80 is what an unconfigured connection already has.
    EXPECT_EQ(u.addressDiff, uint32_t(ipcam::SDeviceAddress::DiffHost));
    EXPECT_TRUE(u.credentialsChanged);
    EXPECT_EQ(u.connection.credentials.password, "pw");
    // Rebuild and changed are set by the new address and credentials even though the device stays
    // disabled.
    EXPECT_TRUE(u.rebuild);
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.connection.httpMode, uint32_t(ipcam::HttpConfigHttp));
}

TEST_F(DeviceConfigTest, DisablingKeepsTheHttpMode)
{
    // The element repeats what Configured() holds except for Enabled, so the rebuild can come only
    // from switching off.
    SDeviceConnection from = Configured();
    SDeviceConfigUpdate u = Read(R"(<Device Enabled="0" ipAddress="10.0.0.5#bank=2" Port="443" HttpConfig="3"
                                    username="admin" password="secret"/>)",
                                 from);
    EXPECT_FALSE(u.connection.enabled);
    EXPECT_TRUE(u.enabledChanged);
    EXPECT_EQ(u.connection.httpMode, uint32_t(ipcam::HttpConfigHttps));
    EXPECT_TRUE(u.rebuild);

    // Attributes that are absent keep their values; switching off alone must not reset either copy
    // of the mode.
    u = Read(R"(<Device Enabled="0"/>)", from);
    EXPECT_EQ(u.connection.httpMode, uint32_t(ipcam::HttpConfigHttps)) << "without HttpConfig too";
    EXPECT_EQ(u.connection.address.httpMode, uint32_t(ipcam::HttpConfigHttps));
    EXPECT_TRUE(u.rebuild);
    EXPECT_TRUE(u.changed);
}

// The host repeats the whole Device element with each change: only another HTTP mode rebuilds.
TEST_F(DeviceConfigTest, OnlyAnotherHttpConfigRebuildsTheConnection)
{
    SDeviceConnection from = Configured();
    SDeviceConfigUpdate u = Read(R"(<Device Enabled="1" ipAddress="10.0.0.5#bank=2" Port="443" HttpConfig="3"
                                    username="admin" password="secret"/>)",
                                 from);
    // Each attribute equals the stored one, so no difference may be reported. Otherwise each
    // repeated element would drop a working connection.
    EXPECT_EQ(u.addressDiff, 0u);
    EXPECT_FALSE(u.credentialsChanged);
    EXPECT_FALSE(u.enabledChanged);
    EXPECT_EQ(u.httpConfig, 3u);
    EXPECT_FALSE(u.rebuild) << "the mode the device already has";
    EXPECT_FALSE(u.changed);

    u = Read(R"(<Device Enabled="1" ipAddress="10.0.0.5#bank=2" Port="443" HttpConfig="1"
                username="admin" password="secret"/>)",
             from);
    EXPECT_EQ(u.httpConfig, 1u);
    EXPECT_TRUE(u.rebuild);
    EXPECT_TRUE(u.changed);

    // The same element without HttpConfig changes nothing.
    u = Read(R"(<Device Enabled="1" ipAddress="10.0.0.5#bank=2" Port="443" username="admin" password="secret"/>)",
             from);
    EXPECT_FALSE(u.rebuild);
    EXPECT_FALSE(u.changed);
}

TEST_F(DeviceConfigTest, UnusableAttributesAreLoggedAndSkippedOneByOne)
{
    hostcapture::Scope capture;
    SDeviceConnection from = Configured();
    // Three attributes are unusable: "yes" and "http" are not numbers, and 7 is outside the modes
    // 1 to 3. Each keeps its old value while the host, the user name and OEM from the same element
    // are taken.
    SDeviceConfigUpdate u =
        Read(R"(<Device Enabled="yes" Port="http" HttpConfig="7" ipAddress="10.0.0.6#bank=2" username="op"
                password="secret" OEM="Brand"/>)",
             from);
    EXPECT_TRUE(u.connection.enabled) << "Enabled kept";
    EXPECT_EQ(u.connection.address.port, 443) << "Port kept";
    EXPECT_EQ(u.connection.address.httpMode, uint32_t(ipcam::HttpConfigHttps)) << "address mode kept";
    EXPECT_EQ(u.connection.httpMode, uint32_t(ipcam::HttpConfigHttps));
    // 0 means that the element named no usable mode.
    EXPECT_EQ(u.httpConfig, 0u);
    EXPECT_EQ(u.connection.address.host, "10.0.0.6") << "the rest still applies";
    EXPECT_EQ(u.connection.credentials.userName, "op");
    EXPECT_TRUE(u.oemPresent);
    EXPECT_EQ(u.oem, "Brand");

    std::vector<hostcapture::Sent> logs = hostcapture::OfType(HostPacketLog);
    // An assertion that stops the test, because logs[0] is read below.
    ASSERT_EQ(logs.size(), 3u);
    for (const hostcapture::Sent& log : logs) {
        EXPECT_EQ(log.level, 50);
        EXPECT_EQ(log.text.find("(10.0.0.5) - Ignoring the Device attribute "), 0u) << log.text;
        // The element carries the password, so the log line must quote the bad attribute alone and
        // not the element.
        EXPECT_EQ(log.text.find("secret"), std::string::npos);
    }
    EXPECT_NE(logs[0].text.find("Enabled=\"yes\""), std::string::npos);

    // Emptied so that the count below covers the second element only.
    hostcapture::Packets().clear();
    u = Read(R"(<Device HttpConfig="0" Port="70000" Enabled=""/>)", from);
    EXPECT_EQ(u.connection.address.httpMode, uint32_t(ipcam::HttpConfigHttps)) << "0 names no mode";
    EXPECT_EQ(u.connection.address.port, 443);
    // The two lines are for Port 70000, which does not fit in 16 bits, and for the empty Enabled.
    EXPECT_EQ(hostcapture::OfType(HostPacketLog).size(), 2u) << "HttpConfig 0 is quietly none";
}

TEST_F(DeviceConfigTest, AnAddressThatIsNoHostIsRefused)
{
    hostcapture::Scope capture;
    SDeviceConnection from = Configured();
    // One text each with a path, a query, a user part, a space and a backslash.
    const char* const refused[] = {"evil.example/ISAPI#bank=1", "evil.example?x", "user@evil.example",
                                   "10.0.0.5 10.0.0.6", "evil.example\\x"};
    // The attributes are set directly, so the texts reach the reader as they stand, with no XML
    // parsing in between.
    for (const char* host : refused) {
        TiXmlElement element("Device");
        element.SetAttribute("ipAddress", host);
        element.SetAttribute("Port", "8443");
        SDeviceConfigUpdate u = ReadDeviceConfig(element, from, "(10.0.0.5)");
        EXPECT_EQ(u.connection.address.host, "10.0.0.5") << host;
        // The options fall with the host: the first text asks for bank 1, yet "#bank=2" stays.
        EXPECT_EQ(u.connection.address.OptionsText(), "#bank=2") << host;
        EXPECT_EQ(u.connection.address.port, 8443) << "the port still applies: " << host;
    }
    EXPECT_EQ(hostcapture::OfType(HostPacketLog).size(), 5u);

    // The empty text is accepted as well and clears the host; it does not count as a missing
    // attribute.
    const char* const accepted[] = {"cam-1.example.com", "192.168.1.64", "[fe80::1%eth0]", "fe80::1", ""};
    for (const char* host : accepted) {
        TiXmlElement element("Device");
        element.SetAttribute("ipAddress", host);
        EXPECT_EQ(ReadDeviceConfig(element, from, "(10.0.0.5)").connection.address.host, host);
    }
}

TEST_F(DeviceConfigTest, OptionsAreEvaluatedOnlyWhenTheAddressChanged)
{
    SDeviceConnection from = Configured();
    SDeviceConfigUpdate u = Read(R"(<Device ipAddress="10.0.0.5#support=isapi#bank=3" Port="443"/>)", from);
    // Host and port are the same, so the options are the only difference, and that is enough for a
    // rebuild.
    EXPECT_EQ(u.addressDiff, uint32_t(ipcam::SDeviceAddress::DiffOptions));
    EXPECT_EQ(u.options.apiOverride, 2);
    EXPECT_EQ(u.options.bank, 3);
    EXPECT_TRUE(u.options.keepOsd);
    // The text is not kept as written: bank was given last and comes out first.
    EXPECT_EQ(u.connection.address.OptionsText(), "#bank=3#support=isapi");
    EXPECT_TRUE(u.rebuild);

    u = Read(R"(<Device ipAddress="10.0.0.5#bank=7" Port="443"/>)", from);
    // A refused value does not leave the earlier bank 2 in place; evaluation starts from the
    // defaults, so the bank is 1.
    EXPECT_EQ(u.options.bank, 1) << "bank 7 is no option";
    EXPECT_EQ(u.connection.address.OptionsText(), "");

    u = Read(R"(<Device ipAddress="10.0.0.5#bank=2" Port="443"/>)", from);
    EXPECT_EQ(u.addressDiff, 0u);
    // The options in such an update were not evaluated, so a caller must look at addressDiff
    // before using them.
    EXPECT_TRUE(u.optionEntries.empty()) << "an unchanged address is not evaluated";
    EXPECT_FALSE(u.rebuild);
}

TEST(DeviceOptions, EvaluateTheOptionText)
{
    struct Case {
        const char* text;
        int apiOverride;
        int bank;
        bool keepOsd;
        int timeZone;
        size_t entries;
    };
    // Values that are not recognised still count as entries: "#support=other#osd_override=off" has
    // two, yet leaves the defaults. osd_override=on turns keepOsd off. In the last text only two
    // of the four pieces become entries, and bank is still read as 2.
    const Case cases[] = {
        {"", 0, 1, true, 0, 0},
        {"#support=legacy", 1, 1, true, 0, 1},
        {"#support=isapi#bank=4#osd_override=on#timezone=camera", 2, 4, false, 1, 4},
        {"#timezone=server#transport=tcp", 0, 1, true, 2, 2},
        {"#support=other#osd_override=off", 0, 1, true, 0, 2},
        {"#a=b=c#=#bank#bank=2", 0, 2, true, 0, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> entries;
        SDeviceOptions o = EvaluateDeviceOptions(c.text, &entries);
        EXPECT_EQ(o.apiOverride, c.apiOverride) << c.text;
        EXPECT_EQ(o.bank, c.bank) << c.text;
        EXPECT_EQ(o.keepOsd, c.keepOsd) << c.text;
        EXPECT_EQ(o.timeZoneMode, c.timeZone) << c.text;
        EXPECT_EQ(entries.size(), c.entries) << c.text;
    }
}

TEST(DeviceOptions, TheTableRestrictsTheAddressOptions)
{
    // The next lines index the table up to 6, so a shorter one has to stop the test. The count
    // also matters elsewhere: the descriptor shortage test passes a literal 7 with this table.
    ASSERT_EQ(kDeviceOptionCount, 7u);
    EXPECT_STREQ(DeviceOptionTable[0], "transport:tcp,udp,rtsph,rtsphs");
    EXPECT_STREQ(DeviceOptionTable[6], "timezone:camera,server");
    ipcam::SDeviceAddress address(ipcam::HttpConfigHttp, "", 80, DeviceOptionTable, kDeviceOptionCount);
    // Each table entry is a name followed by its permitted values. transport=rtsphs is listed and
    // stays; colour=red and getparameter_override=maybe are dropped without harming the others.
    address.ParseOptions("#transport=rtsphs#colour=red#timestamp=rtcp#getparameter_override=maybe");
    EXPECT_EQ(address.OptionsText(), "#timestamp=rtcp#transport=rtsphs");
}

TEST_F(DeviceConfigTest, CredentialsCompareByNameAndClearPassword)
{
    SDeviceConnection from = Configured();
    // The stored form: the enciphered password in Base64 ("terces" is "secret" reversed).
    SDeviceConfigUpdate u = Read(R"(<Device username="admin" password="dGVyY2Vz" encrypt="CED2203"/>)", from);
    // The comparison is made on the clear text: Base64 decoding gives "terces", the cipher turns
    // it into "secret", and that equals the stored password. Comparing the raw attribute would
    // report a change each time the stored form is applied.
    EXPECT_FALSE(u.credentialsChanged);
    EXPECT_FALSE(u.changed);

    u = Read(R"(<Device username="admin" password="other"/>)", from);
    EXPECT_TRUE(u.credentialsChanged);
    EXPECT_EQ(u.connection.credentials.password, "other");
    EXPECT_TRUE(u.rebuild);
    // Compares the pointers: the new connection must carry the same cipher object, or later stored
    // passwords could not be deciphered.
    EXPECT_EQ(u.connection.credentials.crypto, from.credentials.crypto) << "the crypto manager is shared";
}

TEST(DeviceConfig, HttpConfigAttribute)
{
    struct Case {
        const char* xml;
        uint32_t mode;
    };
    // Only 1 to 3 are modes. Zero, values beside the range, text and a missing attribute all read
    // as 0, so a caller cannot tell them apart by the result.
    const Case cases[] = {
        {"<Device HttpConfig=\"1\"/>", 1}, {"<Device HttpConfig=\"2\"/>", 2},
        {"<Device HttpConfig=\"3\"/>", 3}, {"<Device HttpConfig=\"0\"/>", 0},
        {"<Device HttpConfig=\"4\"/>", 0}, {"<Device HttpConfig=\"-1\"/>", 0},
        {"<Device HttpConfig=\"x\"/>", 0}, {"<Device/>", 0},
    };
    for (const Case& c : cases) {
        TiXmlDocument doc;
        doc.Parse(c.xml);
        EXPECT_EQ(ReadHttpConfig(doc.RootElement()), c.mode) << c.xml;
    }
    // A null element is allowed and reads as no mode.
    EXPECT_EQ(ReadHttpConfig(nullptr), 0u);
    TiXmlElement element("Device");
    WriteHttpConfig(2, &element);
    EXPECT_STREQ(element.Attribute("HttpConfig"), "2");
}

} // namespace
