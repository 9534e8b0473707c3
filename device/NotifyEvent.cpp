/*
 * Keeps the latest motion, video loss, analytic and alarm input states that a device's alert
 * stream reports, and ends those that are not renewed. Stream data goes through a parser made on
 * the first data, and the On... event methods store what they are given. Motion, video loss and
 * analytic changes raise a version number that readers compare, while alarm input changes go into
 * a queue that is read at its front and popped. ExpireIfDue has to be called repeatedly for stale
 * states to end; ExpiryDelayNs tells when the next call is worthwhile.
 */
#include "device/NotifyEvent.h"

#include "core/Utilities.h"
#include "core/ipPlugin.h"
#include "network/MetadataHttpChannel.h"

#include <exception>

namespace {

// The analytic ids of the protocols' event table.
const int kFirstAnalyticId = 0;
const int kLastAnalyticId = 10;

const int64_t kNsPerSecond = 1000000000;

} // namespace

CNotifyEvent::CNotifyEvent(const ipcam::SEndpoint& endpoint, ipcam::IHttpChannel* channel,
                           ipcam::IDelayedExecution* executor, ipcam::IChannelObserver* next, const std::string& path,
                           AnalyticEventNames names, Clock clock)
    : m_next(next),
      m_host(endpoint.host),
      m_path(path),
      m_names(std::move(names)),
      m_clock(clock ? std::move(clock) : Clock(&NowMs))
{
    // OnAnalytic looks ids up without adding any, so each known id needs its empty map from the
    // start; other ids are logged as unknown and dropped.
    for (int id = kFirstAnalyticId; id <= kLastAnalyticId; ++id)
        m_analytics[id];
    // Without both a channel and an executor no stream is opened.
    if (channel != nullptr && executor != nullptr)
        m_channel.reset(new ipcam::CMetadataHttpChannel(
            endpoint, m_path, [this](const char* data, unsigned size) { return OnAlertData(data, size); },
            ipcam::CMetadataHttpChannel::StreamPrepare(), channel, executor, this, kStreamInactivitySeconds));
}

CNotifyEvent::~CNotifyEvent()
{
    // The channel's end reaches the next observer through this sink, so it goes while all else stands.
    m_parser.reset();
    m_channel.reset();
}

// `info` is read unchecked, so callers test it for null first. The event time is the device's, cut
// to whole seconds; `start` comes from the local clock, so aging does not depend on the device's
// time.
EventState CNotifyEvent::MakeState(int channel, const EventInfo* info) const
{
    EventState state;
    state.state = info->notActive == 0 ? 1 : -1;
    state.eventTime = info->eventTime / kNsPerSecond;
    state.start = m_clock();
    state.channel = channel;
    state.slot = ChannelSlot(channel);
    return state;
}

void CNotifyEvent::OnMotion(int channel, const EventInfo* info)
{
    if (info == nullptr)
        return;
    EventState state = MakeState(channel, info);
    m_motion[channel] = state;
    // The version rises with each motion event, even one that repeats the state already stored.
    ++m_stateVersion;
    // Motion and alarm input events set this reference time, against which OutOfStep judges older
    // states.
    m_lastEventTime = state.eventTime;
}

// Leaves the reference time alone, so a video loss never puts motion or alarm inputs out of step.
void CNotifyEvent::OnVideoLoss(int channel, const EventInfo* info)
{
    if (info == nullptr)
        return;
    m_videoLoss[channel] = MakeState(channel, info);
    ++m_stateVersion;
}

void CNotifyEvent::OnAlarmInput(int port, const EventInfo* info)
{
    if (info == nullptr || port < 1 || port > kAlarmPorts)
        return;
    EventState state = MakeState(port, info);
    // Each alarm event is queued, also when the port's state is unchanged. The state version is
    // not raised here; OnAlertData notices alarms by the queue's length.
    QueueAlarm(state.state, port, state.eventTime);
    AlarmInputState& record = m_alarmInputs[port - 1];
    record.state = state.state;
    record.eventTime = state.eventTime;
    record.start = state.start;
    m_lastEventTime = state.eventTime;
}

void CNotifyEvent::OnAnalytic(int channel, const EventInfo* info, int id)
{
    if (info == nullptr)
        return;
    auto states = m_analytics.find(id);
    if (states == m_analytics.end()) {
        ipPlugin::Log(LogInfo, "%s - Analytic event [%s] channel %d post %d", m_host.c_str(), "Unknown", channel,
                      int(info->activePostCount));
        return;
    }
    states->second[channel] = MakeState(channel, info);
    ++m_stateVersion;
    ipPlugin::Log(LogInfo, "%s - Analytic event [%s] channel %d post %d", m_host.c_str(), m_names.Name(id).c_str(),
                  channel, int(info->activePostCount));
}

bool CNotifyEvent::Expired(uint32_t start) const
{
    // The unsigned difference stays right when the millisecond counter wraps: a start of
    // 0xFFFFFFF0 and a clock of 0x10 are 32 ms apart.
    return uint32_t(m_clock() - start) >= kExpiryMs;
}

bool CNotifyEvent::OutOfStep(int64_t eventTime) const
{
    // Whole seconds between this event and the latest motion or alarm event (both lie within about
    // +-2^33 s, so the difference cannot overflow; time_t is too narrow here on 32-bit builds).
    int64_t seconds = m_lastEventTime - eventTime;
    // A gap of 2 seconds in either direction is tolerated, one of 3 is not.
    return seconds > 2 || seconds < -2;
}

void CNotifyEvent::ExpireAlarmInputs()
{
    for (int port = 1; port <= kAlarmPorts; ++port) {
        AlarmInputState& record = m_alarmInputs[port - 1];
        if (record.state != 1)
            continue;
        if (OutOfStep(record.eventTime) || Expired(record.start)) {
            record.state = -1;
            // The end is queued with the time of the latest event, not that of the event that
            // raised the alarm. As the record is now -1, the next pass does not queue it again.
            QueueAlarm(-1, port, m_lastEventTime);
        }
    }
}

// An active motion ends by age or by being out of step: if it began at second 100 and an alarm
// input event follows at 103, the next pass ends it. The entry stays in the map as -1, so readers
// can still see the end.
void CNotifyEvent::ExpireMotion()
{
    for (auto& entry : m_motion) {
        EventState& state = entry.second;
        if (state.state == 1 && (OutOfStep(state.eventTime) || Expired(state.start))) {
            state.state = -1;
            ++m_stateVersion;
        }
    }
}

// Age alone decides here, measured from the latest video loss event of the channel.
void CNotifyEvent::ExpireVideoLoss()
{
    for (auto& entry : m_videoLoss)
        if (entry.second.state == 1 && Expired(entry.second.start)) {
            entry.second.state = -1;
            ++m_stateVersion;
        }
}

void CNotifyEvent::ExpireAnalytics()
{
    for (auto& id : m_analytics)
        for (auto& entry : id.second)
            if (entry.second.state == 1 && Expired(entry.second.start)) {
                entry.second.state = -1;
                ++m_stateVersion;
            }
}

// True means that a pass was made, not that anything expired. The pass is limited to one per
// interval, however often this is called.
bool CNotifyEvent::ExpireIfDue()
{
    if (uint32_t(m_clock() - m_lastExpiry) < kExpiryIntervalMs)
        return false;
    ExpireAlarmInputs();
    ExpireMotion();
    ExpireVideoLoss();
    ExpireAnalytics();
    m_lastExpiry = m_clock();
    return true;
}

// The three queues are parallel: the same position in each describes one alarm, so they must grow
// and shrink together.
void CNotifyEvent::QueueAlarm(int32_t state, int32_t port, int64_t eventTime)
{
    m_alarmStates.push_back(state);
    m_alarmPorts.push_back(port);
    m_alarmTimes.push_back(eventTime);
}

// If the lengths differ, the entries can no longer be matched to each other, so all are discarded
// and 0 is returned.
int CNotifyEvent::PendingAlarmCount()
{
    if (m_alarmStates.size() != m_alarmPorts.size() || m_alarmStates.size() != m_alarmTimes.size()) {
        ClearAlarmQueue();
        return 0;
    }
    return int(m_alarmStates.size());
}

// 0 stands for an empty queue; it cannot be confused with an alarm event, which is queued as 1 or
// -1.
int32_t CNotifyEvent::AlarmQueueState() const
{
    return m_alarmStates.empty() ? 0 : m_alarmStates.front();
}

int32_t CNotifyEvent::AlarmQueuePort() const
{
    return m_alarmPorts.empty() ? 0 : m_alarmPorts.front();
}

int64_t CNotifyEvent::AlarmQueueTime() const
{
    return m_alarmTimes.empty() ? 0 : m_alarmTimes.front();
}

void CNotifyEvent::PopAlarm()
{
    if (!m_alarmStates.empty())
        m_alarmStates.pop_front();
    if (!m_alarmPorts.empty())
        m_alarmPorts.pop_front();
    if (!m_alarmTimes.empty())
        m_alarmTimes.pop_front();
}

void CNotifyEvent::ClearAlarmQueue()
{
    m_alarmStates.clear();
    m_alarmPorts.clear();
    m_alarmTimes.clear();
}

// Channels count from 1 and slots from 0 in groups of four: channels 1 and 5 both have slot 0, and
// channel 4 has slot 3.
int CNotifyEvent::ChannelSlot(int channel)
{
    return (channel - 1) % 4;
}

// The slot alone is shared by channels of different banks, so the bank is compared too. Channel 6
// has slot 1 and (6 - 1) / 4 + 1 = 2, so it belongs to input 1 of bank 2.
bool CNotifyEvent::MatchesChannel(int input, uint32_t bank, const EventState& state)
{
    return state.slot == input && uint32_t(state.channel - 1) / 4 + 1 == bank;
}

// The pointer leads to the live record, which later events and expiry change; it is null for a
// port out of range.
const AlarmInputState* CNotifyEvent::AlarmInput(int port) const
{
    if (port < 1 || port > kAlarmPorts)
        return nullptr;
    return &m_alarmInputs[port - 1];
}

void CNotifyEvent::OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code, const char* body,
                           uint32_t size)
{
    // The stream is reopened from its start: what the parser holds belongs to the old one.
    m_parser.reset();
    if (m_next != nullptr)
        m_next->OnError(scheme, path, retrying, code, body, size);
}

void CNotifyEvent::OnHeaders(std::vector<std::string>& lines, const std::string&)
{
    for (const std::string& line : lines) {
        std::string boundary = BoundaryFromHeaderLine(line);
        if (boundary.size() > kMaxBoundaryLength) {
            // Far beyond any multipart boundary (70 characters at most); searching the stream for it
            // would only cost time.
            ipPlugin::Log(LogWarning, "%s - Ignoring a multipart boundary of %u characters on the metadata channel.",
                          m_host.c_str(), unsigned(boundary.size()));
        } else if (!boundary.empty()) {
            // When several lines name a boundary the last accepted one stays. It takes effect with
            // the next parser made; one already running keeps its own.
            m_boundary = boundary;
        }
    }
}

void CNotifyEvent::OnTlsFailure(uint16_t code, const char* curlText, bool fallingBack)
{
    if (m_next != nullptr)
        m_next->OnTlsFailure(code, curlText, fallingBack);
}

void CNotifyEvent::OnConnected(uint32_t scheme, const std::string& path)
{
    if (m_next != nullptr)
        m_next->OnConnected(scheme, path);
}

void CNotifyEvent::OnClosed()
{
    if (m_next != nullptr)
        m_next->OnClosed();
}

void CNotifyEvent::OnMessage(const char* text)
{
    ipPlugin::Log(LogWarning, "%s - %s on the metadata channel", m_host.c_str(), text != nullptr ? text : "");
}

void CNotifyEvent::SetName(const std::string& name)
{
    if (m_next != nullptr)
        m_next->SetName(name);
}

// Exceptions from parsing end here instead of passing into the channel, and the result is false in
// every case.
bool CNotifyEvent::OnAlertData(const char* data, unsigned length)
{
    // Taken before parsing to detect news afterwards. Both are needed, because alarm inputs change
    // only the queue and the other events only the version.
    const uint32_t version = m_stateVersion;
    const size_t alarms = m_alarmStates.size();
    try {
        if (!m_parser) {
            // The default is used only while no header has given a boundary, and a later header
            // can still replace it.
            if (m_boundary.empty())
                m_boundary = kDefaultAlertBoundary;
            m_parser.reset(new AlertParser(this, m_boundary, m_names));
            m_parser->SetLogName(m_host);
        }
        m_parser->Feed(data, length);
    } catch (const std::exception& error) {
        // A parser that threw may be left in the middle of a part, so it is dropped and the next
        // data starts a new one.
        m_parser.reset();
        ipPlugin::Log(LogError, "(%s): error '%s' parsing metadata response.", m_host.c_str(), error.what());
    } catch (...) {
        m_parser.reset();
        ipPlugin::Log(LogError, "(%s): error '%s' parsing metadata response.", m_host.c_str(), "unknown");
    }
    // An event is reported in the device's next service, not at its next timer.
    if ((m_stateVersion != version || m_alarmStates.size() != alarms) && m_onNews)
        m_onNews();
    return false;
}

// Only active states can expire, so without one no timer is needed. Otherwise the delay runs to
// the next permitted pass, which is not necessarily the moment at which a state expires.
int64_t CNotifyEvent::ExpiryDelayNs() const
{
    bool active = false;
    for (const AlarmInputState& record : m_alarmInputs)
        active = active || record.state == 1;
    for (const auto& entry : m_motion)
        active = active || entry.second.state == 1;
    for (const auto& entry : m_videoLoss)
        active = active || entry.second.state == 1;
    for (const auto& kind : m_analytics)
        for (const auto& entry : kind.second)
            active = active || entry.second.state == 1;
    if (!active)
        return INT64_MAX;
    const uint32_t since = m_clock() - m_lastExpiry;
    // An overdue pass gives 0, which also keeps the unsigned subtraction from wrapping. The
    // product is formed in 64 bits, since 600 ms is already 600000000 ns and 5 seconds would not
    // fit in 32 bits.
    return since >= kExpiryIntervalMs ? 0 : int64_t(kExpiryIntervalMs - since) * 1000000;
}
