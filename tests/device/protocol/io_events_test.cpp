// Port lists, relay outputs, event triggers and schedules of each class, as the requests they queue.

#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

using deviceharness::Device;
using deviceharness::Reply;

namespace {

using Lines = std::vector<std::string>;

const char* const IsapiMode = "isapi";

// A protocol of the class: "camera", "dome", "encoder" or "isapi".
void Use(Device& d, const std::string& kind)
{
    // Only three names are compared here and in the branch below; any other string ends as type 3,
    // so a misspelt kind would run as the encoder.
    if (kind == "isapi")
        d.UseProtocol(2, 1, 0);
    else
        d.UseProtocol(1, kind == "camera" ? 1 : kind == "dome" ? 2 : 3, 0);
}

// Empty arguments still give both list elements, just without ports, so a test can leave out one
// kind and keep the reply well formed.
std::string Ports(const std::string& inputs, const std::string& outputs)
{
    return "<IOPortList><IOInputPortList>" + inputs + "</IOInputPortList><IOOutputPortList>" + outputs +
           "</IOOutputPortList></IOPortList>";
}

// An empty id or triggering drops the whole element instead of writing an empty one, so
// InputPort("1", "") tells the device code nothing about the level.
std::string InputPort(const std::string& id, const std::string& triggering = "")
{
    std::string port = "<IOInputPort>" + (id.empty() ? std::string() : "<id>" + id + "</id>");
    if (!triggering.empty())
        port += "<triggering>" + triggering + "</triggering>";
    return port + "</IOInputPort>";
}

std::string Repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Takes the handler as a member pointer, so one helper serves ports, triggers and schedules. False
// is expected from each of them, also when they queue requests, so the return value says nothing
// about success here. The parsed reply lives only for this call.
void Handle(Device& d, bool (hik::IHikProtocol::*handler)(TiXmlHandle), const std::string& xml)
{
    Reply reply(xml);
    EXPECT_FALSE((d.Protocol().*handler)(reply.Handle()));
}

TEST(IOPorts, CountsPortsWithAnIdAndReadsTriggeringByPosition)
{
    Device d;
    Use(d, "camera");
    // Position 1 has no id: two inputs are counted, and positions 0 and 1 give their levels.
    Handle(d, &hik::IHikProtocol::OnIOPorts,
           Ports(InputPort("1", "high") + InputPort("", "low") + InputPort("3", "high"),
                 "<IOOutputPort><id>1</id></IOOutputPort>"));
    // An ASSERT, because the lines below use the objects at index 0 and 1 and must not run with
    // fewer.
    ASSERT_EQ(2, d.device->GetAlarmInputCount());
    EXPECT_EQ(1, d.device->GetRelayOutputCount());
    EXPECT_FALSE(d.device->GetAlarmInput(0)->triggeringLow);
    // This low comes from the port without an id at position 1. The port with id 3 raises the
    // count to two, but its "high" at position 2 is not the level of input 1.
    EXPECT_TRUE(d.device->GetAlarmInput(1)->triggeringLow);
    // The name is the index plus one, not the id: index 1 gives "Input 2" although the second port
    // with an id carries 3.
    EXPECT_EQ("Input 2", d.device->GetAlarmInput(1)->name);
    EXPECT_EQ("Output 1", d.device->GetRelayOutput(0)->name);
    EXPECT_TRUE(d.requests.empty()) << "the legacy handler asks for nothing";
}

// The comparison is exact and low is the default: "HIGH" counts as low, and so does a port with no
// triggering element, which is what the empty string in the table produces.
TEST(IOPorts, OnlyHighInLowerCaseTriggersHigh)
{
    struct Case {
        const char* triggering;
        bool low;
    } cases[] = {{"high", false}, {"HIGH", true}, {"low", true}, {"", true}};
    for (const Case& c : cases) {
        Device d;
        Use(d, "dome");
        Handle(d, &hik::IHikProtocol::OnIOPorts, Ports(InputPort("1", c.triggering), ""));
        EXPECT_EQ(c.low, d.device->GetAlarmInput(0)->triggeringLow) << c.triggering;
        // Not normally closed: the polarity is the triggering level.
        EXPECT_EQ(c.low, d.device->GetAlarmInputPolarity(0)) << c.triggering;
    }
}

TEST(IOPorts, AtMostThirtyTwoOfEachKindAndEmptyRepliesKeepTheCounts)
{
    Device d;
    Use(d, "encoder");
    // All forty ports carry id 1, so reaching 32 also shows that repeated ids are counted one by
    // one and not merged.
    Handle(d, &hik::IHikProtocol::OnIOPorts,
           Ports(Repeat(InputPort("1"), 40), Repeat("<IOOutputPort><id>1</id></IOOutputPort>", 40)));
    EXPECT_EQ(32, d.device->GetAlarmInputCount());
    EXPECT_EQ(32, d.device->GetRelayOutputCount());
    // A reply without any port list must not be read as "no ports"; the counts of 32 have to
    // survive it.
    Handle(d, &hik::IHikProtocol::OnIOPorts, "<Other/>");
    EXPECT_EQ(32, d.device->GetAlarmInputCount());
    EXPECT_EQ(32, d.device->GetRelayOutputCount());
}

TEST(IOPorts, IsapiAsksForTheScheduleOfEveryPortInputsFirst)
{
    Device d;
    Use(d, IsapiMode);
    Handle(d, &hik::IHikProtocol::OnIOPorts,
           Ports(InputPort("1") + InputPort("2"), "<IOOutputPort><id>1</id></IOOutputPort>"));
    // The numbers in the paths start at 1, and one reply with two inputs and one output leads to
    // three GETs, all inputs before the first output.
    EXPECT_EQ((Lines{"GET ISAPI/Event/schedules/inputs/1", "GET ISAPI/Event/schedules/inputs/2",
                     "GET ISAPI/Event/schedules/outputs/1"}),
              d.Lines());
}

TEST(IOOutput, IsapiReadsTheOutputListBeforeTheTriggerPut)
{
    Device d;
    Use(d, IsapiMode);
    // Index 0 becomes output 1 in the path, and true is written as outputState low; the legacy
    // test below shows the opposite pair, false and high.
    d.Protocol().SetIOOutput(0, true);
    EXPECT_EQ((Lines{"GET ISAPI/System/IO/outputs/", "PUT ISAPI/System/IO/outputs/1/trigger"}), d.Lines());
    // The whole text is compared, declaration and line ends included, so any change in formatting
    // shows here. The body belongs to request 1, because request 0 is the GET of the list.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<IOPortData version=\"1.0\" xmlns=\"http://www.hikvision.com/ver10/XMLSchema\">\n"
              "<outputState>low</outputState>\n"
              "</IOPortData>\n",
              d.requests[1].body);
}

TEST(IOOutput, LegacyClassesPutOnly)
{
    for (const char* kind : {"camera", "dome", "encoder"}) {
        Device d;
        Use(d, kind);
        d.Protocol().SetIOOutput(2, false);
        // Index 2 becomes output 3. The comparison is an ASSERT because the next lines take the
        // body of request 0, which must exist.
        ASSERT_EQ((Lines{"PUT IO/outputs/3/trigger"}), d.Lines()) << kind;
        EXPECT_NE(std::string::npos, d.requests[0].body.find("<outputState>high</outputState>\n")) << kind;
        // The body parses as XML, declaration included.
        TiXmlDocument body;
        // TinyXML reports a malformed text through Error() after Parse, so a body that merely
        // contains the right outputState is not enough to pass.
        body.Parse(d.requests[0].body.c_str());
        EXPECT_FALSE(body.Error()) << body.ErrorDesc();
    }
}

// ---- event triggers ----

// The device answers a PUT of the path with an error status, as a refusing device does.
void Refuse(Device& d, const std::string& path)
{
    // The URL in the status starts with a slash, while the device is later asked about the path
    // without one, so callers pass the path in the form the requests use.
    const std::string status = "<ResponseStatus><requestURL>/" + path +
                               "</requestURL><statusCode>4</statusCode><statusString>Invalid Operation</statusString>"
                               "</ResponseStatus>";
    d.device->HandleResponseStatus(status.c_str(), unsigned(status.size()), d.channel->CreatePutData());
}

// The triggers are bare: no id and no eventType, which is what the handlers take as a list still
// to be filled. With a root the list is wrapped, as the ISAPI builder expects it under
// EventNotification; without one it is the document itself.
std::string Triggers(int count, const std::string& root = "")
{
    const std::string list =
        "<EventTriggerList>" + Repeat("<EventTrigger></EventTrigger>", count) + "</EventTriggerList>";
    return root.empty() ? list : "<" + root + ">" + list + "</" + root + ">";
}

TEST(EventTriggers, CameraFillsItsListByPositionWritesItAndReadsItAgain)
{
    Device d;
    Use(d, "camera");
    // Two alarm inputs claim positions 0 and 1 for their IO triggers and the VMD trigger takes the
    // position after them, so the reply needs three empty triggers to hold them all.
    d.device->SetAlarmInputCount(2);
    Handle(d, &hik::IHikProtocol::OnEventTriggers, Triggers(3));
    // The GET after the PUT fetches what the device really stored; its reply comes back to the
    // same handler, which must then stop.
    ASSERT_EQ((Lines{"PUT Event/triggers", "GET Event/triggers"}), d.Lines());
    TiXmlDocument written;
    written.Parse(d.requests[0].body.c_str());
    TiXmlHandle list = TiXmlHandle(&written).FirstChild("EventTriggerList");
    struct Expect {
        const char *id, *type, *description, *port;
    } expected[] = {{"1", "IO", "IO Input Port Active.", "1"},
                    {"2", "IO", "IO Input Port Active.", "2"},
                    {"3", "VMD", "VMD Event is detected.", nullptr}};
    for (int i = 0; i < 3; ++i) {
        TiXmlHandle trigger = list.Child("EventTrigger", i);
        EXPECT_STREQ(expected[i].id, trigger.FirstChild("id").ToElement()->GetText());
        EXPECT_STREQ(expected[i].type, trigger.FirstChild("eventType").ToElement()->GetText());
        EXPECT_STREQ(expected[i].description, trigger.FirstChild("eventDescription").ToElement()->GetText());
        // For the VMD trigger the port element is there but has no text: GetText gives null, and
        // EXPECT_STREQ treats two nulls as equal.
        EXPECT_STREQ(expected[i].port, trigger.FirstChild("inputIOPortID").ToElement()->GetText());
        TiXmlHandle notification =
            trigger.FirstChild("EventTriggerNotificationList").FirstChild("EventTriggerNotification");
        EXPECT_STREQ(expected[i].id, notification.FirstChild("id").ToElement()->GetText());
        EXPECT_STREQ("email", notification.FirstChild("notificationMethod").ToElement()->GetText());
    }

    // The second reply carries triggers: nothing more.
    d.requests.clear();
    // The body just written is printed and played back as the device's answer. Its first trigger
    // now has an eventType, and that ends the cycle of writing and reading.
    TiXmlPrinter printer;
    written.Accept(&printer);
    Handle(d, &hik::IHikProtocol::OnEventTriggers, printer.Str());
    EXPECT_TRUE(d.requests.empty());
}

TEST(EventTriggers, OnlyPositionsTheListHasAreFilled)
{
    Device d;
    Use(d, "dome");
    d.device->SetAlarmInputCount(2);
    // Two inputs would need three positions, but the list has one. Only the first IO trigger is
    // written; the others are dropped, not appended, unlike on the encoder.
    Handle(d, &hik::IHikProtocol::OnEventTriggers, Triggers(1));
    ASSERT_EQ((Lines{"PUT Event/triggers", "GET Event/triggers"}), d.Lines());
    TiXmlDocument written;
    written.Parse(d.requests[0].body.c_str());
    TiXmlHandle list = TiXmlHandle(&written).FirstChild("EventTriggerList");
    EXPECT_STREQ("IO", list.Child("EventTrigger", 0).FirstChild("eventType").ToElement()->GetText());
    EXPECT_EQ(nullptr, list.Child("EventTrigger", 1).ToElement());
}

TEST(EventTriggers, EncoderAppendsOneTriggerPerMainInputAndKind)
{
    Device d;
    Use(d, "encoder");
    // Called for their effect, not for the result: the device then has inputs 0 and 1, the first
    // of them also with second argument 1. That extra one must add no trigger of its own.
    d.device->GetInput(0, 0);
    d.device->GetInput(0, 1);
    d.device->GetInput(1, 0);
    // The list is empty, yet six triggers come out: the encoder appends its own where the camera
    // can only fill positions the device offers.
    Handle(d, &hik::IHikProtocol::OnEventTriggers, Triggers(0));
    ASSERT_EQ((Lines{"PUT Event/triggers", "GET Event/triggers"}), d.Lines());
    TiXmlDocument written;
    written.Parse(d.requests[0].body.c_str());
    TiXmlHandle list = TiXmlHandle(&written).FirstChild("EventTriggerList");
    // The order is by kind first and then by channel: both VMD, both IO, both videoloss. A null
    // port means an inputIOPortID element without text.
    struct Expect {
        const char *id, *type, *channel, *port;
    } expected[] = {{"VMD-1", "VMD", "1", nullptr},
                    {"VMD-2", "VMD", "2", nullptr},
                    {"IO-1", "IO", "1", "I-1"},
                    {"IO-2", "IO", "2", "I-2"},
                    {"videoloss-1", "videoloss", "1", nullptr},
                    {"videoloss-2", "videoloss", "2", nullptr}};
    for (int i = 0; i < 6; ++i) {
        TiXmlHandle trigger = list.Child("EventTrigger", i);
        EXPECT_STREQ(expected[i].id, trigger.FirstChild("id").ToElement()->GetText()) << i;
        EXPECT_STREQ(expected[i].type, trigger.FirstChild("eventType").ToElement()->GetText()) << i;
        EXPECT_STREQ(expected[i].channel, trigger.FirstChild("videoInputChannelID").ToElement()->GetText()) << i;
        EXPECT_STREQ(expected[i].port, trigger.FirstChild("inputIOPortID").ToElement()->GetText()) << i;
        EXPECT_EQ(nullptr, trigger.FirstChild("eventDescription").ToElement()) << i;
        TiXmlHandle notification =
            trigger.FirstChild("EventTriggerNotificationList").FirstChild("EventTriggerNotification");
        // The encoder uses the word "email" as the id of the notification, where the camera
        // repeats the id of the trigger.
        EXPECT_STREQ("email", notification.FirstChild("id").ToElement()->GetText());
    }
    // Two inputs times three kinds make six triggers, so position 6 must be empty.
    EXPECT_EQ(nullptr, list.Child("EventTrigger", 6).ToElement());
}

// One eventType in the first trigger is enough to count the list as configured, even with no id;
// what the user set on the device is then not overwritten.
TEST(EventTriggers, AListWithATypedFirstTriggerIsNeverWritten)
{
    Device d;
    Use(d, "camera");
    Handle(d, &hik::IHikProtocol::OnEventTriggers,
           "<EventTriggerList><EventTrigger><eventType>VMD</eventType></EventTrigger></EventTriggerList>");
    EXPECT_TRUE(d.requests.empty());
}

TEST(EventTriggers, ARefusedListStopsMotionAndChangesEveryInputsRecording)
{
    Device d;
    Use(d, "camera");
    CInput* input = d.device->GetInput(0, 0);
    // LinkEndChild hands the new element to the TinyXML document, which deletes it, so the test
    // keeps no pointer to free. Record starts at 1 so that the change to 2 below can be seen.
    input->HostSchedule().LinkEndChild(new TiXmlElement("Entry"))->ToElement()->SetAttribute("Record", 1);
    // The refusal has to be known before the reply is handled, because the handler checks the path
    // before it queues a PUT.
    Refuse(d, "Event/triggers");
    ASSERT_TRUE(d.device->IsRejectedUrl("Event/triggers"));

    Handle(d, &hik::IHikProtocol::OnEventTriggers, Triggers(2));
    EXPECT_TRUE(d.requests.empty());
    EXPECT_FALSE(d.device->IsMotionSupported());
    // With motion gone, a schedule entry that recorded with value 1 is turned into 2, in the
    // host's schedule itself and not in a copy.
    EXPECT_STREQ("2", input->HostSchedule().FirstChildElement("Entry")->Attribute("Record"));
}

TEST(EventTriggers, ADeviceThatKeepsItsEmptyListIsWrittenOncePerConnection)
{
    Device d;
    Use(d, "camera");
    // With no positions to fill, the camera writes the list back as empty as it came, so each GET
    // would call for another PUT if nothing remembered the first.
    Handle(d, &hik::IHikProtocol::OnEventTriggers, Triggers(0));
    EXPECT_EQ((Lines{"PUT Event/triggers", "GET Event/triggers"}), d.Lines());
    d.requests.clear();
    Handle(d, &hik::IHikProtocol::OnEventTriggers, Triggers(0));
    EXPECT_TRUE(d.requests.empty()) << "no endless write and read";
    // A new connection writes once again.
    d.device->StopConnection();
    Handle(d, &hik::IHikProtocol::OnEventTriggers, Triggers(0));
    EXPECT_EQ((Lines{"PUT Event/triggers", "GET Event/triggers"}), d.Lines());
}

TEST(EventTriggers, IsapiBuilderFillsTheNotificationsList)
{
    Device d;
    Use(d, IsapiMode);
    Reply reply(Triggers(2, "EventNotification"));
    // Number 2 goes to position 1 and leaves position 0 untouched. The next call, with number 3,
    // finds no third trigger in the list and adds none.
    d.Protocol().AppendEventTrigger(reply.Handle(), "IO", "2", "d", "2");
    d.Protocol().AppendEventTrigger(reply.Handle(), "IO", "3", "d", "3");
    TiXmlHandle list = reply.Handle().FirstChild("EventNotification").FirstChild("EventTriggerList");
    EXPECT_EQ(nullptr, list.Child("EventTrigger", 0).FirstChild("id").ToElement());
    EXPECT_STREQ("2", list.Child("EventTrigger", 1).FirstChild("id").ToElement()->GetText());
    EXPECT_EQ(nullptr, list.Child("EventTrigger", 2).ToElement());
}

// ---- schedules ----

std::string Schedule(const std::string& root, const std::string& fields, int blocks)
{
    // With zero blocks the TimeBlockList element is still written, only empty. That differs from a
    // schedule with no list at all, which the handlers leave alone.
    return "<" + root + ">" + fields + "<TimeBlockList>" +
           Repeat("<TimeBlock><dayOfWeek>1</dayOfWeek></TimeBlock>", blocks) + "</TimeBlockList></" + root + ">";
}

TEST(EventSchedule, AnEmptyScheduleGetsTheWholeWeek)
{
    Device d;
    Use(d, "camera");
    Handle(d, &hik::IHikProtocol::OnEventSchedule, Schedule("EventSchedule", "", 0));
    ASSERT_EQ((Lines{"PUT Event/schedule"}), d.Lines());
    TiXmlDocument written;
    written.Parse(d.requests[0].body.c_str());
    TiXmlHandle list = TiXmlHandle(&written).FirstChild("EventSchedule").FirstChild("TimeBlockList");
    // Day numbers run from 1 to 7 while positions run from 0 to 6, so day 1 is checked at position
    // 0. Each day is a single range that ends at 24:00:00.
    for (int day = 1; day <= 7; ++day) {
        TiXmlHandle block = list.Child("TimeBlock", day - 1);
        EXPECT_EQ(std::to_string(day), block.FirstChild("dayOfWeek").ToElement()->GetText());
        EXPECT_STREQ("00:00:00", block.FirstChild("TimeRange").FirstChild("beginTime").ToElement()->GetText());
        EXPECT_STREQ("24:00:00", block.FirstChild("TimeRange").FirstChild("endTime").ToElement()->GetText());
    }
    EXPECT_EQ(nullptr, list.Child("TimeBlock", 7).ToElement());
}

TEST(EventSchedule, SchedulesWithBlocksOrWithoutAListAreLeftAlone)
{
    for (const char* kind : {"camera", "encoder", "isapi"}) {
        Device d;
        Use(d, kind);
        // The ISAPI names its root element differently from the legacy classes; with the wrong
        // root the reply would be ignored and the test would pass for no reason.
        const std::string root = std::string(kind) == "isapi" ? "Schedule" : "EventSchedule";
        // One block on one day is enough to leave the schedule alone; the other six days are not
        // filled in. The second reply has no TimeBlockList, so there is nothing to fill either.
        Handle(d, &hik::IHikProtocol::OnEventSchedule, Schedule(root, "<id>IO_OUT_1</id>", 1));
        Handle(d, &hik::IHikProtocol::OnEventSchedule, "<" + root + "><id>IO_OUT_1</id></" + root + ">");
        EXPECT_TRUE(d.requests.empty()) << kind;
    }
}

TEST(EventSchedule, TargetPathsOfTheEncoderAndTheIsapi)
{
    // The encoder builds the path from channel and event type, so channel 2 with IO gives IO_IN_2,
    // and without a type the plain path remains. The ISAPI takes it from the id: IO_OUT_3 gives
    // outputs/3. Number 0, an unknown id or no id sends nothing. A VMD id becomes a suffix on
    // device type 4 but not on type 1.
    struct Case {
        const char* kind;
        int deviceType;
        std::string reply;
        const char* path; // nullptr: nothing sent
    } cases[] = {
        {"encoder", 3,
         Schedule("EventSchedule", "<videoInputChannelID>2</videoInputChannelID><eventType>VMD</eventType>", 0),
         "Event/schedule/VMD_2"},
        {"encoder", 3,
         Schedule("EventSchedule", "<videoInputChannelID>2</videoInputChannelID><eventType>IO</eventType>", 0),
         "Event/schedule/IO_IN_2"},
        {"encoder", 3, Schedule("EventSchedule", "<videoInputChannelID>2</videoInputChannelID>", 0), "Event/schedule"},
        {"isapi", 1, Schedule("Schedule", "<id>IO_OUT_3</id>", 0), "ISAPI/Event/schedules/outputs/3"},
        {"isapi", 1, Schedule("Schedule", "<id>IO_IN_2</id>", 0), "ISAPI/Event/schedules/inputs/2"},
        {"isapi", 1, Schedule("Schedule", "<id>IO_IN_0</id>", 0), nullptr},
        {"isapi", 1, Schedule("Schedule", "<id>VMD_video1</id>", 0), "ISAPI/Event/schedules/motionDetections"},
        {"isapi", 4, Schedule("Schedule", "<id>VMD_video2</id>", 0),
         "ISAPI/Event/schedules/motionDetections/VMD_video2"},
        {"isapi", 1, Schedule("Schedule", "<id>VMD_video0</id>", 0), nullptr},
        {"isapi", 1, Schedule("Schedule", "<id>other</id>", 0), nullptr},
        {"isapi", 1, Schedule("Schedule", "", 0), nullptr},
    };
    for (const Case& c : cases) {
        Device d;
        // The table carries its own device type, so Use cannot serve here: it would fix the ISAPI
        // to type 1 and never reach the path with the suffix.
        if (std::string(c.kind) == "isapi")
            d.UseProtocol(2, c.deviceType, 0);
        else
            d.UseProtocol(1, c.deviceType, 0);
        Handle(d, &hik::IHikProtocol::OnEventSchedule, c.reply);
        if (c.path == nullptr)
            EXPECT_TRUE(d.requests.empty()) << c.reply;
        else
            EXPECT_EQ((Lines{std::string("PUT ") + c.path}), d.Lines()) << c.reply;
    }
}

TEST(EventSchedule, IsapiMotionScheduleOfATypeOneDeviceHasNoSuffix)
{
    Device d;
    d.UseProtocol(2, 1, 0);
    // Asked directly, without a reply, the path must be the one that the VMD_video1 case above
    // writes to, since requests and refusals are matched by path.
    EXPECT_EQ("ISAPI/Event/schedules/motionDetections", d.Protocol().GetEventSchedulePath(0, 1));
}

TEST(EventSchedule, ARefusedMotionScheduleStopsMotionARefusedPortScheduleDoesNot)
{
    // The camera has one schedule path for everything, so its refusal counts as a refusal of
    // motion. On the ISAPI the refused outputs path concerns a port only and leaves motion
    // supported.
    struct Case {
        const char* kind;
        std::string reply;
        std::string refused;
        bool motion;
    } cases[] = {
        {"camera", Schedule("EventSchedule", "", 0), "Event/schedule", false},
        {"encoder",
         Schedule("EventSchedule", "<videoInputChannelID>1</videoInputChannelID><eventType>VMD</eventType>", 0),
         "Event/schedule/VMD_1", false},
        {"isapi", Schedule("Schedule", "<id>VMD_video1</id>", 0), "ISAPI/Event/schedules/motionDetections", false},
        {"isapi", Schedule("Schedule", "<id>IO_OUT_1</id>", 0), "ISAPI/Event/schedules/outputs/1", true},
    };
    for (const Case& c : cases) {
        Device d;
        Use(d, c.kind);
        CInput* input = d.device->GetInput(0, 0);
        input->HostSchedule().LinkEndChild(new TiXmlElement("Entry"))->ToElement()->SetAttribute("Record", 1);
        Refuse(d, c.refused);
        Handle(d, &hik::IHikProtocol::OnEventSchedule, c.reply);
        // A refused path is not written in any of the four cases, also where motion stays
        // supported.
        EXPECT_TRUE(d.requests.empty()) << c.refused;
        EXPECT_EQ(c.motion, d.device->IsMotionSupported()) << c.refused;
        // The recording entry follows the motion flag: it stays at 1 when only a port schedule was
        // refused and becomes 2 otherwise.
        EXPECT_STREQ(c.motion ? "1" : "2", input->HostSchedule().FirstChildElement("Entry")->Attribute("Record"))
            << c.refused;
    }
}

} // namespace
