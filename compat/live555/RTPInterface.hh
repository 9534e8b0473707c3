#pragma once
// Where an RTP or RTCP object sends: its UDP socket's destination, or, once the subsession runs
// over the RTSP connection, the interleaved channel that the transport gives it.

#include "Groupsock.hh"
#include "InterleavedChannel.hh"

class RTPInterface {
public:
    explicit RTPInterface(Groupsock* gs)
        : fGS(gs)
    {
    }

    Groupsock* gs() const { return fGS; }
    void setInterleavedOutput(transport::InterleavedSender sender, uint8_t channel)
    {
        fSender = std::move(sender);
        fChannel = channel;
    }
    bool isInterleaved() const { return static_cast<bool>(fSender); }

    // False when the packet could not be handed on.
    bool sendPacket(UsageEnvironment& env, unsigned char const* data, unsigned size)
    {
        if (fSender)
            return fSender(data, size, fChannel);
        if (fGS == nullptr || fGS->socketNum() < 0 || !fGS->hasDestination())
            return false;
        return fGS->output(env, data, size);
    }

private:
    Groupsock* fGS;
    transport::InterleavedSender fSender;
    uint8_t fChannel = 0;
};
