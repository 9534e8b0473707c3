// Alarm-input and relay-output records, relay commands from the host and the timed end of relay pulses,
// on a device whose requests are recorded and whose clock the test sets.

#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

using deviceharness::Device;

namespace {

using Lines = std::vector<std::string>;

// Counts the captured status packets whose text contains the given piece. A packet adds at most
// one, however often the piece occurs in it, and packets add up over a test until
// hostcapture::Packets() is cleared.
size_t CountStatuses(const std::string& text)
{
    size_t count = 0;
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketStatus))
        count += s.text.find(text) != std::string::npos;
    return count;
}

TEST(AlarmRecords, CountsAreClampedAndRecordsBelowTheCountKept)
{
    Device d;
    d.device->SetAlarmInputCount(40);
    EXPECT_EQ(32, d.device->GetAlarmInputCount());
    d.device->GetAlarmInput(2)->name = "Door";
    // Zero and negative counts leave the current 32 in place, whereas the 40 above was cut down to
    // 32.
    d.device->SetAlarmInputCount(0);
    d.device->SetAlarmInputCount(-3);
    EXPECT_EQ(32, d.device->GetAlarmInputCount());
    d.device->SetAlarmInputCount(5);
    EXPECT_EQ(5, d.device->GetAlarmInputCount());
    EXPECT_EQ("Door", d.device->GetAlarmInput(2)->name);
    EXPECT_EQ(nullptr, d.device->GetAlarmInput(5));
    EXPECT_EQ(nullptr, d.device->GetAlarmInput(-1));
    // Going from 32 to 5 dropped the record at index 5, so growing to 6 builds it anew, with the
    // default name numbered from one.
    d.device->SetAlarmInputCount(6);
    EXPECT_EQ("Input 6", d.device->GetAlarmInput(5)->name) << "a record made again starts afresh";

    d.device->SetRelayOutputCount(2);
    RelayOutputRecord* relay = d.device->GetRelayOutput(1);
    ASSERT_NE(nullptr, relay);
    EXPECT_EQ("Output 2", relay->name);
    EXPECT_TRUE(relay->IsActive()) << "a new relay starts active so that the next pass puts it at rest";
    EXPECT_EQ(nullptr, d.device->GetRelayOutput(2));
}

// The polarity is the exclusive or of the two flags: normallyClosed alone gives true, and adding
// triggeringLow turns it back to false.
TEST(AlarmRecords, PolarityIsNormallyClosedAgainstTriggeringLow)
{
    struct Case {
        bool normallyClosed, triggeringLow, polarity;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, false}};
    for (const Case& c : cases) {
        Device d;
        d.device->SetAlarmInputCount(1);
        d.device->GetAlarmInput(0)->normallyClosed = c.normallyClosed;
        d.device->GetAlarmInput(0)->triggeringLow = c.triggeringLow;
        d.device->UpdateAlarmInputPolarity(0);
        d.device->UpdateAlarmInputPolarity(1); // no record: nothing
        EXPECT_EQ(c.polarity, d.device->GetAlarmInputPolarity(0));
    }
}

// A running ISAPI camera with one relay at rest, on a clock the test sets.
struct RelayDevice : Device {
    RelayDevice()
    {
        UseProtocol(2, 1, 0);
        device->SetWallClock([this] { return now; });
        device->GetInput(0, 0);
        device->SetRelayOutputCount(1);
        // A new relay starts active, so this pass sends its rest command. Clearing the requests
        // and packets afterwards lets each test count from zero.
        device->ProcessRelayPulses();
        requests.clear();
        hostcapture::Packets().clear();
    }

    void Command(const std::string& outputs)
    {
        TiXmlDocument document;
        document.Parse(("<Device Number=\"7\"><Trigger>" + outputs + "</Trigger></Device>").c_str());
        device->HandleCommand(document.RootElement());
    }

    // The number is the relay's index from 0. Alarm 1 opens the action; Alarm 0 gives it an end,
    // with the time in seconds of the device's wall clock.
    static std::string Output(int number, int action, int alarm, int64_t time)
    {
        return "<Output Number=\"" + std::to_string(number) + "\" Time=\"" + std::to_string(time) +
               "\" Milliseconds=\"0\" Action=\"" + std::to_string(action) + "\" Alarm=\"" + std::to_string(alarm) +
               "\"/>";
    }

    // Returns the text of the outputState element in that request's body; 13 is the length of its
    // start tag. The result is empty when the element is missing, and an index past the recorded
    // requests throws.
    std::string State(size_t index) const
    {
        const std::string& body = requests.at(index).body;
        const size_t at = body.find("<outputState>");
        return at == std::string::npos ? "" : body.substr(at + 13, body.find('<', at + 13) - at - 13);
    }

    int64_t now = 1700000000;
};

TEST(RelayOutputs, ANewRelayIsPutToRestAndReportedInactiveOnTheFirstPass)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    d.device->GetInput(0, 0);
    d.device->SetRelayOutputCount(1);
    d.device->ProcessRelayPulses();
    ASSERT_EQ((Lines{"PUT IO/outputs/1/trigger"}), d.Lines());
    EXPECT_NE(std::string::npos, d.requests[0].body.find("<outputState>low</outputState>"));
    EXPECT_EQ(1u, CountStatuses("<Output Number=\"0\" Alarm=\"0\""));
    d.device->ProcessRelayPulses();
    EXPECT_EQ(1u, d.requests.size()) << "a relay at rest is left alone";
}

// The end time is inclusive: with the end at now + 10, a pass 9 seconds later sends nothing and
// one at 10 seconds drives the relay low. Each switch costs a GET and a PUT, so the count goes
// from 2 to 4 and the second PUT is at index 3.
TEST(RelayOutputs, AnAlarmSwitchesTheRelayAndItsTimedEndReturnsItToRest)
{
    RelayDevice d;
    d.Command(RelayDevice::Output(0, 4, 1, 0));
    ASSERT_EQ((Lines{"GET ISAPI/System/IO/outputs/", "PUT ISAPI/System/IO/outputs/1/trigger"}), d.Lines());
    EXPECT_EQ("high", d.State(1));
    EXPECT_EQ(1u, CountStatuses("<Output Number=\"0\" Alarm=\"1\""));

    d.device->ProcessRelayPulses();
    EXPECT_EQ(2u, d.requests.size()) << "held while the action lasts";

    d.Command(RelayDevice::Output(0, 4, 0, d.now + 10));
    EXPECT_EQ(2u, d.requests.size()) << "an end time sends nothing by itself";
    d.now += 9;
    d.device->ProcessRelayPulses();
    EXPECT_EQ(2u, d.requests.size());
    d.now += 1;
    d.device->ProcessRelayPulses();
    ASSERT_EQ(4u, d.requests.size());
    EXPECT_EQ("PUT ISAPI/System/IO/outputs/1/trigger", d.Lines()[3]);
    EXPECT_EQ("low", d.State(3));
    EXPECT_EQ(1u, CountStatuses("<Output Number=\"0\" Alarm=\"0\""));
}

TEST(RelayOutputs, TheRelayRestsOnlyOnceEveryActionEnded)
{
    RelayDevice d;
    d.Command(RelayDevice::Output(0, 1, 1, 0) + RelayDevice::Output(0, 2, 1, 0));
    d.requests.clear();
    d.Command(RelayDevice::Output(0, 1, 0, d.now - 1));
    // Two passes, because removing an ended action takes a pass of its own: without action 2 the
    // relay would rest on the second one.
    d.device->ProcessRelayPulses();
    d.device->ProcessRelayPulses();
    EXPECT_TRUE(d.requests.empty()) << "action 2 still holds the relay";

    // Both ended: one entry goes a pass, so the relay rests on the second pass.
    d.Command(RelayDevice::Output(0, 1, 1, 0) + RelayDevice::Output(0, 1, 0, d.now - 1) +
              RelayDevice::Output(0, 2, 0, d.now - 1));
    d.requests.clear();
    d.device->ProcessRelayPulses();
    EXPECT_TRUE(d.requests.empty());
    d.device->ProcessRelayPulses();
    EXPECT_EQ((Lines{"GET ISAPI/System/IO/outputs/", "PUT ISAPI/System/IO/outputs/1/trigger"}), d.Lines());
}

TEST(RelayOutputs, ANormallyHighRelayIsDrivenLowWhenActive)
{
    RelayDevice d;
    d.device->GetRelayOutput(0)->normalState = 0;
    d.Command(RelayDevice::Output(0, 1, 1, 0));
    ASSERT_EQ(2u, d.requests.size());
    EXPECT_EQ("low", d.State(1));
}

// Relay 1 does not exist, -1 is no index, and the third element lacks Milliseconds. Each is
// dropped without a request, a status or a change of the relay.
TEST(RelayOutputs, CommandsForMissingRelaysOrWithoutEveryAttributeAreIgnored)
{
    RelayDevice d;
    d.Command(RelayDevice::Output(1, 1, 1, 0) + RelayDevice::Output(-1, 1, 1, 0) +
              "<Output Number=\"0\" Time=\"0\" Action=\"1\" Alarm=\"1\"/>");
    EXPECT_TRUE(d.requests.empty());
    EXPECT_EQ(0u, CountStatuses("<Output"));
    EXPECT_FALSE(d.device->GetRelayOutput(0)->IsActive());
}

// pulseEnds is looked up by action and stops at 256 entries, so 44 of the 300 actions opened here
// get none. Ending action 3 then only changes the entry it already has.
TEST(RelayOutputs, AHostOpeningEndlessActionsCannotGrowThePulseTableWithoutEnd)
{
    RelayDevice d;
    std::string outputs;
    for (int action = 0; action < 300; ++action)
        outputs += RelayDevice::Output(0, action, 1, 0);
    d.Command(outputs);
    EXPECT_EQ(256u, d.device->GetRelayOutput(0)->pulseEnds.size());
    d.Command(RelayDevice::Output(0, 3, 0, 5));
    EXPECT_EQ(5, d.device->GetRelayOutput(0)->pulseEnds.at(3)) << "an open action can still be ended";
}

} // namespace
