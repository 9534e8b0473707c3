/*
 * Carries an RTSP session over two HTTP transfers: outgoing text and packets go to the POST leg,
 * while bytes from the GET leg pass through a receive buffer that splits them into reply text,
 * RTCP and RTP. Connect builds both legs but opens just the GET, whose 200 reply settles the URL
 * and HTTP version of the POST. Packets are delivered straight from libcurl's callback; replies,
 * errors and status changes wait in a queue that the scheduler empties later. The status member
 * changes at once, so it can be ahead of what the owner has been told.
 */
#include "rtsp/CurlTransport.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <strings.h>

#include "TransportRTSPClient.h"
#include "rtsp/TunnelFraming.h"

namespace transport {

namespace {

// Texts waiting for the scheduler beyond this are not replies of a sane server.
const size_t kMaxHeldText = 1024 * 1024;

// A text shorter than the prefix compares unequal instead of throwing, because compare clips its
// count and position 0 is valid even in an empty string.
bool StartsWith(std::string const& text, char const* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

} // namespace

// The initialisers read the base's fOptions because the `options` parameter has already been moved
// from. fSecure is just a starting value: a redirect to https can turn it on later.
CurlTransport::CurlTransport(UsageEnvironment& env, ContentStreamFragmentUri const& uri,
                             Authenticator const& authenticator, std::shared_ptr<Options> options,
                             ErrorFunction errorFunction, StatusFunction statusFunction)
    : BaseTransport(env, uri, authenticator, std::move(options), std::move(errorFunction), std::move(statusFunction)),
      fBackchannelSupported(fOptions->Get("backchannel_audio") == "supported"),
      fStreamUri(uri),
      fSecure(fOptions->Get("secure") == "true"),
      fPostReceiverReports(fOptions->Get("post_receiver_reports", "true") == "true"),
      fReceiver([this](uint8_t* d, unsigned s) { OnRtspText(d, s); },
                [this](uint8_t c, uint8_t* d, unsigned s) { fChannels.DeliverRtcp(c, d, s); },
                [this](uint8_t c, uint8_t* d, unsigned s) { fChannels.DeliverRtp(c, d, s); })
{
    fReceiver.SetLossFunction([this](char const* what, uint32_t bytes) {
        envir() << "CurlTransport " << fStreamUri.host.c_str() << ": " << what << " (" << static_cast<int>(bytes)
                << " bytes); looking for the next frame\n";
    });
    // An id of 0 means no trigger was available; WakeUp then uses a zero-delay task instead.
    fTrigger = fEnv.taskScheduler().createEventTrigger(&CurlTransport::DeferredWork);
}

CurlTransport::~CurlTransport()
{
    // The scheduler holds a raw pointer to this object, so both ways of waking it are cancelled
    // before anything is torn down.
    if (fTrigger)
        fEnv.taskScheduler().deleteEventTrigger(fTrigger);
    fEnv.taskScheduler().unscheduleDelayedTask(fTask);
    // Left to member destruction, the receiver, the channel map and the event queue would go
    // before the legs that feed them. The channel goes last because the GET leg was given a
    // reference to it.
    fPost.reset();
    fGet.reset();
    fGetChannel.reset();
}

// These come from the stream URI, not from the authenticator handed to the base class.
ipcam::SCredentials CurlTransport::Credentials() const
{
    ipcam::SCredentials credentials;
    credentials.userName = fStreamUri.user;
    credentials.password = fStreamUri.password;
    return credentials;
}

// Returning 0 means the GET was started, not that the tunnel is up; that arrives later as a status
// report. While a GET leg exists a call just reopens it, keeping the cookie, the POST leg and the
// authentication mode a 401 may have chosen. After ResetTransport the next call builds everything
// anew.
int CurlTransport::Connect()
{
    if (fGet) {
        try {
            fGet->Open();
        } catch (std::exception const& e) {
            Fail(-EIO, std::string("the tunnel's GET could not start: ") + e.what(), ConnectionErrorFailed);
            return -EIO;
        }
        return 0;
    }
    fStatus = ConnectionStatusConnecting;
    fAwaitingFirstChallenge = true;
    fAuthMode = 3;
    try {
        fUrl = TunnelUrl(fStreamUri, fSecure);
        fCookie = MakeSessionCookie();
        // The order counts: the GET leg takes the channel by reference, the POST leg copies its
        // authentication mode from the GET leg, and both end handlers are in place before Open can
        // produce a result.
        fGetChannel.reset(ipcam::CreateChannel("CurlContinuousEx", Credentials(), 3, std::string()));
        fGet.reset(new ipcam::CRtspOverHttpGetChannel(
            fUrl, [this](ipcam::ResponseStatus const& s, ipcam::TunnelHeaderMap const& h) { return OnGetStatus(s, h); },
            [this](char const* d, unsigned n) { return OnGetData(d, n); }, [this](void* easy) { PrepareGetLeg(easy); },
            *fGetChannel, [this](int code, char const* text, unsigned size) { OnGetError(code, text, size); }));
        fGet->SetEndHandler([this](int code, std::string const& text) { OnGetEnded(code, text); });
        fPost.reset(new ipcam::CRtspOverHttpPostChannel(
            fUrl, Credentials(), fGet->GetAuthMode(),
            [this](void* easy, std::shared_ptr<ipcam::IPostData> const& body) { PreparePostLeg(easy, body); }));
        fPost->SetEndHandler([this](int code, std::string const& text) { OnLegEnded("POST", code, text); });
        fGet->Open();
    } catch (std::exception const& e) {
        // A port text that is no number, a failed random source, no request executor: told like a
        // failed connection, never thrown into the client or the loop.
        fPost.reset();
        // With the GET leg gone, the next Connect builds the tunnel again instead of reopening a
        // half-made one.
        fGet.reset();
        Fail(-EINVAL, std::string("cannot open the tunnel: ") + e.what(), ConnectionErrorFailed);
        return -EINVAL;
    }
    return 0;
}

// The error is queued before the status, so the owner learns the reason before the state change.
// fStatus drops immediately, which makes CanSendRequests refuse even before those reports run.
void CurlTransport::Fail(int code, std::string const& text, EConnectionErrorCode error)
{
    fStatus = ConnectionStatusDown;
    Defer(Event{Event::Error, ConnectionStatusDown, ConnectionErrorNone, code, text});
    Defer(Event{Event::Status, ConnectionStatusDown, error, 0, std::string()});
}

// The GET's 200 is what sets the connected status; the POST leg is checked as well because it can
// end on its own.
bool CurlTransport::CanSendRequests() const
{
    return fStatus == ConnectionStatusConnected && fPost && !fPost->HasEnded();
}

void CurlTransport::ApplyLegOptions(void* easy)
{
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // Each leg is a connection of its own for as long as the tunnel lives: never one that another
    // request used before (a proxy or front may have routed it elsewhere), never left for reuse.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // A plain leg leaves its HTTP version to the caller. A redirect may have set fSecure after the
    // GET was prepared, so the POST can get the TLS options below although the GET began without
    // them.
    if (!fSecure)
        return;
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kTunnelTlsUserAgent);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 50L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // A secure tunnel never continues in the clear.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

void CurlTransport::PrepareGetLeg(void* easy)
{
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 120000L);
    ApplyLegOptions(easy);
    std::pair<std::string, std::string> agent;
    bool hasAgent = fOptions->Find("user_agent", agent);
    bool http10 = fOptions->Get("http_version") == "1.0";
    if (!fSecure)
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));
    // The reply is an open-ended stream, so a length declared by the server must not end the
    // transfer.
    curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // libcurl keeps the pointers to these lists without copying them, so the lists are members
    // that live as long as the transfer. The alias lets a reply starting with an RTSP status line
    // count as HTTP 200.
    fGetAliases = ipcam::MakeCurlSlist({"RTSP/1.0 200 OK"});
    curl_easy_setopt(easy, CURLOPT_HTTP200ALIASES, fGetAliases.get());
    fGetHeaders =
        ipcam::MakeCurlSlist(TunnelGetHeaderLines(fSecure, http10, hasAgent ? &agent.second : nullptr, fCookie));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fGetHeaders.get());
}

// The version reported by the GET's reply outranks the option: 0 gives true, 1 gives false, and a
// negative value, meaning none is known yet, falls back to "http_version".
bool CurlTransport::Http10Post() const
{
    int version = fPost ? fPost->GetVersion() : -1;
    if (version >= 0)
        return version == 0;
    return fOptions->Get("http_version") == "1.0";
}

// Modes 1 and 2 pin one scheme; with another mode the leg's own authentication setting stays.
void CurlTransport::PreparePostLeg(void* easy, std::shared_ptr<ipcam::IPostData> const& body)
{
    int mode = AuthMode();
    if (mode == 1)
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    if (mode == 2)
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_DIGEST));
    ApplyLegOptions(easy);
    if (!fSecure)
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    bool http10 = Http10Post();
    // This must follow ApplyLegOptions, which would otherwise replace it with the secure leg's
    // version.
    if (http10)
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    // HTTP/1.0 has no chunked bodies, so a size has to be declared up front. The leg and the
    // header lines get the same figure.
    uint32_t declared = http10 ? kTunnelDeclaredBodySize : 0;
    if (fPost)
        fPost->SetDeclaredSize(declared);
    if (body)
        body->SetHeaders(TunnelPostHeaderLines(http10, fCookie), declared);
}

// Runs for each reply header block, so redirects and challenges can bring several calls for one
// GET. The callback count makes Post queue its text instead of touching a transfer from inside
// libcurl.
bool CurlTransport::OnGetStatus(ipcam::ResponseStatus const& status, ipcam::TunnelHeaderMap const& headers)
{
    ++fInCallback;
    fFinalStatusTold = false;
    switch (status.code) {
    case 200: {
        if (fPost) {
            fPost->SetVersion(status.version);
            // After redirects the POST goes where the GET ended up.
            std::string effective = fGet ? fGet->EffectiveUrl() : std::string();
            // The URL can change just until the POST starts; a running transfer stays where it is.
            if (!effective.empty() && effective != fPost->Url() && !fPost->IsStarted()) {
                fPost->SetUrl(effective);
                if (strncasecmp(effective.c_str(), "https:", 6) == 0)
                    fSecure = true;
            }
        }
        // A new stream: bytes held from an earlier one would join it into a corrupt frame.
        fReceiver.Restart();
        fStatus = ConnectionStatusConnected;
        Defer(Event{Event::Status, ConnectionStatusConnected, ConnectionErrorNone, 0, std::string()});
        break;
    }
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: {
        // libcurl follows the redirect (a secure leg only to https); the reply at its end decides.
        auto location = headers.find("Location");
        std::string target = location != headers.end() ? location->second : std::string();
        if (StartsWith(target, "https"))
            envir() << " Redirected to https \n";
        break;
    }
    case 401: {
        if (fGet) {
            // Digest with Basic gives mode 2 and Basic alone gives mode 1. Basic beside some third
            // scheme leaves the mode as it was.
            bool digest = false, basic = false, other = false;
            for (std::string const& scheme : fGet->Challenges()) {
                if (strcasecmp(scheme.c_str(), "Digest") == 0)
                    digest = true;
                else if (strcasecmp(scheme.c_str(), "Basic") == 0)
                    basic = true;
                else
                    other = true;
            }
            // Digest whenever it is offered; Basic only when nothing else is.
            if (digest)
                fGet->SetAuthMode(2);
            else if (basic && !other)
                fGet->SetAuthMode(1);
            fAuthMode = fGet->GetAuthMode();
        }
        // The first 401 after the legs are built counts as the normal challenge and reports "down"
        // without an error. Reopening the GET does not set this flag again, so a further 401 is
        // reported as unauthorized.
        if (fAwaitingFirstChallenge) {
            fAwaitingFirstChallenge = false;
            fStatus = ConnectionStatusDown;
            Defer(Event{Event::Status, ConnectionStatusDown, ConnectionErrorNone, 0, std::string()});
        } else {
            fStatus = ConnectionStatusUnauthorized;
            Defer(Event{Event::Status, ConnectionStatusUnauthorized, ConnectionErrorUnauthorized, 0, std::string()});
            Defer(Event{Event::Error, ConnectionStatusNone, ConnectionErrorNone, 401, "Unauthorized"});
            fFinalStatusTold = true;
        }
        break;
    }
    // The status is left alone here; OnGetEnded reports "down" when the transfer finishes.
    default:
        Defer(Event{Event::Error, ConnectionStatusNone, ConnectionErrorNone, status.code,
                    "Curl Transport Get Response : " + status.reason});
        fFinalStatusTold = true;
        break;
    }
    --fInCallback;
    return false;
}

bool CurlTransport::OnGetData(char const* data, unsigned size)
{
    if (data == nullptr || size == 0)
        return false;
    // Packets are delivered during this call, and their receivers may answer through
    // SendInterleaved, so the count must be raised around it.
    ++fInCallback;
    // libcurl's buffer is writable and ours for the call: split in place.
    fReceiver.Receive(reinterpret_cast<uint8_t*>(const_cast<char*>(data)), size);
    --fInCallback;
    return false;
}

void CurlTransport::OnGetError(int code, char const* text, unsigned size)
{
    if (code == 0)
        return;
    // The text may lack a terminator within `size`, so the length stops at the first NUL or at
    // `size`.
    std::string message = text != nullptr && size > 0 ? std::string(text, strnlen(text, size)) : std::string();
    if (message.empty())
        message = "the tunnel's GET failed";
    Fail(code, message, ConnectionErrorFailed);
}

void CurlTransport::OnGetEnded(int code, std::string const& text)
{
    // A final status whose header block was reported already needs no second, vaguer report.
    if (code >= 200 && fFinalStatusTold) {
        // After a 404, for example, the error has already been queued, so just the change to
        // "down" follows.
        fStatus = ConnectionStatusDown;
        Defer(Event{Event::Status, ConnectionStatusDown, ConnectionErrorClosed, 0, std::string()});
        return;
    }
    if (code >= 200) {
        Fail(code, "tunnel GET: " + text + " (" + std::to_string(code) + ")", ConnectionErrorClosed);
        return;
    }
    OnLegEnded("GET", code, text);
}

// The end of either leg takes the whole session down. The owner gets -ECONNRESET, and the leg's
// own code survives in the text: code 56 on the POST ends the message with "(56)".
void CurlTransport::OnLegEnded(char const* leg, int code, std::string const& text)
{
    std::string message = std::string("tunnel ") + leg + ": " + text;
    if (code != 0)
        message += " (" + std::to_string(code) + ")";
    Fail(-ECONNRESET, message, ConnectionErrorClosed);
}

void CurlTransport::OnRtspText(uint8_t* data, unsigned size)
{
    // Text joins the newest event only if that is text too, so pieces of a reply arrive together
    // and keep their place among status reports. With 1,048,000 bytes held, 576 more fit and 577
    // are dropped.
    if (!fEvents.empty() && fEvents.back().kind == Event::Text) {
        if (fEvents.back().text.size() + size > kMaxHeldText) {
            envir() << "CurlTransport " << fStreamUri.host.c_str() << ": replies pile up unread; dropped\n";
            return;
        }
        fEvents.back().text.append(reinterpret_cast<char const*>(data), size);
        WakeUp();
        return;
    }
    Defer(Event{Event::Text, ConnectionStatusNone, ConnectionErrorNone, 0,
                std::string(reinterpret_cast<char const*>(data), size)});
}

void CurlTransport::Defer(Event event)
{
    fEvents.push_back(std::move(event));
    WakeUp();
}

void CurlTransport::WakeUp()
{
    // One wake-up serves everything queued until RunDeferred clears the flag.
    if (fWoken)
        return;
    fWoken = true;
    if (fTrigger)
        fEnv.taskScheduler().triggerEvent(fTrigger, this);
    else
        fTask = fEnv.taskScheduler().scheduleDelayedTask(0, &CurlTransport::DeferredWork, this);
}

void CurlTransport::DeferredWork(void* clientData)
{
    auto* self = static_cast<CurlTransport*>(clientData);
    if (self == nullptr)
        return;
    // A report may drop the session's hold on the transport: keep it while the reports run.
    std::shared_ptr<BaseTransport> keep = self->weak_from_this().lock();
    // The task has fired, so its token is spent and must not be unscheduled by the destructor.
    self->fTask = nullptr;
    self->RunDeferred();
}

void CurlTransport::RunDeferred()
{
    // Cleared before the reports run, so that work they add asks for a new wake-up instead of
    // being lost.
    fWoken = false;
    if (fKickPost && fPost) {
        fKickPost = false;
        fPost->Kick();
    }
    while (!fEvents.empty()) {
        // Moved out and removed first, because the report may call ResetTransport, which empties
        // the queue.
        Event event = std::move(fEvents.front());
        fEvents.pop_front();
        switch (event.kind) {
        case Event::Status:
            ReportStatus(event.status, event.error);
            break;
        case Event::Error:
            ReportError(event.code, event.text);
            break;
        case Event::Text:
            // Before the first request, or after the client went, replies have nobody to go to.
            if (fClient)
                fClient->incomingDataHandler(reinterpret_cast<uint8_t*>(&event.text[0]),
                                             static_cast<unsigned>(event.text.size()));
            break;
        }
    }
}

// True means the text was accepted for upload, not that it was sent.
bool CurlTransport::Post(std::string const& text)
{
    if (!fPost || fPost->HasEnded())
        return false;
    if (fInCallback > 0) {
        // Starting or resuming a transfer from inside libcurl is refused by libcurl.
        fPost->Queue(text);
        fKickPost = true;
        WakeUp();
        return true;
    }
    fPost->Send(text);
    return true;
}

int CurlTransport::SendRtspRequest(uint8_t const* data, unsigned size, TransportRTSPClient* client)
{
    // Stored before the checks, so replies find their client even if this send fails.
    fClient = client;
    if (!fPost || fPost->HasEnded())
        return -ENOTCONN;
    std::string text = TunnelRequestText(data, size);
    if (!Post(text))
        return -ENOTCONN;
    // This is the length of the encoded text, which differs from `size`.
    return static_cast<int>(text.size());
}

bool CurlTransport::SendInterleaved(uint8_t const* data, unsigned size, uint8_t channel)
{
    // Either option permits sending. An interleaved frame has a 16-bit length field, so 65535
    // bytes pass and 65536 are refused.
    if (!fPost || (!fPostReceiverReports && !fBackchannelSupported) || size > 0xFFFF)
        return false;
    return Post(TunnelPacketText(data, size, channel));
}

bool CurlTransport::RegisterChannel(std::shared_ptr<ChannelRecord> record)
{
    return fChannels.Register(std::move(record));
}

// A wake-up already requested is not cancelled; it finds an empty queue and does nothing. Reports
// of the closed session are dropped so that they cannot reach the next one.
void CurlTransport::ResetTransport()
{
    BaseTransport::ResetTransport();
    fPost.reset();
    fGet.reset();
    // Nothing is received any more: the records of the closed session go with it.
    fChannels.Clear();
    fEvents.clear();
    fKickPost = false;
    fStatus = ConnectionStatusNone;
}

std::shared_ptr<ITransport> MakeCurlTransport(UsageEnvironment& env, ContentStreamFragmentUri const& uri,
                                              Authenticator const& authenticator, std::shared_ptr<Options> options,
                                              ErrorFunction errorFunction, StatusFunction statusFunction)
{
    // Shared ownership from the start is what lets DeferredWork keep the object alive during
    // reports.
    return std::make_shared<CurlTransport>(env, uri, authenticator, std::move(options), std::move(errorFunction),
                                           std::move(statusFunction));
}

} // namespace transport
