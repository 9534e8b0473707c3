// A stream's reports of its input's motion, video loss and analytic rules, from the states the
// device's event sink holds: each change reported once, the channel rule of banks, the time source,
// and what a restart forgets.

#include "device/InputEventState.h"

#include "device/NotifyEvent.h"
#include "tests/network/HostCapture.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <vector>

namespace {

// Events carry their time in nanoseconds, while reports give seconds with the milliseconds apart.
const int64_t kNs = 1000000000;
// Device and server time are far apart, so a report shows which clock it was taken from. Both are
// whole seconds, hence the Milliseconds=0 in the expected lines.
const int64_t kDeviceTime = 1700000000;
const int64_t kServerTime = 1800000000;

// "Device3/Video/Input0 Motion=1 Time=..": the element that carries the state, with the numbered
// elements above it; one line per status document.
void Describe(const TiXmlElement* element, std::string path, std::vector<std::string>& out)
{
    std::string name = element->Value();
    // The number is joined to the name without a space, and an element without one keeps its bare
    // name.
    if (const char* number = element->Attribute("Number"))
        name += number;
    path = path.empty() ? name : path + "/" + name;
    // Time marks the element that reports something. The others only lengthen the path for those
    // below them.
    if (element->Attribute("Time") != nullptr) {
        std::string line = path;
        // Number is already part of the path, so it is left out here. The other attributes keep
        // their document order, which the expected lines depend on.
        for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
            if (std::string(a->Name()) != "Number")
                line += std::string(" ") + a->Name() + "=" + a->Value();
        out.push_back(line);
    }
    for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        Describe(child, path, out);
}

// Reads the captured status packets and then empties the capture, so each call gives just what was
// sent since the one before. Calling it twice in one check would compare against an empty second
// result.
std::vector<std::string> Reports()
{
    std::vector<std::string> out;
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketStatus)) {
        TiXmlDocument document;
        document.Parse(s.text.c_str());
        const TiXmlElement* root = document.RootElement();
        if (root == nullptr)
            continue;
        // The root and the elements directly below it are only wrapping. The paths start one level
        // further down, at Device.
        for (const TiXmlElement* frame = root->FirstChildElement(); frame != nullptr;
             frame = frame->NextSiblingElement())
            for (const TiXmlElement* child = frame->FirstChildElement(); child != nullptr;
                 child = child->NextSiblingElement())
                Describe(child, "", out);
    }
    hostcapture::Packets().clear();
    return out;
}

// Starts with a space so that it can follow another attribute directly.
std::string Time(int64_t t)
{
    return " Time=" + std::to_string(t) + " Milliseconds=0";
}

using Lines = std::vector<std::string>;

// Events go into the sink, which merely keeps the current state per channel. A state object
// compares that with what it last reported and sends the difference, so a test first feeds the
// sink and then asks for a report.
class InputEvents : public ::testing::Test {
protected:
    InputEvents()
        : sink(ipcam::SEndpoint("10.1.2.3", 1, 1, 80), nullptr, nullptr, nullptr, "path", Names())
    {
        // Input 0 of bank 1 is channel 1, the channel most tests send their events on.
        target.device = 3;
        target.input = 0;
        target.streamType = 0;
        target.bank = 1;
        target.deviceTime = true;
    }

    // Translates a kind of event into the name a rule must have to match it. An id beyond 0 and 1
    // gives "UNKNOWN".
    static AnalyticEventNames Names()
    {
        AnalyticEventNames names;
        names.name = [](int id) {
            switch (id) {
            case 0:
                return std::string("Line Cross");
            case 1:
                return std::string("Intrusion");
            default:
                return std::string("UNKNOWN");
            }
        };
        return names;
    }

    // Only updates the sink: no packet leaves until a Report method is called. The flag is the
    // opposite of active, and the time is given in seconds. 1700000000 seconds come to 1.7e18
    // nanoseconds, which still fits an int64_t.
    void Motion(int channel, bool active, int64_t time = kDeviceTime)
    {
        EventInfo info;
        info.notActive = active ? 0 : 1;
        info.eventTime = time * kNs;
        static_cast<hik::IEventSink&>(sink).OnMotion(channel, &info);
    }
    void Loss(int channel, bool active, int64_t time = kDeviceTime)
    {
        EventInfo info;
        info.notActive = active ? 0 : 1;
        info.eventTime = time * kNs;
        static_cast<hik::IEventSink&>(sink).OnVideoLoss(channel, &info);
    }
    // The kind follows the event data here and is the id that Names translates into a rule's name.
    void Analytic(int channel, int kind, bool active, int64_t time = kDeviceTime)
    {
        EventInfo info;
        info.notActive = active ? 0 : 1;
        info.eventTime = time * kNs;
        static_cast<hik::IEventSink&>(sink).OnAnalytic(channel, &info, kind);
    }

    hostcapture::Scope capture;
    CNotifyEvent sink;
    // The server clock is passed in as a function, so a fixed value makes the reported time
    // predictable.
    CInputEventState state{[] { return kServerTime; }};
    SInputEventTarget target;
};

TEST_F(InputEvents, MotionIsReportedOncePerChange)
{
    EXPECT_FALSE(state.ReportMotion(sink, target)) << "nothing known, nothing reported";
    // A first inactive state is taken as known for motion. Video loss differs: there a first
    // inactive state is reported once as ended.
    Motion(1, false);
    EXPECT_FALSE(state.ReportMotion(sink, target)) << "inactive is what the host already assumes";
    EXPECT_EQ(Reports(), Lines{});

    Motion(1, true);
    // The sink stays active through all five passes, so it is the memory in the state object that
    // silences the last four.
    for (int pass = 0; pass < 5; ++pass)
        EXPECT_EQ(state.ReportMotion(sink, target), pass == 0);
    EXPECT_TRUE(state.IsMotionActive());
    EXPECT_EQ(Reports(), Lines{"Device3/Video/Input0 Motion=1" + Time(kDeviceTime) + " Context=0"});

    Motion(1, true, kDeviceTime + 1);
    EXPECT_FALSE(state.ReportMotion(sink, target)) << "a refreshed active state is no change";
    // The end is reported with the time of the event that ended it, three seconds after the start,
    // and not with the time of the refresh between them.
    Motion(1, false, kDeviceTime + 3);
    EXPECT_TRUE(state.ReportMotion(sink, target));
    EXPECT_FALSE(state.ReportMotion(sink, target));
    EXPECT_FALSE(state.IsMotionActive());
    EXPECT_EQ(Reports(), Lines{"Device3/Video/Input0 Motion=0" + Time(kDeviceTime + 3) + " Context=0"});
}

// Both streams read the same event from one sink. Reporting does not use the event up, because
// what has been reported is remembered in each stream's own state object.
TEST_F(InputEvents, SubStreamsReportMotionInTheirOwnContext)
{
    SInputEventTarget sub = target;
    sub.streamType = 1;
    CInputEventState subState([] { return kServerTime; });
    Motion(1, true);
    EXPECT_TRUE(state.ReportMotion(sink, target));
    EXPECT_TRUE(subState.ReportMotion(sink, sub));
    // A sub-stream's context is an element in the path, while the main stream carries it as the
    // attribute Context=0.
    EXPECT_EQ(Reports(), (Lines{"Device3/Video/Input0 Motion=1" + Time(kDeviceTime) + " Context=0",
                                "Device3/Context1/Video/Input0 Motion=1" + Time(kDeviceTime)}));
}

TEST_F(InputEvents, ChannelsBelongToTheirBankAndSlot)
{
    // Channel 5 is the first input of bank 2, channel 2 the second input of bank 1.
    Motion(5, true);
    Motion(2, true);
    EXPECT_FALSE(state.ReportMotion(sink, target)) << "input 0 of bank 1 sees neither";

    SInputEventTarget bank2 = target;
    bank2.bank = 2;
    CInputEventState other([] { return kServerTime; });
    EXPECT_TRUE(other.ReportMotion(sink, bank2));

    SInputEventTarget second = target;
    second.input = 1;
    CInputEventState third([] { return kServerTime; });
    EXPECT_TRUE(third.ReportMotion(sink, second));
    // The bank does not show in a report: channel 5 comes out as Input0 of the same device.
    EXPECT_EQ(Reports(), (Lines{"Device3/Video/Input0 Motion=1" + Time(kDeviceTime) + " Context=0",
                                "Device3/Video/Input1 Motion=1" + Time(kDeviceTime) + " Context=0"}));
}

TEST_F(InputEvents, ServerTimeUnlessThePluginManagesTheDevicesZone)
{
    // With this off, the event's own time is ignored and the state's clock supplies the time, for
    // motion as well as for loss.
    target.deviceTime = false;
    Motion(1, true);
    state.ReportMotion(sink, target);
    Loss(1, true);
    state.ReportVideoLoss(sink, target, true);
    EXPECT_EQ(Reports(), (Lines{"Device3/Video/Input0 Motion=1" + Time(kServerTime) + " Context=0",
                                "Device3/Video/Input0 Loss=1" + Time(kServerTime)}));
}

TEST_F(InputEvents, VideoLossOnlyWhileConnected)
{
    Loss(1, true);
    // The last argument says whether the stream is connected. While it is not, the loss is neither
    // sent nor noted, so the call after connecting can still report it.
    state.ReportVideoLoss(sink, target, false);
    // The state is 0 while nothing has been reported, 1 after a reported loss and -1 after a
    // reported end.
    EXPECT_EQ(state.GetVideoLossState(), 0);
    EXPECT_EQ(Reports(), Lines{});

    state.ReportVideoLoss(sink, target, true);
    state.ReportVideoLoss(sink, target, true);
    EXPECT_EQ(state.GetVideoLossState(), 1);
    Loss(1, false, kDeviceTime + 9);
    state.ReportVideoLoss(sink, target, true);
    state.ReportVideoLoss(sink, target, true);
    EXPECT_EQ(state.GetVideoLossState(), -1);
    EXPECT_EQ(Reports(), (Lines{"Device3/Video/Input0 Loss=1" + Time(kDeviceTime),
                                "Device3/Video/Input0 Loss=0" + Time(kDeviceTime + 9)}));
}

TEST_F(InputEvents, AfterARestartAnInactiveLossIsReportedAsEndedOnce)
{
    // The state is still 0 here, which differs from both known values, so even an inactive loss is
    // sent once. The second call finds -1 and stays silent.
    Loss(1, false);
    state.ReportVideoLoss(sink, target, true);
    state.ReportVideoLoss(sink, target, true);
    EXPECT_EQ(Reports(), Lines{"Device3/Video/Input0 Loss=0" + Time(kDeviceTime)});
}

// What is forgotten is the record of earlier reports, not the events: the sink keeps its states,
// and that is why they can be sent again without a new event.
TEST_F(InputEvents, ARestartForgetsWhatWasReported)
{
    AnalyticRule rule(12, "Line Cross", "", false, {}, {}, false, "");
    const std::vector<AnalyticRule> rules{rule};
    Motion(1, true);
    Loss(1, true);
    Analytic(1, 0, true);
    state.ReportMotion(sink, target);
    state.ReportVideoLoss(sink, target, true);
    state.ReportAllAnalytics(sink, target, rules, Names());
    // This call also empties the capture, so the comparison at the end sees the second round
    // alone.
    EXPECT_EQ(Reports().size(), 3u);

    state.Clear();
    EXPECT_FALSE(state.IsMotionActive());
    EXPECT_EQ(state.GetVideoLossState(), 0);
    for (const auto& kind : state.AnalyticStates())
        EXPECT_FALSE(kind.second) << kind.first;

    // The same, still active states are news again.
    EXPECT_TRUE(state.ReportMotion(sink, target));
    state.ReportVideoLoss(sink, target, true);
    state.ReportAllAnalytics(sink, target, rules, Names());
    // Analytic reports sit directly under the device's input without a Video level, and name the
    // rule by its ID.
    EXPECT_EQ(Reports(), (Lines{"Device3/Video/Input0 Motion=1" + Time(kDeviceTime) + " Context=0",
                                "Device3/Video/Input0 Loss=1" + Time(kDeviceTime),
                                "Device3/Input0/Rule ID=12 Alarm=1" + Time(kDeviceTime)}));
}

TEST_F(InputEvents, AnalyticsAreReportedUnderTheFirstMatchingRule)
{
    // Kind 0 is "Line Cross". Rule 21 has another name and is passed over, and of the two that
    // match, 7 comes before 8 in the list. The end of the event goes out under the same ID as its
    // start.
    const std::vector<AnalyticRule> rules{AnalyticRule(21, "Intrusion", "", false, {}, {}, false, ""),
                                          AnalyticRule(7, "Line Cross", "", false, {}, {}, false, ""),
                                          AnalyticRule(8, "Line Cross", "", false, {}, {}, false, "")};
    Analytic(1, 0, true);
    state.ReportAllAnalytics(sink, target, rules, Names());
    state.ReportAllAnalytics(sink, target, rules, Names());
    Analytic(1, 0, false, kDeviceTime + 4);
    state.ReportAllAnalytics(sink, target, rules, Names());
    EXPECT_EQ(Reports(), (Lines{"Device3/Input0/Rule ID=7 Alarm=1" + Time(kDeviceTime),
                                "Device3/Input0/Rule ID=7 Alarm=0" + Time(kDeviceTime + 4)}));
}

TEST_F(InputEvents, AnalyticsWithoutAUsableRuleAreNeverReported)
{
    Analytic(1, 0, true);
    // The event stays active through all three attempts, so each of them fails for its own reason:
    // no rules at all, a rule without a number, and a name in other letters.
    state.ReportAllAnalytics(sink, target, {}, Names());
    const std::vector<AnalyticRule> unnumbered{
        AnalyticRule(AnalyticRule::NoRule, "Line Cross", "", false, {}, {}, false, "")};
    state.ReportAllAnalytics(sink, target, unnumbered, Names());
    // Names compare exactly.
    const std::vector<AnalyticRule> otherCase{AnalyticRule(5, "line cross", "", false, {}, {}, false, "")};
    state.ReportAllAnalytics(sink, target, otherCase, Names());
    EXPECT_EQ(Reports(), Lines{});
    // The kind counts as unreported as long as no rule took it. The at call would throw if kind 0
    // were missing from the map, so the entry exists even without a report.
    EXPECT_FALSE(state.AnalyticStates().at(0));
}

TEST_F(InputEvents, SubStreamsReportNoAnalytics)
{
    SInputEventTarget sub = target;
    sub.streamType = 1;
    Analytic(1, 0, true);
    // The same event and rule would produce a report on the main stream, so the stream type alone
    // makes the difference.
    state.ReportAllAnalytics(sink, sub, {AnalyticRule(7, "Line Cross", "", false, {}, {}, false, "")}, Names());
    EXPECT_EQ(Reports(), Lines{});
}

TEST_F(InputEvents, AnUnknownKindIsIgnored)
{
    // Names turns 42 into "UNKNOWN", which is also the name of this rule. A missing rule is
    // therefore not what keeps the report away.
    state.ReportAnalytics(sink, target, {AnalyticRule(7, "UNKNOWN", "", false, {}, {}, false, "")}, Names(), 42);
    EXPECT_EQ(Reports(), Lines{});
}

// The answer is false in two cases: mode 1, whatever the OEM name, and mode 0 with the one special
// OEM name. That name must match in case, and in mode 2 it has no effect. An unlisted mode such as
// 7 gives true.
TEST(TimeSource, ThePluginManagesTheZoneUnlessTheCameraKeepsItOrTheOemSaysSo)
{
    const struct {
        int32_t mode;
        const char* oem;
        bool managed;
    } cases[] = {{2, "OstrelStandardIN", true},
                 {1, "", false},
                 {0, "", true},
                 {0, "OEM brand B", true},
                 {0, "OstrelStandardIN", false},
                 {0, "ostrelstandardin", true},
                 {7, "", true}};
    for (const auto& c : cases)
        EXPECT_EQ(PluginManagesTimeZone(c.mode, c.oem), c.managed) << c.mode << " " << c.oem;
}

} // namespace
