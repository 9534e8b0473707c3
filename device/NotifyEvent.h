#pragma once
// A device's event sink: keeps the alert stream open, takes the events the alert parser finds in it and
// holds the latest state of every event kind per channel (motion, video loss, analytics) and per alarm
// port, for the inputs' polls and the device's alarm reports. An active state that no new event
// refreshes falls back to inactive after two seconds, whether or not the device reports the end.

#include "device/AlertParser.h"
#include "network/ChannelObserver.h"
#include "network/Endpoint.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ipcam {
class CMetadataHttpChannel;
class IDelayedExecution;
class IHttpChannel;
} // namespace ipcam

// The latest state of one event kind on one channel.
struct EventState {
    int32_t state = -1;    // +1 active, -1 inactive
    int64_t eventTime = 0; // seconds since 1970 UTC
    uint32_t start = 0;    // clock (ms) when the state was written
    int32_t channel = 0;   // the device's 1-based channel
    int32_t slot = -1;     // (channel - 1) % 4
};

// One alarm port's latest state.
struct AlarmInputState {
    int32_t state = 0;     // 0 none yet, +1 active, -1 inactive
    int64_t eventTime = 0; // seconds since 1970 UTC
    uint32_t start = 0;    // clock (ms)
};

class CNotifyEvent : public hik::IEventSink, public ipcam::IChannelObserver {
public:
    using StateMap = std::map<int, EventState>;
    // Milliseconds of the monotonic clock, modulo 2^32.
    using Clock = std::function<uint32_t()>;

    static constexpr int kAlarmPorts = 32;
    static constexpr uint32_t kExpiryMs = 2000;         // an unrefreshed active state ends after this
    static constexpr uint32_t kExpiryIntervalMs = 1000; // expiry runs at most this often
    static constexpr int kStreamInactivitySeconds = 60;
    static constexpr size_t kMaxBoundaryLength = 256; // "--" and the value

    // Opens the alert stream on the continuous channel through the executor (none is opened without a
    // channel or an executor). The next observer (the device's connected-state observer) and the channel
    // are not owned and must outlive the sink. The clock defaults to NowMs.
    CNotifyEvent(const ipcam::SEndpoint& endpoint, ipcam::IHttpChannel* channel, ipcam::IDelayedExecution* executor,
                 ipcam::IChannelObserver* next, const std::string& path, AnalyticEventNames names = {},
                 Clock clock = Clock());
    ~CNotifyEvent() override;

    CNotifyEvent(const CNotifyEvent&) = delete;
    CNotifyEvent& operator=(const CNotifyEvent&) = delete;

    // hik::IEventSink, called by the alert parser.
    void OnMotion(int channel, const EventInfo* info) override;
    void OnVideoLoss(int channel, const EventInfo* info) override;
    void OnAlarmInput(int port, const EventInfo* info) override;
    void OnAnalytic(int channel, const EventInfo* info, int id) override;

    // ipcam::IChannelObserver, called by the alert-stream channel.
    void OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code, const char* body,
                 uint32_t size) override;
    void OnHeaders(std::vector<std::string>& lines, const std::string& name) override;
    void OnConnected(uint32_t scheme, const std::string& path) override;
    void OnTlsFailure(uint16_t code, const char* curlText, bool fallingBack) override;
    void OnClosed() override;
    void OnMessage(const char* text) override;
    void SetName(const std::string& name) override;

    // The alert-stream channel's data handler; always false.
    bool OnAlertData(const char* data, unsigned length);

    // Expiry, in this order, by the device's periodic service.
    void ExpireAlarmInputs();
    void ExpireMotion();
    void ExpireVideoLoss();
    void ExpireAnalytics();
    // The four above when at least kExpiryIntervalMs passed since the last run; true when they ran.
    bool ExpireIfDue();
    uint32_t LastExpiry() const { return m_lastExpiry; }
    // Nanoseconds until ExpireIfDue may end an active state; INT64_MAX while none is active.
    int64_t ExpiryDelayNs() const;
    // Called after alert data changed a state or queued an alarm.
    void SetNewsHandler(std::function<void()> handler) { m_onNews = std::move(handler); }
    void SetLastExpiry(uint32_t ms) { m_lastExpiry = ms; }

    // The alarm queue, drained by the device's alarm-input reports.
    int PendingAlarmCount();
    int32_t AlarmQueueState() const;
    int32_t AlarmQueuePort() const;
    int64_t AlarmQueueTime() const;
    void PopAlarm();
    void ClearAlarmQueue();

    // Device channel c is input (c - 1) % 4 of bank (c - 1) / 4 + 1.
    static int ChannelSlot(int channel);
    static bool MatchesChannel(int input, uint32_t bank, const EventState& state);

    // Grows with every write of a motion, video-loss or analytic state and with every expiry that
    // ends one, so that a reader can tell that nothing changed since it last looked.
    uint32_t StateVersion() const { return m_stateVersion; }
    const StateMap& MotionStates() const { return m_motion; }
    const StateMap& VideoLossStates() const { return m_videoLoss; }
    const std::map<int, StateMap>& AnalyticStates() const { return m_analytics; }
    // Ports 1 to 32; null outside.
    const AlarmInputState* AlarmInput(int port) const;
    int64_t LastEventTime() const { return m_lastEventTime; }

    const std::string& Boundary() const { return m_boundary; }
    const std::string& Path() const { return m_path; }
    const std::string& Host() const { return m_host; }
    bool HasParser() const { return m_parser != nullptr; }
    ipcam::CMetadataHttpChannel* Channel() const { return m_channel.get(); }

private:
    EventState MakeState(int channel, const EventInfo* info) const;
    bool Expired(uint32_t start) const;
    bool OutOfStep(int64_t eventTime) const;
    void QueueAlarm(int32_t state, int32_t port, int64_t eventTime);

    StateMap m_motion;
    StateMap m_videoLoss;
    std::map<int, StateMap> m_analytics;
    uint32_t m_lastExpiry = 0;
    uint32_t m_stateVersion = 0;
    ipcam::IChannelObserver* m_next;
    std::unique_ptr<ipcam::CMetadataHttpChannel> m_channel;
    std::unique_ptr<AlertParser> m_parser;
    std::string m_host;
    std::deque<int32_t> m_alarmStates;
    std::deque<int32_t> m_alarmPorts;
    std::deque<int64_t> m_alarmTimes;
    AlarmInputState m_alarmInputs[kAlarmPorts];
    int64_t m_lastEventTime = 0;
    std::string m_path;
    std::string m_boundary;
    AnalyticEventNames m_names;
    Clock m_clock;
    std::function<void()> m_onNews;
};
