/*
 * Counts packets arriving by either of two paths, which meet in one check that sorts them into
 * good and bad. With a socket, a background read handler lives exactly as long as the object;
 * without one, only DeliverPacket feeds the counts.
 */
#pragma once

// A stand-in receiver for subsessions in transport tests: counts the RTP packets that reach it,
// whether handed over by an interleaving transport or read from its own UDP socket.

#include <cstring>

#include "liveMedia.hh"

class PacketCounter : public FramedSource, public transport::IPacketReceiver {
public:
    static PacketCounter* createNew(UsageEnvironment& env, Groupsock* rtp) { return new PacketCounter(env, rtp); }

    transport::TransportBufferedPacket* GetPacketBuffer() override { return &fPacket; }
    void DeliverPacket(transport::TransportBufferedPacket* packet) override
    {
        note(packet->data(), packet->dataSize());
    }

    unsigned packets = 0;
    unsigned badPackets = 0;
    unsigned firstSize = 0;
    // Goes up in the constructor and down in the destructor, so a test can tell whether its
    // receivers were destroyed.
    static int liveCount;

    // A factory for MediaSession::setSourceFactory.
    static Boolean factory(MediaSubsession& subsession, Groupsock* rtp, Groupsock*, int)
    {
        subsession.setReceiveObjects(createNew(subsession.parentSession().envir(), rtp));
        return True;
    }

protected:
    PacketCounter(UsageEnvironment& env, Groupsock* rtp)
        : FramedSource(env),
          fRtp(rtp)
    {
        ++liveCount;
        if (fRtp)
            env.taskScheduler().turnOnBackgroundReadHandling(fRtp->socketNum(), readHandler, this);
    }
    ~PacketCounter() override
    {
        --liveCount;
        if (fRtp)
            envir().taskScheduler().turnOffBackgroundReadHandling(fRtp->socketNum());
    }
    // Empty because counting happens on arrival and no frame is ever handed on.
    void doGetNextFrame() override { }

private:
    static void readHandler(void* self, int)
    {
        auto* c = static_cast<PacketCounter*>(self);
        unsigned char buf[2048];
        // Drains waiting packets, but at most 64 per call, so a busy socket cannot hold up the
        // event loop.
        for (int i = 0; i < 64; ++i) {
            unsigned n = 0;
            sockaddr_storage from;
            if (!c->fRtp->handleRead(buf, sizeof buf, n, from) || n == 0)
                return;
            c->note(buf, n);
        }
    }
    void note(uint8_t const* data, unsigned size)
    {
        // An RTP header has at least 12 bytes and version 2 in its top two bits: 0x80 >> 6 is 2,
        // while 0x40 gives 1 and counts as bad.
        if (size >= 12 && (data[0] >> 6) == 2) {
            if (packets++ == 0)
                firstSize = size;
        } else {
            ++badPackets;
        }
    }

    Groupsock* fRtp;
    transport::TransportBufferedPacket fPacket{4096};
};

inline int PacketCounter::liveCount = 0;
