/*
 * Runs one RTSP client session on live555 as a chain of callbacks: the OPTIONS answer sends
 * DESCRIBE, its answer builds the media session and starts set-up, and successful SETUP answers
 * carry the set-up on. The static response handlers get only a client pointer and find their
 * session through a process-wide map, so erasing an entry is what cuts a session off from late
 * answers. Transport reports only change m_state; the next FdSet call does the connecting or
 * closing they ask for. Failures go to the listener or into m_status, and the owner is asked for
 * service. The URI and settings must be in place before StartSession, because CreateClient reads
 * them once for each client.
 */
#include "rtsp/ZelmarRtspCommandHandler.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "BasicUsageEnvironment.hh"
#include "DigestAuthentication.hh"
#include "MediaSession.hh"
#include "Options.h"
#include "StreamsockTransport.h"
#include "TransportMediaSession.h"
#include "TransportRTSPClient.h"
#include "rtsp/BackchannelAudioSource.h"
#include "rtsp/CurlTransport.h"
#include "rtsp/DateTimeText.h"
#include "rtsp/SharedRtspScheduler.h"

namespace {

// Goes to the transport as "user_agent" only while settings.userAgent is empty.
const char kDefaultUserAgent[] = "e (LIVE555 Streaming Media v2016.11.28)";
// The starting options of each transport; CreateClient upserts the session's own on top.
const char kBaseOptions[] = "IP=V4,Protocol=tcp,RBuffSize=50000";

// Reads a fragment option as a boolean; false when the key is absent (the setting then stays).
bool ReadBoolOption(const transport::ContentStreamFragmentUri& uri, const char* key, bool& value)
{
    std::string text;
    if (!uri.GetParameter(key, text))
        return false;
    // A present key overwrites the setting in both directions, so a false text switches off what
    // was on.
    value = transport::FragmentOptionIsTrue(text);
    return true;
}

// A whole unsigned 16-bit decimal number, else 0.
uint16_t ReadPort16(const std::string& text)
{
    // Five digits give at most 99999, so the sum cannot overflow before the range check. "00554"
    // gives 554, "65536" passes the loop but ends as 0, and a sign or a blank gives 0 as well.
    if (text.empty() || text.size() > 5)
        return 0;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value <= 0xFFFF ? static_cast<uint16_t>(value) : 0;
}

// Frees a response text on every path.
struct OwnedText {
    // Takes over the string that live555 hands to a response handler, which the handler has to
    // free with delete[]. Null is allowed and reads as an empty string.
    explicit OwnedText(char* t)
        : text(t)
    {
    }
    ~OwnedText() { delete[] text; }
    std::string str() const { return text ? std::string(text) : std::string(); }
    char* text;
};

} // namespace

// Compares the whole word in any case, so "options" gives KeepAliveOptions. An unlisted word gives
// KeepAliveUnknown, which CreateClient stores as it is and SendKeepAlive treats like
// KeepAliveAuto.
EKeepAliveMethod KeepAliveMethodFromText(const std::string& word)
{
    static const struct {
        const char* name;
        EKeepAliveMethod method;
    } kMethods[] = {
        {"GET_PARAMETER", KeepAliveGetParameter},
        {"SET_PARAMETER", KeepAliveSetParameter},
        {"OPTIONS", KeepAliveOptions},
        {"None", KeepAliveNone},
        {"Auto", KeepAliveAuto},
    };
    for (const auto& entry : kMethods) {
        if (strcasecmp(word.c_str(), entry.name) == 0)
            return entry.method;
    }
    return KeepAliveUnknown;
}

// One map for the whole process, built on first use. A client without an entry belongs to nobody,
// and its answers are dropped.
ClientHandlerMap& GetClientHandlerMap()
{
    static ClientHandlerMap map;
    return map;
}

ZelmarRtspCommandHandler::ZelmarRtspCommandHandler(uint32_t deviceNumber, uint32_t inputIndex, uint32_t streamType,
                                                   ipcam::IErrorStatus* listener)
    : m_listener(listener),
      m_deviceNumber(deviceNumber),
      m_inputIndex(inputIndex),
      m_streamType(streamType),
      m_video("   Video Buffer", 262144, 4194304, &OnVideoFrameData),
      m_audio("   Audio Buffer", 1024, 65536, &OnAudioFrameData),
      m_metadata("Metadata Buffer", 8192, 65536, &OnMetadataFrameData),
      m_userDataBuffer("Userdata Buffer", 256, 65536, uint32_t(256))
{
    m_alive = std::make_shared<int>(0);
    ResetSession();
}

// CloseSession returns early when there is no client, so the later steps free what may still be
// left then. After StopStream, for example, the client is gone but the back-channel source is
// still open.
ZelmarRtspCommandHandler::~ZelmarRtspCommandHandler()
{
    // Expired before anything is closed: the callbacks given to the transport test this token, so
    // reports raised by the teardown below no longer reach this object.
    m_alive.reset();
    CloseSession();
    StopSinks();
    if (m_backchannelSource) {
        Medium::close(m_backchannelSource);
        m_backchannelSource = nullptr;
    }
    ResetTransport();
    // Made before the transport: a scheme without one leaves it here, holding the credentials.
    delete m_authenticator;
    m_authenticator = nullptr;
    EraseMapEntry();
    if (m_env && !m_env->reclaim()) {
        // Something is still registered in it; leaking the environment beats a dangling one.
    }
    m_env = nullptr;
    m_scheduler = nullptr;
    // Goes after the environment, which keeps a reference to the scheduler.
    m_sharedScheduler.reset();
}

// Does its work once and returns true at once afterwards; the environment then serves all later
// connections of this handler until the destructor.
bool ZelmarRtspCommandHandler::EnsureEnvironment()
{
    if (m_env)
        return true;
    // A session that never connects costs no descriptor: the scheduler is taken here.
    m_sharedScheduler = SharedRtspScheduler::Acquire();
    if (!m_sharedScheduler) {
        // A failure that set no errno is reported as too many open files. The code goes out
        // negated (EMFILE is 24 on Linux, so -24), which keeps it apart from positive RTSP codes
        // such as the 404 that OnError looks for.
        const int error = errno != 0 ? errno : EMFILE;
        OnError(-error, std::string("cannot connect: no scheduler: ") + strerror(error));
        return false;
    }
    m_scheduler = &m_sharedScheduler->Scheduler();
    m_env = BasicUsageEnvironment::createNew(*m_scheduler);
    return m_env != nullptr;
}

// Wall-clock seconds unless a clock was installed. CheckKeepAlive then ignores packet arrival
// times too, so that one clock rules the whole deadline.
int64_t ZelmarRtspCommandHandler::NowSeconds() const
{
    if (m_secondsClock)
        return m_secondsClock();
    return static_cast<int64_t>(time(nullptr));
}

bool ZelmarRtspCommandHandler::AcceptSubsession(MediaSubsession&)
{
    return true;
}
void ZelmarRtspCommandHandler::OnUserData(const uint8_t*, uint32_t, timeval) { }
void ZelmarRtspCommandHandler::OnMetadata(const uint8_t*, uint32_t, timeval) { }
uint32_t ZelmarRtspCommandHandler::OnRtpExtension(const uint8_t*, uint32_t size, uint16_t)
{
    return size;
}
// Called after each successful OPTIONS, DESCRIBE, SETUP and PLAY answer, before the handler goes
// on, so an override sees that the handshake is moving.
void ZelmarRtspCommandHandler::OnRtspProgress() { }

// Keeps one status only: a later one overwrites the earlier. Without detail the text is, for
// example, "RTSP PLAY error code 454"; with detail the number is left out of the text and stays in
// m_status.code.
void ZelmarRtspCommandHandler::SetStatus(int32_t code, const std::string& context, const std::string& detail)
{
    if (detail.empty())
        m_status.text = context + " error code " + std::to_string(code);
    else
        m_status.text = context + ": " + detail;
    m_status.code = code;
    RequestOwnerService();
}

void ZelmarRtspCommandHandler::RequestOwnerService() const
{
    // What happened here is acted on in the owner's next service: the next pass, not its timer.
    ipcam::RequestDeviceService(m_deviceNumber);
}

// Clears the URI and the per-session overrides, so both have to be filled in after this call. The
// client, transport and media session stay as they are: with a client left over, the state set
// here would make the next StartSession merely close it, so CloseSession comes first.
void ZelmarRtspCommandHandler::ResetSession()
{
    m_uri.Clear();
    m_notFound = false;
    m_state = RtspStateIdle;
    StopSinks();
    m_lastKeepAlive = 0;
    m_keepAliveCheckedAt = 0;
    // Arms the one immediate retry that OnSetupResponse grants for a refused transport.
    m_noPlayYet = true;
    m_video.chosen = m_audio.chosen = m_backchannelChosen = m_metadata.chosen = false;
    m_video.time = MediumTime();
    m_videoAwaitKey = false;
    m_audio.time = MediumTime();
    m_metadata.time = MediumTime();
    m_rtcpTiming.Start(false);
    settings.streamIndexOverride = -1;
    settings.trackIndexOverride = -1;
    m_video.failed = m_audio.failed = m_metadata.failed = false;
    settings.getParameterOverride = false;
    settings.receiverReportOverride = false;
    settings.backchannelSupported = false;
    settings.rtpExtension = false;
    m_videoCodecs.clear();
    m_audioCodecs.clear();
    m_metadataCodecs.clear();
    m_infoLines.clear();
    m_retryAtOnce = false;
}

// Sends OPTIONS when no client exists. If one is left from an unfinished session, ConnectStep
// usually only closes it, and a second call is needed to connect.
void ZelmarRtspCommandHandler::StartSession()
{
    m_infoLines.clear();
    ConnectStep();
    // The keep-alive period counts from the start of the session; with 0 here the first check
    // would find the deadline long past.
    m_lastKeepAlive = NowSeconds();
    m_keepAliveCheckedAt = 0;
    m_video.time = MediumTime();
    m_videoAwaitKey = false;
    m_audio.time = MediumTime();
    m_metadata.time = MediumTime();
    m_rtcpTiming.Start(settings.timestampArrival && settings.timestampRtcpPending);
    m_heldVideo.clear();
    m_heldAudio.clear();
    m_lastVideoWall = m_lastAudioWall = 0;
}

void ZelmarRtspCommandHandler::Stop()
{
    CloseSession();
}

// Serves both the first connection and the step after the transport has connected. A client found
// in a state other than transport-connected or torn-down means an unfinished session, which is
// closed instead of being reused.
void ZelmarRtspCommandHandler::ConnectStep()
{
    if (m_state != RtspStateTransportConnected && m_state != RtspStateTornDown && m_client) {
        Stop();
        return;
    }
    CreateClient();
    if (!m_client)
        return;
    if (m_state == RtspStateTransportConnected) {
        // Requests made while the transport was still connecting wait in the client and are sent
        // now. With none waiting the connection has no purpose, so the torn-down state makes the
        // next FdSet close it.
        if (m_client->PendingRequests() > 0) {
            m_state = RtspStateOptions;
            m_client->SendPendingRequests();
        } else {
            m_state = RtspStateTornDown;
        }
        return;
    }
    // Set before the request goes out, so that a connection status reported during the send is not
    // overwritten.
    m_state = RtspStateOptions;
    if (!settings.userAgent.empty())
        m_client->setUserAgentString(settings.userAgent.c_str());
    m_client->sendOptionsCommand(&OnOptionsResponse, m_authenticator);
}

// Returns null for a scheme that has no transport here; CreateClient then creates no client and
// tells the listener.
std::shared_ptr<transport::ITransport> ZelmarRtspCommandHandler::MakeTransport(
    const transport::ContentStreamFragmentUri& uri, std::shared_ptr<transport::Options> options,
    transport::ErrorFunction errorFunction, transport::StatusFunction statusFunction)
{
    switch (uri.streamScheme) {
    case StreamSchemeRtsp:
    case StreamSchemeRtspTcp:
        return std::make_shared<transport::StreamsockTransport>(*m_env, uri, *m_authenticator, options,
                                                                std::move(errorFunction), std::move(statusFunction));
    case StreamSchemeRtspUdp:
        return std::make_shared<transport::GroupsockTransport>(*m_env, uri, *m_authenticator, options,
                                                               std::move(errorFunction), std::move(statusFunction));
    case StreamSchemeRtspHttp:
    case StreamSchemeRtspHttps: {
        // Has to be stored before the factory runs, since plain and secure tunnels share one
        // factory and this option tells them apart.
        options->Upsert("secure", uri.streamScheme == StreamSchemeRtspHttps ? "true" : "false");
        TunnelTransportFactory& factory = TunnelFactory();
        if (!factory)
            return nullptr;
        return factory(*m_env, uri, *m_authenticator, options, std::move(errorFunction), std::move(statusFunction));
    }
    default:
        return nullptr;
    }
}

ZelmarRtspCommandHandler::TunnelTransportFactory& ZelmarRtspCommandHandler::TunnelFactory()
{
    static TunnelTransportFactory factory = &transport::MakeCurlTransport;
    return factory;
}

// Replaces the factory for all handlers of the process, from the next tunnel on. With an empty
// function MakeTransport returns null for the HTTP and HTTPS schemes.
void ZelmarRtspCommandHandler::SetTunnelTransportFactory(TunnelTransportFactory factory)
{
    TunnelFactory() = std::move(factory);
}

// Does nothing while a client exists, so callers may use it freely to make sure of one, but must
// test m_client afterwards. The order inside matters: URI options first change the settings, then
// the transport is built from them, then the client from the transport.
void ZelmarRtspCommandHandler::CreateClient()
{
    if (m_client || !EnsureEnvironment())
        return;

    // A handler with the same device, input and stream type loses its entry, so answers to its
    // client are dropped from now on. The search stops at the first match.
    ClientHandlerMap& map = GetClientHandlerMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        ZelmarRtspCommandHandler* other = it->second;
        if (other && other->m_deviceNumber == m_deviceNumber && other->m_inputIndex == m_inputIndex &&
            other->m_streamType == m_streamType) {
            map.erase(it);
            break;
        }
    }

    auto options = std::make_shared<transport::Options>(kBaseOptions);
    options->Upsert("http_version", settings.http10 ? "1.0" : "1.1");
    if (!settings.applicationName.empty())
        options->Upsert("application_name", settings.applicationName);
    options->Upsert("user_agent", settings.userAgent.empty() ? std::string(kDefaultUserAgent) : settings.userAgent);
    options->Upsert("backchannel_audio",
                    settings.backchannelSupported && settings.backchannelWanted ? "supported" : "unsupported");

    // Options in the URI win over the settings. They are written into m_uri and settings before
    // the copy below is made, so the transport sees them; an absent key changes nothing.
    bool flag = false;
    if (ReadBoolOption(m_uri, "embed_port", flag))
        m_uri.embedPort = flag ? 1 : 0;
    if (ReadBoolOption(m_uri, "getparameter_override", flag))
        settings.getParameterOverride = flag;
    if (ReadBoolOption(m_uri, "RR_override", flag))
        settings.receiverReportOverride = flag;

    std::string text;
    if (m_uri.GetParameter("tunnel_alive", text)) {
        m_keepAliveMethod = KeepAliveMethodFromText(transport::FragmentOptionWord(text));
    }
    // Relies on the order of the enumeration: a method added outside the range from KeepAliveAuto
    // to KeepAliveOptions would turn receiver reports off.
    if (m_keepAliveMethod < KeepAliveAuto || m_keepAliveMethod > KeepAliveOptions) {
        options->Upsert("post_receiver_reports", "false");
    }
    if (settings.receiverReportOverride)
        options->Upsert("post_receiver_reports", "false");
    if (ReadBoolOption(m_uri, "embed_credentials", flag))
        m_uri.embedCredentials = flag ? 1 : 0;
    if (m_uri.GetParameter("tunnel_port", text))
        m_uri.tunnelPort = ReadPort16(text);

    if (!m_authenticator)
        m_authenticator = new Authenticator();
    // Set again for each client, so changed credentials take effect on the next connection. False
    // means that the password is plain text and not an MD5 digest.
    m_authenticator->setUsernameAndPassword(m_uri.user.c_str(), m_uri.password.c_str(), False);

    ResetTransport();
    // The fallback after a 404 edits only this copy of the address. An input configured for port
    // 8554 without an explicit transport is tried at 554 this time, while m_uri keeps 8554.
    transport::ContentStreamFragmentUri copy(m_uri);
    if (m_notFound && !m_uri.IsTransportExplicit()) {
        copy.streamScheme = StreamSchemeRtsp;
        copy.port = "554";
        copy.tunnelPort = 0;
        settings.getParameterOverride = false;
        // One attempt only: a camera whose path was missing for a moment (a reboot) is found at its
        // configured port again on the next try.
        m_notFound = false;
    }

    // The transport may outlive this session for a moment (a deferred close): its reports then
    // reach nobody.
    std::weak_ptr<int> alive = m_alive;
    transport::ErrorFunction onError = [this, alive](int code, std::string const& message) {
        if (!alive.expired())
            OnError(code, message);
    };
    transport::StatusFunction onStatus = [this, alive](transport::EConnectionStatus status,
                                                       transport::EConnectionErrorCode error) {
        if (!alive.expired())
            OnConnectionStatus(status, error);
    };
    m_transport = MakeTransport(copy, options, std::move(onError), std::move(onStatus));
    if (!m_transport) {
        // Scheme 0 tells the listener that there is no transport; a created one is reported with
        // the scheme really used, which after a 404 may differ from the configured one.
        if (m_listener)
            m_listener->OnTransportStatus(m_deviceNumber, 0);
        return;
    }
    if (m_listener)
        m_listener->OnTransportStatus(m_deviceNumber, copy.streamScheme);
    m_client = transport::TransportRTSPClient::createNew(*m_env, m_transport, 0, settings.applicationName.c_str());
    // Must happen before the first request is sent, since the response handlers ignore a client
    // that is not in the map.
    if (m_client && map.find(m_client) == map.end())
        map[m_client] = this;
}

void ZelmarRtspCommandHandler::ResetTransport()
{
    if (m_transport) {
        // Dropping the pointer gives up only this handler's share, and the transport may live on
        // for a while, so it is told to reset first.
        m_transport->ResetTransport();
        m_transport.reset();
    }
}

// Removes entries by client and by handler, so one that an earlier client of this session left
// behind goes too.
void ZelmarRtspCommandHandler::EraseMapEntry()
{
    ClientHandlerMap& map = GetClientHandlerMap();
    for (auto it = map.begin(); it != map.end();) {
        if (it->first == m_client || it->second == this)
            it = map.erase(it);
        else
            ++it;
    }
}

// After an OPTIONS answer the client normally still exists and CreateClient does nothing.
void ZelmarRtspCommandHandler::SendDescribe()
{
    CreateClient();
    if (!m_client)
        return;
    m_state = RtspStateDescribe;
    m_client->sendDescribeCommand(&OnDescribeResponse, m_authenticator);
}

void ZelmarRtspCommandHandler::SendPlay()
{
    if (!m_client || !m_mediaSession)
        return;
    // A bound of 0 means unset and is passed as null. The texts stay in locals because the command
    // gets raw pointers into them.
    std::string start = settings.playRangeStart ? FormatRtspClockTime(settings.playRangeStart) : std::string();
    std::string end = settings.playRangeEnd ? FormatRtspClockTime(settings.playRangeEnd) : std::string();
    m_client->sendPlayCommand(*m_mediaSession, &OnPlayResponse, start.empty() ? nullptr : start.c_str(),
                              end.empty() ? nullptr : end.c_str(), settings.playScale, settings.playSpeed,
                              settings.rateControl == 1, nullptr);
    m_state = RtspStatePlay;
}

void ZelmarRtspCommandHandler::CheckKeepAlive(bool videoPath, int64_t arrivalSeconds)
{
    // Every video unit comes by here with its packet's arrival second: one look per second is
    // all a deadline of whole seconds needs, and spares the client's state on the other units.
    const bool arrivalClock = arrivalSeconds > 0 && !m_secondsClock;
    if (arrivalClock && arrivalSeconds == m_keepAliveCheckedAt)
        return;
    if (!m_client)
        return;
    // Marked only once a client exists, so a second is not used up by units that arrive without
    // one.
    if (arrivalClock)
        m_keepAliveCheckedAt = arrivalSeconds;
    // Zero when the server named no session timeout; then no keep-alive is sent from here.
    unsigned timeout = m_client->sessionTimeoutParameter();
    if (timeout == 0)
        return;
    // With the override set, video units no longer trigger keep-alives; callers that pass false
    // for videoPath still do.
    if (videoPath && settings.getParameterOverride)
        return;
    int64_t now = arrivalClock ? arrivalSeconds : NowSeconds();
    // Sends once more than half the timeout has passed. With a timeout of 60 and the last one at
    // second 1000, second 1030 is still too early and 1031 sends.
    if (m_lastKeepAlive + static_cast<int64_t>(timeout / 2) < now) {
        SendKeepAlive(m_client);
        // Moves on even if SendKeepAlive sent nothing, as with KeepAliveNone, so the next try is
        // again half a timeout away.
        m_lastKeepAlive = now;
    }
}

// Sends without a response handler, so a refused keep-alive changes neither the state nor the
// status.
void ZelmarRtspCommandHandler::SendKeepAlive(transport::TransportRTSPClient* client)
{
    if (!client || !m_mediaSession)
        return;
    EKeepAliveMethod method = m_keepAliveMethod;
    // The configured method counts only while the transport posts receiver reports. Otherwise even
    // KeepAliveNone becomes KeepAliveAuto and a request does go out.
    if (!m_transport || !m_transport->PostsReceiverReports())
        method = KeepAliveAuto;
    switch (method) {
    case KeepAliveGetParameter:
        client->sendGetParameterCommand(*m_mediaSession, nullptr, nullptr, nullptr);
        return;
    case KeepAliveSetParameter:
        client->sendSetParameterCommand(*m_mediaSession, nullptr, "", "", nullptr);
        return;
    case KeepAliveOptions:
        client->sendOptionsCommand(*m_mediaSession, nullptr, nullptr);
        return;
    case KeepAliveNone:
        return;
    // Covers KeepAliveAuto and KeepAliveUnknown. GET_PARAMETER is used only if the OPTIONS answer
    // listed it, otherwise SET_PARAMETER.
    default:
        if (client->GetParameterSupported())
            client->sendGetParameterCommand(*m_mediaSession, nullptr, nullptr, nullptr);
        else
            client->sendSetParameterCommand(*m_mediaSession, nullptr, nullptr, nullptr, nullptr);
        return;
    }
}

void ZelmarRtspCommandHandler::OnError(int32_t code, const std::string& text)
{
    RequestOwnerService();
    // Remembered before the listener branch returns, because CreateClient needs it for its one
    // attempt at the default port.
    if (code == 404)
        m_notFound = true;
    // With a listener the error goes there alone and m_status stays untouched; without one it
    // becomes the status for the owner.
    if (m_listener) {
        m_listener->OnTransportError(code, text);
        return;
    }
    SetStatus(code, m_transport ? m_transport->GetName() : "Transport", text);
}

// Only records the news, as the transport is still inside its own call; FdSet takes the step that
// follows. Other statuses leave the state alone.
void ZelmarRtspCommandHandler::OnConnectionStatus(transport::EConnectionStatus status, transport::EConnectionErrorCode)
{
    RequestOwnerService();
    if (status == transport::ConnectionStatusConnected)
        m_state = RtspStateTransportConnected;
    else if (status == transport::ConnectionStatusDown)
        m_state = RtspStateTransportDown;
}

// Takes a pending step before it collects descriptors. A call that connects or closes returns -1
// and leaves the caller's sets untouched.
int32_t ZelmarRtspCommandHandler::FdSet(fd_set* readSet, fd_set* writeSet, fd_set* exceptSet)
{
    if (m_state == RtspStateTransportConnected) {
        ConnectStep();
        return -1;
    }
    if (m_state == RtspStateTornDown) {
        StopStream();
        return -1;
    }
    if (!m_scheduler)
        return -1;
    if (m_backchannelSource && m_backchannelSource->QueuedCount() > 0) {
        // The shared scheduler's event triggers run out with many sessions: without one the audio
        // is handed on here.
        if (m_backchannelSource->EventTrigger() != 0)
            m_scheduler->triggerEvent(m_backchannelSource->EventTrigger(), m_backchannelSource);
        else
            m_backchannelSource->DeliverFrame();
    }
    // The processing loop selects on the shared scheduler itself, once for all sessions.
    if (ipcam::LoopDrivesSources())
        return -1;
    int highest = m_scheduler->fdset(readSet, writeSet, exceptSet);
    return highest < 0 ? -1 : highest;
}

// The result is always 0: failures surface through the callbacks that run inside perform, as a
// status or a listener call.
int32_t ZelmarRtspCommandHandler::Perform(const fd_set* readSet, const fd_set* writeSet, const fd_set* exceptSet)
{
    errno = 0;
    if (m_scheduler && !ipcam::LoopDrivesSources())
        m_scheduler->perform(readSet, writeSet, exceptSet);
    return 0;
}

// Audio that arrives while no back channel is open is dropped, not kept for a later one.
void ZelmarRtspCommandHandler::PushBackchannelAudio(const uint8_t* data, uint32_t size)
{
    if (m_backchannelSource && data && size)
        m_backchannelSource->PushAudio(data, size);
}

void ZelmarRtspCommandHandler::CloseSession()
{
    // A step the closed connection had earned (its transport had just connected) must not be taken
    // by the next connection, nor may a status it left for the owner close that one: the next
    // connection starts from the beginning.
    m_state = RtspStateIdle;
    m_status.Clear();
    if (!m_client)
        return;
    // Erased before TEARDOWN is sent, so its answer finds no session. Otherwise a late answer
    // could mark the next connection as torn down.
    EraseMapEntry();
    if (m_mediaSession)
        m_client->sendTeardownCommand(*m_mediaSession, &OnTeardownResponse, nullptr);
    ReleaseClient();
    // Closed only after ReleaseClient has stopped the sink that plays from it.
    if (m_backchannelSource) {
        Medium::close(m_backchannelSource);
        m_backchannelSource = nullptr;
    }
    ResetTransport();
}

// Closes without sending TEARDOWN. Unlike CloseSession it keeps m_status, so the owner can still
// read why the stream ended, and it leaves the back-channel source open.
void ZelmarRtspCommandHandler::StopStream()
{
    if (!m_client)
        return;
    m_state = RtspStateIdle;
    EraseMapEntry();
    ReleaseClient();
    ResetTransport();
}

// Closes the client with its media session and sinks; what happens to the transport and the
// back-channel source is the caller's choice.
void ZelmarRtspCommandHandler::ReleaseClient()
{
    // The sink is stopped while its subsession still exists; closing the media session below
    // destroys the subsession.
    if (m_backchannelSubsession && m_backchannelSubsession->sink())
        m_backchannelSubsession->sink()->stopPlaying();
    // Medium::close accepts null, so a client that never got as far as a media session needs no
    // special case.
    Medium::close(m_mediaSession);
    Medium::close(m_client);
    StopSinks();
    delete m_authenticator;
    m_authenticator = nullptr;
    m_client = nullptr;
    m_mediaSession = nullptr;
    // These pointed into the media session closed above and would dangle.
    m_video.subsession = m_audio.subsession = m_backchannelSubsession = m_metadata.subsession = nullptr;
}

// May be called repeatedly and without a session: each handler is set to null once deleted, so a
// second call finds nothing to free.
void ZelmarRtspCommandHandler::StopSinks()
{
    // Frames held for the camera's clock never go out after their session.
    m_heldVideo.clear();
    m_heldAudio.clear();
    if (m_video.handler)
        m_userDataBuffer.Release();
    m_videoFrameData = nullptr;
    for (MediumSlot* slot : {&m_video, &m_audio, &m_metadata}) {
        if (!slot->handler)
            continue;
        slot->buffer.Release();
        slot->handler->Reset();
        delete slot->handler;
        slot->handler = nullptr;
    }
    delete m_iterator;
    m_iterator = nullptr;
}

// --- response handlers ---

ZelmarRtspCommandHandler* ZelmarRtspCommandHandler::Lookup(transport::TransportRTSPClient* client)
{
    // Null means that the session has closed or replaced this client, and the caller must leave
    // without touching any session.
    ClientHandlerMap& map = GetClientHandlerMap();
    auto it = map.find(client);
    if (it == map.end())
        return nullptr;
    return it->second;
}

// Common entry of the OPTIONS, DESCRIBE and PLAY handlers. Null covers both an unknown client and
// a failed command; in the second case the status is already set, so callers just return. In
// live555 a positive code is the RTSP status and a negative one a negated errno.
ZelmarRtspCommandHandler* ZelmarRtspCommandHandler::Accepted(transport::TransportRTSPClient* client, int code,
                                                             const char* resultText, const char* command)
{
    ZelmarRtspCommandHandler* self = Lookup(client);
    if (self && code != 0) {
        self->SetStatus(code, command, resultText ? resultText : "");
        return nullptr;
    }
    return self;
}

void ZelmarRtspCommandHandler::OnOptionsResponse(transport::TransportRTSPClient* client, int code, char* resultText)
{
    OwnedText text(resultText);
    ZelmarRtspCommandHandler* self = Accepted(client, code, text.text, "RTSP OPTIONS");
    if (!self)
        return;
    // The text lists the commands that the server supports; the flag lets SendKeepAlive choose
    // between GET_PARAMETER and SET_PARAMETER.
    if (text.text && strstr(text.text, "GET_PARAMETER"))
        client->SetGetParameterSupported(true);
    self->OnRtspProgress();
    self->SendDescribe();
    self->m_videoCodecs.clear();
    self->m_audioCodecs.clear();
    self->m_metadataCodecs.clear();
}

void ZelmarRtspCommandHandler::OnDescribeResponse(transport::TransportRTSPClient* client, int code, char* resultText)
{
    OwnedText text(resultText);
    ZelmarRtspCommandHandler* self = Accepted(client, code, text.text, "RTSP DESCRIBE");
    if (!self)
        return;
    self->OnRtspProgress();
    // Checked again after OnRtspProgress, since an override may have closed or replaced the client
    // in the meantime.
    if (self->m_client != client)
        return;
    if (self->m_mediaSession) {
        // A second description for the same client replaces the first one.
        self->StopSinks();
        self->m_video.subsession = self->m_audio.subsession = nullptr;
        self->m_backchannelSubsession = self->m_metadata.subsession = nullptr;
        Medium::close(self->m_mediaSession);
        self->m_mediaSession = nullptr;
    }
    self->m_mediaSession =
        transport::TransportMediaSession::createNew(*self->m_env, self->m_transport, text.text ? text.text : "");
    if (self->m_mediaSession && self->m_mediaSession->hasSubsessions()) {
        delete self->m_iterator;
        // Kept in the object because set-up spans several callbacks: HandleRtspSetupState is
        // called here first and again after each successful SETUP answer.
        self->m_iterator = new MediaSubsessionIterator(*self->m_mediaSession);
        self->m_video.chosen = self->m_audio.chosen = self->m_backchannelChosen = self->m_metadata.chosen = false;
        self->HandleRtspSetupState();
    } else {
        // A description that cannot be parsed or names no media ends the session here, without a
        // status.
        self->CloseSession();
    }
}

void ZelmarRtspCommandHandler::OnSetupResponse(transport::TransportRTSPClient* client, int code, char* resultText)
{
    OwnedText text(resultText);
    ZelmarRtspCommandHandler* self = Lookup(client);
    if (!self)
        return;
    if (code == 0) {
        self->OnRtspProgress();
        self->HandleRtspSetupState();
        return;
    }
    if (code == 461) {
        // 461 means that the server refuses the transport. The first one before any PLAY asks for
        // an immediate retry; a second finds m_noPlayYet false and clears the request, until
        // ResetSession arms it again.
        self->m_retryAtOnce = self->m_noPlayYet;
        self->SetStatus(461, "RTSP SETUP", text.str());
        self->m_noPlayYet = false;
        return;
    }
    if (code == 503 && self->m_listener) {
        // The listener hears of a 503 in addition to the status set below, not in its place.
        self->m_listener->OnTransportError(503, self->settings.backchannelWanted ? std::string("Backchannel Audio")
                                                                                 : text.str());
    }
    // Every refused SETUP reaches the owner; a session left waiting would only be found idle.
    self->SetStatus(code, "RTSP SETUP", text.str());
}

void ZelmarRtspCommandHandler::OnPlayResponse(transport::TransportRTSPClient* client, int code, char* resultText)
{
    OwnedText text(resultText);
    ZelmarRtspCommandHandler* self = Accepted(client, code, text.text, "RTSP PLAY");
    if (!self)
        return;
    self->OnRtspProgress();
    // From here on a 461 no longer earns an immediate retry.
    self->m_noPlayYet = false;
}

// Acts only while the client is still in the map, so the answer to the TEARDOWN of CloseSession
// ends at the lookup. Otherwise the client is left open here and the next FdSet closes it through
// StopStream, which keeps a failure status set below.
void ZelmarRtspCommandHandler::OnTeardownResponse(transport::TransportRTSPClient* client, int code, char* resultText)
{
    OwnedText text(resultText);
    ClientHandlerMap& map = GetClientHandlerMap();
    auto it = map.find(client);
    if (it == map.end())
        return;
    ZelmarRtspCommandHandler* self = it->second;
    map.erase(it);
    if (!self)
        return;
    self->m_state = RtspStateTornDown;
    self->RequestOwnerService();
    if (code != 0)
        self->SetStatus(code, "RTSP TEARDOWN", text.str());
}
