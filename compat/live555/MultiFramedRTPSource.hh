#pragma once
// The RTP receiving engine: reads every waiting datagram of its socket in one pass (or takes
// packets that an interleaved transport hands over), puts them into sequence order, detects
// losses, and lets a payload reader move units straight from the packet buffers into the
// consumer's buffer.

#include "InterleavedChannel.hh"
#include "RTPPayloadReader.hh"
#include "RTPSource.hh"
#include "RTPSourceReorder.hh"

// The socket (when there is one) must outlive the source; a source whose close was deferred
// (closed inside one of its own frame callbacks) leaves the socket alone when it is deleted.
class MultiFramedRTPSource : public RTPSource, public transport::IPacketReceiver {
public:
    // Packets held back waiting for a missing one on UDP, and for how long at most.
    static constexpr unsigned kReorderPackets = 5;
    static constexpr int64_t kReorderWaitUs = 100000;
    // Datagrams read per socket readiness at most, so that a flood cannot hold the loop.
    static constexpr unsigned kMaxReadsPerPass = 256;

    // transport::IPacketReceiver: one RTP packet from an interleaved transport. The first one
    // switches the source to stream mode (no UDP reading, no reordering wait).
    transport::TransportBufferedPacket* GetPacketBuffer() override;
    void DeliverPacket(transport::TransportBufferedPacket* packet) override;
    // Read where it lies while nothing is queued and the consumer waits: one copy fewer. What the
    // consumer did not take by the end of the call is copied into a packet buffer then.
    void DeliverPacketInPlace(uint8_t* data, unsigned size, timeval const& arrival) override;

    // Number of packets taken in (after header checks) and dropped as malformed.
    uint64_t packetsAccepted() const { return fAccepted; }
    uint64_t packetsMalformed() const { return fMalformed; }
    RTPReorderQueue const& reorderQueue() const { return fQueue; }

    unsigned frameExtensionLevel() const override;

protected:
    MultiFramedRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                         unsigned rtpTimestampFrequency);
    ~MultiFramedRTPSource() override;

    // Set by the concrete source in its constructor; not owned.
    void setPayloadReader(RTPPayloadReader* reader) { fReader = reader; }
    // The source's units are parts of pictures (NAL units): once one of them was cut short by the
    // consumer's buffer, the rest of its picture (same RTP timestamp) is dropped, and the next
    // unit delivered carries the discontinuity flag, so the picture is never offered as whole.
    void setUnitsArePictureParts(bool on) { fPictureParts = on; }
    // Flags a completed unit earns besides marker, loss and synchronisation (a key unit).
    virtual ext::FrameFlags unitFlags(unsigned char const* unit, unsigned size) const;

    void doGetNextFrame() override;
    void doStopGettingFrames() override;

private:
    static void incomingPacketHandler(void* clientData, int mask);
    static void reorderTimeoutHandler(void* clientData);
    void readSocket();
    void acceptPacket(RTPQueuedPacket* node);
    // Checks a packet's header and counts it; false for one to drop.
    bool admitPacket(RTPQueuedPacket* node);
    void enterStreamMode();
    // The packet read in place was not used up: it moves into a buffer of the queue.
    void keepInPlacePacket();
    // Completes at most one request; false when no unit can be completed yet.
    bool deliverOne();
    void deliverWhileWanted();
    void startPacket(RTPQueuedPacket* node, bool afterGap, unsigned lost);
    // The one clock read of a received packet: its wall-clock arrival, also the time base of the
    // reorder wait (a clock step only shortens or stretches one wait, which the window bounds).
    void noteArrival();
    void setArrival(timeval const& arrival);
    // A packet in the buffer lent out, received at 'arrival'.
    void acceptHandedOut(transport::TransportBufferedPacket* packet, timeval const& arrival);

    RTPPayloadReader* fReader = nullptr;
    RTPReorderQueue fQueue;
    RTPQueuedPacket* fCurrent = nullptr;   // the packet being read (pinned in the queue)
    RTPQueuedPacket* fHandedOut = nullptr; // buffer lent to an interleaved transport
    RTPQueuedPacket fInPlace;              // the packet being read in place, if fCurrent
    RTPUnitWriter fWriter;
    bool fWriterAttached = false;
    bool fLossSinceDelivery = false;
    bool fPictureParts = false;
    bool fSkippingPicture = false;
    uint32_t fSkippedTimestamp = 0;
    bool fStreamMode = false;
    bool fReading = false;
    struct timeval fCurPresentationTime = {0, 0};
    struct timeval fArrival = {0, 0}; // of the packet taken in last
    int64_t fArrivalUs = 0;
    uint32_t fArrivalUs32 = 0; // the same, modulo 2^32
    TaskToken fReorderTask = nullptr;
    uint64_t fAccepted = 0;
    uint64_t fMalformed = 0;
};
