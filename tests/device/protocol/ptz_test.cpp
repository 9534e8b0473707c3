// PTZ speeds, moves, lens commands and presets of each class, as the requests they queue.

#include "device/protocol/HikProtocolLegacy.h"
#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

using deviceharness::Device;
using deviceharness::Reply;

namespace {

using Lines = std::vector<std::string>;

// Lens values default to zero, so a state with three arguments describes a pure pan, tilt and zoom
// movement.
hik::PtzState State(int32_t pan, int32_t tilt, int32_t zoom, int32_t focus = 0, int32_t iris = 0)
{
    return hik::PtzState{pan, tilt, zoom, focus, iris};
}

// "camera", "dome", "encoder" or "isapi".
void Use(Device& d, const std::string& kind)
{
    // ISAPI is chosen by API mode 2 and the other kinds by mode 1 plus a device type. A kind text
    // that matches none of the names ends up as type 3, the encoder, without any complaint.
    if (kind == "isapi")
        d.UseProtocol(2, 2, 0);
    else
        d.UseProtocol(1, kind == "camera" ? 1 : kind == "dome" ? 2 : 3, 0);
}

// PTZ data and presets use the first namespace, focus and iris bodies the second. The two are not
// interchangeable, as bodies are compared character by character.
const char* const V10 = "http://www.hikvision.com/ver10/XMLSchema";
const char* const V20 = "http://www.hikvision.com/ver20/XMLSchema";

// Each entry in lines must bring its own line break, because the wrapper adds none between them.
std::string PtzData(const std::string& lines)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PTZData version=\"1.0\" xmlns=\"" + std::string(V10) +
           "\">\n" + lines + "</PTZData>\n";
}

TEST(PtzSpeed, ScalesPanTiltAndZoomOntoTheDevicesRange)
{
    // Pan and tilt are limited to 63 and zoom to 4 either way, then scaled with the fraction cut
    // off: 32 * 100 / 63 is 50, and zoom 3 at range 7 is 21 / 4 = 5. A movement that would round
    // down to zero still gives 1, as pan 1 at range 7 does, so a slow move is not lost. The row of
    // extreme integers requires limiting without 32-bit overflow.
    struct Case {
        int32_t pan, tilt, zoom, range;
        int32_t pan2, tilt2, zoom2;
    } cases[] = {
        {63, 32, 1, 100, 100, 50, 25}, {1, -63, 2, 100, 1, -100, 50},
        {200, 0, 3, 100, 100, 0, 75},  {0, 0, 4, 100, 0, 0, 100},
        {0, 0, -9, 100, 0, 0, -100},   {9, 18, 1, 7, 1, 2, 1},
        {63, -200, 2, 7, 7, -7, 3},    {1, 0, 3, 7, 1, 0, 5},
        {0, 0, -9, 7, 0, 0, -7},       {INT32_MIN, INT32_MAX, INT32_MIN, 7, -7, 7, -7},
    };
    for (const Case& c : cases) {
        // Focus 5 and iris -5 go in so that the zeros checked below prove that scaling drops the
        // lens values.
        const hik::PtzState s = hik::ScalePtzSpeed(State(c.pan, c.tilt, c.zoom, 5, -5), c.range);
        EXPECT_EQ(c.pan2, s.pan) << c.pan << " " << c.range;
        EXPECT_EQ(c.tilt2, s.tilt) << c.tilt << " " << c.range;
        EXPECT_EQ(c.zoom2, s.zoom) << c.zoom << " " << c.range;
        EXPECT_EQ(0, s.focus);
        EXPECT_EQ(0, s.iris);
    }
}

TEST(PtzMove, LegacyAlwaysSendsAllThreeOnItsChannel)
{
    for (const char* kind : {"camera", "dome"}) {
        Device d;
        Use(d, kind);
        d.Protocol().PtzMove(State(32, 0, 2), State(0, 0, 0), 0);
        // The first state is the wanted movement and the second the one before it. Here the
        // earlier state is moving and the body is all zeros, so a stop is simply a move at speed
        // zero.
        d.Protocol().PtzMove(State(0, 0, 0), State(32, 0, 2), 1);
        ASSERT_EQ((Lines{"PUT PTZCtrl/channels/1/continuous", "PUT PTZCtrl/channels/2/continuous"}), d.Lines()) << kind;
        EXPECT_EQ(PtzData("<pan>50</pan>\n<tilt>0</tilt>\n<zoom>50</zoom>\n"), d.requests[0].body);
        EXPECT_EQ(PtzData("<pan>0</pan>\n<tilt>0</tilt>\n<zoom>0</zoom>\n"), d.requests[1].body);
    }
}

TEST(PtzMove, IsapiSendsPanAndTiltApartFromZoom)
{
    // Pan or tilt wins when zoom moves as well: in the first row zoom 2 is left out of the body
    // and pan becomes 10 * 100 / 63 = 15. Zoom goes alone when pan and tilt rest. The last row has
    // lens values only, which counts as no movement and sends all three zeros.
    struct Case {
        hik::PtzState state;
        std::string lines;
    } cases[] = {
        {State(10, 0, 2), "<pan>15</pan>\n<tilt>0</tilt>\n"},
        {State(0, -63, 0), "<pan>0</pan>\n<tilt>-100</tilt>\n"},
        {State(0, 0, -1), "<zoom>-25</zoom>\n"},
        {State(0, 0, 0, 1, 1), "<pan>0</pan>\n<tilt>0</tilt>\n<zoom>0</zoom>\n"},
    };
    for (const Case& c : cases) {
        Device d;
        Use(d, "isapi");
        // Bank 2 starts at channel 5, which shows that the bank offset reaches the PTZ path too.
        d.device->SetBank(2);
        d.Protocol().PtzMove(c.state, State(1, 1, 1), 0);
        ASSERT_EQ((Lines{"PUT ISAPI/PTZCtrl/channels/5/continuous"}), d.Lines()) << c.lines;
        EXPECT_EQ(PtzData(c.lines), d.requests[0].body);
    }
}

TEST(PtzMove, EncoderCommandsFollowTheAngleOfTheMove)
{
    // Unscaled values whose scaled (range 7) pan and tilt are given in the comment.
    struct Case {
        int32_t pan, tilt;
        const char* path;
    } cases[] = {
        {45, -45, "PTZ/channels/1/PTZControl?command=DOWN_RIGHT&speed=5&mode=start"}, // 5, -5
        {-63, 9, "PTZ/channels/1/PTZControl?command=PAN_LEFT&speed=7&mode=start"},    // -7, 1
        {9, 63, "PTZ/channels/1/PTZControl?command=TILT_UP&speed=7&mode=start"},      // 1, 7
        {27, 36, "PTZ/channels/1/PTZControl?command=UP_RIGHT&speed=3&mode=start"},    // 3, 4
        {-27, 36, "PTZ/channels/1/PTZControl?command=UP_LEFT&speed=3&mode=start"},    // -3, 4
        {-27, -36, "PTZ/channels/1/PTZControl?command=DOWN_LEFT&speed=3&mode=start"}, // -3, -4
        {9, -63, "PTZ/channels/1/PTZControl?command=TILT_DOWN&speed=7&mode=start"},   // 1, -7
        {-63, -9, "PTZ/channels/1/PTZControl?command=PAN_LEFT&speed=7&mode=start"},   // -7, -1
        {63, 9, "PTZ/channels/1/PTZControl?command=PAN_RIGHT&speed=7&mode=start"},    // 7, 1
        {-9, 0, "PTZ/channels/1/PTZControl?command=PAN_LEFT&speed=1&mode=start"},
        {0, 18, "PTZ/channels/1/PTZControl?command=TILT_UP&speed=2&mode=start"},
    };
    // A move close to an axis becomes a plain pan or tilt, one nearer the diagonal a combined
    // command. Scaled (7, 1) is about 8 degrees and gives PAN_RIGHT at speed 7, while (3, 4) is
    // about 53 degrees and gives UP_RIGHT at speed 3, the pan value. Signs appear only in the
    // command name, never in the speed.
    for (const Case& c : cases) {
        Device d;
        Use(d, "encoder");
        d.Protocol().PtzMove(State(c.pan, c.tilt, 0), State(0, 0, 0), 0);
        EXPECT_EQ((Lines{std::string("PUT ") + c.path}), d.Lines()) << c.pan << "," << c.tilt;
        // An encoder command travels entirely in the query string, so the PUT has no body.
        EXPECT_EQ("", d.requests.at(0).body);
    }
}

TEST(PtzMove, EncoderStopsRepeatTheLastCommandAndPanTiltGoesBeforeZoom)
{
    Device d;
    Use(d, "encoder");
    // The remembered commands belong to the encoder class alone. Casting to a reference throws if
    // the factory built some other class, so the test fails instead of going on with a null
    // pointer.
    auto& encoder = dynamic_cast<hik::CHikProtocolEncoder&>(d.Protocol());
    d.Protocol().PtzMove(State(45, 45, 2), State(0, 0, 0), 1);
    // Zoom was already wanted in the first move but held back behind pan and tilt. It starts now,
    // at 2 * 7 / 4 = 3, and no pan or tilt stop is sent at this point.
    d.Protocol().PtzMove(State(0, 0, 2), State(45, 45, 2), 1);
    // The state before this one has zoom only, yet the pan and tilt stop goes out as well. Its
    // command comes from memory, because the state no longer tells the direction.
    d.Protocol().PtzMove(State(0, 0, 0), State(0, 0, 2), 1);
    EXPECT_EQ((Lines{"PUT PTZ/channels/2/PTZControl?command=UP_RIGHT&speed=5&mode=start",
                     "PUT PTZ/channels/2/PTZControl?command=ZOOM_IN&speed=3&mode=start",
                     "PUT PTZ/channels/2/PTZControl?command=UP_RIGHT&mode=stop",
                     "PUT PTZ/channels/2/PTZControl?command=ZOOM_IN&mode=stop"}),
              d.Lines());
    // A stop does not clear the remembered commands.
    EXPECT_EQ("UP_RIGHT", encoder.LastPanTiltCommand());
    EXPECT_EQ("ZOOM_IN", encoder.LastZoomCommand());
}

TEST(PtzMove, ANewEncoderSendsNoPanTiltStopButItsZoomStopAsIs)
{
    Device d;
    Use(d, "encoder");
    // The protocol object has to be new here. An earlier move would leave a command behind, and
    // then the pan and tilt stop would be sent as in the test before.
    d.Protocol().PtzMove(State(0, 0, 0), State(5, 0, 1), 0);
    EXPECT_EQ((Lines{"PUT PTZ/channels/1/PTZControl?command=&mode=stop"}), d.Lines())
        << "nothing to stop for pan and tilt; the zoom stop has an empty command";
}

TEST(PtzLens, LegacyAndEncoderStartAndStopInTheDirectionOfTheMovement)
{
    for (const char* kind : {"camera", "dome", "encoder"}) {
        Device d;
        Use(d, kind);
        d.Protocol().PtzIrisFocus(State(0, 0, 0, 1, -1), State(0, 0, 0, 0, 0), 0);
        // With the new state at zero, the direction of a stop comes from the previous state: focus
        // 1 was FOCUS_NEAR and iris -1 was IRIS_CLOSE, so the same names are repeated with mode
        // stop.
        d.Protocol().PtzIrisFocus(State(0, 0, 0, 0, 0), State(0, 0, 0, 1, -1), 0);
        // Focus reverses from -1 to 1, which starts the new direction without stopping the old one
        // first. Iris stays at 1 and sends nothing, so only changes cause requests.
        d.Protocol().PtzIrisFocus(State(0, 0, 0, 1, 1), State(0, 0, 0, -1, 1), 2);
        EXPECT_EQ((Lines{"PUT PTZ/channels/1/PTZControl?command=FOCUS_NEAR&speed=3&mode=start",
                         "PUT PTZ/channels/1/PTZControl?command=IRIS_CLOSE&speed=3&mode=start",
                         "PUT PTZ/channels/1/PTZControl?command=FOCUS_NEAR&speed=3&mode=stop",
                         "PUT PTZ/channels/1/PTZControl?command=IRIS_CLOSE&speed=3&mode=stop",
                         "PUT PTZ/channels/3/PTZControl?command=FOCUS_NEAR&speed=3&mode=start"}),
                  d.Lines())
            << kind;
    }
}

TEST(PtzLens, IsapiFocusAndIrisBodies)
{
    Device d;
    Use(d, "isapi");
    d.Protocol().PtzIrisFocus(State(0, 0, 0, -1, 0), State(0, 0, 0, 0, 0), 0);
    // Focus is unchanged from the previous state, so this call adds the iris request alone.
    d.Protocol().PtzIrisFocus(State(0, 0, 0, -1, -1), State(0, 0, 0, -1, 0), 0);
    // ISAPI has no stop command for the lens: going back to rest sends the value 0 in the same
    // kind of body.
    d.Protocol().PtzIrisFocus(State(0, 0, 0, 0, 0), State(0, 0, 0, -1, -1), 1);
    ASSERT_EQ(
        (Lines{"PUT ISAPI/System/Video/inputs/channels/1/Focus", "PUT ISAPI/System/Video/inputs/channels/1/iris",
               "PUT ISAPI/System/Video/inputs/channels/2/Focus", "PUT ISAPI/System/Video/inputs/channels/2/iris"}),
        d.Lines());
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    EXPECT_EQ(head + "<FocusData version=\"2.0\" xmlns=\"" + V20 + "\">\n<focus>-50</focus>\n</FocusData>\n",
              d.requests[0].body);
    EXPECT_EQ(head + "<IrisData version=\"2.0\" xmlns=\"" + V20 + "\">\n<iris>-50</iris>\n</IrisData>\n",
              d.requests[1].body);
    EXPECT_EQ(head + "<FocusData version=\"2.0\" xmlns=\"" + V20 + "\">\n<focus>0</focus>\n</FocusData>\n",
              d.requests[2].body);
    EXPECT_EQ(head + "<IrisData version=\"2.0\" xmlns=\"" + V20 + "\">\n<iris>0</iris>\n</IrisData>\n",
              d.requests[3].body);
}

// ---- presets ----

TEST(Presets, PathsOfEachFamily)
{
    // The preset number also serves as its name, because SetPreset is given no text.
    const std::string body = "<PTZPreset version=\"1.0\" xmlns=\"" + std::string(V10) +
                             "\">\n<enabled>true</enabled>\n<id>12</id>\n<presetName>12</presetName>\n</PTZPreset>\n";
    struct Case {
        const char* kind;
        Lines lines;
        bool bodies;
    } cases[] = {
        {"dome",
         {"PUT PTZCtrl/channels/1/presets/12", "PUT PTZCtrl/channels/1/presets/12/goto",
          "DELETE PTZCtrl/channels/1/presets/12"},
         true},
        {"encoder",
         {"PUT PTZ/channels/3/PTZControl?command=SET_PRESET&presetno=12&speed=1",
          "PUT PTZ/channels/3/PTZControl?command=GOTO_PRESET&presetno=12&speed=1",
          "PUT PTZ/channels/3/PTZControl?command=CLE_PRESET&presetno=12&speed=1"},
         false},
        {"isapi",
         {"PUT ISAPI/PTZCtrl/channels/3/presets/12", "PUT ISAPI/PTZCtrl/channels/3/presets/12/goto",
          "DELETE ISAPI/PTZCtrl/channels/3/presets/12"},
         true},
    };
    for (const Case& c : cases) {
        Device d;
        Use(d, c.kind);
        // Index 2 becomes channel 3 for the encoder and ISAPI, but the dome's paths stay on
        // channel 1 whatever the index.
        d.Protocol().SetPreset(2, 12);
        d.Protocol().GotoPreset(2, 12);
        d.Protocol().ClearPreset(2, 12);
        EXPECT_EQ(c.lines, d.Lines()) << c.kind;
        // A body is expected for storing a preset only. The encoder has none there either, since
        // its number is in the query string.
        EXPECT_EQ(c.bodies ? body : "", d.requests.at(0).body) << c.kind;
        EXPECT_EQ("", d.requests.at(1).body) << c.kind;
    }
    Device d;
    Use(d, "camera");
    // The three forms are not built alike: the camera's ends in a slash and ignores the index,
    // ISAPI's has no slash, and the encoder's names just the channel. Code that appends a preset
    // number has to allow for this.
    EXPECT_EQ("PTZCtrl/channels/1/presets/", d.Protocol().GetPresetsPath(3));
    Use(d, "encoder");
    EXPECT_EQ("PTZ/channels/4", d.Protocol().GetPresetsPath(3));
    Use(d, "isapi");
    EXPECT_EQ("ISAPI/PTZCtrl/channels/4/presets", d.Protocol().GetPresetsPath(3));
}

TEST(Presets, ListsAddNumbersOneToThirtyTwoOnceInBothForms)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    // Each entry tries one rule: 40 is out of range, 07 is read as 7 and has no name, x is no
    // number, 3 has an empty name, and the last one has a different element name but is still
    // taken.
    Reply list("<PTZPresetList><PTZPreset><enabled>true</enabled><id>1</id><presetName>Door</presetName></PTZPreset>"
               "<PTZPreset><id>40</id><presetName>Gate</presetName></PTZPreset>"
               "<PTZPreset><id>07</id></PTZPreset><PTZPreset><id>x</id><presetName>X</presetName></PTZPreset>"
               "<PTZPreset><id>3</id><presetName></presetName></PTZPreset><Other><id>4</id><presetName>Four</"
               "presetName></Other>"
               "</PTZPresetList>");
    EXPECT_TRUE(d.Protocol().OnPresets(list.Handle(), input));
    EXPECT_EQ((std::map<int32_t, std::string>{{1, "Door"}, {3, ""}, {4, "Four"}, {7, ""}}), input->presetNames);

    Reply again("<PTZPresetList><PTZPreset><id>1</id><presetName>Hall</presetName></PTZPreset></PTZPresetList>");
    // The id is already known from the first list, so the new name must lose.
    EXPECT_TRUE(d.Protocol().OnPresets(again.Handle(), input));
    EXPECT_EQ("Door", input->presetNames.at(1)) << "an existing entry keeps its name";

    // The encoder's form has ids without names, so the number itself becomes the name. Here 0 lies
    // below the range and is dropped.
    Reply encoder("<PTZChannel><PresetIDList><PresetID><enabled>true</enabled><id>2</id></PresetID>"
                  "<PresetID><id>5</id></PresetID><PresetID><id>0</id></PresetID></PresetIDList></PTZChannel>");
    EXPECT_TRUE(d.Protocol().OnPresets(encoder.Handle(), input));
    EXPECT_EQ("2", input->presetNames.at(2));
    EXPECT_EQ("5", input->presetNames.at(5));
    // Four entries from the first list plus 2 and 5 make six; the repeated 1 and the rejected 0
    // add nothing.
    EXPECT_EQ(6u, input->presetNames.size());

    Reply neither("<ResponseStatus><statusCode>4</statusCode></ResponseStatus>");
    // A document in neither form, or no input to write to, still gives true, so the result does
    // not say whether presets were found.
    EXPECT_TRUE(d.Protocol().OnPresets(neither.Handle(), input));
    EXPECT_TRUE(d.Protocol().OnPresets(list.Handle(), nullptr));
    EXPECT_EQ(6u, input->presetNames.size());
}

} // namespace
