#pragma once
// What one stream last told the host about its video input's events (motion, video loss, analytic
// rules), and the reports of every change the device's event sink shows for that input's channel.
// Each change reaches the host once; a restarted stream forgets what it reported, so the next
// active state is reported again.

#include "device/AlertParser.h"
#include "device/AnalyticRule.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class CNotifyEvent;

// Whom the reports are about and which clock stamps them.
struct SInputEventTarget {
    int32_t device = 0;
    int32_t input = 0;      // 0-based video input
    int32_t streamType = 0; // the motion report's context: 0 main stream, 1 sub-stream
    uint32_t bank = 1;      // the device's channel bank the input belongs to
    // True while the plug-in manages the device's time zone: the device's event times are then
    // on the same clock as the server's and are reported as they are; otherwise reports carry the
    // server's time at the report.
    bool deviceTime = true;
};

// Whether the plug-in manages the device's time zone (the device clock then runs on a zero-offset zone
// and its event times are reported as they are): time-zone mode 2 ("server") yes, 1 ("camera") no,
// 0 (no option) yes unless the device's OEM text is "OstrelStandardIN".
bool PluginManagesTimeZone(int32_t timeZoneMode, const std::string& oem);

class CInputEventState {
public:
    // Kinds of analytic events known from construction.
    static constexpr int kAnalyticKinds = 11;
    // Unix seconds of the server's clock.
    using Clock = std::function<int64_t()>;

    explicit CInputEventState(Clock clock = Clock());

    // Back to nothing reported: motion inactive, video loss unknown, every analytic rule clear.
    void Clear();

    bool IsMotionActive() const { return m_motionActive; }
    // -1 restored, 0 unknown, 1 lost, as last reported.
    int32_t GetVideoLossState() const { return m_videoLoss; }
    const std::map<int32_t, bool>& AnalyticStates() const { return m_analytics; }

    // Motion of the input's channel; true when the motion state changed (the caller marks its video
    // packets with the new IsMotionActive).
    bool ReportMotion(const CNotifyEvent& sink, const SInputEventTarget& target);
    // Video loss of the input's channel, only while its stream is connected.
    void ReportVideoLoss(const CNotifyEvent& sink, const SInputEventTarget& target, bool connected);
    // Every known analytic kind in ascending order; only main streams report analytics.
    void ReportAllAnalytics(const CNotifyEvent& sink, const SInputEventTarget& target,
                            const std::vector<AnalyticRule>& rules, const AnalyticEventNames& names);
    // One kind: reported under the ID of the first rule whose Name is the kind's display name; no
    // such rule (or one without an ID) stops the kind for this pass.
    void ReportAnalytics(const CNotifyEvent& sink, const SInputEventTarget& target,
                         const std::vector<AnalyticRule>& rules, const AnalyticEventNames& names, int32_t kind);

private:
    int64_t ReportTime(const SInputEventTarget& target, int64_t eventTime) const;

    bool m_motionActive = false;
    int32_t m_videoLoss = 0;
    std::map<int32_t, bool> m_analytics;
    Clock m_clock;
};
