/*
 * Moves packet slots between a free list and a queue sorted by sequence number, both linked
 * through the same 'next' field. A slot from getFreePacket is filled and goes to enqueue, or back
 * through returnUnused; ready offers the head and release recycles it. fExpected, the next number
 * due, decides what is late, what is a gap and what may be delivered. Packets read in place bypass
 * the queue but share fExpected.
 */
#include "RTPSourceReorder.hh"

#include <new>

namespace {
// A sequence number this far behind the expected one is a restarted sender, not a late packet.
constexpr int kRestartDistance = 1000;
} // namespace

// At least two slots, so that one can still be received into while the other is pinned.
RTPReorderQueue::RTPReorderQueue(unsigned poolSize, unsigned packetBufferSize)
    : fPool(new RTPQueuedPacket[poolSize < 2 ? 2 : poolSize]),
      fPoolSize(poolSize < 2 ? 2 : poolSize),
      fPacketBufferSize(packetBufferSize)
{
    for (unsigned i = fPoolSize; i-- > 0;) {
        fPool[i].next = fFree;
        fFree = &fPool[i];
    }
}

RTPReorderQueue::~RTPReorderQueue() = default;

// Neither unlinks the packet nor changes fQueued: callers do both.
void RTPReorderQueue::giveBack(RTPQueuedPacket* p)
{
    if (p->buffer)
        p->buffer->reset();
    p->next = fFree;
    fFree = p;
}

RTPQueuedPacket* RTPReorderQueue::getFreePacket()
{
    if (fFree == nullptr) {
        // Every buffer is queued: give up the oldest packet that is not being read. Its loss
        // shows as a gap when the packets after it are due.
        RTPQueuedPacket** link = &fHead;
        if (*link != nullptr && *link == fPinned)
            link = &(*link)->next;
        RTPQueuedPacket* victim = *link;
        // Nothing can be given up when the only queued packet is pinned, or when the slots are all
        // lent out.
        if (victim == nullptr)
            return nullptr;
        *link = victim->next;
        --fQueued;
        ++fDroppedForRoom;
        giveBack(victim);
    }
    RTPQueuedPacket* p = fFree;
    if (!p->buffer) {
        // The slot leaves the free list only after this succeeds, so a failed allocation does not
        // lose it.
        p->buffer.reset(new (std::nothrow) transport::TransportBufferedPacket(fPacketBufferSize));
        if (!p->buffer)
            return nullptr;
        ++fMade;
    }
    fFree = p->next;
    p->next = nullptr;
    p->buffer->reset();
    return p;
}

void RTPReorderQueue::returnUnused(RTPQueuedPacket* p)
{
    if (p != nullptr)
        giveBack(p);
}

bool RTPReorderQueue::enqueue(RTPQueuedPacket* p)
{
    uint16_t seq = p->header.seqNum;
    if (!fHaveExpected) {
        fHaveExpected = true;
        fExpected = seq;
    } else {
        // The difference is signed and wrap-safe. With 2 expected, 65535 gives -3 and is late;
        // with 5000 expected, 10 gives -4990 and counts as a restart.
        int d = rtpSeqDiff(seq, fExpected);
        if (d < 0) {
            if (d > -kRestartDistance) {
                ++fDroppedLate;
                giveBack(p);
                return false;
            }
            // The sender started again with new numbers: what is queued belongs to the old run.
            // While a packet of the old run is being read the new one waits for the next try.
            if (fPinned != nullptr) {
                ++fDroppedLate;
                giveBack(p);
                return false;
            }
            while (fHead != nullptr) {
                RTPQueuedPacket* n = fHead->next;
                giveBack(fHead);
                fHead = n;
            }
            fQueued = 0;
            fExpected = seq;
        }
    }
    RTPQueuedPacket** link = &fHead;
    while (*link != nullptr) {
        int d = rtpSeqDiff(seq, (*link)->header.seqNum);
        if (d == 0) {
            ++fDroppedLate;
            giveBack(p);
            return false;
        }
        if (d < 0)
            break;
        link = &(*link)->next;
    }
    p->next = *link;
    *link = p;
    ++fQueued;
    return true;
}

bool RTPReorderQueue::takeUnexpectedInPlace(uint16_t seq, bool& afterGap, unsigned& lostCount)
{
    if (!fHaveExpected) {
        fHaveExpected = true;
        fExpected = seq;
        return true;
    }
    int d = rtpSeqDiff(seq, fExpected);
    if (d < 0 && d > -kRestartDistance) {
        ++fDroppedLate;
        return false;
    }
    if (d < 0) {
        fExpected = seq; // a restarted sender
        return true;
    }
    if (d > 0) {
        afterGap = true;
        // With 65534 expected and 1 received, 3 packets are lost (65534, 65535 and 0). fExpected
        // stays put until passInPlace moves it.
        lostCount = static_cast<uint16_t>(seq - fExpected);
    }
    return true;
}

void RTPReorderQueue::pushCurrent(RTPQueuedPacket* p)
{
    // No sorted insertion is needed, since packets are taken in place only while the queue is
    // empty.
    p->next = fHead;
    fHead = p;
    ++fQueued;
    fPinned = p;
}

RTPQueuedPacket* RTPReorderQueue::ready(int64_t nowUs, bool& afterGap, unsigned& lostCount)
{
    afterGap = false;
    lostCount = 0;
    if (fHead == nullptr)
        return nullptr;
    uint16_t seq = fHead->header.seqNum;
    if (seq == fExpected)
        return fHead;
    // A gap is abandoned when there is no window, when more than fWindow packets are queued (the
    // sixth for a window of 5), or when the head has waited fMaxWaitUs.
    bool giveUp = fWindow == 0 || fQueued > fWindow || nowUs - fHead->arrivalUs >= fMaxWaitUs;
    if (!giveUp)
        return nullptr;
    afterGap = true;
    lostCount = static_cast<uint16_t>(seq - fExpected);
    return fHead;
}

void RTPReorderQueue::release(RTPQueuedPacket* p)
{
    if (p == nullptr || p != fHead)
        return;
    if (fPinned == p)
        fPinned = nullptr;
    fHead = p->next;
    --fQueued;
    // Taken from the packet rather than counted up, so a gap is skipped: with 10 expected and 12
    // released, 13 is due and a later 10 or 11 is dropped as late.
    fExpected = static_cast<uint16_t>(p->header.seqNum + 1);
    giveBack(p);
}

int64_t RTPReorderQueue::waitRemainingUs(int64_t nowUs) const
{
    if (fHead == nullptr || fHead->header.seqNum == fExpected)
        return -1;
    // A head that arrived at 1000000 with a wait of 100000 has 60000 left at 1040000; an overdue
    // one gives 0, distinct from the -1 for no wait.
    int64_t left = fHead->arrivalUs + fMaxWaitUs - nowUs;
    return left < 0 ? 0 : left;
}

void RTPReorderQueue::clear()
{
    while (fHead != nullptr) {
        RTPQueuedPacket* n = fHead->next;
        giveBack(fHead);
        fHead = n;
    }
    fQueued = 0;
    // The next packet sets the expected number afresh, whatever it is. Buffers already made and
    // the drop counters are kept.
    fHaveExpected = false;
    fPinned = nullptr;
}
