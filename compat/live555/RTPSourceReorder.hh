#pragma once
// Packet store of an RTP source: a bounded pool of packet buffers and the queue that puts
// packets back into sequence order. Buffers are made when first needed and then reused, so
// steady reception allocates nothing.

#include "RTPSourcePacket.hh"
#include "TransportBufferedPacket.hh"

#include <cstdint>
#include <memory>
#include <sys/time.h>

struct RTPQueuedPacket {
    std::unique_ptr<transport::TransportBufferedPacket> buffer;
    // A packet read where the transport received it, for the length of one call: no buffer.
    const uint8_t* inPlace = nullptr;
    unsigned inPlaceSize = 0;
    RTPPacketHeader header;
    struct timeval arrival = {0, 0}; // wall clock at reception
    int64_t arrivalUs = 0;           // microseconds at reception (the reorder wait's clock)
    RTPQueuedPacket* next = nullptr;

    const uint8_t* bytes() const { return inPlace != nullptr ? inPlace : buffer->data(); }
    unsigned size() const { return inPlace != nullptr ? inPlaceSize : buffer->dataSize(); }
    const uint8_t* payload() const { return bytes() + header.payloadOffset; }
};

class RTPReorderQueue {
public:
    explicit RTPReorderQueue(unsigned poolSize = 16,
                             unsigned packetBufferSize = transport::TransportBufferedPacket::kDefaultSize);
    ~RTPReorderQueue();
    RTPReorderQueue(const RTPReorderQueue&) = delete;
    RTPReorderQueue& operator=(const RTPReorderQueue&) = delete;

    // Number of packets held back for a missing predecessor before giving up on it (0 = none,
    // as on a TCP stream that cannot reorder), and how long the oldest may wait.
    void setReorderWindow(unsigned packets, int64_t maxWaitUs)
    {
        fWindow = packets;
        fMaxWaitUs = maxWaitUs;
    }

    // An empty buffer to receive into, or null when one cannot be made. When every buffer holds
    // a queued packet the oldest one not being read is given up (counted in droppedForRoom).
    RTPQueuedPacket* getFreePacket();
    // Returns a buffer from getFreePacket that was not filled (bad packet).
    void returnUnused(RTPQueuedPacket* p);
    // Queues a received packet whose header is parsed. Duplicates and packets older than the
    // next one due are given back at once; returns whether the packet was kept.
    bool enqueue(RTPQueuedPacket* p);

    // The packet to be handled next, or null while a missing packet is still awaited.
    // afterGap tells that packets before it were lost; lostCount how many.
    RTPQueuedPacket* ready(int64_t nowUs, bool& afterGap, unsigned& lostCount);
    // Marks the packet returned by ready() as being read: it is never given up for room.
    void pin(RTPQueuedPacket* p) { fPinned = p; }
    // Removes the packet returned by ready() and moves the expected sequence number past it.
    void release(RTPQueuedPacket* p);
    // Microseconds until the head packet stops waiting for its predecessor; -1 without one.
    int64_t waitRemainingUs(int64_t nowUs) const;

    // A packet read in place, without queueing (only while the queue is empty and the window 0):
    // false for a late or duplicate one (counted); else whether packets before it were lost.
    bool takeInPlace(uint16_t seq, bool& afterGap, unsigned& lostCount)
    {
        // Inline: once per packet read in place. Anything but the packet due goes the long way.
        afterGap = false;
        lostCount = 0;
        if (fHaveExpected && seq == fExpected)
            return true;
        return takeUnexpectedInPlace(seq, afterGap, lostCount);
    }
    // The packet taken in place is used up.
    void passInPlace(uint16_t seq) { fExpected = static_cast<uint16_t>(seq + 1); }
    // The packet taken in place, now copied into 'p', is still being read: it heads the queue.
    void pushCurrent(RTPQueuedPacket* p);

    unsigned queuedCount() const { return fQueued; }
    unsigned buffersMade() const { return fMade; }
    uint64_t droppedForRoom() const { return fDroppedForRoom; }
    uint64_t droppedLateOrDuplicate() const { return fDroppedLate; }
    void clear();

private:
    void giveBack(RTPQueuedPacket* p);
    bool takeUnexpectedInPlace(uint16_t seq, bool& afterGap, unsigned& lostCount);

    std::unique_ptr<RTPQueuedPacket[]> fPool;
    unsigned fPoolSize;
    unsigned fPacketBufferSize;
    unsigned fMade = 0;
    RTPQueuedPacket* fFree = nullptr;
    RTPQueuedPacket* fHead = nullptr;
    RTPQueuedPacket* fPinned = nullptr;
    unsigned fQueued = 0;
    bool fHaveExpected = false;
    uint16_t fExpected = 0;
    unsigned fWindow = 5;
    int64_t fMaxWaitUs = 100000;
    uint64_t fDroppedForRoom = 0;
    uint64_t fDroppedLate = 0;
};
