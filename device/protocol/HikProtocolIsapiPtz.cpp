// PTZ on the ISAPI: continuous moves, focus and iris, presets.

#include "device/protocol/HikBodies.h"
#include "device/protocol/HikProtocolIsapi.h"

#include "device/CDevice.h"

namespace hik {

namespace {

// Pan, tilt and zoom are scaled to this range before they are sent.
const int32_t IsapiSpeedRange = 100;
const int32_t LensSpeed = 50;

// Only the sign of the wish counts: 3 gives 50, -1 gives -50, and 0 stops the lens.
int32_t LensValue(int32_t wish)
{
    return wish > 0 ? LensSpeed : wish < 0 ? -LensSpeed : 0;
}

} // namespace

void CHikProtocolIsapi::PtzMove(const PtzState& current, const PtzState&, int32_t channel)
{
    const PtzState s = ScalePtzSpeed(current, IsapiSpeedRange);
    // A pan or tilt goes without the zoom; a stop carries all three lines.
    const bool panTilt = s.pan != 0 || s.tilt != 0;
    // Pan and tilt win over zoom. With pan 40 and zoom 20 the zoom line is left out; zoom 20 alone
    // sends just the zoom line.
    const bool zoom = !panTilt && s.zoom != 0;
    // Judged after scaling, so a stop is whatever leaves all three scaled values at 0.
    const bool stop = !panTilt && !zoom;
    std::string body = PtzDataBody(s.pan, s.tilt, s.zoom, panTilt || stop, zoom || stop);
    m_device->SendPut(("ISAPI/PTZCtrl/channels/" + Channel(channel) + "/continuous").c_str(), body);
}

// Focus and iris have separate resources, and each is sent only when it differs from the last
// state sent. Going back to 0 is such a difference, so the stop is sent too.
void CHikProtocolIsapi::PtzIrisFocus(const PtzState& current, const PtzState& lastSent, int32_t channel)
{
    const std::string base = "ISAPI/System/Video/inputs/channels/" + Channel(channel);
    if (current.focus != lastSent.focus) {
        std::string body = LensBody("FocusData", "focus", LensValue(current.focus));
        m_device->SendPut((base + "/Focus").c_str(), body);
    }
    if (current.iris != lastSent.iris) {
        std::string body = LensBody("IrisData", "iris", LensValue(current.iris));
        m_device->SendPut((base + "/iris").c_str(), body);
    }
}

void CHikProtocolIsapi::SetPreset(int32_t input, int32_t preset)
{
    // The preset number appears both in the body and at the end of the path.
    std::string body = PtzPresetBody(preset);
    m_device->SendPut((GetPresetsPath(input) + "/" + std::to_string(preset)).c_str(), body);
}

void CHikProtocolIsapi::GotoPreset(int32_t input, int32_t preset)
{
    // The goto request carries no content, but SendPut still takes a body.
    std::string body;
    m_device->SendPut((GetPresetsPath(input) + "/" + std::to_string(preset) + "/goto").c_str(), body);
}

void CHikProtocolIsapi::ClearPreset(int32_t input, int32_t preset)
{
    // Deletes the same resource that SetPreset writes.
    m_device->SendDelete((GetPresetsPath(input) + "/" + std::to_string(preset)).c_str());
}

} // namespace hik
