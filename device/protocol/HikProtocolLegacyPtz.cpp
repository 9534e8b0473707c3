// PTZ on the legacy API: continuous moves of the camera and the dome, the encoder's PTZControl
// commands, lens commands and presets.

#include "device/protocol/HikBodies.h"
#include "device/protocol/HikProtocolLegacy.h"

#include "device/CDevice.h"

#include <cmath>
#include <cstdlib>

namespace hik {

namespace {

const int32_t LegacySpeedRange = 100;
const int32_t EncoderSpeedRange = 7;

std::string Number(int32_t value)
{
    return std::to_string(value);
}

// Takes the channel counted from 0 and the speed as a ready part or an empty string: channel 0
// with PAN_LEFT and speed 3 gives PTZ/channels/1/PTZControl?command=PAN_LEFT&speed=3&mode=start.
std::string ControlPath(int32_t channel, const std::string& command, const std::string& speed, const char* mode)
{
    return "PTZ/channels/" + Number(channel + 1) + "/PTZControl?command=" + command + speed + "&mode=" + mode;
}

std::string SpeedPart(int32_t speed)
{
    return "&speed=" + Number(speed);
}

// A pan/tilt direction by the angle of the move: the first row whose range holds the angle decides.
struct AngleRow {
    double from; // exclusive, except for the first row of each side
    double to;   // inclusive
    const char* command;
    enum Speed { Pan, Tilt, Average } speed;
};

// Degrees as atan2 counts them: 0 is right, 90 up, -90 down. Left needs two rows because the angle
// jumps from 180 to -180 there. A shared bound belongs to the row it closes, so 70 is UP_RIGHT and
// -70 is TILT_DOWN.
const AngleRow AngleTable[] = {
    {-20, 20, "PAN_RIGHT", AngleRow::Pan},        {20, 70, "UP_RIGHT", AngleRow::Average},
    {70, 110, "TILT_UP", AngleRow::Tilt},         {110, 160, "UP_LEFT", AngleRow::Average},
    {160, 180, "PAN_LEFT", AngleRow::Pan},        {-180, -160, "PAN_LEFT", AngleRow::Pan},
    {-160, -110, "DOWN_LEFT", AngleRow::Average}, {-110, -70, "TILT_DOWN", AngleRow::Tilt},
    {-70, -20, "DOWN_RIGHT", AngleRow::Average},
};

const AngleRow* FindAngle(double angle)
{
    for (size_t i = 0; i < sizeof AngleTable / sizeof AngleTable[0]; ++i) {
        const AngleRow& row = AngleTable[i];
        // The first row includes its lower bound, so -20 is PAN_RIGHT; the row from -180 includes
        // its own because no other row ends there.
        const bool closedBelow = i == 0 || row.from == -180;
        if ((closedBelow ? angle >= row.from : angle > row.from) && angle <= row.to)
            return &row;
    }
    return nullptr;
}

// A lens command of one group (focus or iris) when its wish changed: a start in the new direction, or
// the stop of the movement that was going on.
void LensCommand(CDevice& device, int32_t channel, int32_t now, int32_t sent, const char* negative,
                 const char* positive)
{
    if (now == sent)
        return;
    // A stop has to name the movement it ends, so its direction comes from the value sent last:
    // sent -1 and now 0 stop the negative command. A change from -1 to 1 starts the positive
    // command with no stop before it.
    const int32_t direction = now != 0 ? now : sent;
    std::string path =
        ControlPath(channel, direction < 0 ? negative : positive, SpeedPart(3), now != 0 ? "start" : "stop");
    std::string body;
    device.SendPut(path.c_str(), body);
}

} // namespace

// ---- camera and speed dome ----

void CHikProtocolLegacy::PtzMove(const PtzState& current, const PtzState&, int32_t channel)
{
    // Pan, tilt and zoom travel together in one body, so nothing is compared with the state sent
    // last.
    const PtzState s = ScalePtzSpeed(current, LegacySpeedRange);
    std::string body = PtzDataBody(s.pan, s.tilt, s.zoom, true, true);
    m_device->SendPut(("PTZCtrl/channels/" + Number(channel + 1) + "/continuous").c_str(), body);
}

void CHikProtocolLegacy::PtzIrisFocus(const PtzState& current, const PtzState& lastSent, int32_t channel)
{
    LensCommand(*m_device, channel, current.focus, lastSent.focus, "FOCUS_FAR", "FOCUS_NEAR");
    LensCommand(*m_device, channel, current.iris, lastSent.iris, "IRIS_CLOSE", "IRIS_OPEN");
}

void CHikProtocolLegacy::SetPreset(int32_t input, int32_t preset)
{
    // The number is joined to the path without a separator, so GetPresetsPath has to supply it.
    std::string body = PtzPresetBody(preset);
    m_device->SendPut((GetPresetsPath(input) + Number(preset)).c_str(), body);
}

void CHikProtocolLegacy::GotoPreset(int32_t input, int32_t preset)
{
    std::string body;
    m_device->SendPut((GetPresetsPath(input) + Number(preset) + "/goto").c_str(), body);
}

void CHikProtocolLegacy::ClearPreset(int32_t input, int32_t preset)
{
    m_device->SendDelete((GetPresetsPath(input) + Number(preset)).c_str());
}

// ---- encoder ----

std::string CHikProtocolEncoder::BuildPanTiltCommand(int32_t pan, int32_t tilt, int32_t channel)
{
    // A move along one axis names its direction directly; a slanted one goes through the angle
    // table. Pan 7 and tilt 2 are 15.9 degrees, PAN_RIGHT at speed 7; pan 7 and tilt 4 are 29.7
    // degrees, UP_RIGHT at (7 + 4) / 2 = 5.
    const char* mode = "start";
    std::string speed;
    std::string command;
    if (pan != 0 && tilt == 0) {
        command = pan < 0 ? "PAN_LEFT" : "PAN_RIGHT";
        speed = SpeedPart(std::abs(pan));
    } else if (pan == 0 && tilt != 0) {
        command = tilt < 0 ? "TILT_DOWN" : "TILT_UP";
        speed = SpeedPart(std::abs(tilt));
    } else if (pan != 0 && tilt != 0) {
        const double angle = std::atan2(double(tilt), double(pan)) * 180 / 3.1415926;
        const AngleRow* row = FindAngle(angle);
        if (row != nullptr) {
            command = row->command;
            const int32_t value = row->speed == AngleRow::Pan    ? std::abs(pan)
                                  : row->speed == AngleRow::Tilt ? std::abs(tilt)
                                                                 : (std::abs(pan) + std::abs(tilt)) / 2;
            speed = SpeedPart(value);
        }
    } else {
        // With both axes at 0 the last started command is repeated with mode=stop and no speed. It
        // stays remembered, so a second stop builds the same path.
        command = m_lastPanTiltCommand;
        mode = "stop";
    }
    // Empty when no move has been built yet or no table row holds the angle; PtzMove then sends
    // nothing for pan and tilt.
    if (command.empty())
        return std::string();
    m_lastPanTiltCommand = command;
    return ControlPath(channel, command, speed, mode);
}

// The zoom direction is remembered apart from the pan/tilt one, so each stop names its own
// movement: after ZOOM_IN, a zoom of 0 gives ZOOM_IN with mode=stop.
std::string CHikProtocolEncoder::BuildZoomCommand(int32_t zoom, int32_t channel)
{
    std::string command = m_lastZoomCommand;
    std::string speed;
    const char* mode = "stop";
    if (zoom != 0) {
        command = zoom > 0 ? "ZOOM_IN" : "ZOOM_OUT";
        speed = SpeedPart(std::abs(zoom));
        mode = "start";
    }
    m_lastZoomCommand = command;
    return ControlPath(channel, command, speed, mode);
}

void CHikProtocolEncoder::PtzMove(const PtzState& current, const PtzState& lastSent, int32_t channel)
{
    const PtzState s = ScalePtzSpeed(current, EncoderSpeedRange);
    std::string body;
    // Changes are looked for in the unscaled values, while the command is built from the scaled
    // ones. Pan/tilt and zoom are separate commands, and the unchanged one is not sent again.
    if (current.pan != lastSent.pan || current.tilt != lastSent.tilt) {
        // A stop with nothing remembered to stop (the protocol object is newer than the move) sends nothing.
        const std::string path = BuildPanTiltCommand(s.pan, s.tilt, channel);
        if (!path.empty())
            m_device->SendPut(path.c_str(), body);
    }
    if (current.zoom != lastSent.zoom)
        m_device->SendPut(BuildZoomCommand(s.zoom, channel).c_str(), body);
}

void CHikProtocolEncoder::PtzIrisFocus(const PtzState& current, const PtzState& lastSent, int32_t channel)
{
    CHikProtocolLegacy::PtzIrisFocus(current, lastSent, channel);
}

// The preset number travels in the query and the body stays empty, while the base class puts a
// body to the preset's own path.
void CHikProtocolEncoder::SetPreset(int32_t input, int32_t preset)
{
    std::string body;
    m_device->SendPut(
        (GetPresetsPath(input) + "/PTZControl?command=SET_PRESET&presetno=" + Number(preset) + "&speed=1").c_str(),
        body);
}

void CHikProtocolEncoder::GotoPreset(int32_t input, int32_t preset)
{
    std::string body;
    m_device->SendPut(
        (GetPresetsPath(input) + "/PTZControl?command=GOTO_PRESET&presetno=" + Number(preset) + "&speed=1").c_str(),
        body);
}

// Clearing is a PUT with a command too, where the base class sends a DELETE.
void CHikProtocolEncoder::ClearPreset(int32_t input, int32_t preset)
{
    std::string body;
    m_device->SendPut(
        (GetPresetsPath(input) + "/PTZControl?command=CLE_PRESET&presetno=" + Number(preset) + "&speed=1").c_str(),
        body);
}

} // namespace hik
