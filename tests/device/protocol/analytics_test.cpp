// The analytic-event table and the ISAPI derivation of each input's analytic rules from the device's
// event triggers: the first pass asks which detections are enabled, the second builds the rules.

#include "device/AnalyticRule.h"
#include "device/protocol/AnalyticEventTable.h"
#include "device/protocol/HikProtocolIsapi.h"
#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

namespace {

using deviceharness::Reply;

// Ids repeat among the rows, so row order is part of the contract: id 9 is reached from two type
// strings, but its name and URL come from the first of its rows. A miss gives "UNKNOWN" for the
// text lookups and 11 for the id lookups, so callers must treat 11 as no detection and not as an
// index.
TEST(AnalyticEventTable, LookupsTakeTheFirstRowWhoseFieldMatchesExactly)
{
    EXPECT_EQ(12u, GetAnalyticEventTable().size());
    EXPECT_EQ("Scene Change", AnalyticEventName(9));
    EXPECT_EQ("Line Cross", AnalyticEventName(0));
    EXPECT_EQ("UNKNOWN", AnalyticEventName(11));
    EXPECT_EQ("UNKNOWN", AnalyticEventName(-1));
    EXPECT_EQ("ISAPI/Smart/SceneChangeDetection/%d", AnalyticEventUrl(9)) << "the first row of id 9";
    EXPECT_EQ("UNKNOWN", AnalyticEventUrl(12));
    EXPECT_EQ("AudioException", AnalyticEventElement(10));
    EXPECT_EQ("UNKNOWN", AnalyticEventElement(11));

    // Each lookup searches its own column and is case-sensitive: "tamperdetection" is a type but
    // not an alert type, and "line cross" misses "Line Cross". An empty key is compared like other
    // text, so it finds id 9 where a row has an empty alert type or name, yet misses among the
    // types. A null key counts as a miss.
    struct Case {
        int32_t (*lookup)(const char*);
        const char* key;
        int32_t id;
    } cases[] = {
        {AnalyticEventIdByType, "videomismatch", 9},
        {AnalyticEventIdByType, "scenechangedetection", 9},
        {AnalyticEventIdByType, "VMD", 11},
        {AnalyticEventIdByType, "", 11},
        {AnalyticEventIdByType, "LineDetection", 11},
        {AnalyticEventIdByType, "tamperdetection", 2},
        {AnalyticEventIdByAlertType, "shelteralarm", 2},
        {AnalyticEventIdByAlertType, "tamperdetection", 11},
        {AnalyticEventIdByAlertType, "", 9},
        {AnalyticEventIdByAlertType, nullptr, 11},
        {AnalyticEventIdByName, "", 9},
        {AnalyticEventIdByName, "Audio Exception", 10},
        {AnalyticEventIdByName, "line cross", 11},
    };
    for (const Case& c : cases) {
        // The null case needs its own label, because text can't be built from a null pointer.
        SCOPED_TRACE(c.key != nullptr ? c.key : "(null)");
        EXPECT_EQ(c.id, c.lookup(c.key));
    }
}

// Leaving out the channel omits the element altogether, which makes the trigger apply to each
// input instead of one. An empty element is a different case, tested with the malformed triggers.
std::string Trigger(const std::string& type, const std::string& channel = std::string())
{
    std::string xml = "<EventTrigger><id>" + type + "</id>";
    if (!channel.empty())
        xml += "<videoInputChannelID>" + channel + "</videoInputChannelID>";
    return xml + "<eventType>" + type + "</eventType></EventTrigger>";
}

std::string TriggerList(const std::string& triggers)
{
    return "<EventNotification><EventTriggerList>" + triggers + "</EventTriggerList></EventNotification>";
}

std::string Enabled(const std::string& element, bool on)
{
    return "<" + element + "><enabled>" + (on ? "true" : "false") + "</enabled></" + element + ">";
}

// Gives the device two inputs, so a test can see that a trigger or an answer for one leaves the
// other alone. In the paths they are channels 1 and 2 as long as no bank is set.
class AnalyticsTest : public ::testing::Test {
protected:
    AnalyticsTest()
    {
        d.UseProtocol(hik::ApiModeIsapi, hik::DeviceTypeIPCamera, hik::ProbeFound);
        d.device->SetVideoInputCount(2);
        input = d.device->GetInput(0, 0);
        second = d.device->GetInput(1, 0);
    }

    // The reference form of the cast throws if the factory chose another protocol, so a wrong
    // setup fails at once.
    hik::CHikProtocolIsapi& Isapi() { return dynamic_cast<hik::CHikProtocolIsapi&>(d.Protocol()); }

    // Runs one pass. Which pass it is depends on the status strings held by the inputs, not on an
    // argument, so calling it twice with the same list walks through both. The result is true when
    // the pass changed some input's rules.
    bool Triggers(const std::string& xml)
    {
        Reply reply(xml);
        return d.Protocol().OnEventTriggers(reply.Handle());
    }

    // The first pass for the trigger list, then the given answers (path -> body) to the settings GETs it
    // queued, then the second pass; the second pass's result.
    bool Derive(const std::string& triggers, const std::map<std::string, std::string>& answers)
    {
        // Requests are cleared so that Lines() afterwards shows this derivation alone. The inputs
        // must have no status left over, otherwise the next call would already be the second pass;
        // a finished second pass empties the status, which is why Derive can be repeated within a
        // test.
        d.requests.clear();
        EXPECT_FALSE(Triggers(triggers));
        // The handlers are not reachable through the recorder: answer through the protocol directly.
        for (const auto& answer : answers) {
            Reply reply(answer.second);
            const std::string& path = answer.first;
            // A path containing "/2" anywhere is answered for the second input, and all others for
            // the first, so keys need to end in the channel number.
            CInput* target = path.find("/2") != std::string::npos ? second : input;
            if (path.find("AudioDetection") != std::string::npos) {
                Isapi().OnAudioDetection(reply.Handle(), target);
            } else {
                // The expected element is read from the answer itself, so a root mismatch can't
                // occur here; the audio test covers that case with an explicit name.
                const std::string element = reply.document.RootElement()->Value();
                Isapi().OnAnalyticEnabled(reply.Handle(), element, target);
            }
        }
        return Triggers(triggers);
    }

    // Keeps the stored order, so the tests check where a rule sits as well as its id.
    std::vector<std::string> RuleNames(const CInput* which) const
    {
        std::vector<std::string> out;
        for (const AnalyticRule& rule : which->AnalyticRules())
            out.push_back(std::to_string(rule.ID) + " " + rule.Name);
        return out;
    }

    deviceharness::Device d;
    CInput* input = nullptr;
    CInput* second = nullptr;
};

TEST_F(AnalyticsTest, TheFirstPassAsksForTheEnabledStatusAndTheTriggerListAgain)
{
    EXPECT_FALSE(Triggers(TriggerList(Trigger("linedetection", "1") + Trigger("VMD", "1"))));
    // VMD has no row in the table, so it adds no question. The trigger list is queued after the
    // settings GET, so its reply arrives when the enabled answers are already stored and can start
    // the second pass.
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Smart/LineDetection/1", "GET ISAPI/Event/triggers"}), d.Lines());
    // This marker tells the next trigger reply that the questions are out. Without it, an input
    // with no enabled detection would look as if it had never asked.
    EXPECT_EQ(std::vector<std::string>{"Requested enable status"}, input->GetAnalyticsStatus());
    EXPECT_TRUE(second->GetAnalyticsStatus().empty()) << "no candidates: settled at once";
    EXPECT_TRUE(input->AnalyticRules().empty()) << "the rules are not touched in the first pass";
}

TEST_F(AnalyticsTest, TheSecondPassGivesEnabledDetectionsRulesWithFreeIds)
{
    const std::string list = TriggerList(Trigger("linedetection", "1") + Trigger("VMD", "1"));
    EXPECT_TRUE(Derive(list, {{"ISAPI/Smart/LineDetection/1", Enabled("LineDetection", true)}}));
    // The rule id is not the table id: Line Cross has id 0 in the table, while rule ids are handed
    // out from 1 upwards.
    EXPECT_EQ(std::vector<std::string>{"1 Line Cross"}, RuleNames(input));
    // The second pass clears the status, so a later trigger list starts over with a first pass.
    EXPECT_TRUE(input->GetAnalyticsStatus().empty());
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Smart/LineDetection/1", "GET ISAPI/Event/triggers"}), d.Lines())
        << "settled: no further trigger GET";

    // Disabled in the device: the input ends with no rules.
    EXPECT_TRUE(Derive(list, {{"ISAPI/Smart/LineDetection/1", Enabled("LineDetection", false)}}));
    // Dropping the rule counted as a change, which is why Derive returned true although nothing
    // was added.
    EXPECT_TRUE(input->AnalyticRules().empty());
}

TEST_F(AnalyticsTest, AnExistingRuleKeepsItsIdAndTheHostsSettings)
{
    // Metadata, overlay and flags get distinctive values, so the whole-object comparison below
    // would reveal a rule that was rebuilt from defaults.
    AnalyticRule intrusion(3, "Intrusion", "", true, {EventMetadata("k", "Key", 2)}, {RuleOsd(1, 2, 3, 4, 5)}, false,
                           "camera-rule");
    input->AnalyticRules() = {intrusion};
    const std::string list = TriggerList(Trigger("fielddetection") + Trigger("linedetection"));
    EXPECT_TRUE(Derive(list, {{"ISAPI/Smart/FieldDetection/1", Enabled("FieldDetection", true)},
                              {"ISAPI/Smart/LineDetection/1", Enabled("LineDetection", true)}}));
    ASSERT_EQ(2u, input->AnalyticRules().size());
    // The kept rule stays in front with id 3, and the new one follows with the lowest free id, 1.
    // Ids are therefore not in ascending order in the list, and code must not take a position for
    // an id.
    EXPECT_EQ(intrusion, input->AnalyticRules()[0]);
    EXPECT_EQ(std::vector<std::string>({"3 Intrusion", "1 Line Cross"}), RuleNames(input));

    // The same answers again change nothing.
    EXPECT_FALSE(Derive(list, {{"ISAPI/Smart/FieldDetection/1", Enabled("FieldDetection", true)},
                               {"ISAPI/Smart/LineDetection/1", Enabled("LineDetection", true)}}));
}

TEST_F(AnalyticsTest, TwoTriggersOfOneTypeGiveTwoCandidatesButOneQuestion)
{
    const std::string list = TriggerList(Trigger("linedetection", "1") + Trigger("linedetection", "1"));
    d.requests.clear();
    Triggers(list);
    // Both triggers name the same settings path, so a single GET is queued for them.
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Smart/LineDetection/1", "GET ISAPI/Event/triggers"}), d.Lines());
    // Has the effect of an enabled answer from the device. The one entry enables both candidates,
    // so the second pass builds two rules of the same name with ids 1 and 2.
    input->AddAnalyticsStatus("LineDetection");
    EXPECT_TRUE(Triggers(list));
    EXPECT_EQ((std::vector<std::string>{"1 Line Cross", "2 Line Cross"}), RuleNames(input));
}

TEST_F(AnalyticsTest, ATriggerWithAChannelIsUsedOnlyForThatInput)
{
    const std::string list = TriggerList(Trigger("defocus", "2") + Trigger("facedetection"));
    d.requests.clear();
    Triggers(list);
    // Questions go out input by input, and within an input in trigger order: the first gets face
    // detection alone, the second gets defocus and then face detection. The trigger list is asked
    // for once, after them all.
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Smart/FaceDetect/1", "GET ISAPI/Smart/DefocusDetection/2",
                                        "GET ISAPI/Smart/FaceDetect/2", "GET ISAPI/Event/triggers"}),
              d.Lines());
    // The second input is marked for defocus but not for face detection. A question without an
    // enabled answer counts as disabled, so that input ends with the single rule Defocus.
    second->AddAnalyticsStatus("DefocusDetection");
    input->AddAnalyticsStatus("FaceDetect");
    EXPECT_TRUE(Triggers(list));
    EXPECT_EQ(std::vector<std::string>{"1 Face Detection"}, RuleNames(input));
    EXPECT_EQ(std::vector<std::string>{"1 Defocus"}, RuleNames(second));
}

TEST_F(AnalyticsTest, MoreThanSevenEnabledRulesOnAnInputAreLoggedAndDropped)
{
    // Eight detections for seven rule ids. Candidates take ids in trigger order, so regionEntrance
    // gets 7 and regionExiting, the last, finds none free.
    const char* types[] = {"linedetection",   "fielddetection",    "tamperdetection", "defocus",
                           "attendedBaggage", "unattendedBaggage", "regionEntrance",  "regionExiting"};
    std::string triggers;
    for (const char* type : types)
        triggers += Trigger(type, "1");
    const std::string list = TriggerList(triggers);
    Triggers(list);
    for (const char* element : {"LineDetection", "FieldDetection", "TamperDetection", "DefocusDetection",
                                "AttendedBaggage", "UnattendedBaggage", "RegionEntrance", "RegionExiting"})
        input->AddAnalyticsStatus(element);
    // The warning starts with the model, so it has to be set before the second pass writes the
    // line.
    d.device->SetModel("DS-2CD2142FWD");
    EXPECT_TRUE(Triggers(list));
    ASSERT_EQ(7u, input->AnalyticRules().size());
    for (int32_t i = 0; i < 7; ++i)
        EXPECT_EQ(i + 1, input->AnalyticRules()[size_t(i)].ID);
    EXPECT_EQ("Entering", input->AnalyticRules()[6].Name);
    // Dropping a rule is not a failure: the pass still returns true and the seven others stay.
    EXPECT_EQ("DS-2CD2142FWD - No analytic rule-id available for Exiting", deviceharness::LogLines(LogWarning).back());
}

TEST_F(AnalyticsTest, AnyEnabledAudioDetectionCountsAndTheTamperPathCarriesTheBank)
{
    // The blocks are combined with OR: audioInputException is off, but SteepFall is on, so the
    // input is marked. The mark is the table's element name, "AudioException", not the name of the
    // block that was enabled.
    Reply audio("<AudioDetection><audioInputException><enabled>false</enabled></audioInputException>"
                "<SteepFall><enabled>true</enabled></SteepFall></AudioDetection>");
    // The handlers return false even when they store a mark, because the rules change later, in
    // the second pass.
    EXPECT_FALSE(Isapi().OnAudioDetection(audio.Handle(), input));
    EXPECT_EQ(std::vector<std::string>{"AudioException"}, input->GetAnalyticsStatus());
    Reply off("<AudioDetection><audioInputException><enabled>false</enabled></audioInputException></AudioDetection>");
    EXPECT_FALSE(Isapi().OnAudioDetection(off.Handle(), second));
    // The block says enabled, but its root is not the element that was asked for, so it must not
    // mark the input.
    Reply wrongRoot(Enabled("LineDetection", true));
    EXPECT_FALSE(Isapi().OnAnalyticEnabled(wrongRoot.Handle(), "FieldDetection", second));
    EXPECT_TRUE(second->GetAnalyticsStatus().empty());

    // With bank 2, index 0 becomes channel 5 instead of 1, so paths have to be filled through the
    // protocol and not from the index alone.
    d.device->SetBank(2);
    EXPECT_EQ("ISAPI/System/Video/inputs/channels/5/tamperDetection",
              Isapi().FillChannelPlaceholder(AnalyticEventUrl(2), 0));
    EXPECT_EQ("ISAPI/Event/triggers", Isapi().FillChannelPlaceholder("ISAPI/Event/triggers", 0));
    // One placeholder is filled and a second is left as text, which shows that the path is not
    // used as a printf format; a path without a placeholder comes back unchanged.
    EXPECT_EQ("a/5/%d", Isapi().FillChannelPlaceholder("a/%d/%d", 0));
}

TEST_F(AnalyticsTest, MalformedTriggersAreSkippedAndTheRestApplies)
{
    // Three broken entries come before the good one: a channel that is not a number, a missing
    // event type and an empty channel element. The last shows that an empty element does not mean
    // "all inputs", as a missing one does.
    const std::string list =
        TriggerList("<EventTrigger><videoInputChannelID>one</videoInputChannelID>"
                    "<eventType>linedetection</eventType></EventTrigger>"
                    "<EventTrigger><videoInputChannelID>1</videoInputChannelID></EventTrigger>"
                    "<EventTrigger><videoInputChannelID/><eventType>defocus</eventType></EventTrigger>" +
                    Trigger("fielddetection", "1"));
    d.requests.clear();
    Triggers(list);
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Smart/FieldDetection/1", "GET ISAPI/Event/triggers"}), d.Lines());
    // The warning quotes the offending text, and it is still the latest one, so the two other
    // broken entries added none after it.
    EXPECT_NE(std::string::npos, deviceharness::LogLines(LogWarning).back().find("'one'"));

    // With no trigger list in the reply, or no inputs to apply it to, the handler has nothing to
    // change and returns false.
    Reply none("<Other/>");
    EXPECT_FALSE(d.Protocol().OnEventTriggers(none.Handle()));
    d.device->SetVideoInputCount(0);
    Reply any(list);
    EXPECT_FALSE(d.Protocol().OnEventTriggers(any.Handle()));
}

TEST(HostileTimeAndAnalyticsReplies, NothingCrashesAndEveryPathIsTheProtocolsOwn)
{
    // The triggers carry no channel, so all 2000 apply to each of the four inputs. This checks
    // that repeats don't multiply the requests and that the rule limit holds.
    std::string many = "<EventTriggerList>";
    for (int i = 0; i < 2000; ++i)
        many += "<EventTrigger><eventType>linedetection</eventType></EventTrigger>";
    many += "</EventTriggerList>";
    // The values aim at conversions and text access: a channel too large for an integer, a
    // negative one, printf specifiers as event type, and child elements or nothing where text is
    // expected, for which TinyXML's GetText returns null.
    const std::string replies[] = {
        "<Empty/>",
        many,
        "<EventTriggerList><EventTrigger><videoInputChannelID>99999999999999999999</videoInputChannelID>"
        "<eventType>defocus</eventType></EventTrigger><EventTrigger><videoInputChannelID>-2147483647"
        "</videoInputChannelID><eventType><b/></eventType></EventTrigger><EventTrigger><eventType>%d%s</eventType>"
        "</EventTrigger></EventTriggerList>",
        "<Time><timeMode><NTP/></timeMode><timeZone><x/></timeZone></Time>",
        "<NTPServerList><NTPServer><addressingFormatType><a/></addressingFormatType></NTPServer></NTPServerList>",
        "<NTPServerList><NTPServer><addressingFormatType>hostname</addressingFormatType><hostName><a/></hostName>"
        "<Extensions><synchronizeInterval><b/></synchronizeInterval></Extensions></NTPServer></NTPServerList>",
        "<OsdDatetime><enabled><true/></enabled></OsdDatetime>",
        "<AudioDetection><SteepFall><enabled/></SteepFall></AudioDetection>",
    };
    for (int32_t kind : {hik::ApiModeLegacy, hik::ApiModeIsapi}) {
        for (const std::string& xml : replies) {
            // Cut to 80 characters, since the trigger flood would otherwise fill the trace.
            SCOPED_TRACE(xml.substr(0, 80));
            deviceharness::Device d;
            d.UseProtocol(kind, hik::DeviceTypeIPCamera, hik::ProbeFound);
            d.device->SetVideoInputCount(4);
            d.device->SetDeviceNtpServer("192.0.2.1");
            hik::IHikProtocol& p = d.Protocol();
            // Repeating the same reply takes the trigger handler through asking, building rules
            // and starting again, so leftovers of an earlier pass are exercised too.
            for (int pass = 0; pass < 3; ++pass) {
                Reply reply(xml);
                p.OnEventTriggers(reply.Handle());
                p.OnNtpServers(reply.Handle());
                // Set again so UpdateNtpServer starts from a known server, whatever the handler
                // above made of the reply.
                d.device->SetDeviceNtpServer("192.0.2.1");
                p.UpdateNtpServer(reply.Handle());
                p.OnTime(reply.Handle());
                p.OnOsdDatetime(reply.Handle(), 3);
                // The audio and enabled handlers belong to the ISAPI class, so the cast gives null
                // for the legacy protocol and skips them.
                if (auto* isapi = dynamic_cast<hik::CHikProtocolIsapi*>(&p)) {
                    isapi->OnAudioDetection(reply.Handle(), d.device->GetInput(0, 0));
                    isapi->OnAnalyticEnabled(reply.Handle(), "LineDetection", d.device->GetInput(0, 0));
                }
            }
            EXPECT_LE(d.requests.size(), 40u) << "one settings GET per detection and input";
            for (const CInput* input : d.device->Inputs())
                EXPECT_LE(input->AnalyticRules().size(), 7u);
            // Text from a reply must not leak into a path. A "%d%s" copied from the event type, or
            // a placeholder left unfilled, would fail on the percent sign.
            for (const SRecordedRequest& r : d.requests)
                for (char c : r.path)
                    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_') << r.path;
        }
    }
}

} // namespace
