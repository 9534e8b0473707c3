/*
 * Holds what RTP sources share: identity, payload format, and the clock and statistics fed by RTCP
 * sender reports. Both get the timestamp frequency in the constructor, before noteSenderReport can
 * pass them a report.
 */
#include "RTPSource.hh"

#include <random>
#include <time.h>

namespace {

uint32_t randomSSRC(const void* self)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::seed_seq seq{static_cast<uint32_t>(ts.tv_nsec), static_cast<uint32_t>(ts.tv_sec),
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self))};
    std::mt19937 gen(seq);
    uint32_t v = gen();
    // 0 is replaced by 1, so the SSRC is never 0.
    return v == 0 ? 1 : v;
}

} // namespace

RTPSource::RTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                     uint32_t rtpTimestampFrequency)
    : FramedSource(env),
      fRTPInterfaceGS(RTPgs),
      fRTPPayloadFormat(rtpPayloadFormat),
      fTimestampFrequency(rtpTimestampFrequency),
      fSSRC(randomSSRC(this))
{
    fClock.setFrequency(rtpTimestampFrequency);
    fStats.setFrequency(rtpTimestampFrequency);
}

RTPSource::~RTPSource() = default;

Boolean RTPSource::lookupByName(UsageEnvironment& env, char const* sourceName, RTPSource*& resultSource)
{
    resultSource = nullptr;
    MediaSource* source;
    if (!MediaSource::lookupByName(env, sourceName, source))
        return False;
    // Checked before the static_cast, which cannot detect a source of another kind.
    if (!source->isRTPSource()) {
        env.setResultMsg(sourceName, " is not a RTP source");
        return False;
    }
    resultSource = static_cast<RTPSource*>(source);
    return True;
}

Boolean RTPSource::hasBeenSynchronizedUsingRTCP()
{
    // Reflects the current packet, so the answer can differ between packets.
    return fCurPacketSynchronized;
}

Boolean RTPSource::isRTPSource() const
{
    return True;
}

void RTPSource::noteSenderReport(RTCPSenderReport const& report, struct timeval const& arrival)
{
    // Reports of another sender (a stale SSRC) must not move our clock.
    if (fLastReceivedSSRC != 0 && report.ssrc != fLastReceivedSSRC)
        return;
    fClock.noteSenderReport(report.ntpSeconds, report.ntpFraction, report.rtpTimestamp);
    // The arrival time is passed in microseconds: 2 s and 5 us become 2000005.
    fStats.noteSenderReport(report.ntpSeconds, report.ntpFraction,
                            static_cast<int64_t>(arrival.tv_sec) * 1000000LL + arrival.tv_usec);
}
