/*
 * Ties the subsessions of a media session to one shared transport. Register chooses the path after
 * SETUP: for interleaved media it shares a ChannelRecord with the transport and gives the writing
 * objects a sender, and for UDP it aims the sockets at the server's ports. deInitiate cuts that
 * link before the base class runs its own cleanup.
 */
#include "TransportMediaSession.h"

#include <arpa/inet.h>
#include <cstring>

namespace transport {

TransportMediaSession* TransportMediaSession::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                                        char const* sdpDescription)
{
    auto* session = new TransportMediaSession(env, std::move(transport));
    if (!session->initializeWithSDP(sdpDescription)) {
        delete session;
        return nullptr;
    }
    return session;
}

TransportMediaSession::TransportMediaSession(UsageEnvironment& env, std::shared_ptr<ITransport> transport)
    : MediaSession(env),
      fTransport(std::move(transport))
{
}

TransportMediaSession::~TransportMediaSession() = default;

MediaSubsession* TransportMediaSession::createNewMediaSubsession()
{
    return new TransportMediaSubsession(*this);
}

TransportMediaSubsession::TransportMediaSubsession(TransportMediaSession& parent)
    : MediaSubsession(parent),
      fSession(parent)
{
}

TransportMediaSubsession::~TransportMediaSubsession()
{
    // Called here because, once this destructor has finished, the base class can no longer reach
    // this override.
    deInitiate();
}

Boolean TransportMediaSubsession::initiate(int useSpecialRTPoffset)
{
    // A missing transport counts as TCP, so no UDP sockets are asked for.
    bool overTcp = !fSession.transport() || fSession.transport()->IsStreamTcp();
    return initiateObjects(!overTcp, useSpecialRTPoffset);
}

void TransportMediaSubsession::deInitiate()
{
    // The transport may outlive us: it must not hand packets to what is about to go.
    if (fChannel) {
        // The transport may still hold the record, so its pointers are nulled rather than just
        // dropping our reference.
        fChannel->rtpSource = nullptr;
        fChannel->rtcpInstance = nullptr;
        fChannel.reset();
    }
    MediaSubsession::deInitiate();
}

// Depends on the serverInfo values filled in by the SETUP request and its reply. It may be called
// again; a new record then replaces the old one.
bool TransportMediaSubsession::Register()
{
    std::shared_ptr<ITransport> const& transport = fSession.transport();
    if (!transport || !isInitiated())
        return false;
    SubsessionServerInfo& info = serverInfo();
    if (info.interleaved || transport->IsStreamTcp()) {
        auto record = std::make_shared<ChannelRecord>();
        record->rtpChannel = info.rtpChannelId;
        record->rtcpChannel = info.rtcpChannelId;
        // The cast gives null when the source does not implement the interface, and the record
        // then has no RTP receiver.
        record->rtpSource = dynamic_cast<IPacketReceiver*>(fRTPSourceMedium ? fRTPSourceMedium : fReadSource);
        record->rtcpInstance = dynamic_cast<IReportReceiver*>(fRTCPInstance);
        // The previous record is disarmed first, so that an old channel number no longer leads to
        // these objects.
        if (fChannel) {
            fChannel->rtpSource = nullptr;
            fChannel->rtcpInstance = nullptr;
        }
        fChannel = record;
        transport->RegisterChannel(record);
        // Senders reach the transport only while it lives.
        std::weak_ptr<ITransport> weak = transport;
        InterleavedSender sender = [weak](uint8_t const* data, unsigned size, uint8_t channel) {
            std::shared_ptr<ITransport> t = weak.lock();
            return t && t->SendInterleaved(data, size, channel);
        };
        if (auto* out = dynamic_cast<IInterleavedOutput*>(fRTCPInstance))
            out->setInterleavedOutput(sender, info.rtcpChannelId);
        // The sink sends media and uses the RTP channel, while the RTCP instance and the RTP
        // source send on the RTCP channel.
        if (auto* out = dynamic_cast<IInterleavedOutput*>(fSink))
            out->setInterleavedOutput(sender, info.rtpChannelId);
        if (auto* out = dynamic_cast<IInterleavedOutput*>(fRTPSourceMedium))
            out->setInterleavedOutput(sender, info.rtcpChannelId);
        return true;
    }
    if (info.serverAddressLength == 0 || fRTPGroupsock == nullptr)
        return false;
    sockaddr_storage dest = info.serverAddress;
    // The port sits in a different structure for each address family and is stored in network byte
    // order.
    auto setPort = [&](sockaddr_storage& a, uint16_t port) {
        if (a.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
        else if (a.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
    };
    // Port 0 means none was learned; the socket then keeps its destination and filter.
    if (info.serverRtpPort != 0) {
        setPort(dest, info.serverRtpPort);
        fRTPGroupsock->changeDestinationParameters(dest, info.serverAddressLength);
        fRTPGroupsock->setSourceFilter(true);
    }
    if (fRTCPGroupsock && info.serverRtcpPort != 0) {
        setPort(dest, info.serverRtcpPort);
        fRTCPGroupsock->changeDestinationParameters(dest, info.serverAddressLength);
        fRTCPGroupsock->setSourceFilter(true);
    }
    return true;
}

} // namespace transport
