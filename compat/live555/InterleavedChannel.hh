#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <functional>

#include "NetAddress.hh"
#include "TransportBufferedPacket.hh"

namespace transport {

// How RTP and RTCP objects meet a transport that carries their packets on the RTSP connection
// (RFC 2326 interleaving) instead of UDP sockets of their own.

// The arrival time of packets that come over a connection: they come in bursts of one read,
// whatever the sender's pace, so the coarse clock (a tick, a few milliseconds) says as much as the
// fine one at a fraction of its cost, and one read of it serves every packet of the burst.
inline timeval StreamArrivalNow()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = static_cast<suseconds_t>(static_cast<uint32_t>(ts.tv_nsec) / 1000u);
    return tv;
}

// Sends one packet framed with 'channel'; False when the transport could not take it.
typedef std::function<bool(uint8_t const* data, unsigned size, uint8_t channel)> InterleavedSender;

// Implemented by an RTP source that can be fed by a transport: the transport asks for a buffer,
// fills it with one RTP packet and hands it back for delivery. GetPacketBuffer may return null
// (the packet is then dropped).
class IPacketReceiver {
public:
    virtual ~IPacketReceiver() = default;
    virtual TransportBufferedPacket* GetPacketBuffer() = 0;
    virtual void DeliverPacket(TransportBufferedPacket* packet) = 0;
    // One whole RTP packet that lies in the transport's own receive buffer and stays there only
    // for the length of the call, read at 'arrival' (StreamArrivalNow of the transport's read). A
    // receiver that can read it where it lies saves a copy; this form copies it into a packet buffer
    // of its own.
    virtual void DeliverPacketInPlace(uint8_t* data, unsigned size, timeval const& /*arrival*/)
    {
        DeliverPacketCopy(data, size);
    }
    // Copies one whole RTP packet into a packet buffer of the receiver's and delivers it.
    void DeliverPacketCopy(uint8_t const* data, unsigned size)
    {
        TransportBufferedPacket* packet = CopyIntoPacketBuffer(data, size);
        if (packet != nullptr)
            DeliverPacket(packet);
    }

protected:
    // The packet buffer holding a copy of the packet; null when there is none or it is too small
    // (the packet is then dropped).
    TransportBufferedPacket* CopyIntoPacketBuffer(uint8_t const* data, unsigned size)
    {
        TransportBufferedPacket* packet = GetPacketBuffer();
        if (packet == nullptr)
            return nullptr;
        packet->reset();
        if (size >= packet->totalBufferSize() - packet->end())
            return nullptr;
        packet->appendData(data, size);
        return packet;
    }
};

// Implemented by an RTCP instance: takes one compound RTCP packet from the transport.
class IReportReceiver {
public:
    virtual ~IReportReceiver() = default;
    virtual void injectReport(uint8_t const* data, unsigned size, AddrInfo const& from) = 0;
};

// Implemented by objects that send (RTCP reports, a back-channel RTP sink): once the subsession is
// set up over an interleaved transport, they send through 'sender' on 'channel' instead of UDP.
class IInterleavedOutput {
public:
    virtual ~IInterleavedOutput() = default;
    virtual void setInterleavedOutput(InterleavedSender sender, uint8_t channel) = 0;
};

// One set-up subsession carried over interleaved channels; a transport keeps it under both numbers.
struct ChannelRecord {
    uint16_t rtpChannel = 0;
    uint16_t rtcpChannel = 1;
    IPacketReceiver* rtpSource = nullptr;    // not owned
    IReportReceiver* rtcpInstance = nullptr; // not owned
};

} // namespace transport
