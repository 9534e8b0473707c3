#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "DigestAuthentication.hh"
#include "ITransport.h"
#include "MediaSession.hh"
#include "Medium.hh"
#include "RtspMessage.h"

namespace transport {

// An RTSP client (RFC 2326) on a transport of this layer. Requests made before the transport is
// connected wait in a queue until SendPendingRequests. Each response goes to the request's handler
// inside the scheduler pass, with the result code (0 success, the RTSP status, or a negative
// errno) and a text that the handler owns and frees with delete[]: the method list for OPTIONS, the
// SDP for DESCRIBE, the body for GET_PARAMETER, the reason phrase on failure. A 401 is answered
// once with the credentials of the request's authenticator (again when the server says the nonce
// is stale); a 404 is also reported through the transport's error function.
class TransportRTSPClient : public Medium {
public:
    typedef void(responseHandler)(TransportRTSPClient* client, int resultCode, char* resultString);

    static constexpr unsigned kMaxQueuedRequests = 64;
    // A request is answered with credentials once, and again only for a stale nonce, this often at most.
    static constexpr unsigned kMaxAuthAttempts = 3;

    // Null when there is no transport. Starts the transport's connection.
    static TransportRTSPClient* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                          int verbosityLevel = 0, char const* applicationName = nullptr);

    // Each returns the request's CSeq, or 0 when it could not be made. A null handler means that the
    // answer is not wanted. A null authenticator means the client's current one.
    unsigned sendOptionsCommand(responseHandler* handler, Authenticator* authenticator = nullptr);
    unsigned sendOptionsCommand(MediaSession& session, responseHandler* handler,
                                Authenticator* authenticator = nullptr);
    unsigned sendDescribeCommand(responseHandler* handler, Authenticator* authenticator = nullptr);
    // 'rateControl' is carried for the PLAY that follows; SETUP itself does not depend on it.
    unsigned sendSetupCommand(MediaSubsession& subsession, responseHandler* handler, Boolean streamOutgoing = False,
                              Boolean streamUsingTCP = False, Boolean forceMulticastOnUnspecified = False,
                              Boolean rateControl = True, Authenticator* authenticator = nullptr);
    // Start and end are absolute clock times ("20240131T235959Z") or null; scale and speed 1 and
    // rate control on add no header.
    unsigned sendPlayCommand(MediaSession& session, responseHandler* handler, char const* absStartTime = nullptr,
                             char const* absEndTime = nullptr, float scale = 1.0f, float speed = 1.0f,
                             Boolean rateControl = True, Authenticator* authenticator = nullptr);
    unsigned sendGetParameterCommand(MediaSession& session, responseHandler* handler, char const* parameterName,
                                     Authenticator* authenticator = nullptr);
    unsigned sendSetParameterCommand(MediaSession& session, responseHandler* handler, char const* parameterName,
                                     char const* parameterValue, Authenticator* authenticator = nullptr);
    unsigned sendTeardownCommand(MediaSession& session, responseHandler* handler,
                                 Authenticator* authenticator = nullptr);

    void setUserAgentString(char const* userAgentName);
    char const* url() const { return fBaseURL.c_str(); }
    char const* sessionId() const { return fSessionId.c_str(); }
    // From the server's Session header, in seconds; 0 before a session exists.
    unsigned sessionTimeoutParameter() const { return fSessionTimeoutParameter; }
    void SetGetParameterSupported(bool supported) { fGetParameterSupported = supported; }
    bool GetParameterSupported() const { return fGetParameterSupported; }

    // Requests waiting for the connection.
    unsigned PendingRequests() const { return static_cast<unsigned>(fPending.size()); }
    void SendPendingRequests();
    unsigned AwaitingResponses() const { return static_cast<unsigned>(fAwaiting.size()); }

    // RTSP bytes from the transport (whole messages or pieces of them).
    void incomingDataHandler(uint8_t const* data, unsigned size);

    ITransport* transport() const { return fTransport.get(); }
    Boolean isRTSPClient() const override;

    // The URL of a request on 'session' / 'subsession' (control paths resolved against the base).
    std::string sessionURL(MediaSession const& session) const;
    std::string subsessionURL(MediaSubsession const& subsession) const;

protected:
    TransportRTSPClient(UsageEnvironment& env, std::shared_ptr<ITransport> transport, int verbosityLevel,
                        char const* applicationName);
    ~TransportRTSPClient() override;

private:
    struct Request {
        unsigned cseq = 0;
        std::string method;
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        responseHandler* handler = nullptr;
        // The session by its medium name and the subsession by position, looked up again when the
        // response comes: the session may have been closed meanwhile.
        std::string sessionName;
        int subsessionIndex = -1;
        bool streamUsingTCP = false;
        unsigned authAttempts = 0; // answers to challenges sent for this request
    };

    // A request on the whole session: its URL, the handler and, once the server has named the
    // session, its Session header.
    Request sessionRequest(char const* method, MediaSession const& session, responseHandler* handler) const;
    unsigned enqueue(Request request, Authenticator* authenticator);
    bool transmit(Request& request);
    void handleMessage(RtspMessage const& message);
    void handleServerRequest(RtspMessage const& message);
    void handleResponse(Request request, RtspMessage const& message);
    void parseSessionHeader(std::string const& value);
    void parseTransportHeader(MediaSubsession& subsession, std::string const& value, bool usingTCP);
    void parsePlayHeaders(MediaSession& session, RtspMessage const& message);
    void callHandler(responseHandler* handler, int code, std::string const& text);
    MediaSession* findSession(Request const& request) const;
    MediaSubsession* findSubsession(Request const& request) const;
    void failAll(int code, std::string const& text);
    // A reply whose body was refused: the request it names fails with -EMSGSIZE and the reason.
    void refuseReply(RtspMessage const& head, std::string const& why);

    std::shared_ptr<ITransport> fTransport;
    std::string fBaseURL;
    std::string fUserAgent;
    std::string fSessionId;
    unsigned fSessionTimeoutParameter = 0;
    bool fGetParameterSupported = false;
    unsigned fCSeq = 1;
    unsigned fNextChannelId = 0;
    Authenticator fCurrentAuthenticator;
    std::deque<Request> fPending;  // not yet sent (no connection)
    std::deque<Request> fAwaiting; // sent, no response yet
    std::vector<uint8_t> fIn;      // bytes of an incomplete message
};

} // namespace transport
