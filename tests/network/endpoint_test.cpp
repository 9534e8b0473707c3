/*
 * Checks option text, device addresses, endpoint URLs and XML attribute readers through their
 * visible results. Option text is parsed into a map that may be restricted by a table of allowed
 * names and values, and a device address carries such a map beside its host, port and HTTP mode.
 * The address tests reuse one object through successive XML reads, so later expectations rely on
 * what earlier reads left behind.
 */
#include "network/Endpoint.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <tinyxml2.h>

using ipcam::SDeviceAddress;
using ipcam::SEndpoint;

namespace {

// The device controller's kind of table: several names, one with a wildcard.
const char* const kTable[] = {"transport:tcp,udp,rtsph,rtsphs", "bank:1,2,3", "osd_override:on", "name:*"};

TEST(OptionMapTest, ParseCasesAgainstARestrictedTable)
{
    // In these cases result 1 means a name the table lacks and 2 a listed name with a refused
    // value. Only the second kind marks the map invalid, and neither stops later entries: in
    // "#transport=ftp#colour=x#bank=3" the codes are 2, then 1, and bank is still stored.
    struct Case {
        const char* text;
        int result;
        const char* written;
        bool invalid;
    } cases[] = {
        {"#transport=TCP&bank=2", 0, "#bank=2#transport=tcp", false},
        {"#transport=ftp", 2, "", true},
        {"#colour=red", 1, "", false},
        {"#transport=udp#transport=tcp", 0, "#transport=tcp", false},
        {"#transport==udp", 0, "#transport=udp", false}, // runs of '=' count once
        {"#transport=udp=tcp#bank", 0, "", false},       // malformed entries are skipped
        {"#=", 1, "", false},                            // empty name: not in the table
        {"#osd_override=off", 2, "", true},
        {"#name=Anything", 0, "#name=anything", false},
        {"#transport=ftp#colour=x#bank=3", 1, "#bank=3", true}, // the last refusal's code
        {"", 0, "", false},
    };
    for (const Case& c : cases) {
        OptionMap map(kTable, 4);
        // Set skips the table check, so a name outside kTable can be planted here to show that
        // Parse starts from an empty map, even for empty text.
        map.Set("stale", "x");
        EXPECT_EQ(map.Parse(c.text), c.result) << c.text;
        EXPECT_EQ(map.ToString(), c.written) << c.text;
        EXPECT_EQ(map.IsInvalid(), c.invalid) << c.text;
        EXPECT_EQ(map.Get("stale"), "") << "Parse clears earlier values: " << c.text;
    }
}

TEST(OptionMapTest, UnrestrictedAndAccessors)
{
    OptionMap map;
    EXPECT_FALSE(map.IsRestricted());
    // '&' separates entries just as '#' does. A lone "=" is kept as an empty name with an empty
    // value, while "x=y=z" is dropped as malformed without changing the result.
    EXPECT_EQ(map.Parse("A=B&=&x=y=z"), 0);
    EXPECT_EQ(map.Get("a"), "b");
    EXPECT_EQ(map.ToString(), "#=#a=b");

    OptionMap restricted(kTable, 4);
    restricted.Parse("#transport=ftp");
    std::string out = "keep";
    // A refused value is reported apart from a name that was never given, and in both cases the
    // output string stays untouched.
    EXPECT_EQ(restricted.TryGet("transport", out), OptionMap::TryGetInvalid);
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(restricted.Get("transport"), "");
    EXPECT_EQ(restricted.TryGet("bank", out), OptionMap::TryGetMissing);
    // The name counts as replaced, not added, although its earlier value was refused.
    EXPECT_EQ(restricted.Set("transport", "TCP"), OptionMap::SetReplaced); // no folding, no check
    EXPECT_EQ(restricted.TryGet("transport", out), OptionMap::TryGetFound);
    EXPECT_EQ(out, "TCP");
    EXPECT_EQ(restricted.Set("new", "v"), OptionMap::SetAdded);
    EXPECT_EQ(restricted.Erase("new"), OptionMap::EraseRemoved);
    EXPECT_EQ(restricted.Erase("new"), OptionMap::EraseNone);

    const char* const noValues[] = {"lonely", "transport:udp", "transport:tcp"};
    OptionMap later(noValues, 3);
    // A descriptor with no value list does not admit its name, hence 1 and not 2.
    EXPECT_EQ(later.Parse("#lonely=1"), 1);
    EXPECT_EQ(later.Parse("#transport=udp"), 2) << "a later descriptor replaces the earlier set";
    const char* const none[] = {nullptr};
    // Both counts are 0, so the count alone does not decide restriction; a null first entry does
    // lift it.
    EXPECT_FALSE(OptionMap(none, 0).IsRestricted());
    EXPECT_TRUE(OptionMap(kTable, 0).IsRestricted());
}

TEST(DeviceAddressTest, XmlReadWriteAndCompare)
{
    SDeviceAddress address(1, "old", 80, kTable, 4);
    TiXmlElement element("Device");
    element.SetAttribute("ipAddress", "10.0.0.5#transport=TCP&bank=2");
    element.SetAttribute("Port", "8080");
    element.SetAttribute("HttpConfig", "3");
    ipcam::ReadAddressXml(address, &element);
    EXPECT_EQ(address.host, "10.0.0.5");
    EXPECT_EQ(address.port, 8080);
    EXPECT_EQ(address.httpMode, 3u);
    EXPECT_EQ(address.options.Get("transport"), "tcp");
    // Options are written in name order, so the text differs from what was read: bank now precedes
    // transport.
    EXPECT_EQ(address.OptionsText(), "#bank=2#transport=tcp");

    TiXmlElement out("Device");
    ipcam::WriteAddressXml(address, &out);
    EXPECT_STREQ(out.Attribute("ipAddress"), "10.0.0.5#bank=2#transport=tcp");
    EXPECT_STREQ(out.Attribute("Port"), "8080");
    EXPECT_STREQ(out.Attribute("HttpConfig"), "3");

    // Empty, non-numeric, too large for 16 bits, or negative: each leaves the port at 8080 from
    // the first read.
    for (const char* port : {"", "abc", "70000", "-1"}) {
        TiXmlElement bad("Device");
        bad.SetAttribute("Port", port);
        ipcam::ReadAddressXml(address, &bad);
        EXPECT_EQ(address.port, 8080) << port;
        EXPECT_EQ(address.host, "10.0.0.5") << "a missing ipAddress keeps the host";
    }
    TiXmlElement spaced("Device");
    spaced.SetAttribute("Port", "  81");
    ipcam::ReadAddressXml(address, &spaced);
    EXPECT_EQ(address.port, 81);

    SDeviceAddress same = address;
    EXPECT_EQ(address.Compare(same), 0u);
    EXPECT_TRUE(address.Equals(same));
    same.host = "10.0.0.6";
    same.ParseOptions("#bank=3");
    // Compare returns a bit mask in which differences add up, and 0 means equal.
    EXPECT_EQ(address.Compare(same), 0x10u | 0x1000u);
    // Start again from an equal copy, or the host and option bits would still be set.
    same = address;
    same.httpMode = 2;
    same.port = 1;
    EXPECT_EQ(address.Compare(same), 0x1u | 0x100u);

    TiXmlElement plain("Device");
    plain.SetAttribute("ipAddress", "cam.local");
    ipcam::ReadAddressXml(address, &plain);
    EXPECT_EQ(address.host, "cam.local");
    EXPECT_EQ(address.OptionsText(), "") << "an address without '#' clears the options";

    SDeviceAddress defaults(1, "h", 80);
    EXPECT_EQ(defaults.ParseOptions("#transport=tcp#bank=1"), 1);
    EXPECT_EQ(defaults.OptionsText(), "#transport=tcp");
}

TEST(EndpointTest, BaseUrls)
{
    // With four arguments, a second value of 2 gives https and 1 gives http. A third value of 2
    // swaps the given port for the scheme's default, so 8443 becomes 443 and is left out of the
    // URL, as is port 0. With three arguments, 1 gives https.
    struct Case {
        SEndpoint endpoint;
        const char* url;
    } cases[] = {
        {SEndpoint("cam", 2, 2, 8443), "https://cam/"},
        {SEndpoint("cam", 1, 2, 8080), "http://cam/"},
        {SEndpoint("cam", 1, 1, 81), "http://cam:81/"},
        {SEndpoint("cam", 2, 3, 444), "https://cam:444/"},
        {SEndpoint("cam", 1, 1, 0), "http://cam/"},
        {SEndpoint("cam", uint32_t(1), uint16_t(99)), "https://cam:99/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.endpoint.ToString(), c.url);
    // The stored port itself is replaced, not just the URL text.
    EXPECT_EQ(SEndpoint("cam", 2, 2, 1).port, 443);
    EXPECT_EQ(SEndpoint("cam", 1, 2, 1).port, 80);
}

TEST(AttributeReadersTest, ByteAndBool)
{
    tinyxml2::XMLDocument doc;
    doc.Parse("<e a=\"255\" b=\"256\" c=\"-1\" d=\"x\" t=\"1yes\" f=\"0\"/>");
    const tinyxml2::XMLElement* e = doc.RootElement();
    EXPECT_EQ(GetByteAttribute(e, "a", 7), 255);
    // Out-of-range numbers yield the fallback 7 instead of wrapping to 0 or 255.
    EXPECT_EQ(GetByteAttribute(e, "b", 7), 7);
    EXPECT_EQ(GetByteAttribute(e, "c", 7), 7);
    EXPECT_EQ(GetByteAttribute(e, "d", 7), 7);
    EXPECT_EQ(GetByteAttribute(e, "missing", 7), 7);
    // Each fallback is the opposite of the expected value, so a pass proves the attribute was
    // read; "1yes" counts as true.
    EXPECT_TRUE(GetBoolAttribute(e, "t", false));
    EXPECT_FALSE(GetBoolAttribute(e, "f", true));
    EXPECT_TRUE(GetBoolAttribute(e, "missing", true));
}

} // namespace
