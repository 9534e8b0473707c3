/*
 * Takes a device from first contact to running streams and reports its alarms. FdSet is the
 * regular step: it identifies the device, then asks for capabilities, and RequestInputSettings
 * begins the running phase. The requests of a phase share one request list, whose end, in
 * OnRequestListDone, allows the next step; when the running phase's list ends, StartStreaming
 * starts the inputs and the alert stream. Replies reach the protocol object through handlers
 * holding a bare pointer to it, so the list must go before the protocol does. A changed connection
 * is torn down by RebuildConnection and begun again by BuildChannels.
 */
#include "device/CDevice.h"

#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"
#include "core/Utilities.h"
#include "device/CInput.h"
#include "device/DeviceAnalytics.h"
#include "device/DeviceConfig.h"
#include "device/InputEventState.h"
#include "device/NotifyEvent.h"
#include "network/CurlHttpChannel.h"
#include "network/DelayedExecutor.h"
#include "network/DeviceHttpChannel.h"
#include "network/HttpChannel.h"
#include "device/protocol/HikProtocolCommon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>

// The constructor passes this table to the endpoint with the count 7 written out, so a new entry
// must change both.
const char* const DeviceOptionTable[7] = {
    "transport:tcp,udp,rtsph,rtsphs",   "timestamp:server,rtcp,rtp", "support:legacy,isapi",   "bank:1,2,3,4",
    "getparameter_override:true,false", "osd_override:on",           "timezone:camera,server",
};

namespace {

const char* const RebootPath = "System/reboot";
const uint32_t AuthAnyMethod = 3;
const uint32_t AuthDigestOnly = 2;
const char* const CurlChannelOptions = "AcceptHttpCode=403, AcceptHttpCode=404";
// ConfigMode bits: the device was made by a host document; a host document configured it.
const uint32_t ConfigModeFromHost = 2;
const uint32_t ConfigModeHostConfigured = 4;

// The plug-in's reconnect interval, never below one second.
int32_t SecondsPerConnect()
{
    const int32_t seconds = GetPluginInstance()->GetSecondsPerConnect();
    return seconds < 1 ? 1 : seconds;
}

// A protocol operation bound as a reply handler; the call goes through the interface.
template <class Method, class... Bound>
XmlReplyHandler BindProtocol(hik::IHikProtocol* protocol, Method method, Bound... bound)
{
    // The bound arguments are copied, but the protocol is held by bare pointer. SelectProtocol
    // therefore stops the connection, and with it the request list, before it deletes the old
    // protocol.
    return [protocol, method, bound...](TiXmlHandle reply) { return (protocol->*method)(reply, bound...); };
}

// "ResponseStatus"/name; exists tells whether the element is there at all.
const char* StatusChild(TiXmlHandle root, const char* name, bool& exists)
{
    // An empty statusCode element gives exists true and a null result, which the caller treats as
    // corrupt; a missing one gives exists false and is allowed.
    TiXmlElement* element = root.FirstChild("ResponseStatus").FirstChild(name).ToElement();
    exists = element != nullptr;
    return element != nullptr ? element->GetText() : nullptr;
}

} // namespace

namespace hik {

void CTranslateHttpError::OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code,
                                  const char* body, uint32_t size)
{
    // A 400 is passed on only while the request is being retried; a final one leaves the status
    // unchanged.
    if (code == 400 && !retrying)
        return;
    // The observer sees a 405 as a 401, so both end in the same status.
    if (code == 405)
        code = 401;
    ipcam::CConnectionStatusObserver::OnError(scheme, path, retrying, code, body, size);
}

} // namespace hik

// ---- construction and destruction ----

CDevice::CDevice(int number)
    : m_endpoint(ipcam::HttpConfigHttp, std::string(), 80, DeviceOptionTable, 7),
      m_deviceNumber(number)
{
    m_statusTarget.kind = 0;
    m_statusTarget.device = number;
    m_statusObserver.reset(new hik::CTranslateHttpError(number));
    m_credentials.encryptTag = ipcam::EncryptTag;
    m_credentials.crypto = ipcam::MakeHostCryptographer();
    // Created with zeros for the override, type and probe, so there is a protocol object before
    // the device has said anything.
    m_protocol = hik::CHikProtocolCommon::CreateProtocol(this, 0, 0, 0);
    m_clock = &NowMs;
    m_wallClock = [] { return int64_t(std::time(nullptr)); };
}

void CDevice::SetWallClock(WallClock clock)
{
    m_wallClock = clock ? std::move(clock) : WallClock([] { return int64_t(std::time(nullptr)); });
}

void CDevice::SetClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(&NowMs);
    // The limiters count nanoseconds and the device clock milliseconds: 1500 becomes
    // 1,500,000,000. The call reads m_clock each time, and it may hold this because the limiters
    // are members of the device.
    const CLogRateLimit::Clock nanoseconds = [this] { return int64_t(m_clock()) * 1000000; };
    for (CLogRateLimit* line : {&m_replyLines.unparsable, &m_replyLines.busy, &m_replyLines.firmware,
                                &m_replyLines.corruptCode, &m_replyLines.corruptText, &m_replyLines.corruptRequester})
        line->SetClock(nanoseconds);
}

ipcam::IDelayedExecution& CDevice::Executor() const
{
    return m_executor != nullptr ? *m_executor : ipcam::CDelayedExecutor::Instance();
}

// The caller owns the returned channel. With an executor set, every type other than "cURL" gives a
// continuous channel.
ipcam::IHttpChannel* CDevice::MakeChannel(const char* type, const char* options, uint32_t authMode) const
{
    if (m_executor == nullptr)
        return ipcam::CreateChannel(type, m_credentials, authMode, options);
    // A device given its own executor keeps every deferred call of its channels there too.
    if (std::strcmp(type, "cURL") == 0)
        return new ipcam::CCurlHttpChannel(m_credentials, authMode, options, *m_executor);
    return new ipcam::CCurlContinuousChannel(m_credentials, authMode, *m_executor);
}

uint32_t CDevice::StreamAuthMode() const
{
    // Digest only is chosen when the channel has fallen back from TLS and its last success was
    // over plain HTTP. With either condition unmet, or no device channel yet, any method is
    // allowed.
    const bool fellBack = m_deviceChannel && m_deviceChannel->IsTlsFallback() &&
                          m_deviceChannel->LastSuccessScheme() == ipcam::HttpSchemeHttp;
    return fellBack ? AuthDigestOnly : AuthAnyMethod;
}

CDevice::~CDevice()
{
    for (CInput* input : m_inputs)
        delete input;
    m_inputs.clear();
    // The sink goes first: its stream reports its closing to the observer while it goes.
    m_eventSink.reset();
    m_continuousChannel.reset();
    m_connectedObserver.reset();
    // Nothing of the list may run once the device is gone.
    if (m_deviceChannel)
        m_deviceChannel->Abort();
    // The device channel holds bare pointers to the cURL channel and the status observer, so it
    // goes before both. The protocol goes last because handlers in the request list point to it.
    m_deviceChannel.reset();
    m_curlChannel.reset();
    m_requestList.reset();
    m_statusObserver.reset();
    delete m_protocol;
    m_protocol = nullptr;
}

void CDevice::SetConnection(std::unique_ptr<ipcam::IHttpChannel> channel,
                            std::unique_ptr<ipcam::CDeviceHttpChannel> deviceChannel,
                            ipcam::IDelayedExecution* executor)
{
    if (m_deviceChannel)
        m_deviceChannel->Abort();
    m_requestList.reset();
    // The old device channel sends through the old cURL channel, so it is replaced first.
    m_deviceChannel = std::move(deviceChannel);
    m_curlChannel = std::move(channel);
    m_executor = executor;
    if (m_statusObserver)
        m_statusObserver->SetName(m_endpoint.host);
}

// ---- ipDevice ----

int CDevice::FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet)
{
    // Taken once at the start of the pass; the PTZ, tour and relay work below sends only if the
    // device channel was free then.
    const bool idle = m_deviceChannel && !m_deviceChannel->IsBusy();

    // While the list is pending an answer is still awaited, and another step would ask the same
    // question on every pass.
    if (m_enabled && m_phase == PhaseIdentify && m_listState != ListPending)
        IdentifyStep();
    // A restart the host's settings asked for without a request to the camera (a stream enabled
    // again) is carried out now; one whose settings go to the camera waits until it has them.
    if (m_requestList == nullptr)
        StartPendingInputs();

    const int64_t now = NowSeconds();

    int highest = -1;
    for (CInput* input : m_inputs) {
        if (input == nullptr)
            continue;
        // Done for a disabled device as well, and before the input's own FdSet, so the inputs
        // learn that streaming is off before the early return below.
        input->SetStreamingAllowed(m_enabled);
        highest = std::max(highest, input->FdSet(readSet, writeSet, errorSet));
    }
    if (!m_enabled)
        return highest;

    if (IsRunning() && m_deviceChannel && m_videoInputCount > 0) {
        for (int32_t i = 0; i < m_videoInputCount; ++i) {
            CInput* input = GetInput(uint32_t(i), 0);
            if (input == nullptr)
                continue;
            // The order gives precedence: CheckTour is reached only when ApplyPtzState and
            // CheckAlarmPreset have both returned false. Presets expire even while the channel is
            // busy.
            if (idle && !ApplyPtzState(input) && !CheckAlarmPreset(input, now))
                CheckTour(input, now);
            ExpireAlarmPresets(input, now);
        }
    }

    if (idle && m_relayOutputCount >= 1)
        ProcessRelayPulses();

    if (m_eventSink) {
        m_eventSink->ExpireIfDue();
        ReportAlarmInputs();
    }
    return highest;
}

// Chooses between asking a device afresh, changing its protocol and going on to its capabilities.
// Type 0 means that the device has not been identified.
void CDevice::IdentifyStep()
{
    if (m_protocol == nullptr || m_reconfigure || m_listState == ListIdle) {
        // A new or rebuilt connection: nothing has been asked of the device yet.
        SelectProtocol(true);
    } else {
        const bool probeFailed = m_protocol->GetApiKind() == hik::ApiKindIsapi && m_probeState == hik::ProbeNothing;
        const bool identified = m_deviceType != 0;
        // The unforced call asks again only if the API kind changes. If the kind stays the same,
        // the type and the finished list state survive, and the capabilities are requested further
        // down in this same pass. If it changes, the type is back to 0 and that step waits for the
        // new answer.
        if (probeFailed || (identified && m_deviceType != m_protocol->GetDeviceType()))
            SelectProtocol(false);
        // A device that never answered (unreachable, refused) is asked again after the reconnect
        // interval, so it is identified once it comes up.
        if (m_phase == PhaseIdentify && m_listState == ListDone && m_deviceType == 0 && IdentifyRetryDue())
            SelectProtocol(true);
    }
    m_reconfigure = false;
    if (m_enabled && m_phase == PhaseIdentify && m_listState == ListDone && m_deviceType != 0) {
        RequestCapabilities();
        m_phase = PhaseCapabilities;
        m_listState = ListPending;
    }
}

bool CDevice::WaitsForIdentifyRetry() const
{
    // The state in which IdentifyStep does nothing until IdentifyRetryDue.
    if (!m_enabled || m_protocol == nullptr || m_reconfigure || m_phase != PhaseIdentify || m_listState != ListDone ||
        m_deviceType != 0)
        return false;
    // ServiceDelayNs slows down on this answer, so a new condition in IdentifyStep must be matched
    // here, or a step that is ready could wait up to a second.
    return !(m_protocol->GetApiKind() == hik::ApiKindIsapi && m_probeState == hik::ProbeNothing);
}

bool CDevice::IdentifyRetryDue() const
{
    // The difference is cut to 32 bits and so stays right when a 32-bit millisecond count wraps:
    // from 4294967000 to 704 is 1000 ms, which is due with an interval of one second.
    return uint32_t(m_clock() - m_identifyDoneAt) >= uint32_t(SecondsPerConnect()) * 1000u;
}

bool CDevice::ProcessFds(fd_set* readSet, fd_set* writeSet, fd_set* errorSet)
{
    bool changed = false;
    // Built on the first call and shared by all devices from then on.
    static const AnalyticEventNames names = DeviceAnalyticEventNames();
    // Poll stands to the left of the "or", so an input is polled even when an earlier one has
    // already reported a change.
    for (CInput* input : m_inputs) {
        if (!m_enabled)
            break;
        // While the alert stream is rebuilt (a new identification) the sessions under way are still
        // polled: a stream lost meanwhile is reconnected, not left with its status until the sink
        // is back.
        if (input != nullptr && (m_eventSink || input->HasClient()))
            changed = input->Poll(readSet, writeSet, errorSet, m_eventSink.get(), names) || changed;
    }
    // Without a sink the pending flag is left set, so the new description is announced by the
    // first call that has one.
    if (!m_eventSink)
        return false;
    changed = changed || m_descriptionPending;
    m_descriptionPending = false;
    return changed;
}

void CDevice::OnTimer(int64_t, uint16_t) { }

namespace {

// However far its next deadline, a device is looked at this often: whatever changes it without
// asking for service is seen within this time.
constexpr int64_t kSteadyServiceNs = 1000000000;

} // namespace

// Starts from the steady one-second pace, which each deadline can only shorten; work that must be
// followed closely returns the tick at once.
int64_t CDevice::ServiceDelayNs() const
{
    if (!m_enabled)
        return kSteadyServiceNs;
    if (WaitsForIdentifyRetry()) {
        // A device that never answered is asked again after the reconnect interval.
        const int64_t left = int64_t(SecondsPerConnect()) * 1000 - int64_t(uint32_t(m_clock() - m_identifyDoneAt));
        // With a 5 s interval, 3200 ms after the last answer 1800 ms are left and the steady pace
        // will do. At 4200 ms only 800 are left, and a sleep of a second would overshoot.
        return left <= 1000 ? kServiceTickNs : kSteadyServiceNs;
    }
    // Identification, capabilities and reconfiguration take their next step on the tick.
    if (!IsRunning() || m_reconfigure || m_restartInputsPending || m_descriptionPending)
        return kServiceTickNs;
    const int64_t now = NowSeconds();
    int64_t delay = kSteadyServiceNs;
    for (const CInput* input : m_inputs) {
        if (input == nullptr)
            continue;
        if (input->ptz != input->ptzSent || !input->alarmPresets.empty())
            return kServiceTickNs;
        // A tour waits for both times, hence the later one counts: a last tour move at 100 with a
        // dwell of 30 gives 130, a preset move at 120 with an idle time of 60 gives 180, so the
        // deadline is 180.
        if (input->tour.enabled && !input->presetState.manual)
            delay = std::min(delay,
                             ipcam::SecondsDeadlineDelayNs(std::max(input->tour.lastMoveTime + input->tour.dwell,
                                                                    input->presetState.lastMoveTime + input->tour.idle),
                                                           now));
        delay = std::min(delay, input->ServiceDelayNs());
    }
    for (int32_t i = 0; i < m_relayOutputCount; ++i) {
        const RelayOutputRecord* relay = GetRelayOutput(i);
        if (relay != nullptr && relay->IsActive())
            return kServiceTickNs;
    }
    if (m_eventSink)
        delay = std::min(delay, m_eventSink->ExpiryDelayNs());
    return delay;
}

bool CDevice::HasWorkUnderWay() const
{
    // A pending restart is no work of its own: FdSet carries it out, or the list under way ends it.
    return m_requestList != nullptr || (m_deviceChannel && m_deviceChannel->IsBusy());
}

uint32_t CDevice::ReadHttpConfig(const TiXmlElement* element)
{
    return ::ReadHttpConfig(element);
}

void CDevice::WriteHttpConfig(uint32_t mode, TiXmlElement* element)
{
    ::WriteHttpConfig(mode, element);
}

// Takes over a host document in a fixed order: the new connection values first, then the teardown
// that uses them, then the input elements, and the channels last.
bool CDevice::ApplyConfig(TiXmlElement* device, bool initial)
{
    if (device == nullptr)
        return false;

    if ((configMode & ConfigModeFromHost) != 0)
        configMode |= ConfigModeHostConfigured;

    SDeviceConnection current;
    current.enabled = m_enabled;
    current.address = m_endpoint;
    current.credentials = m_credentials;
    current.httpMode = uint32_t(m_httpConfig);
    // The present values go in as a snapshot, and the update tells what differs from them; nothing
    // of the device changes until the assignments below.
    const SDeviceConfigUpdate update = ReadDeviceConfig(*device, current, GetLogName());

    m_enabled = update.connection.enabled;
    // The device options are taken over only together with an address difference, as they travel
    // in the same part of the update.
    if (update.addressDiff != 0) {
        m_endpoint = update.connection.address;
        m_apiOverride = update.options.apiOverride;
        m_bank = uint32_t(update.options.bank);
        m_keepOsd = update.options.keepOsd;
        m_timeZoneMode = update.options.timeZoneMode;
        for (const auto& option : update.optionEntries)
            m_options[option.first] = option.second;
    }
    if (update.credentialsChanged)
        m_credentials = update.connection.credentials;
    bool changed = update.changed;
    if (update.httpConfig != 0)
        m_httpConfig = int32_t(update.connection.httpMode);
    // Must follow the assignments above, because it hands the new user name and password to the
    // inputs.
    if (update.rebuild)
        RebuildConnection();
    if (update.oemPresent)
        m_oem = update.oem;

    if (ApplyInputElements(device, initial))
        changed = true;

    // A rebuild has dropped the cURL channel, so the second condition also holds after one. A
    // disabled device goes without new channels until it is enabled.
    if (m_enabled && (update.enabledChanged || !m_curlChannel))
        BuildChannels();
    return changed;
}

void CDevice::RebuildConnection()
{
    StopConnection();
    ResetState();
    // The device HTTP channel sends through the "cURL" channel: the two go together, so nothing is
    // left holding a channel that no longer exists.
    m_deviceChannel.reset();
    m_curlChannel.reset();
    m_probeState = 0;
    m_reconfigure = true;
    for (CInput* input : m_inputs) {
        if (input == nullptr)
            continue;
        // RestartInputs passes over inputs whose settings count as applied, so this mark has to be
        // cleared first. The RTSP port is forgotten as well, since the new connection may have
        // another.
        input->SetSettingsApplied(false);
        input->SetRtspPort(0);
    }
    m_starting = true;
    RestartInputs();
    // The inputs have only been reset so far; StartPendingInputs starts them once the device is
    // running.
    m_restartInputsPending = true;
}

// Keeps an existing cURL channel and replaces only the device channel on top of it.
void CDevice::BuildChannels()
{
    ResetState();
    m_starting = true;
    if (!m_curlChannel)
        m_curlChannel.reset(MakeChannel("cURL", CurlChannelOptions, AuthAnyMethod));
    const ipcam::SHostAddress address(uint32_t(m_httpConfig), m_endpoint.host, m_endpoint.port);
    // The interval is read through a call and not stored, so a later change of the setting reaches
    // an existing policy.
    ipcam::SRetryPolicy policy([] { return SecondsPerConnect(); });
    m_statusObserver->SetName(m_endpoint.host);
    if (m_deviceChannel)
        m_deviceChannel->Abort();
    m_requestList.reset();
    m_deviceChannel.reset(
        new ipcam::CDeviceHttpChannel(address, policy, m_curlChannel.get(), m_executor, m_statusObserver.get()));
    m_phase = PhaseIdentify;
    // An idle list makes the next FdSet ask for the device information unconditionally.
    m_listState = ListIdle;
}

// Only the talk-back channel is accepted, and its audio goes to the main stream of input 0.
void CDevice::HandleRawData(const void* data, uint32_t length, uint8_t channel)
{
    if (channel != kTalkBackChannel || !m_deviceChannel)
        return;
    const ipcam::SEndpoint endpoint = CurrentEndpoint();
    CInput* input = GetInput(0, 0);
    if (input != nullptr)
        input->SendTalkBack(data, length, m_credentials, StreamAuthMode(), endpoint);
}

void CDevice::OnNtpServerChanged()
{
    std::string candidate = GetPluginInstance()->GetNtpServer();
    if (!candidate.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        // The name is turned into an IPv4 address text. If the lookup fails, the name itself is
        // used as configured.
        if (getaddrinfo(candidate.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
            char text[INET_ADDRSTRLEN] = {};
            const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
            if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr)
                candidate = text;
        }
        if (result != nullptr)
            freeaddrinfo(result);
        m_ntpServerToUse = candidate;
    } else {
        // With no server configured, the device is pointed at the local address of the cURL
        // connection, or at none when there is no such channel.
        m_ntpServerToUse = m_curlChannel ? m_curlChannel->GetLocalAddress() : std::string();
    }
    if (m_enabled && m_protocol != nullptr && m_deviceNtpServer != m_ntpServerToUse) {
        // Remembered before the request goes out, so a repeated call with the same server sends
        // nothing.
        m_deviceNtpServer = m_ntpServerToUse;
        const char* path = m_protocol->GetNtpServersPath();
        if (path != nullptr) {
            // A new wanted server is a new value: the list may be written once more on this connection.
            m_rewrites.Release(path);
            SendGet(path, BindProtocol(m_protocol, &hik::IHikProtocol::UpdateNtpServer));
        }
    }
}

void CDevice::OnDescriptionSent(TiXmlElement* element)
{
    if (element != nullptr)
        m_credentials.Save(element);
}

// ---- small operations ----

std::string CDevice::GetLogName() const
{
    return "(" + m_endpoint.host + ")";
}

// Drops the requests, the alert stream and what was learnt about this connection, but keeps the
// device and cURL channels, so SelectProtocol can queue a new request straight away.
void CDevice::StopConnection()
{
    if (m_deviceChannel)
        m_deviceChannel->Abort();
    m_requestList.reset();
    m_rejectedUrls.clear();
    m_rewrites.Clear();
    m_eventSink.reset();
    m_continuousChannel.reset();
    m_connectedObserver.reset();
}

void CDevice::ResetState()
{
    m_phase = PhaseIdentify;
    m_listState = ListIdle;
    m_deviceType = 0;
}

ipcam::SEndpoint CDevice::CurrentEndpoint() const
{
    // The scheme is 0 as long as there is no device channel.
    const uint32_t scheme = m_deviceChannel ? m_deviceChannel->LastSuccessScheme() : 0;
    return ipcam::SEndpoint(m_endpoint.host, scheme, uint32_t(m_httpConfig), m_endpoint.port);
}

// ---- requests ----

void CDevice::Record(const char* method, const char* path, const std::string& body) const
{
    if (m_recorder)
        m_recorder(SRecordedRequest{method, path, body});
}

// True means that the list is new and the caller must start it after adding its request; false
// means that one is already under way and the request simply joins it.
bool CDevice::EnsureRequestList()
{
    if (m_requestList)
        return false;
    m_requestList = std::make_shared<ipcam::CRequestList>([this](bool ok) { OnRequestListDone(ok); }, m_executor);
    return true;
}

void CDevice::StartRequestList()
{
    const int32_t result = m_deviceChannel->Start(m_requestList);
    if (result != ipcam::StartStarted) {
        ipPlugin::Log(LogError, "%s: Error %d trying to execute the request list.", m_endpoint.host.c_str(), result);
        // A list that never started would hold every later request for good: its requests are lost.
        m_requestList.reset();
    }
}

void CDevice::SendGet(const char* path, XmlReplyHandler handler)
{
    QueueGet(path, handler, false);
}

bool IsRetriedRequestFailure(uint16_t code)
{
    if (code < 100)
        return true; // libcurl: no connection, time-out, reset
    if (code >= ipcam::LocalErrorChannelBusy && code <= ipcam::LocalErrorStreamInactive)
        return true;
    // So 7 and 503 are tried again, while codes from 100 to 499 are retried only inside the
    // channel's own range of local errors.
    return code >= 500;
}

void CDevice::QueueGet(const char* path, const XmlReplyHandler& handler, bool stopOnFailure)
{
    if (!m_enabled || !m_deviceChannel || path == nullptr)
        return;
    const bool made = EnsureRequestList();
    // Leaving here strands no list: one that was just made is empty, and a full one has been
    // started before.
    if (m_requestList->Size() >= MaxRequests) {
        ipPlugin::Log(LogError, "%s: Device request list reached its limit, GET %s will not be sent.",
                      m_endpoint.host.c_str(), path);
        return;
    }
    // The reply comes after this call has returned, so the handler is copied into the request.
    XmlReplyHandler copy = handler;
    m_requestList->AddGet(
        path, stopOnFailure ? 0 : 1,
        [this, copy](const char* data, uint32_t size) { return HandleXmlResponse(data, size, copy); },
        ipcam::InsertBack,
        [](bool& retry, uint16_t code, const char*, uint32_t) {
            retry = IsRetriedRequestFailure(code);
            return false;
        });
    Record("GET", path);
    if (made)
        StartRequestList();
}

void CDevice::SendPut(const char* path, std::string& body)
{
    if (!m_enabled || !m_deviceChannel || !m_curlChannel || path == nullptr)
        return;
    const bool made = EnsureRequestList();
    if (m_requestList->Size() >= MaxRequests) {
        ipPlugin::Log(LogError, "%s: Device request list reached its limit, PUT %s will not be sent.",
                      m_endpoint.host.c_str(), path);
        return;
    }
    Record("PUT", path, body);
    std::shared_ptr<ipcam::IPutData> putData = m_curlChannel->CreatePutData();
    putData->SetBody(body);
    // The caller's text is emptied once its content has been handed over.
    body.clear();
    // An Expect header without a value keeps libcurl from announcing the body with "100-continue"
    // and waiting for the answer.
    putData->SetHeaders({"Expect:"});
    // The reply handler shares the put data, which keeps it alive until the answer and marks the
    // request as a PUT for HandleResponseStatus.
    m_requestList->AddPut(
        path, putData, 1,
        [this, putData](const char* data, uint32_t size) { return HandleResponseStatus(data, size, putData); },
        ipcam::InsertBack);
    if (made)
        StartRequestList();
}

void CDevice::SendDelete(const char* path)
{
    if (!m_enabled || !m_deviceChannel || path == nullptr)
        return;
    const bool made = EnsureRequestList();
    Record("DELETE", path);
    m_requestList->AddDelete(
        path, 1,
        [this](const char* data, uint32_t size) {
            // The empty pointer marks this as no PUT, so a refused delete does not enter the
            // rejected paths.
            return HandleResponseStatus(data, size, std::shared_ptr<ipcam::IPutData>());
        },
        ipcam::InsertBack);
    if (made)
        StartRequestList();
}

// Returns the existing input or makes one, for numbers 0 to 4 and stream types 0 and 1; anything
// else gives null. The device owns the result. Since a new input is appended to m_inputs, this
// must not be called for one from inside a loop over that vector.
CInput* CDevice::GetInput(uint32_t number, uint32_t streamType)
{
    if (streamType > 1 || number > 4)
        return nullptr;
    for (CInput* input : m_inputs)
        if (input != nullptr && input->GetNumber() == number && input->GetStreamType() == streamType)
            return input;
    CInput* input = new CInput(this, number, streamType);
    m_inputs.push_back(input);
    return input;
}

bool CDevice::IsRejectedUrl(const std::string& path) const
{
    return std::find(m_rejectedUrls.begin(), m_rejectedUrls.end(), path) != m_rejectedUrls.end();
}

namespace {

// The reply as text: the channel hands the body on with a terminating zero byte.
bool ParseReply(TiXmlDocument& document, const char* data, unsigned length)
{
    if (data == nullptr)
        return false;
    std::string text(data, length);
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    // A text without a root element, such as an empty one, counts as a failure too.
    return !document.Error() && document.RootElement() != nullptr;
}

} // namespace

bool CDevice::HandleXmlResponse(const char* data, unsigned length, const XmlReplyHandler& handler)
{
    TiXmlDocument document;
    if (!ParseReply(document, data, length)) {
        m_replyLines.unparsable.Log(LogError, GetLogName(), "XML response could no be parsed.");
        return false;
    }
    // A redirect seen while plain HTTP is configured switches the mode to HTTPS with fallback for
    // what follows. The other modes stay as they are.
    if (m_curlChannel && m_curlChannel->IsRedirected() && m_httpConfig == ipcam::HttpConfigHttp)
        m_httpConfig = ipcam::HttpConfigHttpsFallback;
    return handler ? handler(TiXmlHandle(&document)) : false;
}

// Returns false on every path; its results are the rejected paths, a reboot request and the
// talk-back state of input 0.
bool CDevice::HandleResponseStatus(const char* data, unsigned length, const std::shared_ptr<ipcam::IPutData>& putData)
{
    TiXmlDocument document;
    if (!ParseReply(document, data, length))
        return false;
    TiXmlHandle root(&document);
    bool exists = false;
    const char* codeText = StatusChild(root, "statusCode", exists);
    if (exists && codeText == nullptr) {
        m_replyLines.corruptCode.Log(LogError, GetLogName(),
                                     "Corrupted xml received from device. Cannot parse response status.");
        return false;
    }
    // A reply without a status code is not an error: the code stays empty, matches none of the
    // cases and the reply goes on to the session check at the end.
    const std::string code = codeText != nullptr ? codeText : "";
    if (code == "1")
        return false;
    if (code == "2") {
        m_replyLines.busy.Log(LogWarning, GetLogName(),
                              "'Device Busy' signal received when requesting configuration from the device");
        return false;
    }
    // A refused open puts the talk-back back to idle. There is no return here, so the refused path
    // is still recorded below.
    if (code == "4") {
        CInput* input = GetInput(0, 0);
        if (input != nullptr && input->IsTalkBackOpening())
            input->CloseTalkBack(false);
    }
    if (code == "7") {
        // One reboot at a time, and none before streaming has started. It joins the back of the
        // list, so requests already queued are sent first.
        if (!m_rebootSent && !m_starting && m_requestList && m_curlChannel) {
            m_rebootSent = true;
            std::shared_ptr<ipcam::IPutData> reboot = m_curlChannel->CreatePutData();
            std::string empty;
            reboot->SetBody(empty);
            Record("PUT", RebootPath);
            m_requestList->AddPut(
                RebootPath, reboot, 1,
                [this, reboot](const char* d, uint32_t size) { return OnRebootResponse(d, size, reboot); },
                ipcam::InsertBack);
            GetInput(0, 0);
            NotifyStatus(m_statusTarget, StatusRebootRequired());
            ipPlugin::Log(LogError, "Device( %s ) - A device configuration change requires a device reboot...",
                          GetLogName().c_str());
        }
        return false;
    }
    if (code == "3") {
        m_replyLines.firmware.Log(LogError, GetLogName(), "Device Error: Check firmware version");
        return false;
    }
    StatusChild(root, "statusString", exists);
    if (exists && root.FirstChild("ResponseStatus").FirstChild("statusString").ToElement()->GetText() == nullptr) {
        m_replyLines.corruptText.Log(LogError, GetLogName(),
                                     "Corrupted xml received from device. Cannot parse response status");
        return false;
    }
    const char* url = StatusChild(root, "requestURL", exists);
    if (exists) {
        if (url == nullptr) {
            m_replyLines.corruptRequester.Log(LogError, GetLogName(),
                                              "Corrupted xml received from device. Cannot parse requester");
        } else {
            std::string path = url;
            // The paths of the protocol have no leading slash, so "/System/time" is stored as
            // "System/time" to be found by a later comparison.
            if (!path.empty() && path[0] == '/')
                path.erase(0, 1);
            // Only refused PUTs are remembered, each path once.
            if (putData && !IsRejectedUrl(path))
                m_rejectedUrls.push_back(path);
        }
    }
    // An answer that carries a session id is the signal that the talk-back has been opened; audio
    // kept until now goes out with the next block from the host.
    TiXmlElement* session = root.FirstChild("TwoWayAudioSession").FirstChild("sessionId").ToElement();
    if (session != nullptr && session->GetText() != nullptr) {
        CInput* input = GetInput(0, 0);
        if (input != nullptr)
            input->SetTalkBackOpen();
    }
    return false;
}

bool CDevice::OnRebootResponse(const char* data, unsigned length, const std::shared_ptr<ipcam::IPutData>& putData)
{
    // Cleared before the reply is read, so that a reply which asks for a reboot once more can
    // queue another.
    m_rebootSent = false;
    return HandleResponseStatus(data, length, putData);
}

// ---- connection steps ----

void CDevice::SelectProtocol(bool force)
{
    if (m_deviceChannel)
        StopConnection();
    // Read before the old object is deleted, because the comparison below decides whether the
    // device must be asked again.
    const int32_t oldKind = m_protocol != nullptr ? m_protocol->GetApiKind() : hik::ApiKindUnknown;
    hik::IHikProtocol* protocol =
        hik::CHikProtocolCommon::CreateProtocol(this, m_apiOverride, m_deviceType, m_probeState);
    delete m_protocol;
    m_protocol = protocol;
    const int32_t kind = m_protocol->GetApiKind();
    if (force || kind != oldKind) {
        ResetState();
        // The path depends on the API kind just chosen, and the handler is bound to the new
        // protocol object.
        SendGet(hik::CHikProtocolCommon::GetDeviceInfoPath(kind),
                BindProtocol(m_protocol, &hik::IHikProtocol::OnDeviceInfo));
        m_phase = PhaseIdentify;
        m_listState = ListPending;
    }
}

void CDevice::RequestCapabilities()
{
    hik::IHikProtocol* p = m_protocol;
    if (p == nullptr)
        return;
    const int32_t kind = p->GetApiKind();
    if (kind == hik::ApiKindLegacyCamera && p->GetPowerLineFrequencyPath() != nullptr)
        SendGet(p->GetPowerLineFrequencyPath(), BindProtocol(p, &hik::IHikProtocol::OnPowerLineFrequency));
    // Queued ahead of the video inputs, and requests are added at the back, so the streaming
    // channels are asked for first.
    if (kind == hik::ApiKindLegacyEncoder || kind == hik::ApiKindIsapi)
        SendGet(p->GetStreamingChannelsPath(), BindProtocol(p, &hik::IHikProtocol::OnStreamingChannels));
    SendGet(p->GetVideoInputsPath(), BindProtocol(p, &hik::IHikProtocol::OnVideoInputs));
}

void CDevice::RequestInputSettings()
{
    hik::IHikProtocol* p = m_protocol;
    if (p == nullptr)
        return;
    // Settings that belong to the whole device are handled by bank 1 alone, so devices set to
    // other banks do not delete the triggers again.
    if (m_bank == 1) {
        SendGet(p->GetAudioChannelsPath(), BindProtocol(p, &hik::IHikProtocol::OnAudioChannels));
        if (p->GetTwoWayAudioChannelsPath() != nullptr)
            SendGet(p->GetTwoWayAudioChannelsPath(),
                    BindProtocol(p, &hik::IHikProtocol::OnTwoWayAudioChannels, GetInput(0, 0)));
        SendGet(p->GetIOPath(), BindProtocol(p, &hik::IHikProtocol::OnIOPorts));
        // Queued before the read of the same path, so that read shows what is left after the
        // deletion.
        SendDelete(p->GetEventTriggersPath());
    }
    SendGet(p->GetEventTriggersPath(), BindProtocol(p, &hik::IHikProtocol::OnEventTriggers));
    // Each input adds three to six requests. With bank 1 and every option in use, one input makes
    // 13 requests in all, and the total has to stay below MaxRequests, beyond which further reads
    // are dropped with a log line.
    for (int32_t i = 0; i < m_videoInputCount; ++i) {
        CInput* input = GetInput(uint32_t(i), 0);
        if (!hik::CHikProtocolCommon::IsMultiChannelType(m_deviceType))
            SendGet(p->GetStreamingChannelCapabilitiesPath(i, 0).c_str(),
                    BindProtocol(p, &hik::IHikProtocol::OnStreamingChannel));
        SendGet(p->GetMotionDetectionPath(i).c_str(), BindProtocol(p, &hik::IHikProtocol::OnMotionDetection, input));
        SendGet(p->GetEventSchedulePath(i, 1).c_str(), BindProtocol(p, &hik::IHikProtocol::OnEventSchedule));
        SendGet(p->GetPrivacyMaskPath(i).c_str(), BindProtocol(p, &hik::IHikProtocol::OnPrivacyMask, input));
        if (!m_keepOsd)
            SendGet(p->GetOsdDatetimePath(i).c_str(), BindProtocol(p, &hik::IHikProtocol::OnOsdDatetime, i));
        if (m_ptzEnabled)
            SendGet(p->GetPresetsPath(i).c_str(), BindProtocol(p, &hik::IHikProtocol::OnPresets, input));
    }
    SendGet(p->GetNtpServersPath(), BindProtocol(p, &hik::IHikProtocol::OnNtpServers));
    SendGet(p->GetTimePath(), BindProtocol(p, &hik::IHikProtocol::OnTime));
    m_phase = PhaseRunning;
    m_listState = ListPending;
}

// An input is handled once per change of settings: the mark set at the end holds until the
// settings are declared unapplied again.
void CDevice::RestartInputs()
{
    for (CInput* input : m_inputs) {
        if (input == nullptr || input->IsSettingsApplied())
            continue;
        input->Restart(true);
        input->SetUriUser(m_credentials.userName);
        input->SetUriPassword(m_credentials.password);
        input->SetSettingsApplied(true);
    }
}

void CDevice::OnRequestListDone(bool ok)
{
    // Released first, so that requests made by the steps below open a new list and do not join a
    // finished one.
    m_requestList.reset();
    if (m_listState == ListPending) {
        if (m_phase == PhaseIdentify) {
            // Identification counts as done only if the list went well; the two later phases go on
            // whichever way it ended.
            if (ok) {
                m_listState = ListDone;
                // The wait before an unanswered device is asked again counts from here.
                m_identifyDoneAt = m_clock();
            }
        } else if (m_phase == PhaseCapabilities) {
            m_listState = ListDone;
        } else if (m_phase == PhaseRunning) {
            m_listState = ListDone;
            StartStreaming();
        }
    }
    StartPendingInputs();
}

void CDevice::StartPendingInputs()
{
    // Inputs start once the device runs: before, neither their RTSP port nor the device's answer
    // to the credentials is known, and a stream opened then would only be refused and opened again.
    if (m_restartInputsPending && IsRunning()) {
        // Cleared before the inputs start, so each request for a restart is carried out once.
        m_restartInputsPending = false;
        for (CInput* input : m_inputs)
            if (input != nullptr)
                input->Start(m_endpoint, input->GetRtspPort());
    }
}

void CDevice::StartStreaming()
{
    // From here on a reply that asks for a reboot is acted upon.
    m_starting = false;
    // Makes ProcessFds report a change once the sink is in place.
    m_descriptionPending = true;
    for (CInput* input : m_inputs)
        if (input != nullptr)
            input->Start(m_endpoint, input->GetRtspPort());

    // The alert stream uses the scheme on which the device last answered.
    const ipcam::SEndpoint endpoint = CurrentEndpoint();
    // The old sink goes before the channel and observer it reports through.
    m_eventSink.reset();
    // Made anew each time, because the authentication mode depends on how the device last
    // answered.
    m_continuousChannel.reset(MakeChannel("CurlContinuous", "", StreamAuthMode()));
    m_connectedObserver.reset(ipcam::CreateChannelObserver("ConnectedState", m_deviceNumber));
    m_connectedObserver->SetName(m_endpoint.host);
    const std::string path = m_protocol != nullptr ? m_protocol->GetAlertStreamPath() : std::string();
    m_eventSink.reset(new CNotifyEvent(endpoint, m_continuousChannel.get(), &Executor(), m_connectedObserver.get(),
                                       path, DeviceAnalyticEventNames(), m_clock));
    const uint32_t number = uint32_t(m_deviceNumber);
    // Captures the number and not the device, so the call does not depend on the device still
    // existing.
    m_eventSink->SetNewsHandler([number] { ipcam::RequestDeviceService(number); });
}

// ---- clock-driven work ----

bool CDevice::ServerManagesTimeZone() const
{
    return PluginManagesTimeZone(m_timeZoneMode, m_oem);
}

void CDevice::ReportAlarmInputs()
{
    if (!m_eventSink)
        return;
    CNotifyEvent& sink = *m_eventSink;
    // Bounded by the queue, which only this loop shortens.
    while (sink.PendingAlarmCount() > 0) {
        const int32_t state = sink.AlarmQueueState();
        const int32_t port = sink.AlarmQueuePort();
        const int64_t eventTime = sink.AlarmQueueTime();
        // Taken off before the entry is examined, so the loop moves on even when the entry is
        // skipped.
        sink.PopAlarm();
        if (port < 1 || port > int32_t(MaxRecords) || (state != 1 && state != -1))
            continue;
        const size_t index = size_t(port - 1);
        // The polarity inverts the state: with it set, state -1 gives level true and is reported
        // as 1, while state 1 gives false.
        const bool level = state == 1 ? !m_alarmPolarity[index] : m_alarmPolarity[index];
        // Only a change of level is reported, so repeated events from a lasting alarm stay silent.
        if (level == m_alarmReported[index])
            continue;
        ipPlugin::Log(LogInfo, state == 1 ? "(%s) Alarm-In Active\n" : "(%s) Alarm-In Inactive\n",
                      m_endpoint.host.c_str());
        m_alarmReported[index] = level;
        // The event's own time is used only when the time zone is managed on this side; otherwise
        // the current time stands in for it.
        const int64_t time = ServerManagesTimeZone() ? eventTime : NowSeconds();
        // Ports count from 1 in the queue and from 0 in the notification.
        NotifyInputAlarm(m_deviceNumber, port - 1, level ? 1 : 0, time, 0);
    }
    sink.ClearAlarmQueue();
}
