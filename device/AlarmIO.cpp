/*
 * Keeps a device's alarm input and relay output records and returns relays to rest when their
 * actions have ended. The count setters create and delete the records, and the getters give null
 * for an index outside the current count. ProcessRelayPulses has to be called repeatedly, since
 * each call removes at most one ended action per relay.
 */
#include "device/AlarmIO.h"

#include "core/StatusDocuments.h"
#include "device/CDevice.h"
#include "device/protocol/HikProtocol.h"

namespace {

// Creates records up to the count and deletes those beyond it; a count below 1 changes nothing.
template <class Record, size_t N>
void ResizeRecords(std::array<std::unique_ptr<Record>, N>& slots, int32_t& count, int32_t wanted)
{
    if (wanted < 1)
        return;
    if (wanted > int32_t(N))
        wanted = int32_t(N);
    // Records that already exist keep their names and settings: going from 2 to 4 creates only
    // those at index 2 and 3.
    count = wanted;
    for (int32_t i = 0; i < int32_t(N); ++i) {
        if (i >= wanted)
            slots[size_t(i)].reset();
        else if (!slots[size_t(i)])
            slots[size_t(i)].reset(new Record(i));
    }
}

} // namespace

void CDevice::SetAlarmInputCount(int32_t count)
{
    ResizeRecords(m_alarmInputs, m_alarmInputCount, count);
}

void CDevice::SetRelayOutputCount(int32_t count)
{
    ResizeRecords(m_relayOutputs, m_relayOutputCount, count);
}

AlarmInputRecord* CDevice::GetAlarmInput(int32_t index) const
{
    return index >= 0 && index < m_alarmInputCount ? m_alarmInputs[size_t(index)].get() : nullptr;
}

RelayOutputRecord* CDevice::GetRelayOutput(int32_t index) const
{
    return index >= 0 && index < m_relayOutputCount ? m_relayOutputs[size_t(index)].get() : nullptr;
}

void CDevice::UpdateAlarmInputPolarity(int32_t index)
{
    const AlarmInputRecord* record = GetAlarmInput(index);
    // True when exactly one of the two flags is set, so a new record (triggering low, not normally
    // closed) gives true.
    if (record != nullptr)
        m_alarmPolarity[size_t(index)] = record->normallyClosed != record->triggeringLow;
}

bool CDevice::GetAlarmInputPolarity(int32_t index) const
{
    return index >= 0 && index < int32_t(MaxRecords) && m_alarmPolarity[size_t(index)];
}

void CDevice::ProcessRelayPulses()
{
    const int64_t now = NowSeconds();
    for (int32_t i = 0; i < m_relayOutputCount; ++i) {
        RelayOutputRecord* relay = GetRelayOutput(i);
        if (relay == nullptr || !relay->IsActive())
            continue;
        // One ended action a pass: a relay held by several actions returns to rest only once all ended.
        for (auto entry = relay->pulseEnds.begin(); entry != relay->pulseEnds.end(); ++entry) {
            // An end of -1 marks an action that still lasts; it never expires here and keeps the
            // relay active.
            if (entry->second >= 0 && entry->second <= now) {
                relay->pulseEnds.erase(entry);
                // Leaving the loop is also required because erase has invalidated the iterator.
                break;
            }
        }
        if (!relay->pulseEnds.empty())
            continue;
        // From here IsActive is false, so later passes skip this relay until its state changes
        // again.
        relay->currentState = relay->normalState;
        if (!Inputs().empty() && GetProtocol() != nullptr) {
            GetProtocol()->SetIOOutput(i, relay->normalState != 0);
            NotifyOutputAlarm(GetDeviceNumber(), i, 0, now, 0);
        }
    }
}
