// The PTZ side of the device's periodic service: pushing a changed PTZ state, alarm presets, preset
// tours and the end of alarm presets.

#include "device/CDevice.h"

#include "core/ipPlugin.h"
#include "device/CInput.h"
#include "device/protocol/HikProtocolCommon.h"

bool CDevice::ApplyPtzState(CInput* input)
{
    // Equal states mean there is nothing new to send, which keeps the periodic call from repeating
    // a command.
    if (input == nullptr || m_protocol == nullptr || input->ptz == input->ptzSent)
        return false;
    const hik::PtzState& now = input->ptz;
    const hik::PtzState& sent = input->ptzSent;
    const int32_t channel = hik::CHikProtocolCommon::IsMultiChannelType(m_deviceType) ? int32_t(input->GetNumber()) : 0;
    if (now.pan != sent.pan || now.tilt != sent.tilt || now.zoom != sent.zoom)
        m_protocol->PtzMove(now, sent, channel);
    if (now.focus != sent.focus || now.iris != sent.iris)
        m_protocol->PtzIrisFocus(now, sent, channel);
    // Must come last: "sent" refers to this very member, and both commands above need the old
    // state beside the new one.
    input->ptzSent = input->ptz;
    return true;
}

bool CDevice::CheckAlarmPreset(CInput* input, int64_t now)
{
    if (input == nullptr || m_protocol == nullptr || input->alarmPresets.empty())
        return false;
    PtzPresetState& state = input->presetState;
    if (state.manual)
        return false;
    // The first alarm move is not delayed. After it, with an idle time of 30 and a move at 100,
    // the next waits until 130.
    if (state.alarmMoved && now - state.lastMoveTime < input->tour.idle)
        return false;
    // Only the first entry of the container decides; later ones get their turn once it has been
    // erased.
    const int32_t preset = input->alarmPresets.begin()->second.preset;
    if (preset == state.currentPreset)
        return false;
    state.currentPreset = preset;
    ipPlugin::Log(LogInfo, "%s alarm preset %d", GetLogName().c_str(), preset);
    m_protocol->GotoPreset(int32_t(input->GetNumber()), preset);
    state.alarmMoved = true;
    state.lastMoveTime = now;
    return true;
}

bool CDevice::CheckTour(CInput* input, int64_t now)
{
    if (input == nullptr || m_protocol == nullptr)
        return false;
    TourState& tour = input->tour;
    PtzPresetState& state = input->presetState;
    if (state.manual || !tour.enabled)
        return false;
    // Both waits must be over: the dwell since the last tour step and the idle time since the last
    // alarm move.
    if (now - tour.lastMoveTime < tour.dwell || now - state.lastMoveTime < tour.idle)
        return false;
    // Held within the slots whatever a configuration left in it.
    tour.position = ((tour.position % TourState::Slots) + TourState::Slots + 1) % TourState::Slots;
    // The position has already advanced, the last slot wrapping to 0.
    const int32_t preset = tour.slots[size_t(tour.position)];
    // An empty slot leaves lastMoveTime alone, so the next call tries the following slot without
    // another dwell.
    if (preset == 0)
        return false;
    state.currentPreset = preset;
    ipPlugin::Log(LogInfo, "%s tour position %d", GetLogName().c_str(), tour.position);
    m_protocol->GotoPreset(int32_t(input->GetNumber()), preset);
    tour.lastMoveTime = now;
    return true;
}

void CDevice::ExpireAlarmPresets(CInput* input, int64_t now)
{
    if (input == nullptr)
        return;
    for (auto entry = input->alarmPresets.begin(); entry != input->alarmPresets.end();) {
        // An end time of 0 never expires.
        if (entry->second.endTime == 0 || entry->second.endTime > now) {
            ++entry;
            continue;
        }
        // Forgetting the preset lets CheckAlarmPreset move to it again for a later alarm.
        if (entry->second.preset == input->presetState.currentPreset)
            input->presetState.currentPreset = -1;
        entry = input->alarmPresets.erase(entry);
    }
}
