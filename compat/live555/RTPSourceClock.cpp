/*
 * Maps RTP timestamps to wall-clock microseconds by counting ticks from an anchor, a pair of
 * extended timestamp and time. presentationTime sets that anchor from the first arrival, or from a
 * sender report that came earlier and was left pending; noteSenderReport replaces it once packets
 * have been seen. A second anchor keeps the first arrival, so that synchronisationStepUs can
 * compare both time lines.
 */
#include "RTPSourceClock.hh"

namespace {
constexpr int64_t kNtpToUnixSeconds = 2208988800LL;
}

int64_t RTPPresentationClock::ntpToUnixMicroseconds(uint32_t ntpSeconds, uint32_t ntpFraction)
{
    int64_t sec = static_cast<int64_t>(ntpSeconds) - kNtpToUnixSeconds;
    // The fraction counts units of 1/2^32 s, so 0x80000000 gives 500000. The product stays below
    // 2^52.
    int64_t usec = static_cast<int64_t>((static_cast<uint64_t>(ntpFraction) * 1000000ULL) >> 32);
    return sec * 1000000LL + usec;
}

int64_t RTPPresentationClock::extend(uint32_t ts)
{
    if (!fHaveLast) {
        fHaveLast = true;
        fLastTs = ts;
        fLastExt = ts;
        return fLastExt;
    }
    // The signed difference carries the count over a wrap and lets it step back for a reordered
    // packet: from 0xFFFFFFFF to 1 adds 2.
    fLastExt += static_cast<int32_t>(ts - fLastTs);
    fLastTs = ts;
    return fLastExt;
}

int64_t RTPPresentationClock::toMicroseconds(int64_t ticks) const
{
    if (fFrequency == 0)
        return 0;
    // Split to keep the product in range for long-running streams.
    int64_t whole = ticks / fFrequency;
    int64_t rest = ticks % fFrequency;
    return whole * 1000000LL + rest * 1000000LL / fFrequency;
}

struct timeval RTPPresentationClock::presentationTime(uint32_t rtpTimestamp, const struct timeval& arrival)
{
    if (repeatsLastTime(rtpTimestamp))
        return fLastTime;
    int64_t arrivalUs = static_cast<int64_t>(arrival.tv_sec) * 1000000LL + arrival.tv_usec;
    int64_t ext = extend(rtpTimestamp);
    if (fPendingReport) {
        fPendingReport = false;
        fAnchorExt = ext + static_cast<int32_t>(fPendingRtp - rtpTimestamp);
        fAnchorUs = fPendingUs;
        fHaveAnchor = true;
        fSynchronized = true;
    }
    if (!fHaveArrivalAnchor) {
        fHaveArrivalAnchor = true;
        fArrivalAnchorExt = ext;
        fArrivalAnchorUs = arrivalUs;
    }
    if (!fHaveAnchor) {
        fHaveAnchor = true;
        fAnchorExt = ext;
        fAnchorUs = arrivalUs;
    }
    int64_t us = fFrequency == 0 ? arrivalUs : fAnchorUs + toMicroseconds(ext - fAnchorExt);
    struct timeval tv;
    int64_t sec = us / 1000000LL;
    int64_t rem = us % 1000000LL;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 us
    // becomes second -1 and 999999 us.
    if (rem < 0) {
        rem += 1000000LL;
        --sec;
    }
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(rem);
    fHaveLastTime = true;
    fLastTimeTs = rtpTimestamp;
    fLastTime = tv;
    return tv;
}

int64_t RTPPresentationClock::synchronisationStepUs() const
{
    if (!fSynchronized || !fHaveArrivalAnchor || fFrequency == 0)
        return 0;
    // At 90000 Hz, an arrival anchor of tick 0 at 10 s and a report of tick 90000 at 12 s give 12
    // - 10 - 1 = 1 s.
    return fAnchorUs - fArrivalAnchorUs - toMicroseconds(fAnchorExt - fArrivalAnchorExt);
}

void RTPPresentationClock::noteSenderReport(uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtpTimestamp)
{
    int64_t us = ntpToUnixMicroseconds(ntpSeconds, ntpFraction);
    if (!fHaveLast) {
        fPendingReport = true;
        fPendingRtp = rtpTimestamp;
        fPendingUs = us;
        return;
    }
    fHaveLastTime = false; // the anchor moves
    // The report's timestamp is placed relative to the last packet's, without moving it.
    fAnchorExt = fLastExt + static_cast<int32_t>(rtpTimestamp - fLastTs);
    fAnchorUs = us;
    fHaveAnchor = true;
    fSynchronized = true;
}

void RTPPresentationClock::reset()
{
    unsigned f = fFrequency;
    *this = RTPPresentationClock();
    fFrequency = f;
}
