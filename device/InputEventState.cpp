/*
 * Compares the event records gathered in a CNotifyEvent with what this stream last told the host,
 * and notifies the host only where the two differ. Each Report method keeps the records of the
 * target's channel, turns a record's state into a new reported state, stores it and then sends it
 * with the time chosen by ReportTime. The stored states are the only memory between passes, and
 * Clear resets them so that active states are sent again.
 */
#include "device/InputEventState.h"

#include "core/StatusDocuments.h"
#include "device/NotifyEvent.h"

#include <ctime>

namespace {

// The two record states that can cause a report; a record with any other state leaves what was
// reported untouched.
const int32_t kActive = 1;
const int32_t kInactive = -1;

} // namespace

bool PluginManagesTimeZone(int32_t timeZoneMode, const std::string& oem)
{
    if (timeZoneMode == 2)
        return true;
    if (timeZoneMode == 1)
        return false;
    // Every mode other than 1 and 2 is decided here, not just 0.
    return oem != "OstrelStandardIN";
}

CInputEventState::CInputEventState(Clock clock)
    : m_clock(std::move(clock))
{
    // An empty function is replaced at once, so ReportTime can call the clock without testing it.
    if (!m_clock)
        m_clock = [] { return int64_t(std::time(nullptr)); };
    // Creates the entries 0 to 10 up front, because ReportAllAnalytics visits only kinds that have
    // an entry.
    for (int32_t kind = 0; kind < kAnalyticKinds; ++kind)
        m_analytics[kind] = false;
}

void CInputEventState::Clear()
{
    m_motionActive = false;
    m_videoLoss = 0;
    // The flags are lowered but the entries stay; emptying the map would leave ReportAllAnalytics
    // with nothing to visit.
    for (auto& entry : m_analytics)
        entry.second = false;
}

int64_t CInputEventState::ReportTime(const SInputEventTarget& target, int64_t eventTime) const
{
    return target.deviceTime ? eventTime : m_clock();
}

bool CInputEventState::ReportMotion(const CNotifyEvent& sink, const SInputEventTarget& target)
{
    bool changed = false;
    for (const auto& entry : sink.MotionStates()) {
        const EventState& record = entry.second;
        if (!CNotifyEvent::MatchesChannel(target.input, target.bank, record))
            continue;
        bool now;
        // Motion starts out inactive, so a first inactive record is silent. Over successive
        // passes, active, active, inactive gives two reports: 1, then 0.
        if (record.state == kActive && !m_motionActive)
            now = true;
        else if (record.state == kInactive && m_motionActive)
            now = false;
        else
            continue;
        // Stored before the host is called, so IsMotionActive already gives the new state during
        // the notification.
        m_motionActive = now;
        changed = true;
        NotifyInputMotion(target.device, target.input, target.streamType, now ? 1 : 0,
                          ReportTime(target, record.eventTime), 0);
    }
    return changed;
}

void CInputEventState::ReportVideoLoss(const CNotifyEvent& sink, const SInputEventTarget& target, bool connected)
{
    // A stream that is not connected cannot tell a lost picture from a lost connection.
    if (!connected)
        return;
    for (const auto& entry : sink.VideoLossStates()) {
        const EventState& record = entry.second;
        if (!CNotifyEvent::MatchesChannel(target.input, target.bank, record))
            continue;
        int32_t now;
        // The unknown state 0 differs from both 1 and -1, so the first usable record is reported
        // whichever way it points, unlike motion. The host is sent 1 for lost and 0 for restored,
        // while -1 stays internal.
        if (record.state == kActive && m_videoLoss != 1)
            now = 1;
        else if (record.state == kInactive && m_videoLoss != -1)
            now = -1;
        else
            continue;
        m_videoLoss = now;
        NotifyInputLoss(target.device, target.input, now == 1 ? 1 : 0, ReportTime(target, record.eventTime), 0);
    }
}

void CInputEventState::ReportAllAnalytics(const CNotifyEvent& sink, const SInputEventTarget& target,
                                          const std::vector<AnalyticRule>& rules, const AnalyticEventNames& names)
{
    if (target.streamType != 0)
        return;
    // A copy of the kinds: a report may add none, but the loop must not depend on that.
    std::vector<int32_t> kinds;
    for (const auto& entry : m_analytics)
        kinds.push_back(entry.first);
    for (int32_t kind : kinds)
        ReportAnalytics(sink, target, rules, names, kind);
}

void CInputEventState::ReportAnalytics(const CNotifyEvent& sink, const SInputEventTarget& target,
                                       const std::vector<AnalyticRule>& rules, const AnalyticEventNames& names,
                                       int32_t kind)
{
    const auto& all = sink.AnalyticStates();
    const auto records = all.find(kind);
    if (records == all.end())
        return;
    for (const auto& entry : records->second) {
        const EventState& record = entry.second;
        if (!CNotifyEvent::MatchesChannel(target.input, target.bank, record))
            continue;
        const std::string name = names.Name(kind);
        const AnalyticRule* rule = nullptr;
        for (const AnalyticRule& candidate : rules) {
            if (candidate.Name == name) {
                rule = &candidate;
                break;
            }
        }
        // This returns instead of moving on because the rule depends only on the kind: no later
        // record of the same kind could find a different one.
        if (rule == nullptr || rule->ID == AnalyticRule::NoRule)
            return;
        // A reference into the map, so the assignment below is remembered. A kind without an entry
        // gets one here, starting as not reported, and ReportAllAnalytics visits it from then on.
        bool& reported = m_analytics[kind];
        bool now;
        if (record.state == kActive && !reported)
            now = true;
        else if (record.state == kInactive && reported)
            now = false;
        else
            continue;
        reported = now;
        NotifyAnalyticsRule(target.device, target.input, rule->ID, now ? 1 : 0, ReportTime(target, record.eventTime),
                            0);
    }
}
