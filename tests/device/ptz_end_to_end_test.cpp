// PTZ from the host against the device simulator's speed dome, ISAPI PTZ camera and encoder: host
// command documents through the test host's Write become the exact requests of each class; in-process,
// a tour steps and an alarm preset is recalled and expires on the device's clock.

#include "tests/device/SimulatedDevice.h"
#include "tests/device/PluginFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

// The attributes go into the element unchanged, so callers write their own quotes. The input
// number counts from 0 while the device paths count channels from 1: input 1 ends up at
// /PTZ/channels/2 in the encoder test.
std::string PtzInput(int input, const std::string& attributes)
{
    return "<Video><Input Number=\"" + std::to_string(input) + "\" " + attributes + "/></Video>";
}

class PtzEndToEnd : public ::testing::Test, public simdevice::SimulatedDevice {
protected:
    // Counts from the start of the test and is not reset between steps, so a second visit to the
    // same preset is waited for as 2, not as another 1.
    size_t Gotos(const std::string& path) { return Count("PUT", path); }
};

TEST_F(PtzEndToEnd, ADomeTourVisitsItsPresetsInOrderOnTheDevicesClock)
{
    sim.Rules(simdevice::Rules({"ptz_legacy", "legacy_speed_dome"}, "/Event/notification/alertStream"));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(RunToIdle()) << "never reached running";
    CInput* input = device->GetInput(0, 0);
    // The names come from the device while it connects. Their keys are the preset numbers that the
    // tour's slots refer to below.
    EXPECT_EQ((std::map<int32_t, std::string>{{1, "Door"}, {2, "Gate"}}), input->presetNames);

    input->tour.enabled = true;
    input->tour.dwell = 10;
    // Slot order is deliberately the reverse of preset order: slot 1 holds preset 2. A tour that
    // walked the presets by number would send the goto of preset 1 first and fail the first wait.
    input->tour.slots[1] = 2;
    input->tour.slots[2] = 1;
    const std::string first = "/PTZCtrl/channels/1/presets/2/goto";
    const std::string second = "/PTZCtrl/channels/1/presets/1/goto";
    ASSERT_TRUE(RunUntil([&] { return Gotos(first) == 1; }));
    // Twenty passes with the clock standing still show that passes alone do not move the tour on;
    // the step comes once wallClock has advanced by the dwell of 10.
    for (int i = 0; i < 20; ++i)
        Pass();
    EXPECT_EQ(0u, Gotos(second)) << "the dwell has not passed on the device's clock";
    wallClock += 10;
    ASSERT_TRUE(RunUntil([&] { return Gotos(second) == 1; }));
    EXPECT_EQ(1u, Gotos(first));
    wallClock += 10;
    // Thirty empty slots, one a pass, then the tour starts over.
    ASSERT_TRUE(RunUntil([&] { return Gotos(first) == 2; }));
    // The counts above do not show how the two presets interleave, so the whole sequence of goto
    // requests is compared once more.
    EXPECT_EQ((Lines{"PUT " + first, "PUT " + second, "PUT " + first}), Requests({"/goto"}));
}

TEST_F(PtzEndToEnd, AnAlarmPresetIsRecalledAndExpires)
{
    sim.Rules(simdevice::Rules({"ptz_isapi", "isapi_ptz_camera"}, "/ISAPI/Event/notification/alertStream"));
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
    ASSERT_TRUE(RunToIdle()) << "never reached running";
    ASSERT_TRUE(device->IsPtzSupported());
    CInput* input = device->GetInput(0, 0);
    const std::string path = "/ISAPI/PTZCtrl/channels/1/presets/2/goto";

    Command(PtzInput(0, "Opcode=\"60\" Parm=\"2\" Action=\"5\" Alarm=\"1\" Time=\"0\""));
    ASSERT_TRUE(RunUntil([&] { return Gotos(path) == 1; }));
    EXPECT_EQ(2, input->presetState.currentPreset);

    // The alarm's end repeats Parm and Action with Alarm 0 and a Time five seconds ahead. That
    // time must be built from wallClock, because the expiry is judged on the device's clock and
    // not on the machine's.
    Command(PtzInput(0, "Opcode=\"60\" Parm=\"2\" Action=\"5\" Alarm=\"0\" Time=\"" + std::to_string(wallClock + 5) +
                            "\""));
    for (int i = 0; i < 20; ++i)
        Pass();
    EXPECT_EQ(1u, input->alarmPresets.size()) << "lasts until its end time on the device's clock";
    wallClock += 5;
    ASSERT_TRUE(RunUntil([&] { return input->alarmPresets.empty(); }));
    // -1 stands for no current preset. The expiry has to clear the 2 that the recall left here, as
    // the next alarm asks for the same preset and must still send a goto.
    EXPECT_EQ(-1, input->presetState.currentPreset);

    // Expired, the same preset is recalled again by the next alarm.
    Command(PtzInput(0, "Opcode=\"60\" Parm=\"2\" Action=\"6\" Alarm=\"1\" Time=\"0\""));
    ASSERT_TRUE(RunUntil([&] { return Gotos(path) == 2; }));
}

// Through the plug-in library: each host PTZ command document, written one at a time, reaches the
// simulator as the class's request.
class PluginPtz : public plugintest::PluginFixture {
protected:
    // One host command and the request it must cause. Steps depend on their order: a stop such as
    // Opcode 63 names no direction, so the request expected for it follows from the step before.
    struct Step {
        std::string attributes;
        std::string request; // "METHOD path"
        std::string body;    // a part the body holds ("" for an empty body)
    };

    // The index of the first logged request after `after` that is "METHOD path"; -1 when none came.
    int WaitForRequest(const std::string& request, int after)
    {
        // Up to 750 looks 20 ms apart, about 15 seconds in all. The log is fetched anew each time
        // because the plug-in sends its requests while this loop waits.
        for (int i = 0; i < 750; ++i) {
            const std::vector<devicesim::LoggedRequest> log = sim.Log();
            // The index is signed so that an `after` of -1 starts the search at entry 0. The match
            // is on the whole path with its query, so a wrong speed or a missing trailing slash
            // counts as no request.
            for (int k = after + 1; k < int(log.size()); ++k)
                if (log[size_t(k)].method + " " + log[size_t(k)].path == request)
                    return k;
            usleep(20000);
        }
        return -1;
    }

    void Run(std::initializer_list<std::string> scenarios, const std::string& alertPath, const std::string& presets,
             int input, const std::vector<Step>& steps)
    {
        sim.Rules(simdevice::Rules(scenarios, alertPath));
        ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort())));
        // `at` moves forward with each match. A move and its stop are both PUTs to the same path,
        // and without the moving start the stop would be matched by the move's own entry.
        int at = WaitForRequest("GET " + presets, -1);
        ASSERT_GE(at, 0) << "the presets were never read";
        ASSERT_TRUE(WaitForPackets(4, "Connected=\"1\""));
        for (const Step& step : steps) {
            ASSERT_TRUE(Command(PtzInput(input, step.attributes)));
            at = WaitForRequest(step.request, at);
            ASSERT_GE(at, 0) << step.attributes << " never sent " << step.request;
            const std::string body = sim.Log()[size_t(at)].body;
            // An empty string is found in any body, so a step that expects no body needs an exact
            // comparison instead of the search.
            if (step.body.empty())
                EXPECT_EQ("", body) << step.request;
            else
                EXPECT_NE(std::string::npos, body.find(step.body)) << step.request << "\n" << body;
        }
        const std::vector<devicesim::LoggedRequest> log = sim.Log();
        // The waits skip over requests they do not expect, so a command sent twice would pass
        // them. Counting the non-GET requests to the PTZ, focus and iris paths catches that: nine
        // steps must give nine requests.
        size_t commands = 0;
        for (const devicesim::LoggedRequest& r : log)
            commands += r.method != "GET" &&
                        (r.path.find("PTZ") != std::string::npos || r.path.find("Focus") != std::string::npos ||
                         r.path.find("iris") != std::string::npos);
        EXPECT_EQ(steps.size(), commands) << "every command sent once, nothing else";
    }
};

TEST_F(PluginPtz, ASpeedDomeMovesStopsZoomsFocusesAndKeepsPresets)
{
    const std::string move = "PUT /PTZCtrl/channels/1/continuous";
    const std::string control = "PUT /PTZ/channels/1/PTZControl?command=";
    // The dome takes pan, tilt and zoom in one document, so each move names all three: Parm 32
    // gives pan 50 with tilt and zoom 0. Focus goes through the query form, whose stop repeats
    // FOCUS_NEAR although Opcode 63 does not say which way the lens was moving.
    Run({"ptz_legacy", "legacy_speed_dome"}, "/Event/notification/alertStream", "/PTZCtrl/channels/1/presets/", 0,
        {{"Opcode=\"34\" Parm=\"32\"", move, "<pan>50</pan>\n<tilt>0</tilt>\n<zoom>0</zoom>\n"},
         {"Opcode=\"32\" Parm=\"0\"", move, "<pan>0</pan>\n<tilt>0</tilt>\n<zoom>0</zoom>\n"},
         {"Opcode=\"17\" Parm=\"1\"", move, "<pan>0</pan>\n<tilt>0</tilt>\n<zoom>50</zoom>\n"},
         {"Opcode=\"31\" Parm=\"0\"", move, "<zoom>0</zoom>"},
         {"Opcode=\"12\" Parm=\"0\"", control + "FOCUS_NEAR&speed=3&mode=start", ""},
         {"Opcode=\"63\" Parm=\"0\"", control + "FOCUS_NEAR&speed=3&mode=stop", ""},
         {"Opcode=\"58\" Parm=\"5\"", "PUT /PTZCtrl/channels/1/presets/5", "<id>5</id>\n<presetName>5</presetName>\n"},
         {"Opcode=\"60\" Parm=\"2\"", "PUT /PTZCtrl/channels/1/presets/2/goto", ""},
         {"Opcode=\"59\" Parm=\"5\"", "DELETE /PTZCtrl/channels/1/presets/5", ""}});
}

TEST_F(PluginPtz, AnIsapiCameraSendsPanAndTiltApartFromZoomAndItsLensData)
{
    const std::string move = "PUT /ISAPI/PTZCtrl/channels/1/continuous";
    // The fragments reach to the neighbouring tags to prove what is absent: tilt followed directly
    // by </PTZData> leaves no room for a zoom, and a zoom directly after the opening tag leaves
    // none for pan or tilt. The stops carry all three zeros.
    Run({"ptz_isapi", "isapi_ptz_camera"}, "/ISAPI/Event/notification/alertStream", "/ISAPI/PTZCtrl/channels/1/presets",
        0,
        {{"Opcode=\"33\" Parm=\"63\"", move, "<pan>-100</pan>\n<tilt>0</tilt>\n</PTZData>"},
         {"Opcode=\"32\" Parm=\"0\"", move, "<pan>0</pan>\n<tilt>0</tilt>\n<zoom>0</zoom>\n"},
         {"Opcode=\"18\" Parm=\"3\"", move, "\">\n<zoom>-100</zoom>\n</PTZData>"},
         {"Opcode=\"31\" Parm=\"0\"", move, "<pan>0</pan>\n<tilt>0</tilt>\n<zoom>0</zoom>\n"},
         {"Opcode=\"13\" Parm=\"0\"", "PUT /ISAPI/System/Video/inputs/channels/1/Focus", "<focus>-50</focus>"},
         {"Opcode=\"63\" Parm=\"0\"", "PUT /ISAPI/System/Video/inputs/channels/1/Focus", "<focus>0</focus>"},
         {"Opcode=\"10\" Parm=\"0\"", "PUT /ISAPI/System/Video/inputs/channels/1/iris", "<iris>50</iris>"},
         {"Opcode=\"62\" Parm=\"0\"", "PUT /ISAPI/System/Video/inputs/channels/1/iris", "<iris>0</iris>"},
         {"Opcode=\"60\" Parm=\"1\"", "PUT /ISAPI/PTZCtrl/channels/1/presets/1/goto", ""},
         {"Opcode=\"58\" Parm=\"3\"", "PUT /ISAPI/PTZCtrl/channels/1/presets/3", "<PTZPreset version=\"1.0\""},
         {"Opcode=\"59\" Parm=\"3\"", "DELETE /ISAPI/PTZCtrl/channels/1/presets/3", ""}});
}

TEST_F(PluginPtz, AnEncoderRepeatsItsLastCommandToStopOnTheInputsChannel)
{
    const std::string control = "PUT /PTZ/channels/2/PTZControl?command=";
    // Input 1 is channel 2. Parm 32 becomes speed 3 and Parm 63 speed 7. A stop repeats the
    // command word of the move before it and leaves the speed out, so PAN_RIGHT is stopped by
    // PAN_RIGHT with mode=stop.
    Run({"ptz_encoder", "legacy_encoder"}, "/Event/notification/alertStream", "/PTZ/channels/2", 1,
        {{"Opcode=\"34\" Parm=\"32\"", control + "PAN_RIGHT&speed=3&mode=start", ""},
         {"Opcode=\"32\" Parm=\"0\"", control + "PAN_RIGHT&mode=stop", ""},
         {"Opcode=\"52\" Parm=\"63\"", control + "TILT_DOWN&speed=7&mode=start", ""},
         {"Opcode=\"54\" Parm=\"0\"", control + "TILT_DOWN&mode=stop", ""},
         {"Opcode=\"17\" Parm=\"1\"", control + "ZOOM_IN&speed=3&mode=start", ""},
         {"Opcode=\"31\" Parm=\"0\"", control + "ZOOM_IN&mode=stop", ""},
         {"Opcode=\"58\" Parm=\"4\"", control + "SET_PRESET&presetno=4&speed=1", ""},
         {"Opcode=\"60\" Parm=\"4\"", control + "GOTO_PRESET&presetno=4&speed=1", ""},
         {"Opcode=\"59\" Parm=\"4\"", control + "CLE_PRESET&presetno=4&speed=1", ""}});
}

} // namespace
