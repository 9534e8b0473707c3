/*
 * Checks how analytic rules are written to XML, read back and compared. Data runs from a rule
 * through WriteAnalyticRule into a TinyXML element and back through ReadAnalyticRule, or from
 * literal XML through Doc into the reader. FullRule supplies the populated rule for the writing,
 * failure and equality tests, so a change to its values also needs a change to the expected XML
 * text. The reader has two ways to treat bad input: a malformed rule or OSD throws, while bad
 * metadata is dropped and an unusable flag reads as false.
 */
#include "device/AnalyticRule.h"
#include "tests/device/XmlTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

AnalyticRule FullRule()
{
    // The two colours appear in the expected XML as decimal numbers: 0xFF0000 is 16711680 and
    // 0x00FF00 is 65280. The second OSD carries an opacity of -1, which must be written as it is
    // and not clamped to 0.
    return AnalyticRule(12, "Line Cross", "", true, {EventMetadata("speed", "Speed", 3), EventMetadata("dir", "", 8)},
                        {RuleOsd(1, 50, 0xFF0000, 100, 0x00FF00), RuleOsd(2, -1, 0, 0, 7)}, false, "cam-1/rule-12");
}

AnalyticRule RoundTrip(const AnalyticRule& rule)
{
    TiXmlElement parent("Rules");
    WriteAnalyticRule(rule, parent);
    const TiXmlElement* written = parent.FirstChildElement("Rule");
    EXPECT_NE(written, nullptr);
    AnalyticRule read;
    ReadAnalyticRule(read, *written);
    return read;
}

// Starts from a populated rule, so a reader that fills fields before it fails is caught by the
// comparison. If nothing is thrown, the returned text matches none of the expected messages and
// the calling test fails.
std::string ThrownText(const std::string& xml)
{
    Doc doc(xml);
    AnalyticRule rule = FullRule();
    try {
        ReadAnalyticRule(rule, *doc.Root());
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(rule, FullRule()) << "a failed read must leave the output untouched";
        return error.what();
    }
    return "no exception";
}

TEST(AnalyticRuleXml, WritesAttributesAndChildrenInOrder)
{
    TiXmlElement parent("Rules");
    WriteAnalyticRule(FullRule(), parent);
    EXPECT_EQ(Print(parent), "<Rules><Rule ID=\"12\" Name=\"Line Cross\" DeviceUniqueName=\"cam-1/rule-12\" "
                             "EnableEventMeta=\"1\" MetadataOnly=\"0\">"
                             "<EventMetadata Key=\"speed\" Friendly=\"Speed\" Type=\"3\" />"
                             "<EventMetadata Key=\"dir\" Friendly=\"\" Type=\"8\" />"
                             "<OSD ID=\"1\" BackgroundOpacity=\"50\" BackgroundColor=\"16711680\" "
                             "BorderOpacity=\"100\" BorderColor=\"65280\" />"
                             "<OSD ID=\"2\" BackgroundOpacity=\"-1\" BackgroundColor=\"0\" BorderOpacity=\"0\" "
                             "BorderColor=\"7\" />"
                             "</Rule></Rules>");
}

TEST(AnalyticRuleXml, RoundTripGivesAnEqualRule)
{
    // Both flags are false in the rule without metadata, because flags of such a rule are not
    // written and would not come back. IDs 0 and -1 show that neither is taken for a missing ID.
    const AnalyticRule rules[] = {
        FullRule(),
        AnalyticRule(0, "Tampering", "", false, {}, {}, false, ""),
        AnalyticRule(-1, "Audio Exception", "", false, {EventMetadata("k", "f", 1)}, {}, true, ""),
        // ID 8 is written like any other.
        AnalyticRule(8, "Face Detection", "", true, {EventMetadata("k", "", 2)}, {RuleOsd(8, 8, 8, 8, 8)}, true, "u"),
    };
    for (const auto& rule : rules) {
        EXPECT_EQ(RoundTrip(rule), rule) << rule.Name;
    }
}

TEST(AnalyticRuleXml, FlagsWithoutMetadataAreNotWritten)
{
    // Both flags are set but the metadata list is empty, so the writer leaves them out and they
    // read back as false. The round trip therefore loses them, and the last check expects the
    // rules to differ.
    const AnalyticRule rule(3, "Intrusion", "", true, {}, {}, true, "");
    TiXmlElement parent("Rules");
    WriteAnalyticRule(rule, parent);
    EXPECT_EQ(Print(parent), "<Rules><Rule ID=\"3\" Name=\"Intrusion\" /></Rules>");
    const AnalyticRule read = RoundTrip(rule);
    EXPECT_FALSE(read.EnableEventMeta);
    EXPECT_FALSE(read.MetadataOnly);
    EXPECT_NE(read, rule);
}

TEST(AnalyticRuleXml, MalformedRuleThrowsAndLeavesOutputAlone)
{
    // In turn: no Name, an ID that is not a number, no ID, and an empty ID.
    for (const char* xml : {"<Rule ID=\"1\" />", "<Rule ID=\"x\" Name=\"Intrusion\" />", "<Rule Name=\"Intrusion\" />",
                            "<Rule ID=\"\" Name=\"Intrusion\" />"}) {
        EXPECT_EQ(ThrownText(xml), "Invalid analytic rule element") << xml;
    }
    // In turn: BorderColor missing, a colour that is not a number, and no attributes at all. One
    // bad OSD fails the whole rule.
    for (const char* osd : {"<OSD ID=\"1\" BackgroundOpacity=\"1\" BackgroundColor=\"1\" BorderOpacity=\"1\" />",
                            "<OSD ID=\"1\" BackgroundOpacity=\"1\" BackgroundColor=\"blue\" BorderOpacity=\"1\" "
                            "BorderColor=\"1\" />",
                            "<OSD />"}) {
        EXPECT_EQ(ThrownText(std::string("<Rule ID=\"1\" Name=\"Intrusion\">") + osd + "</Rule>"),
                  "Invalid analytic rule OSD elemet")
            << osd;
    }
}

TEST(AnalyticRuleXml, BadMetadataIsDroppedAndTheRuleStays)
{
    // Types 0 and 9 lie just outside the accepted 1 to 8. 4294967297 is 2^32 + 1 and would pass as
    // 1 if it were cut to 32 bits before the range check. Leading space, a plus sign and trailing
    // text are tolerated, so " 5 units" gives 5, and a missing Friendly reads as empty.
    Doc doc("<Rule ID=\"5\" Name=\"Baggage\" EnableEventMeta=\"1\">"
            "<EventMetadata Key=\"a\" Type=\"0\" />"
            "<EventMetadata Key=\"b\" Type=\"9\" />"
            "<EventMetadata Key=\"c\" Type=\"abc\" />"
            "<EventMetadata Friendly=\"no key\" Type=\"2\" />"
            "<EventMetadata Key=\"d\" />"
            "<EventMetadata Key=\"e\" Type=\"4294967297\" />"
            "<EventMetadata Key=\"f\" Type=\"99999999999999999999\" />"
            "<EventMetadata Key=\"kept\" Type=\" 5 units\" />"
            "<EventMetadata Key=\"last\" Friendly=\"L\" Type=\"+1\" />"
            "</Rule>");
    AnalyticRule rule;
    ReadAnalyticRule(rule, *doc.Root());
    EXPECT_EQ(rule.ID, 5);
    EXPECT_EQ(rule.Name, "Baggage");
    EXPECT_TRUE(rule.EnableEventMeta);
    EXPECT_EQ(rule.EventMeta,
              (std::vector<EventMetadata>{EventMetadata("kept", "", 5), EventMetadata("last", "L", 1)}));
}

TEST(AnalyticRuleXml, FlagsReadAsOneOnly)
{
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {{"1", true}, {"2", false}, {"0", false}, {"abc", false}, {"", false}};
    for (const auto& c : cases) {
        Doc doc(std::string("<Rule ID=\"1\" Name=\"n\" EnableEventMeta=\"") + c.text + "\" MetadataOnly=\"" + c.text +
                "\" />");
        AnalyticRule rule;
        ReadAnalyticRule(rule, *doc.Root());
        EXPECT_EQ(rule.EnableEventMeta, c.expected) << c.text;
        EXPECT_EQ(rule.MetadataOnly, c.expected) << c.text;
    }
    Doc bare("<Rule ID=\"1\" Name=\"n\" />");
    // Filled with old values to show that absent attributes reset their fields instead of leaving
    // what an earlier read put there.
    AnalyticRule rule(9, "x", "second", true, {}, {}, true, "old");
    ReadAnalyticRule(rule, *bare.Root());
    EXPECT_EQ(rule, AnalyticRule(1, "n", "", false, {}, {}, false, ""));
}

TEST(AnalyticRuleEquality, EveryFieldCounts)
{
    const AnalyticRule base = FullRule();
    EXPECT_EQ(base, FullRule());

    // Each copy differs from the base in one field, and the index printed on failure tells which.
    // Case matters in Name, and the order of the OSDs matters too. A new entry needs the vector
    // size raised with it.
    std::vector<AnalyticRule> changed(9, base);
    changed[0].ID = 13;
    changed[1].Name = "line cross";
    changed[2].SecondName = "linedetection";
    changed[3].EnableEventMeta = false;
    changed[4].EventMeta.pop_back();
    std::swap(changed[5].Osd[0], changed[5].Osd[1]);
    changed[6].MetadataOnly = true;
    changed[7].Reserved2[3] = 1;
    changed[8].DeviceUniqueName += " ";
    for (size_t i = 0; i < changed.size(); ++i) {
        EXPECT_NE(changed[i], base) << i;
    }

    EXPECT_NE(RuleOsd(1, 2, 3, 4, 5), RuleOsd(1, 2, 3, 4, 6));
    EXPECT_EQ(RuleOsd(1, 2, 3, 4, 5), RuleOsd(1, 2, 3, 4, 5));
    EXPECT_NE(EventMetadata("k", "f", 1), EventMetadata("k", "F", 1));
    EXPECT_NE(EventMetadata("k", "f", 1), EventMetadata("k", "f", 2));
}

TEST(AnalyticRuleRecords, ConstructorZeroesReservedWords)
{
    const AnalyticRule rule = FullRule();
    EXPECT_EQ(rule.Reserved1, (std::array<uint8_t, 4>{}));
    EXPECT_EQ(rule.Reserved2, (std::array<uint8_t, 4>{}));
    EXPECT_EQ(AnalyticRule().ID, AnalyticRule::NoRule);
}

TEST(EventMetadataXml, WriteAndReadBack)
{
    TiXmlElement parent("P");
    WriteEventMetadata(parent, EventMetadata("key", "Friendly name", 7));
    const TiXmlElement* element = parent.FirstChildElement("EventMetadata");
    ASSERT_NE(element, nullptr);
    const auto read = ReadEventMetadata(*element);
    // The result is empty for an unusable element, so it must be checked before it is
    // dereferenced.
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, EventMetadata("key", "Friendly name", 7));
}

} // namespace
