/*
 * Takes units from a source and sends each as one RTP packet. continuePlaying asks for a unit,
 * afterGettingFrame sends it and then either sets a timer for sendNext or asks again at once, and
 * sendNext leads back to continuePlaying. RTPSink holds the stream state behind this: SSRC,
 * sequence number, timestamp base and counters. Sending goes through fInterface, which can be
 * given an interleaved output instead of the socket.
 */
#include "RTPSink.hh"

#include <random>
#include <time.h>

namespace {

// A generator is seeded anew on each call, so its result depends only on the clock, the object's
// address and the salt. The constructor passes salts 1, 2 and 3 so that its three values differ
// even when the clock has not advanced between calls.
uint32_t randomWord(const void* self, uint32_t salt)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::seed_seq seq{static_cast<uint32_t>(ts.tv_nsec), static_cast<uint32_t>(ts.tv_sec),
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self)), salt};
    std::mt19937 gen(seq);
    return gen();
}

} // namespace

Boolean RTPSink::lookupByName(UsageEnvironment& env, char const* sinkName, RTPSink*& resultSink)
{
    resultSink = nullptr;
    MediaSink* sink;
    if (!MediaSink::lookupByName(env, sinkName, sink))
        return False;
    // The type is checked before the static_cast below, which would not notice a sink of another
    // kind. On failure resultSink stays null.
    if (!sink->isRTPSink()) {
        env.setResultMsg(sinkName, " is not a RTP sink");
        return False;
    }
    resultSink = static_cast<RTPSink*>(sink);
    return True;
}

RTPSink::RTPSink(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadType, uint32_t rtpTimestampFrequency,
                 char const* rtpPayloadFormatName, unsigned numChannels)
    : MediaSink(env),
      fInterface(RTPgs),
      fRTPPayloadType(rtpPayloadType & 0x7F),
      fTimestampFrequency(rtpTimestampFrequency),
      fRTPPayloadFormatName(rtpPayloadFormatName != nullptr ? rtpPayloadFormatName : ""),
      fNumChannels(numChannels)
{
    // Setting the lowest bit keeps the SSRC from ever being 0.
    fSSRC = randomWord(this, 1) | 1u;
    fSeqNo = static_cast<uint16_t>(randomWord(this, 2));
    fTimestampBase = randomWord(this, 3);
}

RTPSink::~RTPSink() = default;

Boolean RTPSink::isRTPSink() const
{
    return True;
}

void RTPSink::setInterleavedOutput(transport::InterleavedSender sender, uint8_t channel)
{
    fInterface.setInterleavedOutput(std::move(sender), channel);
}

uint32_t RTPSink::convertToRTPTimestamp(struct timeval tv)
{
    // The first time converted becomes the origin, so it maps to fTimestampBase exactly.
    if (!fHaveFirstTime) {
        fHaveFirstTime = true;
        fFirstTime = tv;
    }
    int64_t us = (static_cast<int64_t>(tv.tv_sec) - fFirstTime.tv_sec) * 1000000LL + (tv.tv_usec - fFirstTime.tv_usec);
    // Whole seconds and the rest are scaled separately, which keeps the products small. At 90000
    // Hz, 1500000 us gives 90000 + 500000 * 90000 / 1000000 = 135000 ticks. A time before the
    // first gives negative ticks, and the unsigned cast then wraps so that the result lies below
    // the base.
    int64_t ticks = us / 1000000LL * fTimestampFrequency + (us % 1000000LL) * fTimestampFrequency / 1000000LL;
    return fTimestampBase + static_cast<uint32_t>(ticks);
}

Boolean RTPSink::sendPacket(unsigned char const* payload, unsigned size, uint32_t rtpTimestamp, Boolean marker)
{
    unsigned char packet[12 + SimpleRTPSink::kMaxPayloadSize];
    // A longer payload is cut to fit the packet array on the stack.
    if (size > SimpleRTPSink::kMaxPayloadSize)
        size = SimpleRTPSink::kMaxPayloadSize;
    // Version 2, with no padding, header extension or contributing sources.
    packet[0] = 0x80;
    // The marker shares this byte with the 7-bit payload type, which the constructor has masked:
    // type 8 with the marker gives 0x88.
    packet[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | fRTPPayloadType);
    packet[2] = static_cast<unsigned char>(fSeqNo >> 8);
    packet[3] = static_cast<unsigned char>(fSeqNo);
    packet[4] = static_cast<unsigned char>(rtpTimestamp >> 24);
    packet[5] = static_cast<unsigned char>(rtpTimestamp >> 16);
    packet[6] = static_cast<unsigned char>(rtpTimestamp >> 8);
    packet[7] = static_cast<unsigned char>(rtpTimestamp);
    packet[8] = static_cast<unsigned char>(fSSRC >> 24);
    packet[9] = static_cast<unsigned char>(fSSRC >> 16);
    packet[10] = static_cast<unsigned char>(fSSRC >> 8);
    packet[11] = static_cast<unsigned char>(fSSRC);
    if (size != 0)
        memcpy(packet + 12, payload, size);
    // Advances even when sending fails, so the receiver sees a gap, and wraps from 65535 to 0. The
    // counters below take in only packets that were handed on, and octets without the 12 header
    // bytes.
    ++fSeqNo;
    if (!fInterface.sendPacket(envir(), packet, 12 + size))
        return False;
    ++fPacketCount;
    fOctetCount += size;
    return True;
}

SimpleRTPSink* SimpleRTPSink::createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                        unsigned rtpTimestampFrequency, char const* sdpMediaTypeString,
                                        char const* rtpPayloadFormatName, unsigned numChannels, Boolean,
                                        Boolean doNormalMBitRule)
{
    return new SimpleRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, sdpMediaTypeString,
                             rtpPayloadFormatName, numChannels, doNormalMBitRule);
}

SimpleRTPSink::SimpleRTPSink(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                             unsigned rtpTimestampFrequency, char const* sdpMediaTypeString,
                             char const* rtpPayloadFormatName, unsigned numChannels, Boolean doNormalMBitRule)
    : RTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, rtpPayloadFormatName, numChannels),
      fSDPMediaType(sdpMediaTypeString != nullptr ? sdpMediaTypeString : "audio"),
      fDoNormalMBitRule(doNormalMBitRule)
{
}

SimpleRTPSink::~SimpleRTPSink()
{
    // A timer still pending would call sendNext with a pointer to the destroyed object.
    stopPlaying();
}

void SimpleRTPSink::stopPlaying()
{
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    MediaSink::stopPlaying();
}

Boolean SimpleRTPSink::continuePlaying()
{
    if (fSource == nullptr)
        return False;
    fSource->getNextFrame(fBuffer, sizeof fBuffer, afterGettingFrame, this, onSourceClosure, this);
    return True;
}

void SimpleRTPSink::afterGettingFrame(void* clientData, unsigned frameSize, unsigned, struct timeval presentationTime,
                                      unsigned durationInMicroseconds)
{
    auto* self = static_cast<SimpleRTPSink*>(clientData);
    BusyGuard guard(*self);
    self->afterGettingFrame(frameSize, presentationTime, durationInMicroseconds);
}

// Sends the unit, then paces the next request: a duration of 20000 us delays it by 20 ms, while 0
// asks again at once.
void SimpleRTPSink::afterGettingFrame(unsigned frameSize, struct timeval presentationTime,
                                      unsigned durationInMicroseconds)
{
    if (frameSize > sizeof fBuffer)
        frameSize = sizeof fBuffer;
    Boolean marker = fDoNormalMBitRule && fFirstPacket;
    // Cleared whether or not the marker rule is on, so only the first unit can carry the bit.
    fFirstPacket = false;
    sendPacket(fBuffer, frameSize, convertToRTPTimestamp(presentationTime), marker);
    if (fSource == nullptr)
        return;
    // A source that has units at once is paced by their durations, not drained in one go.
    if (durationInMicroseconds != 0)
        nextTask() = envir().taskScheduler().scheduleDelayedTask(durationInMicroseconds, sendNext, this);
    else
        continuePlaying();
}

void SimpleRTPSink::sendNext(void* clientData)
{
    auto* self = static_cast<SimpleRTPSink*>(clientData);
    BusyGuard guard(*self);
    // The task has run, so its token is dropped. This comes before continuePlaying, which may
    // already store the token of the next task.
    self->nextTask() = nullptr;
    self->continuePlaying();
}
