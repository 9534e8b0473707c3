#pragma once
// Turns RTP timestamps into presentation times. Until the sender's first RTCP sender report
// the first packet's arrival anchors the stream; from then on the report's NTP time does, so
// that streams of one sender share a clock.

#include <cstdint>
#include <sys/time.h>

class RTPPresentationClock {
public:
    void setFrequency(unsigned hz) { fFrequency = hz; }
    unsigned frequency() const { return fFrequency; }

    // Presentation time of a packet with this timestamp that arrived at the given wall time.
    struct timeval presentationTime(uint32_t rtpTimestamp, const struct timeval& arrival);
    // True while presentationTime would give the same time for this timestamp as it did last, and
    // hasBeenSynchronized and synchronisationStepUs the same as they did then: the further packets
    // of one picture.
    bool repeatsLastTime(uint32_t rtpTimestamp) const
    {
        return fHaveLastTime && rtpTimestamp == fLastTimeTs && !fPendingReport && fFrequency != 0;
    }
    // Sender report: NTP time (seconds since 1900, fraction) that corresponds to an RTP timestamp.
    void noteSenderReport(uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtpTimestamp);
    // True once presentation times come from a sender report.
    bool hasBeenSynchronized() const { return fSynchronized; }
    // How far the sender reports moved presentation times from those the first packet's arrival
    // anchored (the same for every timestamp, since both count at the stream's rate); 0 before
    // the first report.
    int64_t synchronisationStepUs() const;
    void reset();

    static int64_t ntpToUnixMicroseconds(uint32_t ntpSeconds, uint32_t ntpFraction);

private:
    int64_t extend(uint32_t ts);
    int64_t toMicroseconds(int64_t ticks) const;

    unsigned fFrequency = 90000;
    bool fHaveLast = false;
    uint32_t fLastTs = 0;
    int64_t fLastExt = 0;
    bool fHaveAnchor = false;
    int64_t fAnchorExt = 0;
    int64_t fAnchorUs = 0;
    bool fSynchronized = false;
    bool fHaveArrivalAnchor = false;
    int64_t fArrivalAnchorExt = 0;
    int64_t fArrivalAnchorUs = 0;
    // The packets of one picture share a timestamp: the time of the last one is kept, so that the
    // divisions of the conversion are made once per picture, not once per packet.
    bool fHaveLastTime = false;
    uint32_t fLastTimeTs = 0;
    struct timeval fLastTime = {0, 0};
    // A report seen before any packet waits here for the timestamp to be extended.
    bool fPendingReport = false;
    uint32_t fPendingRtp = 0;
    int64_t fPendingUs = 0;
};
