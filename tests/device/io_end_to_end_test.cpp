// Alarm inputs, relay outputs, event triggers and schedules of each device flavour against the device
// simulator: the requests the device gets (method, path, body) and the status documents the host gets,
// first in-process on a wall clock the test sets, then through the test host and the plug-in library.

#include "tests/device/SimulatedDevice.h"
#include "tests/device/PluginFixture.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;
using simdevice::CountStatuses;

// Requests() matches these as pieces of the path, not as prefixes: "/IO" also picks up
// /ISAPI/System/IO, and "/Event/schedule" also covers /ISAPI/Event/schedules/inputs/1. One filter
// therefore serves the legacy and the ISAPI flavours.
const std::initializer_list<const char*> IOPaths = {"/IO", "/Event/triggers", "/Event/schedule"};

// Builds the host's relay command. The output number counts from 0 while the device's path counts
// from 1, so number 0 ends up at outputs/1/trigger. A time of 0 is used to switch at once; a later
// time is the second on the device's clock at which the relay goes to the given level.
std::string Output(int number, int action, int alarm, int64_t time)
{
    return "<Trigger><Output Number=\"" + std::to_string(number) + "\" Time=\"" + std::to_string(time) +
           "\" Milliseconds=\"0\" Action=\"" + std::to_string(action) + "\" Alarm=\"" + std::to_string(alarm) +
           "\"/></Trigger>";
}

// The match is literal, line breaks included, so a text that spans several elements also pins
// their order and layout in the body.
bool Has(const std::string& body, const std::string& text)
{
    return body.find(text) != std::string::npos;
}

// In-process fixture: nothing moves until a test runs a pass, and time moves only when a test
// moves it. Both checks compare totals counted since the test began, not differences, so each
// relies on what ran before it. CheckRelay needs exactly one earlier PUT to the trigger path, and
// CheckAlarmInput needs no earlier status for its port. An ASSERT that fails in a helper leaves
// only that helper; the calling test goes on.
class IOEndToEnd : public ::testing::Test, public simdevice::SimulatedDevice {
protected:
    // The relay at rest after the connection, switched by the host, and back at rest when the host's
    // end time passes on the device's clock.
    void CheckRelay(const std::string& triggerPath, const std::string& outputsPath)
    {
        const std::string put = "PUT " + triggerPath;
        ASSERT_EQ(1u, Count("PUT", triggerPath)) << "a new relay is put to rest once";
        EXPECT_TRUE(Has(Body("PUT", triggerPath, 0), "<outputState>low</outputState>"));
        // This first status at rest stays in the total, which is why the last wait of this method
        // looks for two of them and not one.
        EXPECT_EQ(1u, CountStatuses("<Output Number=\"0\" Alarm=\"0\""));

        Command(Output(0, 3, 1, 0));
        // The PUT is logged before its answer has been worked through. Waiting for the request
        // list to go away as well makes sure that the status counted below has had its chance to
        // be sent.
        ASSERT_TRUE(RunUntil([&] { return Count("PUT", triggerPath) == 2 && !device->GetRequestList(); }));
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                  "<IOPortData version=\"1.0\" xmlns=\"http://www.hikvision.com/ver10/XMLSchema\">\n"
                  "<outputState>high</outputState>\n</IOPortData>\n",
                  Body("PUT", triggerPath, 1));
        EXPECT_EQ(1u, CountStatuses("<Output Number=\"0\" Alarm=\"1\""));
        if (!outputsPath.empty()) {
            // The newest request is the PUT just waited for, so the read that belongs to it must
            // be the one before it. A flavour that passes an empty path skips this check.
            const Lines tail = Requests({"/IO/outputs"});
            ASSERT_GE(tail.size(), 2u);
            EXPECT_EQ("GET " + outputsPath, tail[tail.size() - 2]) << "the output list is read before the PUT";
        }

        Command(Output(0, 3, 0, wallClock + 5));
        // The clock stands still during these passes. They give the device the chance to switch
        // too early; without them the unchanged count would prove nothing.
        for (int i = 0; i < 20; ++i)
            Pass();
        EXPECT_EQ(2u, Count("PUT", triggerPath)) << "held until the device's clock reaches the end";
        // Moves the clock exactly onto the end time, so reaching that second must be enough and
        // passing it is not required.
        wallClock += 5;
        ASSERT_TRUE(RunUntil([&] { return Count("PUT", triggerPath) == 3; }));
        EXPECT_TRUE(Has(Body("PUT", triggerPath, 2), "<outputState>low</outputState>"));
        EXPECT_TRUE(RunUntil([] { return CountStatuses("<Output Number=\"0\" Alarm=\"0\"") == 2; }));
    }

    // An alarm input going active and back reaches the host once each, however often the device repeats it.
    void CheckAlarmInput(int port)
    {
        // The host counts inputs from 0 and the device counts ports from 1: port 1 becomes input
        // 0. The text stops inside the Alarm value so that the checks below can add the level.
        const std::string input = "<Input Number=\"" + std::to_string(port - 1) + "\" Alarm=\"";
        streamsim::Feed(sim, "alerts", simdevice::AlarmEvent(port, "active") + simdevice::AlarmEvent(port, "active"));
        ASSERT_TRUE(RunUntil([&] { return CountStatuses(input + "1\"") == 1; }));
        streamsim::Feed(sim, "alerts", simdevice::AlarmEvent(port, "inactive"));
        ASSERT_TRUE(RunUntil([&] { return CountStatuses(input + "0\"") == 1; }));
        // Lets delayed work of the next three seconds fall due and then runs it, so that a late or
        // repeated status would show up in the totals.
        loop.delayed.AdvanceMs(3000);
        for (int i = 0; i < 20; ++i)
            Pass();
        EXPECT_EQ(1u, CountStatuses(input + "1\""));
        EXPECT_EQ(1u, CountStatuses(input + "0\""));
    }
};

TEST_F(IOEndToEnd, ALegacyCameraGetsItsDefaultTriggersAndScheduleOnceAndSwitchesItsRelay)
{
    sim.Rules(simdevice::Rules({"io_legacy", "legacy_camera"}, "/Event/notification/alertStream"));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(RunToIdle()) << "never reached running";

    EXPECT_EQ((Lines{"GET /IO", "DELETE /Event/triggers", "GET /Event/triggers", "GET /Event/schedule",
                     "PUT /Event/triggers", "GET /Event/triggers", "PUT /Event/schedule", "PUT /IO/outputs/1/trigger"}),
              Requests(IOPaths))
        << "the device keeps its empty trigger list: written once, read once more, then left alone";
    EXPECT_EQ(2, device->GetAlarmInputCount());
    EXPECT_EQ(1, device->GetRelayOutputCount());
    // Polarity false means that the active event is level 1, true that it is level 0. The index
    // counts from 0, so these are ports 1 and 2, and the camera covers both cases.
    EXPECT_FALSE(device->GetAlarmInputPolarity(0));
    EXPECT_TRUE(device->GetAlarmInputPolarity(1));
    const std::string triggers = Body("PUT", "/Event/triggers");
    // The ids run on across the kinds of trigger: the first input has id 1 and, with two inputs on
    // this camera, motion gets id 3.
    EXPECT_TRUE(Has(
        triggers, "<id>1</id>\n<eventType>IO</eventType>\n<eventDescription>IO Input Port Active.</eventDescription>\n"
                  "<inputIOPortID>1</inputIOPortID>"))
        << triggers;
    EXPECT_TRUE(
        Has(triggers,
            "<id>3</id>\n<eventType>VMD</eventType>\n<eventDescription>VMD Event is detected.</eventDescription>"))
        << triggers;
    const std::string schedule = Body("PUT", "/Event/schedule");
    EXPECT_TRUE(Has(schedule, "<TimeBlock>\n<dayOfWeek>7</dayOfWeek>\n<TimeRange>\n<beginTime>00:00:00</beginTime>\n"
                              "<endTime>24:00:00</endTime>"))
        << schedule;
    EXPECT_TRUE(device->IsMotionSupported());

    CheckAlarmInput(1);
    // Port 2 triggers low: its active event is the host's level 0, which the host already has.
    streamsim::Feed(sim, "alerts", simdevice::AlarmEvent(2, "active") + simdevice::AlarmEvent(2, "inactive"));
    // The inactive event was fed after the active one. Once its level 1 has arrived, the active
    // event has been dealt with too, and the zero count below means something.
    ASSERT_TRUE(RunUntil([] { return CountStatuses("<Input Number=\"1\" Alarm=\"1\"") == 1; }));
    EXPECT_EQ(0u, CountStatuses("<Input Number=\"1\" Alarm=\"0\""));
    CheckRelay("/IO/outputs/1/trigger", "");
}

TEST_F(IOEndToEnd, ALegacyEncoderThatRefusesItsTriggersStopsDescribingMotion)
{
    sim.Rules(simdevice::Rules({"io_legacy_encoder", "legacy_encoder"}, "/Event/notification/alertStream"));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(RunToIdle()) << "never reached running";

    EXPECT_EQ((Lines{"GET /IO", "DELETE /Event/triggers", "GET /Event/triggers", "GET /Event/schedule/VMD_1",
                     "GET /Event/schedule/VMD_2", "PUT /Event/triggers", "GET /Event/triggers",
                     "PUT /Event/schedule/VMD_1", "PUT /IO/outputs/1/trigger"}),
              Requests(IOPaths))
        << "the refused list is not written again; the schedule with a block is left alone";
    const std::string triggers = Body("PUT", "/Event/triggers");
    // The encoder's ids are texts made of the event kind and the channel, unlike the camera's
    // plain numbers, and its input ports are named the same way, as in I-2.
    EXPECT_TRUE(
        Has(triggers, "<id>VMD-1</id>\n<eventType>VMD</eventType>\n<videoInputChannelID>1</videoInputChannelID>"))
        << triggers;
    EXPECT_TRUE(Has(triggers, "<id>IO-2</id>\n<eventType>IO</eventType>\n<videoInputChannelID>2</videoInputChannelID>\n"
                              "<inputIOPortID>I-2</inputIOPortID>"))
        << triggers;
    // Refused addresses are kept without the leading slash. The refused trigger list is what takes
    // motion away here; the relay does not depend on it and is still checked below.
    EXPECT_TRUE(device->IsRejectedUrl("Event/triggers"));
    EXPECT_FALSE(device->IsMotionSupported());

    CheckRelay("/IO/outputs/1/trigger", "");
}

TEST_F(IOEndToEnd, AnIsapiCameraAsksForEveryPortsScheduleAndReadsItsOutputsBeforeSwitching)
{
    sim.Rules(simdevice::Rules({"io_isapi", "isapi_camera"}, "/ISAPI/Event/notification/alertStream"));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(RunToIdle()) << "never reached running";

    // No trigger list is written for this flavour, and the output's schedule is read but not
    // written. The output list is already read before the PUT that puts the relay to rest.
    EXPECT_EQ((Lines{"GET /ISAPI/System/IO", "DELETE /ISAPI/Event/triggers", "GET /ISAPI/Event/triggers",
                     "GET /ISAPI/Event/schedules/motionDetections", "GET /ISAPI/Event/schedules/inputs/1",
                     "GET /ISAPI/Event/schedules/outputs/1", "PUT /ISAPI/Event/schedules/motionDetections",
                     "PUT /ISAPI/Event/schedules/inputs/1", "GET /ISAPI/System/IO/outputs/",
                     "PUT /ISAPI/System/IO/outputs/1/trigger"}),
              Requests(IOPaths));
    EXPECT_TRUE(Has(Body("PUT", "/ISAPI/Event/schedules/inputs/1"), "<id>IO_IN_1</id>"));
    EXPECT_TRUE(device->IsRejectedUrl("ISAPI/Event/schedules/inputs/1"));
    EXPECT_TRUE(device->IsMotionSupported()) << "a refused port schedule leaves motion alone";

    CheckAlarmInput(1);
    CheckRelay("/ISAPI/System/IO/outputs/1/trigger", "/ISAPI/System/IO/outputs/");
}

// Through the plug-in library as the host loads it: the host's relay command reaches the simulator's
// output and its end returns it to rest; the alarm input reaches the host.
class PluginIO : public plugintest::PluginFixture { };

// Runs in real time through the loaded library, so each step waits for its effect before the next
// one starts. The PUT totals build on each other: 1 at rest, 2 switched on, 3 back at rest.
TEST_F(PluginIO, HostRelayCommandsReachTheDeviceAndAlarmInputsReachTheHost)
{
    const std::string trigger = "/IO/outputs/1/trigger";
    sim.Rules(simdevice::Rules({"io_legacy", "legacy_camera"}, "/Event/notification/alertStream"));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(WaitForRequests("PUT", trigger, 1)) << "the relay was never put to rest";
    ASSERT_TRUE(WaitForPackets(4, "<Output Number=\"0\" Alarm=\"0\"", 1));
    ASSERT_TRUE(WaitForPackets(4, "Connected=\"1\"", 1));

    ASSERT_TRUE(Command(Output(0, 7, 1, 0)));
    ASSERT_TRUE(WaitForRequests("PUT", trigger, 2));
    EXPECT_NE(std::string::npos, Body("PUT", trigger, 1).find("<outputState>high</outputState>"));
    EXPECT_TRUE(WaitForPackets(4, "<Output Number=\"0\" Alarm=\"1\"", 1));

    // An end time already past: the next idle pass returns the relay to rest.
    ASSERT_TRUE(Command(Output(0, 7, 0, 1)));
    ASSERT_TRUE(WaitForRequests("PUT", trigger, 3));
    EXPECT_NE(std::string::npos, Body("PUT", trigger, 2).find("<outputState>low</outputState>"));
    // Two, because the status sent when the relay was first put to rest is counted as well.
    EXPECT_TRUE(WaitForPackets(4, "<Output Number=\"0\" Alarm=\"0\"", 2));

    streamsim::Feed(sim, "alerts", simdevice::AlarmEvent(1, "active"));
    EXPECT_TRUE(WaitForPackets(4, "<Input Number=\"0\" Alarm=\"1\"", 1));
    streamsim::Feed(sim, "alerts", simdevice::AlarmEvent(1, "inactive"));
    EXPECT_TRUE(WaitForPackets(4, "<Input Number=\"0\" Alarm=\"0\"", 1));
    EXPECT_EQ(1u, CountPackets(4, "<Input Number=\"0\" Alarm=\"1\""));
    // This wait is meant to run out: a fourth PUT would mean that the alarm input or a leftover
    // end time had switched the relay again.
    EXPECT_FALSE(WaitForRequests("PUT", trigger, 4, 20)) << "nothing more switched";
}

} // namespace
