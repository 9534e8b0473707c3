#include "MultiFramedRTPSource.hh"

#include <sys/time.h>
#include <time.h>

MultiFramedRTPSource::MultiFramedRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                           unsigned rtpTimestampFrequency)
    : RTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency)
{
    fQueue.setReorderWindow(kReorderPackets, kReorderWaitUs);
    if (fRTPInterfaceGS == nullptr) {
        // Fed by an interleaved transport only: packets come in order.
        fStreamMode = true;
        fQueue.setReorderWindow(0, 0);
    }
    if (fRTPInterfaceGS != nullptr && fRTPInterfaceGS->socketNum() >= 0) {
        envir().taskScheduler().turnOnBackgroundReadHandling(fRTPInterfaceGS->socketNum(), incomingPacketHandler, this);
        fReading = true;
    }
}

MultiFramedRTPSource::~MultiFramedRTPSource()
{
    // A close deferred until a call out returned may come after the subsession deleted the socket
    // (which stopped its handling then): the socket is touched only when it is known to live.
    if (fReading && !closePending())
        envir().taskScheduler().turnOffBackgroundReadHandling(fRTPInterfaceGS->socketNum());
    envir().taskScheduler().unscheduleDelayedTask(fReorderTask);
}

unsigned MultiFramedRTPSource::frameExtensionLevel() const
{
    return 1;
}

ext::FrameFlags MultiFramedRTPSource::unitFlags(unsigned char const*, unsigned) const
{
    return ext::FrameFlagNone;
}

void MultiFramedRTPSource::noteArrival()
{
    if (fStreamMode) {
        setArrival(transport::StreamArrivalNow());
        return;
    }
    timeval arrival;
    gettimeofday(&arrival, nullptr);
    setArrival(arrival);
}

void MultiFramedRTPSource::setArrival(timeval const& arrival)
{
    fArrival = arrival;
    fArrivalUs = static_cast<int64_t>(fArrival.tv_sec) * 1000000LL + fArrival.tv_usec;
    fArrivalUs32 = static_cast<uint32_t>(fArrival.tv_sec) * 1000000u + static_cast<uint32_t>(fArrival.tv_usec);
}

void MultiFramedRTPSource::doGetNextFrame()
{
    // A new request while a unit was half written into the previous buffer: that unit is lost.
    if (fWriterAttached && fWriter.total() != 0 && fReader != nullptr)
        fReader->resetUnit();
    fWriterAttached = false;
    deliverOne();
}

void MultiFramedRTPSource::doStopGettingFrames()
{
    // A unit half written into the old request's buffer cannot be finished elsewhere.
    fWriterAttached = false;
    fWriter.attach(nullptr, 0);
    if (fReader != nullptr)
        fReader->resetUnit();
    envir().taskScheduler().unscheduleDelayedTask(fReorderTask);
}

void MultiFramedRTPSource::incomingPacketHandler(void* clientData, int)
{
    auto* self = static_cast<MultiFramedRTPSource*>(clientData);
    BusyGuard guard(*self);
    self->readSocket();
}

void MultiFramedRTPSource::reorderTimeoutHandler(void* clientData)
{
    auto* self = static_cast<MultiFramedRTPSource*>(clientData);
    BusyGuard guard(*self);
    self->fReorderTask = nullptr;
    self->noteArrival(); // no packet came: the wait is measured against the clock itself
    self->deliverWhileWanted();
}

void MultiFramedRTPSource::readSocket()
{
    for (unsigned i = 0; i < kMaxReadsPerPass && !closePending() && !fStreamMode; ++i) {
        RTPQueuedPacket* node = fQueue.getFreePacket();
        transport::TransportBufferedPacket* buf = node != nullptr ? node->buffer.get() : nullptr;
        unsigned char scratch[16];
        unsigned n = 0;
        sockaddr_storage from{};
        Boolean ok = buf != nullptr ? fRTPInterfaceGS->handleRead(buf->endPointer(), buf->freeRoom(), n, from)
                                    : fRTPInterfaceGS->handleRead(scratch, sizeof scratch, n, from);
        if (!ok || n == 0 || buf == nullptr) {
            fQueue.returnUnused(node);
            if (!ok || n == 0)
                break;
            continue; // no buffer to be had: the datagram is read and dropped
        }
        buf->advanceEnd(n);
        noteArrival();
        buf->setReceptionTime(fArrival);
        acceptPacket(node);
        deliverWhileWanted();
    }
}

transport::TransportBufferedPacket* MultiFramedRTPSource::GetPacketBuffer()
{
    if (fHandedOut != nullptr)
        fQueue.returnUnused(fHandedOut);
    fHandedOut = fQueue.getFreePacket();
    return fHandedOut != nullptr ? fHandedOut->buffer.get() : nullptr;
}

void MultiFramedRTPSource::enterStreamMode()
{
    if (fStreamMode)
        return;
    // Packets come over the RTSP connection now: in order, and never on the UDP socket.
    fStreamMode = true;
    fQueue.setReorderWindow(0, 0);
    if (fReading) {
        envir().taskScheduler().turnOffBackgroundReadHandling(fRTPInterfaceGS->socketNum());
        fReading = false;
    }
}

void MultiFramedRTPSource::DeliverPacket(transport::TransportBufferedPacket* packet)
{
    acceptHandedOut(packet, transport::StreamArrivalNow());
}

void MultiFramedRTPSource::acceptHandedOut(transport::TransportBufferedPacket* packet, timeval const& arrival)
{
    BusyGuard guard(*this);
    if (packet == nullptr || fHandedOut == nullptr || packet != fHandedOut->buffer.get())
        return;
    RTPQueuedPacket* node = fHandedOut;
    fHandedOut = nullptr;
    enterStreamMode();
    setArrival(arrival);
    packet->setReceptionTime(fArrival);
    acceptPacket(node);
    deliverWhileWanted();
}

void MultiFramedRTPSource::DeliverPacketInPlace(uint8_t* data, unsigned size, timeval const& arrival)
{
    BusyGuard guard(*this);
    if (!fStreamMode)
        enterStreamMode();
    if (fCurrent != nullptr || fQueue.queuedCount() != 0 || fReader == nullptr || !isCurrentlyAwaitingData() ||
        closePending() || data == nullptr) {
        // It waits in a buffer of the queue, stamped with the time of its read.
        if (transport::TransportBufferedPacket* packet = CopyIntoPacketBuffer(data, size))
            acceptHandedOut(packet, arrival);
        return;
    }
    setArrival(arrival);
    RTPQueuedPacket* node = &fInPlace;
    node->inPlace = data;
    node->inPlaceSize = size;
    if (!admitPacket(node))
        return;
    bool gap = false;
    unsigned lost = 0;
    if (!fQueue.takeInPlace(node->header.seqNum, gap, lost))
        return;
    if (!fWriterAttached) {
        fWriter.attach(fTo, fMaxSize);
        fWriterAttached = true;
    }
    startPacket(node, gap, lost);
    deliverWhileWanted();
    if (fCurrent != node)
        return;
    if (closePending())
        fCurrent = nullptr;
    else
        keepInPlacePacket();
}

void MultiFramedRTPSource::keepInPlacePacket()
{
    RTPQueuedPacket* node = fQueue.getFreePacket();
    if (node == nullptr || !node->buffer->appendData(fInPlace.inPlace, fInPlace.inPlaceSize)) {
        // Nowhere to keep it: the rest of the packet is lost, as a packet dropped for room is.
        fQueue.returnUnused(node);
        fQueue.passInPlace(fInPlace.header.seqNum);
        fReader->resetUnit();
        fWriter.clear();
        fLossSinceDelivery = true;
        fCurrent = nullptr;
        return;
    }
    node->header = fInPlace.header;
    node->header.extData = nullptr; // handled when the packet began
    node->arrival = fInPlace.arrival;
    node->arrivalUs = fInPlace.arrivalUs;
    node->buffer->setReceptionTime(fInPlace.arrival);
    fReader->rebase(fInPlace.inPlace, node->bytes());
    fQueue.pushCurrent(node);
    fCurrent = node;
}

void MultiFramedRTPSource::acceptPacket(RTPQueuedPacket* node)
{
    if (!admitPacket(node)) {
        fQueue.returnUnused(node);
        return;
    }
    fQueue.enqueue(node);
}

bool MultiFramedRTPSource::admitPacket(RTPQueuedPacket* node)
{
    if (!parseRTPPacketHeader(node->bytes(), node->size(), node->header) ||
        (node->header.payloadType >= 72 && node->header.payloadType <= 76)) {
        // Malformed, or RTCP arriving on the RTP port.
        ++fMalformed;
        return false;
    }
    ++fAccepted;
    node->arrival = fArrival;
    node->arrivalUs = fArrivalUs;
    if (node->header.ssrc != fLastReceivedSSRC) {
        // A new sender (or a restarted one): its timestamps have a base of their own.
        if (fLastReceivedSSRC != 0)
            fClock.reset();
        fLastReceivedSSRC = node->header.ssrc;
    }
    fStats.notePacket(node->header.ssrc, node->header.seqNum, node->header.timestamp, fArrivalUs32);
    return true;
}

void MultiFramedRTPSource::startPacket(RTPQueuedPacket* node, bool afterGap, unsigned lost)
{
    fCurrent = node;
    if (node != &fInPlace)
        fQueue.pin(node);
    if (afterGap) {
        fPacketsLost += lost;
        fLossSinceDelivery = true;
        fWriter.clear();
    }
    const RTPPacketHeader& h = node->header;
    fCurPacketMarkerBit = h.marker;
    fCurPacketRTPSeqNum = h.seqNum;
    fCurPacketRTPTimestamp = h.timestamp;
    if (!fClock.repeatsLastTime(h.timestamp)) {
        // A new picture: the conversion (and its divisions) once, not for each of its packets.
        fCurPresentationTime = fClock.presentationTime(h.timestamp, node->arrival);
        fCurPacketSynchronized = fClock.hasBeenSynchronized();
        fCurPacketSyncStepUs = fClock.synchronisationStepUs();
    }
    fCurPacketArrival = node->arrival;
    if (h.extension && h.extData != nullptr)
        handleExtensionData(const_cast<unsigned char*>(h.extData), h.extSize, h.extProfile);
    fReader->beginPacket(node->payload(), h.payloadSize, h.marker, afterGap);
}

bool MultiFramedRTPSource::deliverOne()
{
    if (fReader == nullptr || !isCurrentlyAwaitingData() || closePending())
        return false;
    if (!fWriterAttached) {
        fWriter.attach(fTo, fMaxSize);
        fWriterAttached = true;
    }
    const int64_t now = fArrivalUs;
    for (;;) {
        if (fCurrent == nullptr) {
            if (fQueue.queuedCount() == 0)
                return false; // nothing held back, so nothing to wait for either
            bool gap = false;
            unsigned lost = 0;
            RTPQueuedPacket* node = fQueue.ready(now, gap, lost);
            if (node == nullptr) {
                int64_t wait = fQueue.waitRemainingUs(now);
                if (wait >= 0 && fReorderTask == nullptr)
                    fReorderTask =
                        envir().taskScheduler().scheduleDelayedTask(wait + 1000, reorderTimeoutHandler, this);
                return false;
            }
            startPacket(node, gap, lost);
        }
        RTPPiece piece = fReader->nextPiece(fWriter);
        if (piece == RTPPiece::PacketDone) {
            if (fCurrent == &fInPlace)
                fQueue.passInPlace(fInPlace.header.seqNum);
            else
                fQueue.release(fCurrent);
            fCurrent = nullptr;
            continue;
        }
        if (piece == RTPPiece::DropUnit) {
            fWriter.clear();
            continue;
        }
        if (fWriter.total() == 0)
            continue;
        if (fSkippingPicture) {
            if (fCurPacketRTPTimestamp == fSkippedTimestamp) {
                fWriter.clear();
                continue;
            }
            fSkippingPicture = false;
        }
        if (fPictureParts && fWriter.truncated != 0) {
            fSkippingPicture = true;
            fSkippedTimestamp = fCurPacketRTPTimestamp;
        }
        fFrameSize = fWriter.size;
        fNumTruncatedBytes = fWriter.truncated;
        fPresentationTime = fCurPresentationTime;
        fDurationInMicroseconds = 0;
        ext::FrameFlags flags = ext::FrameFlagNone;
        if (fCurPacketMarkerBit)
            flags |= ext::FrameFlagMarker;
        if (fCurPacketSynchronized) {
            flags |= ext::FrameFlagRtcpSynchronized;
            fSecondTime = fCurPresentationTime;
        } else {
            fSecondTime = {0, 0};
        }
        if (fLossSinceDelivery)
            flags |= ext::FrameFlagDiscontinuity;
        flags |= unitFlags(fTo, fFrameSize);
        fFrameFlags = flags;
        // After a cut unit the rest of its picture is left out: the next unit follows a gap.
        fLossSinceDelivery = fSkippingPicture;
        fWriterAttached = false;
        fWriter.attach(nullptr, 0);
        afterGetting(this);
        return true;
    }
}

void MultiFramedRTPSource::deliverWhileWanted()
{
    // afterGetting takes up requests made inside the callback itself; this only starts it.
    if (!closePending() && isCurrentlyAwaitingData())
        deliverOne();
}
