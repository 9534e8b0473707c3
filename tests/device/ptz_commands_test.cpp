// Host PTZ commands on a device whose requests are recorded: opcodes, the state pushed in the next pass,
// presets, alarm presets, tours and the manual mode that holds them.

#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

#include <cmath>

using deviceharness::Device;

namespace {

using Lines = std::vector<std::string>;

// A legacy speed dome with its input, PTZ supported and enabled.
struct Dome : Device {
    // PTZ needs both support and enabling. Only support is switched on here; enabling is already
    // in place and is turned off by the one test that needs it off.
    Dome()
    {
        UseProtocol(1, 2, 0);
        device->SetPtzSupported(true);
        input = device->GetInput(0, 0);
    }

    // Sends one command to input 0. The attributes are pasted into the XML as they are, and the
    // parsed document lives only until this call returns.
    void Command(const std::string& attributes)
    {
        TiXmlDocument document;
        document.Parse(
            ("<Device Number=\"7\"><Video><Input Number=\"0\" " + attributes + "/></Video></Device>").c_str());
        device->HandleCommand(document.RootElement());
    }

    // The periodic PTZ service of one pass for the input (the HTTP channel idle).
    void Pass(int64_t now)
    {
        // The order is the priority: a pending operator move first, then an alarm preset, then the
        // tour. A step that returns true ends the chain, so the lower ones wait for a later pass.
        if (!device->ApplyPtzState(input) && !device->CheckAlarmPreset(input, now))
            device->CheckTour(input, now);
        // Runs after the checks and in every pass, so an alarm entry that ends now is still seen
        // by the alarm check of this same pass.
        device->ExpireAlarmPresets(input, now);
    }

    CInput* input = nullptr;
};

// Commands only change the stored state; the pass turns a changed state into requests. The table
// checks the first half, the sequence after it the second.
TEST(PtzCommands, OpcodesSetTheStateThatTheNextPassSendsOnce)
{
    struct Case {
        int opcode;
        const char* parm;
        hik::PtzState expected;
    };
    // Pan and tilt cut the fraction and clamp to 0 to 63, so "2.9" on opcode 33 gives -2. Opcodes
    // 17 and 18 clamp to 0 to 3 and add one: "2" gives -3, and a huge value gives 4. Opcodes 10 to
    // 13 step by one whatever the number, and an unknown opcode changes nothing.
    const Case cases[] = {
        {33, "2.9", hik::PtzState{-2, 0, 0, 0, 0}},
        {34, "5", hik::PtzState{5, 0, 0, 0, 0}},
        {52, "3", hik::PtzState{0, -3, 0, 0, 0}},
        {53, "63", hik::PtzState{0, 63, 0, 0, 0}},
        {17, "0", hik::PtzState{0, 0, 1, 0, 0}},
        {18, "2", hik::PtzState{0, 0, -3, 0, 0}},
        {10, "9", hik::PtzState{0, 0, 0, 0, 1}},
        {11, "9", hik::PtzState{0, 0, 0, 0, -1}},
        {12, "0", hik::PtzState{0, 0, 0, 1, 0}},
        {13, "0", hik::PtzState{0, 0, 0, -1, 0}},
        {99, "4", hik::PtzState{0, 0, 0, 0, 0}},
        // Parm held within the opcode's range: no NaN, infinity or overflow reaches the device.
        {34, "nan", hik::PtzState{0, 0, 0, 0, 0}},
        {34, "inf", hik::PtzState{63, 0, 0, 0, 0}},
        {33, "1e300", hik::PtzState{-63, 0, 0, 0, 0}},
        {17, "2147483647", hik::PtzState{0, 0, 4, 0, 0}},
        {18, "-inf", hik::PtzState{0, 0, -1, 0, 0}},
        {34, "-7", hik::PtzState{0, 0, 0, 0, 0}},
        {34, "x", hik::PtzState{0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // A fresh device for each case, so that a state left by an earlier opcode cannot add to
        // the expected one.
        Dome d;
        d.Command("Opcode=\"" + std::to_string(c.opcode) + "\" Parm=\"" + c.parm + "\"");
        EXPECT_TRUE(d.requests.empty()) << "moves wait for the pass";
        EXPECT_EQ(c.expected, d.input->ptz) << c.opcode << " " << c.parm;
    }

    Dome d;
    d.Command("Opcode=\"33\" Parm=\"2.9\"");
    d.Pass(100);
    EXPECT_EQ((Lines{"PUT PTZCtrl/channels/1/continuous"}), d.Lines());
    // The stored pan is -2 but the body carries -3, so the value is converted on its way out, not
    // copied.
    EXPECT_NE(std::string::npos, d.requests[0].body.find("<pan>-3</pan>"));
    d.Pass(101);
    EXPECT_EQ(1u, d.requests.size()) << "nothing new, nothing sent";
    // A move also turns on manual mode, which later holds back alarm presets and tours.
    EXPECT_TRUE(d.input->presetState.manual);
    d.Command("Opcode=\"32\" Parm=\"0\"");
    d.Command("Opcode=\"12\" Parm=\"0\"");
    // Both commands are in place before this single pass, which sends the changed movement and the
    // focus as two separate requests.
    d.Pass(102);
    EXPECT_EQ((Lines{"PUT PTZCtrl/channels/1/continuous", "PUT PTZCtrl/channels/1/continuous",
                     "PUT PTZ/channels/1/PTZControl?command=FOCUS_NEAR&speed=3&mode=start"}),
              d.Lines());
}

TEST(PtzCommands, PresetOpcodesGoAtOnceAndGotoEndsManualMode)
{
    Dome d;
    // This sets manual mode for the goto to end. No pass runs in this test, so the move itself is
    // never sent and only the three preset requests show up.
    d.Command("Opcode=\"34\" Parm=\"5\"");
    EXPECT_TRUE(d.input->presetState.manual);
    EXPECT_EQ(0, d.input->presetState.currentPreset);
    d.Command("Opcode=\"58\" Parm=\"3\"");
    d.Command("Opcode=\"59\" Parm=\"4\"");
    d.Command("Opcode=\"60\" Parm=\"5\"");
    EXPECT_EQ((Lines{"PUT PTZCtrl/channels/1/presets/3", "DELETE PTZCtrl/channels/1/presets/4",
                     "PUT PTZCtrl/channels/1/presets/5/goto"}),
              d.Lines());
    EXPECT_EQ(5, d.input->presetState.currentPreset);
    EXPECT_FALSE(d.input->presetState.manual);
    // The command carries no time, so only the fact that a move time was stored can be checked.
    EXPECT_NE(0, d.input->presetState.lastMoveTime);
}

TEST(PtzCommands, NothingWithoutPtzSupportOrEnabling)
{
    // Variant 0 removes support, variant 1 disables PTZ, and variant 2 names an input that does
    // not exist. All three end in the same log line and no request.
    for (int variant = 0; variant < 3; ++variant) {
        Dome d;
        if (variant == 0)
            d.device->SetPtzSupported(false);
        if (variant == 1)
            d.device->SetPtzEnabled(false);
        // Built by hand because the Command helper always names input 0.
        TiXmlDocument document;
        const char* number = variant == 2 ? "9" : "0";
        document.Parse(
            (std::string("<Device><Video><Input Number=\"") + number + "\" Opcode=\"60\" Parm=\"5\"/></Video></Device>")
                .c_str());
        d.device->HandleCommand(document.RootElement());
        EXPECT_TRUE(d.requests.empty()) << variant;
        EXPECT_EQ((Lines{"(10.1.2.3) - ptz not supported and/or enabled"}), deviceharness::LogLines(50)) << variant;
    }
}

TEST(PtzCommands, AnAlarmPresetIsReachedInTheNextPassAndExpiresWithItsEndTime)
{
    Dome d;
    // With Action and Alarm present, opcode 60 is no longer an immediate goto. It opens an entry
    // in the alarm table, keyed by the action number.
    d.Command("Opcode=\"60\" Parm=\"7\" Action=\"3\" Alarm=\"1\" Time=\"1000\"");
    EXPECT_TRUE(d.requests.empty()) << "an alarm entry sends nothing by itself";
    d.Pass(1000);
    EXPECT_EQ((Lines{"PUT PTZCtrl/channels/1/presets/7/goto"}), d.Lines());
    EXPECT_EQ(7, d.input->presetState.currentPreset);
    d.Pass(1001);
    EXPECT_EQ(1u, d.requests.size()) << "already there";

    d.Command("Opcode=\"60\" Parm=\"7\" Action=\"3\" Alarm=\"0\" Time=\"1010\"");
    // One second before the end time the entry must still be there; at 1010 exactly it goes, so
    // the end time itself counts as expired.
    d.Pass(1009);
    EXPECT_EQ(1u, d.input->alarmPresets.size());
    d.Pass(1010);
    EXPECT_TRUE(d.input->alarmPresets.empty());
    // The current preset becomes -1 once its alarm is over, and the camera is not moved for it.
    EXPECT_EQ(-1, d.input->presetState.currentPreset);
    EXPECT_EQ(1u, d.requests.size());
}

TEST(PtzCommands, TheSmallestActionKeyWinsAndManualModeOrIdleTimeHoldAlarmPresets)
{
    Dome d;
    d.input->tour.idle = 30;
    // Key 9 is opened before key 2, so the goto to preset 2 shows that the smaller key decides and
    // not the order of arrival.
    d.Command("Opcode=\"60\" Parm=\"9\" Action=\"9\" Alarm=\"1\" Time=\"0\"");
    d.Command("Opcode=\"60\" Parm=\"2\" Action=\"2\" Alarm=\"1\" Time=\"0\"");
    d.Pass(1000);
    EXPECT_EQ((Lines{"PUT PTZCtrl/channels/1/presets/2/goto"}), d.Lines());

    // Key 2 ends: key 9 waits for the idle time after the alarm's move.
    d.Command("Opcode=\"60\" Parm=\"2\" Action=\"2\" Alarm=\"0\" Time=\"1001\"");
    // This pass removes key 2 at its end. The alarm's move was at 1000 and the idle time is 30, so
    // key 9 is held at 1029 and goes out at 1030.
    d.Pass(1001);
    d.Pass(1029);
    EXPECT_EQ(1u, d.requests.size());
    d.Pass(1030);
    EXPECT_EQ("PUT PTZCtrl/channels/1/presets/9/goto", d.Lines().back());

    Dome manual;
    manual.Command("Opcode=\"34\" Parm=\"5\"");
    // Sends the pending move first. Otherwise the pass under test would send it, and the empty
    // list checked below could not show that the alarm was held.
    manual.Pass(1000);
    manual.requests.clear();
    manual.Command("Opcode=\"60\" Parm=\"4\" Action=\"1\" Alarm=\"1\" Time=\"0\"");
    manual.Pass(1001);
    EXPECT_TRUE(manual.requests.empty()) << "the operator holds the camera";
}

TEST(PtzCommands, ATourVisitsItsFilledSlotsEachDwellAndSkipsEmptySlotsOneAPass)
{
    Dome d;
    d.input->tour.enabled = true;
    d.input->tour.dwell = 10;
    // Slots hold preset numbers that differ from their positions, so the request shows which slot
    // was used.
    d.input->tour.slots[1] = 11;
    d.input->tour.slots[2] = 12;
    d.input->tour.slots[5] = 15;
    int64_t now = 1000;
    d.Pass(now);
    EXPECT_EQ((Lines{"PUT PTZCtrl/channels/1/presets/11/goto"}), d.Lines()) << "the first move goes to slot 1";
    // One second short of the dwell of 10, so the camera stays where it is.
    d.Pass(now + 9);
    EXPECT_EQ(1u, d.requests.size());
    d.Pass(now + 10);
    EXPECT_EQ("PUT PTZCtrl/channels/1/presets/12/goto", d.Lines().back());
    // Slots 3 and 4 are empty: one pass each, then slot 5.
    d.Pass(now + 20);
    // The clock does not move over these three passes. An empty slot advances the position without
    // counting as a move, so the dwell stays over and the next pass goes straight on.
    d.Pass(now + 20);
    EXPECT_EQ(2u, d.requests.size());
    d.Pass(now + 20);
    EXPECT_EQ("PUT PTZCtrl/channels/1/presets/15/goto", d.Lines().back());
    EXPECT_EQ(15, d.input->presetState.currentPreset);
    EXPECT_EQ(5, d.input->tour.position);

    // Around the 32 slots and back to slot 1.
    for (int i = 0; i < 40 && d.requests.size() < 4; ++i)
        d.Pass(now + 30);
    EXPECT_EQ("PUT PTZCtrl/channels/1/presets/11/goto", d.Lines().back());

    d.Command("Opcode=\"53\" Parm=\"1\"");
    // Counted before the pass, because the tilt command has sent nothing yet. The first pass below
    // adds that one request; the second adds none, although the dwell is long over.
    const size_t sent = d.requests.size();
    d.Pass(now + 100);
    d.Pass(now + 200);
    EXPECT_EQ(sent + 1, d.requests.size()) << "the move only: manual mode holds the tour";
}

// Both entries name input 0, but the second sits inside context 1. Each mark must land on the
// input of its own context, under its action number.
TEST(PtzCommands, RecordMarksReachMainAndContextInputs)
{
    Dome d;
    TiXmlDocument document;
    document.Parse("<Device><Video><Input Number=\"0\" Context=\"0\" Time=\"10\" Milliseconds=\"0\" Action=\"1\" "
                   "Record=\"1\"/></Video><Context Number=\"1\"><Video><Input Number=\"0\" Time=\"10\" "
                   "Milliseconds=\"0\" Action=\"2\" Record=\"1\"/></Video></Context></Device>");
    d.device->HandleCommand(document.RootElement());
    EXPECT_TRUE(d.requests.empty());
    EXPECT_EQ(1u, d.device->GetInput(0, 0)->RecordMarks().count(1));
    EXPECT_EQ(1u, d.device->GetInput(0, 1)->RecordMarks().count(2));
    // The mark of the context must not show up on the main input as well.
    EXPECT_EQ(0u, d.device->GetInput(0, 0)->RecordMarks().count(2));
}

TEST(PtzCommands, AHostOpeningEndlessAlarmActionsCannotGrowTheTableWithoutEnd)
{
    Dome d;
    std::string entries;
    for (int action = 0; action < 300; ++action)
        entries += "<Input Number=\"0\" Opcode=\"60\" Parm=\"2\" Action=\"" + std::to_string(action) +
                   "\" Alarm=\"1\" Time=\"0\"/>";
    TiXmlDocument document;
    document.Parse(("<Device><Video>" + entries + "</Video></Device>").c_str());
    d.device->HandleCommand(document.RootElement());
    EXPECT_EQ(256u, d.input->alarmPresets.size());
    // The table stops at 256 entries, and each of the 300 - 256 = 44 refused ones leaves one log
    // line.
    EXPECT_EQ(44u, deviceharness::LogLines(50).size());
    // An open action can still be ended.
    d.Command("Opcode=\"60\" Parm=\"2\" Action=\"5\" Alarm=\"0\" Time=\"1\"");
    // Action 5 was among the first 256 and so is in the table. Ending it only sets its end time
    // and needs no free place, so it works while the table is full.
    EXPECT_EQ(1, d.input->alarmPresets.at(5).endTime);
}

} // namespace
