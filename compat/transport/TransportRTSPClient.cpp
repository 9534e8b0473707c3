/*
 * Queues RTSP requests on a transport, pairs replies with them and hands each outcome to the
 * request's handler. The send methods build a Request and pass it to enqueue, which transmits it
 * at once or leaves it in fPending for SendPendingRequests; what has been sent waits in fAwaiting.
 * Replies reach incomingDataHandler in pieces of any size, are parsed from fIn and go through
 * handleMessage to handleResponse, which updates the session id, base URL and subsession data
 * before the handler runs. Handlers may ask for the client to be closed, so closePending is tested
 * again after they return.
 */
#include "TransportRTSPClient.h"

#include "BaseTransport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace transport {

namespace {

constexpr char kBackchannelRequire[] = "www.onvif.org/ver20/backchannel";

// Compares without regard to case. Text that matches none of these schemes is treated by the
// callers as a relative path.
bool isAbsoluteUrl(std::string const& s)
{
    return strncasecmp(s.c_str(), "rtsp://", 7) == 0 || strncasecmp(s.c_str(), "rtsps://", 8) == 0 ||
           strncasecmp(s.c_str(), "rtspu://", 8) == 0 || strncasecmp(s.c_str(), "rtspt://", 8) == 0 ||
           strncasecmp(s.c_str(), "http://", 7) == 0 || strncasecmp(s.c_str(), "https://", 8) == 0;
}

// Joins the two with a single slash: "live/" with "/track1" and "live" with "track1" both give
// "live/track1". An empty control or "*" means the base itself, and an absolute one replaces it.
std::string joinUrl(std::string const& base, std::string const& control)
{
    if (control.empty() || control == "*")
        return base;
    if (isAbsoluteUrl(control))
        return control;
    if (!base.empty() && base.back() == '/')
        return control[0] == '/' ? base + control.substr(1) : base + control;
    return control[0] == '/' ? base + control : base + "/" + control;
}

// The array comes from new[] and is not freed in this file: callHandler passes it to the handler,
// which then owns it.
char* newText(std::string const& text)
{
    char* out = new char[text.size() + 1];
    memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return out;
}

// The value of "name=value" among the ';'-separated parameters of 'spec', empty when absent.
bool transportParam(std::string const& spec, char const* name, std::string& value)
{
    std::size_t start = 0;
    std::size_t n = strlen(name);
    while (start <= spec.size()) {
        std::size_t semi = spec.find(';', start);
        std::string piece = TrimText(spec.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        // The name must fill the piece or be followed by '=', and it must start the piece. Asking
        // for "port" therefore matches neither "ports=1" nor "server_port=1".
        if (strncasecmp(piece.c_str(), name, n) == 0 && (piece.size() == n || piece[n] == '=')) {
            // Everything after the first '=' belongs to the value, so "url=a?x=1" yields "a?x=1".
            value = piece.size() > n ? piece.substr(n + 1) : std::string();
            return true;
        }
        if (semi == std::string::npos)
            break;
        start = semi + 1;
    }
    return false;
}

// Reads "6970-6971" as that pair. With no usable second number, as in "6970" or "6970-", b becomes
// a + 1, here 6971. When it returns false, a and b are left as they were.
bool parseRange(std::string const& text, unsigned& a, unsigned& b)
{
    char* end = nullptr;
    unsigned long x = strtoul(text.c_str(), &end, 10);
    if (end == text.c_str() || x > 65535)
        return false;
    a = static_cast<unsigned>(x);
    b = a + 1;
    if (*end == '-') {
        char* end2 = nullptr;
        unsigned long y = strtoul(end + 1, &end2, 10);
        if (end2 != end + 1 && y <= 65535)
            b = static_cast<unsigned>(y);
    }
    return true;
}

} // namespace

// Returns null, with the reason in the environment's result message, when there is no transport;
// the constructor uses the transport without testing it.
TransportRTSPClient* TransportRTSPClient::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                                    int verbosityLevel, char const* applicationName)
{
    if (!transport) {
        env.setResultMsg("no transport");
        return nullptr;
    }
    return new TransportRTSPClient(env, std::move(transport), verbosityLevel, applicationName);
}

TransportRTSPClient::TransportRTSPClient(UsageEnvironment& env, std::shared_ptr<ITransport> transport, int,
                                         char const* applicationName)
    : Medium(env),
      fTransport(std::move(transport))
{
    // This base holds until a DESCRIBE reply supplies another.
    fBaseURL = fTransport->GetUri().BuildUriString();
    // Options and credentials can be read only from a BaseTransport; with another kind of
    // transport the client starts without them.
    if (auto* base = dynamic_cast<BaseTransport const*>(fTransport.get())) {
        fUserAgent = base->GetOptions().Get("user_agent");
        fCurrentAuthenticator = base->GetAuthenticator();
    }
    // The "user_agent" option wins over the application name.
    if (fUserAgent.empty() && applicationName && *applicationName)
        fUserAgent = applicationName;
    int status = fTransport->GetConnectionStatus();
    // The transport may be shared and already in use, so an attempt is started only if none is
    // running or complete. The result is not examined here.
    if (status != ConnectionStatusConnected && status != ConnectionStatusConnecting)
        fTransport->Connect();
}

TransportRTSPClient::~TransportRTSPClient()
{
    // The transport keeps a plain pointer to the client that last sent through it and must let go
    // of it now.
    if (fTransport)
        fTransport->DetachClient(this);
}

Boolean TransportRTSPClient::isRTSPClient() const
{
    return True;
}

void TransportRTSPClient::setUserAgentString(char const* userAgentName)
{
    if (userAgentName)
        fUserAgent = userAgentName;
}

std::string TransportRTSPClient::sessionURL(MediaSession const& session) const
{
    return joinUrl(fBaseURL, session.controlPath());
}

std::string TransportRTSPClient::subsessionURL(MediaSubsession const& subsession) const
{
    std::string control = subsession.controlPath();
    if (isAbsoluteUrl(control))
        return control;
    // A relative control path is taken against the session's aggregate URL when that is absolute,
    // else against the base (RFC 2326 appendix C.1.1).
    std::string sessionControl = subsession.parentSession().controlPath();
    std::string base = isAbsoluteUrl(sessionControl) ? sessionControl : fBaseURL;
    return joinUrl(base, control);
}

// Looks the session up by name each time instead of keeping a pointer in the request, so a session
// that vanished before the reply arrived gives null.
MediaSession* TransportRTSPClient::findSession(Request const& request) const
{
    if (request.sessionName.empty())
        return nullptr;
    MediaSession* session = nullptr;
    if (!MediaSession::lookupByName(envir(), request.sessionName.c_str(), session))
        return nullptr;
    return session;
}

// The index counts from 0 in iteration order, so index 0 takes one step and index 2 takes three. A
// list that has become too short gives null.
MediaSubsession* TransportRTSPClient::findSubsession(Request const& request) const
{
    MediaSession* session = findSession(request);
    if (session == nullptr || request.subsessionIndex < 0)
        return nullptr;
    MediaSubsessionIterator it(*session);
    MediaSubsession* sub = nullptr;
    for (int i = 0; i <= request.subsessionIndex; ++i) {
        sub = it.next();
        if (sub == nullptr)
            return nullptr;
    }
    return sub;
}

// Returns the CSeq given to the request, or 0 when it was not accepted. In that case the handler
// is never called for it, so the caller must deal with the failure itself.
unsigned TransportRTSPClient::enqueue(Request request, Authenticator* authenticator)
{
    if (closePending())
        return 0;
    // The limit covers waiting and sent requests together, so a server that stops answering cannot
    // make the queues grow without end.
    if (fPending.size() + fAwaiting.size() >= kMaxQueuedRequests) {
        envir().setResultMsg("too many RTSP requests outstanding");
        return 0;
    }
    if (authenticator) {
        // A request's own credentials become the client's, keeping a challenge already answered.
        if (strcmp(authenticator->username(), fCurrentAuthenticator.username()) != 0 ||
            strcmp(authenticator->password(), fCurrentAuthenticator.password()) != 0 ||
            (!fCurrentAuthenticator.hasChallenge() && authenticator->hasChallenge())) {
            fCurrentAuthenticator = *authenticator;
        }
    }
    request.cseq = fCSeq++;
    unsigned cseq = request.cseq;
    // A request is sent directly only when nothing older waits, which keeps requests in the order
    // they were made.
    if (fTransport->CanSendRequests() && fPending.empty()) {
        if (!transmit(request))
            return 0;
        fAwaiting.push_back(std::move(request));
    } else {
        fPending.push_back(std::move(request));
    }
    return cseq;
}

// Adds the headers that depend on the present state and sends the text. It leaves the queues
// alone: callers put the request into fAwaiting after success.
bool TransportRTSPClient::transmit(Request& request)
{
    // Works on a copy, so that a request sent a second time does not carry two Authorization or
    // User-Agent headers.
    std::vector<std::pair<std::string, std::string>> headers = request.headers;
    // The value is made for this method and URL from the credentials and challenge held now, and
    // is empty when there is nothing to send.
    std::string authorization = fCurrentAuthenticator.authorizationHeader(request.method.c_str(), request.url.c_str());
    if (!authorization.empty())
        headers.emplace_back("Authorization", authorization);
    if (!fUserAgent.empty())
        headers.emplace_back("User-Agent", fUserAgent);
    std::string text = BuildRtspRequest(request.method, request.url, request.cseq, headers, request.body);
    int n = fTransport->SendRtspRequest(reinterpret_cast<uint8_t const*>(text.data()),
                                        static_cast<unsigned>(text.size()), this);
    return n >= 0;
}

void TransportRTSPClient::SendPendingRequests()
{
    while (!fPending.empty() && fTransport->CanSendRequests() && !closePending()) {
        // Taken off the queue before the send, because a failing send can run callbacks.
        Request request = std::move(fPending.front());
        fPending.pop_front();
        // Sent now, so the credentials in it are those known now.
        if (!transmit(request)) {
            // Back to the front, so the order is kept when sending is tried again.
            fPending.push_front(std::move(request));
            return;
        }
        fAwaiting.push_back(std::move(request));
    }
}

unsigned TransportRTSPClient::sendOptionsCommand(responseHandler* handler, Authenticator* authenticator)
{
    Request r;
    r.method = "OPTIONS";
    r.url = fBaseURL;
    r.handler = handler;
    return enqueue(std::move(r), authenticator);
}

// Common start of requests about a whole session: the aggregate URL and, once SETUP has delivered
// an id, the Session header.
TransportRTSPClient::Request TransportRTSPClient::sessionRequest(char const* method, MediaSession const& session,
                                                                 responseHandler* handler) const
{
    Request r;
    r.method = method;
    r.url = sessionURL(session);
    if (!fSessionId.empty())
        r.headers.emplace_back("Session", fSessionId);
    r.handler = handler;
    return r;
}

unsigned TransportRTSPClient::sendOptionsCommand(MediaSession& session, responseHandler* handler,
                                                 Authenticator* authenticator)
{
    return enqueue(sessionRequest("OPTIONS", session, handler), authenticator);
}

unsigned TransportRTSPClient::sendDescribeCommand(responseHandler* handler, Authenticator* authenticator)
{
    Request r;
    r.method = "DESCRIBE";
    r.url = fBaseURL;
    r.headers.emplace_back("Accept", "application/sdp");
    // With Require, a server that lacks the feature has to refuse the request instead of ignoring
    // it.
    if (fTransport->SupportsBackchannel())
        r.headers.emplace_back("Require", kBackchannelRequire);
    r.handler = handler;
    return enqueue(std::move(r), authenticator);
}

// Proposes channels or ports in the Transport header and notes the choice in serverInfo at once.
// The reply may replace these values in parseTransportHeader.
unsigned TransportRTSPClient::sendSetupCommand(MediaSubsession& subsession, responseHandler* handler,
                                               Boolean streamOutgoing, Boolean streamUsingTCP,
                                               Boolean forceMulticastOnUnspecified, Boolean rateControl,
                                               Authenticator* authenticator)
{
    (void)streamOutgoing;
    (void)forceMulticastOnUnspecified;
    (void)rateControl;
    Request r;
    r.method = "SETUP";
    r.url = subsessionURL(subsession);
    r.sessionName = subsession.parentSession().name();
    // The position found here lets findSubsession locate the same subsession when the reply
    // arrives.
    int index = 0;
    MediaSubsessionIterator it(subsession.parentSession());
    while (MediaSubsession* s = it.next()) {
        if (s == &subsession)
            break;
        ++index;
    }
    r.subsessionIndex = index;
    r.streamUsingTCP = streamUsingTCP;
    std::string transportSpec;
    if (streamUsingTCP) {
        // Channels are handed out in pairs, RTP first and RTCP next to it. After 254 and 255 the
        // mask brings the next pair back to 0 and 1, so both numbers fit into a byte.
        unsigned rtp = fNextChannelId;
        fNextChannelId = (fNextChannelId + 2) & 0xFF;
        transportSpec = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtp) + "-" + std::to_string(rtp + 1);
        subsession.serverInfo().rtpChannelId = static_cast<uint8_t>(rtp);
        subsession.serverInfo().rtcpChannelId = static_cast<uint8_t>(rtp + 1);
        subsession.serverInfo().interleaved = true;
    } else {
        // RTCP is announced on the port after the RTP port: 5000 gives "5000-5001".
        unsigned port = subsession.clientPortNum();
        transportSpec = "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
        subsession.serverInfo().interleaved = false;
    }
    r.headers.emplace_back("Transport", transportSpec);
    // From the second SETUP on, this joins the new stream to the session the first one opened.
    if (!fSessionId.empty())
        r.headers.emplace_back("Session", fSessionId);
    if (fTransport->SupportsBackchannel())
        r.headers.emplace_back("Require", kBackchannelRequire);
    r.handler = handler;
    return enqueue(std::move(r), authenticator);
}

unsigned TransportRTSPClient::sendPlayCommand(MediaSession& session, responseHandler* handler, char const* absStartTime,
                                              char const* absEndTime, float scale, float speed, Boolean rateControl,
                                              Authenticator* authenticator)
{
    Request r = sessionRequest("PLAY", session, handler);
    // The reply handling finds the session again by this name; without it the PLAY headers would
    // go unread.
    r.sessionName = session.name();
    // A start A with an end B gives "clock=A-B", and without an end "clock=A-". With no start
    // there is no Range header, and an end alone is ignored.
    if (absStartTime && *absStartTime) {
        std::string range = std::string("clock=") + absStartTime + "-";
        if (absEndTime && *absEndTime)
            range += absEndTime;
        r.headers.emplace_back("Range", range);
    }
    char number[32];
    // Normal scale and speed are left out; a value of 2 is sent as "2.000000".
    if (scale != 1.0f) {
        snprintf(number, sizeof number, "%f", static_cast<double>(scale));
        r.headers.emplace_back("Scale", number);
    }
    if (speed != 1.0f) {
        snprintf(number, sizeof number, "%f", static_cast<double>(speed));
        r.headers.emplace_back("Speed", number);
    }
    if (!rateControl)
        r.headers.emplace_back("Rate-Control", "no");
    return enqueue(std::move(r), authenticator);
}

// With no parameter name the request has no body, a form commonly used to keep a session alive.
unsigned TransportRTSPClient::sendGetParameterCommand(MediaSession& session, responseHandler* handler,
                                                      char const* parameterName, Authenticator* authenticator)
{
    Request r = sessionRequest("GET_PARAMETER", session, handler);
    if (parameterName && *parameterName) {
        r.headers.emplace_back("Content-Type", "text/parameters");
        r.body = std::string(parameterName) + "\r\n";
    }
    return enqueue(std::move(r), authenticator);
}

unsigned TransportRTSPClient::sendSetParameterCommand(MediaSession& session, responseHandler* handler,
                                                      char const* parameterName, char const* parameterValue,
                                                      Authenticator* authenticator)
{
    Request r = sessionRequest("SET_PARAMETER", session, handler);
    if (parameterName && *parameterName) {
        r.headers.emplace_back("Content-Type", "text/parameters");
        // The body is one "name: value" line; a null value is sent as an empty one.
        r.body = std::string(parameterName) + ": " + (parameterValue ? parameterValue : "") + "\r\n";
    }
    return enqueue(std::move(r), authenticator);
}

// The session id stays in use until a successful reply arrives, where handleResponse clears it.
unsigned TransportRTSPClient::sendTeardownCommand(MediaSession& session, responseHandler* handler,
                                                  Authenticator* authenticator)
{
    Request r = sessionRequest("TEARDOWN", session, handler);
    r.sessionName = session.name();
    return enqueue(std::move(r), authenticator);
}

// Takes text in whatever pieces the connection delivers. One call may complete several messages or
// none, and an unfinished message stays in fIn for the next call.
void TransportRTSPClient::incomingDataHandler(uint8_t const* data, unsigned size)
{
    if (closePending() || size == 0)
        return;
    BusyGuard guard(*this);
    fIn.insert(fIn.end(), data, data + size);
    // Parsed messages are only counted off here and erased together after the loop, so the rest is
    // moved once.
    std::size_t offset = 0;
    while (offset < fIn.size() && !closePending()) {
        RtspMessage message;
        std::size_t consumed = 0;
        std::string error;
        RtspParseResult r = ParseRtspMessage(fIn.data() + offset, fIn.size() - offset, message, consumed, &error);
        if (r == RtspParseResult::Incomplete)
            break;
        // Invalid with a consumed length means that the end of the message is known, so parsing
        // can go on behind it and only its own request fails.
        if (r == RtspParseResult::Invalid && consumed > 0) {
            offset += consumed;
            refuseReply(message, error);
            continue;
        }
        // Without a consumed length the start of the next message is unknown, so nothing buffered
        // can be used.
        if (r == RtspParseResult::Invalid) {
            // A reply we cannot read: whoever waits for one learns of it, and what is buffered goes.
            fIn.clear();
            offset = 0;
            failAll(-EPROTO, "malformed RTSP response: " + error);
            return;
        }
        offset += consumed;
        handleMessage(message);
    }
    if (closePending())
        return;
    if (offset > 0)
        fIn.erase(fIn.begin(), fIn.begin() + static_cast<std::ptrdiff_t>(offset));
    // What remains here is one unfinished message. Once it exceeds the largest header and body
    // together, waiting for more would only let the buffer grow.
    if (fIn.size() > RtspLimits::kMaxHeaderBytes + RtspLimits::kMaxBodyBytes) {
        fIn.clear();
        failAll(-EMSGSIZE, "RTSP response too large");
    }
}

// Fails the request a skipped reply belongs to; replies that match nothing are ignored.
void TransportRTSPClient::refuseReply(RtspMessage const& head, std::string const& why)
{
    // Only a reply that names its request fails it; one without a CSeq is as foreign as garbage.
    long cseq = head.CSeq();
    if (!head.isResponse || cseq < 0)
        return;
    auto it = fAwaiting.begin();
    while (it != fAwaiting.end() && it->cseq != static_cast<unsigned long>(cseq))
        ++it;
    if (it == fAwaiting.end())
        return;
    Request request = std::move(*it);
    // Removed before its handler runs, so the handler cannot be called twice for one request.
    fAwaiting.erase(it);
    callHandler(request.handler, -EMSGSIZE, "RTSP reply refused: " + why);
}

// Ends the requests already sent, oldest first. Those in fPending stay, as no reply to them was
// due yet.
void TransportRTSPClient::failAll(int code, std::string const& text)
{
    while (!fAwaiting.empty() && !closePending()) {
        Request request = std::move(fAwaiting.front());
        fAwaiting.pop_front();
        callHandler(request.handler, code, text);
    }
}

// The code is 0 for success, a positive RTSP status for a refusal by the server, or a negative
// errno for a failure on this side. A null handler returns before any text is allocated.
void TransportRTSPClient::callHandler(responseHandler* handler, int code, std::string const& text)
{
    if (handler == nullptr)
        return;
    BusyGuard guard(*this);
    handler(this, code, newText(text));
}

// Pairs a reply with its request by CSeq, so replies may come in another order than the requests.
// A reply without a usable CSeq goes to the oldest request waiting.
void TransportRTSPClient::handleMessage(RtspMessage const& message)
{
    if (!message.isResponse) {
        handleServerRequest(message);
        return;
    }
    long cseq = message.CSeq();
    auto it = fAwaiting.begin();
    if (cseq >= 0) {
        while (it != fAwaiting.end() && it->cseq != static_cast<unsigned long>(cseq))
            ++it;
    }
    if (it == fAwaiting.end())
        return; // not ours (or a late answer to a request given up)
    Request request = std::move(*it);
    fAwaiting.erase(it);
    handleResponse(std::move(request), message);
}

void TransportRTSPClient::handleServerRequest(RtspMessage const& message)
{
    // Servers may ask us too (keep-alive OPTIONS, GET_PARAMETER, ANNOUNCE). Answer simply.
    bool known = message.method == "OPTIONS" || message.method == "GET_PARAMETER" || message.method == "SET_PARAMETER";
    std::string reply = known ? BuildRtspResponse(200, "OK", message.CSeq())
                              : BuildRtspResponse(501, "Not Implemented", message.CSeq());
    // The answer goes straight to the transport and not through enqueue: it repeats the server's
    // CSeq and expects no reply.
    fTransport->SendRtspRequest(reinterpret_cast<uint8_t const*>(reply.data()), static_cast<unsigned>(reply.size()),
                                this);
}

// Splits a value such as "ABC;timeout=30" into the id "ABC" and a timeout of 30 seconds. Later
// requests send back the id without the parameters.
void TransportRTSPClient::parseSessionHeader(std::string const& value)
{
    std::size_t semi = value.find(';');
    std::string id = TrimText(value.substr(0, semi));
    // Bounds what is stored and repeated in each later request, since the length is chosen by the
    // server.
    if (id.size() > 256)
        id.resize(256);
    fSessionId = id;
    unsigned timeout = 60; // RFC 2326 section 12.37: 60 seconds when the server says nothing
    std::string param;
    if (semi != std::string::npos && transportParam(value.substr(semi + 1), "timeout", param)) {
        long n = strtol(param.c_str(), nullptr, 10);
        // Accepts 1 second up to one day; zero, a negative number, plain text or a larger value
        // leaves the default of 60.
        if (n > 0 && n <= 86400)
            timeout = static_cast<unsigned>(n);
    }
    fSessionTimeoutParameter = timeout;
}

// Copies what the server chose into serverInfo, where Register reads it. An empty value is
// allowed: the numbers proposed by sendSetupCommand then stay, and the peer address is still
// filled in.
void TransportRTSPClient::parseTransportHeader(MediaSubsession& subsession, std::string const& value, bool usingTCP)
{
    SubsessionServerInfo& info = subsession.serverInfo();
    // The server may list alternatives separated by ','; the first is the one chosen.
    std::string spec = value.substr(0, value.find(','));
    std::string param;
    unsigned a, b;
    if (transportParam(spec, "server_port", param) && parseRange(param, a, b)) {
        info.serverRtpPort = static_cast<uint16_t>(a);
        info.serverRtcpPort = static_cast<uint16_t>(b);
    }
    // Channel numbers travel in one byte, so a pair reaching past 255 is ignored. A server that
    // answers a UDP request with channels switches the subsession to interleaving.
    if (transportParam(spec, "interleaved", param) && parseRange(param, a, b) && a <= 255 && b <= 255) {
        info.rtpChannelId = static_cast<uint8_t>(a);
        info.rtcpChannelId = static_cast<uint8_t>(b);
        info.interleaved = true;
    } else if (!usingTCP) {
        info.interleaved = false;
    }
    if (transportParam(spec, "ssrc", param)) {
        char* end = nullptr;
        // The ssrc is written in hexadecimal: "1A" means 26.
        unsigned long ssrc = strtoul(param.c_str(), &end, 16);
        if (end != param.c_str()) {
            info.ssrc = static_cast<uint32_t>(ssrc);
            info.ssrcKnown = true;
        }
    }
    socklen_t length = 0;
    // Register needs this address to aim the UDP sockets, as the ports alone do not say where the
    // server is.
    if (fTransport->GetPeerAddress(info.serverAddress, length))
        info.serverAddressLength = length;
}

// Applies the values the server really granted, which may differ from those requested, to the
// session and its subsessions.
void TransportRTSPClient::parsePlayHeaders(MediaSession& session, RtspMessage const& message)
{
    if (std::string const* scale = message.Header("Scale")) {
        float s = strtof(scale->c_str(), nullptr);
        // Zero is also what strtof returns for unreadable text, so it leaves the current scale in
        // place.
        if (s != 0.0f)
            session.scale() = s;
    }
    if (std::string const* speed = message.Header("Speed")) {
        float s = strtof(speed->c_str(), nullptr);
        if (s != 0.0f)
            session.speed() = s;
    }
    // Negative means not given. "npt=10.5-20" sets 10.5 and 20, while "npt=10.5-" leaves the end
    // at -1.
    double start = -1.0, end = -1.0;
    if (std::string const* range = message.Header("Range")) {
        if (strncmp(range->c_str(), "npt=", 4) == 0) {
            char* after = nullptr;
            double s = strtod(range->c_str() + 4, &after);
            if (after != range->c_str() + 4)
                start = s;
            if (after && *after == '-' && after[1])
                end = strtod(after + 1, nullptr);
        }
    }
    MediaSubsessionIterator it(session);
    while (MediaSubsession* sub = it.next()) {
        if (start >= 0)
            sub->setPlayRange(start, end);
        // Done even when the reply had neither header, so each subsession follows the value the
        // session holds.
        sub->setScale(session.scale());
        sub->setSpeed(session.speed());
    }
    std::string const* rtpInfo = message.Header("RTP-Info");
    if (rtpInfo == nullptr)
        return;
    // "url=...;seq=...;rtptime=..., url=...": match each url against the subsessions' URLs. An entry
    // ends at a comma that is followed (after blanks) by the next "url=".
    std::vector<std::string> entries;
    std::size_t entryStart = 0;
    // A comma alone does not end an entry, because a URL may contain one. The bound on entries
    // limits the work a long header can cause.
    for (std::size_t i = 0; i < rtpInfo->size() && entries.size() < MediaSession::kMaxSubsessions; ++i) {
        if ((*rtpInfo)[i] != ',')
            continue;
        std::size_t next = rtpInfo->find_first_not_of(" \t", i + 1);
        if (next != std::string::npos && rtpInfo->compare(next, 4, "url=") == 0) {
            entries.push_back(TrimText(rtpInfo->substr(entryStart, i - entryStart)));
            entryStart = next;
        }
    }
    // The last entry has no comma after it and is added here; a header with a single entry gets
    // its only one this way.
    entries.push_back(TrimText(rtpInfo->substr(entryStart)));
    for (std::string const& entry : entries) {
        std::string url, seq, rtptime;
        transportParam(entry, "url", url);
        MediaSubsessionIterator subs(session);
        while (MediaSubsession* sub = subs.next()) {
            std::string subUrl = subsessionURL(*sub);
            // Servers may send a full URL or just its end, so either text may be the tail of the
            // other: "track1" matches a subsession URL ending in "/track1". An entry without a URL
            // matches nothing.
            bool match =
                !url.empty() &&
                (url == subUrl ||
                 (url.size() < subUrl.size() && subUrl.compare(subUrl.size() - url.size(), url.size(), url) == 0) ||
                 (subUrl.size() < url.size() && url.compare(url.size() - subUrl.size(), subUrl.size(), subUrl) == 0));
            if (!match)
                continue;
            // Number and timestamp are taken separately, each with its own flag, because a server
            // may send just one of them.
            if (transportParam(entry, "seq", seq)) {
                sub->rtpInfo.seqNum = static_cast<uint16_t>(strtoul(seq.c_str(), nullptr, 10));
                sub->rtpInfo.seqNumKnown = true;
            }
            if (transportParam(entry, "rtptime", rtptime)) {
                sub->rtpInfo.timestamp = static_cast<uint32_t>(strtoul(rtptime.c_str(), nullptr, 10));
                sub->rtpInfo.timestampKnown = true;
            }
            sub->rtpInfo.infoIsNew = true;
            // The first matching subsession takes the entry, so one entry never sets two.
            break;
        }
    }
}

// Either sends the request again with an answer to a challenge, or updates the client from the
// reply and calls the handler once.
void TransportRTSPClient::handleResponse(Request request, RtspMessage const& message)
{
    int status = message.statusCode;
    if (status == 401 && fCurrentAuthenticator.hasCredentials()) {
        bool stale = false;
        bool understood = false;
        // A server may offer several schemes, each in its own header; one that the authenticator
        // can handle is enough.
        for (std::string const* challenge : message.Headers("WWW-Authenticate")) {
            Boolean s = False;
            if (fCurrentAuthenticator.handleChallenge(challenge->c_str(), s))
                understood = true;
            if (s)
                stale = true;
        }
        // The first 401 earns one retry. A second one normally means wrong credentials and goes to
        // the handler, unless the server calls the challenge stale, which faults its age and not
        // the password. The cap ends the exchange even if each answer is called stale.
        if (understood && (request.authAttempts == 0 || stale) && request.authAttempts < kMaxAuthAttempts) {
            ++request.authAttempts;
            // A new number keeps the reply to the retry apart from the one just handled.
            request.cseq = fCSeq++;
            if (transmit(request)) {
                fAwaiting.push_back(std::move(request));
                return;
            }
        }
    }
    // Redirects are not followed here; the handler receives their status like that of any other
    // refusal.
    if (status < 200 || status >= 300) {
        std::string reason = message.reason.empty() ? std::to_string(status) : message.reason;
        if (status == 404)
            fTransport->ReportError(404, reason);
        // ReportError runs a callback, which may have asked for the client to be closed.
        if (closePending())
            return;
        callHandler(request.handler, status, reason);
        return;
    }
    std::string text;
    if (request.method == "OPTIONS") {
        if (std::string const* pub = message.Header("Public"))
            text = *pub;
    } else if (request.method == "DESCRIBE") {
        // Relative control paths in the SDP are resolved against this URL, so it must be in place
        // before the handler builds SETUP requests. Content-Base has priority over
        // Content-Location, and a result that is not absolute gives way to the URL that was
        // requested.
        if (std::string const* base = message.Header("Content-Base"))
            fBaseURL = *base;
        else if (std::string const* location = message.Header("Content-Location"))
            fBaseURL = *location;
        if (!isAbsoluteUrl(fBaseURL))
            fBaseURL = request.url;
        text = message.body;
    } else if (request.method == "SETUP") {
        // Read first, because the subsession's copy below comes from fSessionId.
        if (std::string const* session = message.Header("Session"))
            parseSessionHeader(*session);
        if (MediaSubsession* sub = findSubsession(request)) {
            sub->serverInfo().sessionId = fSessionId;
            if (std::string const* t = message.Header("Transport"))
                parseTransportHeader(*sub, *t, request.streamUsingTCP);
            else
                parseTransportHeader(*sub, std::string(), request.streamUsingTCP);
        }
    } else if (request.method == "PLAY") {
        if (MediaSession* session = findSession(request))
            parsePlayHeaders(*session, message);
    } else if (request.method == "TEARDOWN") {
        // Requests made after this carry no Session header, so the next SETUP starts a new
        // session.
        fSessionId.clear();
        fSessionTimeoutParameter = 0;
    } else {
        text = message.body;
    }
    // Comes last, so that a handler sending its next request from here already works with the new
    // id, URL and channels.
    callHandler(request.handler, 0, text);
}

} // namespace transport
