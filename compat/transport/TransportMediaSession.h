#pragma once

#include <memory>

#include "ITransport.h"
#include "MediaSession.hh"

namespace transport {

class TransportMediaSubsession;

// A media session whose subsessions receive through a transport of this layer: over UDP sockets of
// their own, or interleaved on the RTSP connection when the transport streams over TCP.
class TransportMediaSession : public MediaSession {
public:
    // Null when the SDP text is unusable (too large, malformed bounds).
    static TransportMediaSession* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                            char const* sdpDescription);

    std::shared_ptr<ITransport> const& transport() const { return fTransport; }
    MediaSubsession* createNewMediaSubsession() override;

protected:
    TransportMediaSession(UsageEnvironment& env, std::shared_ptr<ITransport> transport);
    ~TransportMediaSession() override;

private:
    std::shared_ptr<ITransport> fTransport;
};

class TransportMediaSubsession : public MediaSubsession {
public:
    // UDP sockets only when the transport does not carry the media itself.
    Boolean initiate(int useSpecialRTPoffset = -1) override;
    // After SETUP: routes the interleaved channels to the RTP source and RTCP instance and makes
    // them send through the transport, or points the UDP sockets at the server's ports. True when
    // the subsession can receive.
    bool Register();
    void deInitiate() override;

    ~TransportMediaSubsession() override;

protected:
    friend class TransportMediaSession;
    explicit TransportMediaSubsession(TransportMediaSession& parent);

private:
    TransportMediaSession& fSession;
    std::shared_ptr<ChannelRecord> fChannel;
};

} // namespace transport
