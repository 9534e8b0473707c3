#include "RTPSourceStats.hh"

#include "RTPSourcePacket.hh"

#include <cmath>

void RTPReceptionStats::setFrequency(unsigned hz)
{
    fFrequency = hz;
    // Rounded up, so that whole ticks of arrival time count whole, not a hair short.
    fTicksPerUsQ32 = ((static_cast<uint64_t>(hz) << 32) + 999999u) / 1000000u;
}

void RTPReceptionStats::reset()
{
    unsigned f = fFrequency;
    *this = RTPReceptionStats();
    setFrequency(f);
}

void RTPReceptionStats::notePacket(uint32_t ssrc, uint16_t seq, uint32_t rtpTimestamp, uint32_t arrivalUs)
{
    if (!fInitialized || ssrc != fSSRC) {
        reset();
        fInitialized = true;
        fSSRC = ssrc;
        fMaxSeq = seq;
        fBaseSeq = seq;
    }
    ++fReceived;
    if (seq == static_cast<uint16_t>(fMaxSeq + 1)) {
        // The usual case, the next packet: a wrap only when it is 0.
        if (seq == 0)
            fCycles += 65536;
        fMaxSeq = seq;
    } else if (rtpSeqDiff(seq, fMaxSeq) > 0) {
        if (seq < fMaxSeq)
            fCycles += 65536;
        fMaxSeq = seq;
    }
    if (fFrequency == 0)
        return;
    if (!fHaveTransit) {
        fHaveTransit = true;
        fLastArrivalUs = arrivalUs;
        fLastTransit = static_cast<uint32_t>(fArrivalTicksQ32 >> 32) - rtpTimestamp;
        return;
    }
    if (arrivalUs != fLastArrivalUs) {
        // Packets read in one burst share their arrival: the clock moves on only between bursts.
        // A clock stepped back counts as no time (and so does a pause of 2^31 to 2^32 us, since
        // only the 32-bit difference is seen).
        const int32_t step = static_cast<int32_t>(arrivalUs - fLastArrivalUs);
        if (step > 0)
            fArrivalTicksQ32 += static_cast<uint64_t>(static_cast<uint32_t>(step)) * fTicksPerUsQ32;
        fLastArrivalUs = arrivalUs;
    }
    const uint32_t transit = static_cast<uint32_t>(fArrivalTicksQ32 >> 32) - rtpTimestamp;
    // Timestamps are 32-bit: the difference is taken in that range. Its sign changes from packet
    // to packet, so the magnitude is taken without a branch.
    const double d = std::fabs(static_cast<double>(static_cast<int32_t>(transit - fLastTransit)));
    fJitter += (d - fJitter) * (1.0 / 16.0);
    fLastTransit = transit;
}

void RTPReceptionStats::noteSenderReport(uint32_t ntpSeconds, uint32_t ntpFraction, int64_t arrivalUs)
{
    fLastSR = (ntpSeconds << 16) | (ntpFraction >> 16);
    fLastSRArrivalUs = arrivalUs;
    fHaveSR = true;
}

int64_t RTPReceptionStats::cumulativeLost() const
{
    if (!fInitialized)
        return 0;
    int64_t expected = static_cast<int64_t>(extendedHighestSeq()) - fBaseSeq + 1;
    return expected - static_cast<int64_t>(fReceived);
}

void RTPReceptionStats::makeReportBlock(RTCPReportBlock& block, int64_t nowUs)
{
    block = RTCPReportBlock();
    block.ssrc = fSSRC;
    if (!fInitialized)
        return;
    uint64_t expected = static_cast<uint64_t>(extendedHighestSeq()) - fBaseSeq + 1;
    uint64_t expectedInterval = expected - fExpectedPrior;
    uint64_t receivedInterval = fReceived - fReceivedPrior;
    fExpectedPrior = expected;
    fReceivedPrior = fReceived;
    int64_t lostInterval = static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
    if (expectedInterval != 0 && lostInterval > 0)
        block.fractionLost = static_cast<uint8_t>((lostInterval << 8) / static_cast<int64_t>(expectedInterval));
    int64_t lost = cumulativeLost();
    if (lost > 0x7FFFFF)
        lost = 0x7FFFFF;
    if (lost < -0x800000)
        lost = -0x800000;
    block.cumulativeLost = static_cast<int32_t>(lost);
    block.extendedHighestSeq = extendedHighestSeq();
    block.jitter = static_cast<uint32_t>(fJitter);
    if (fHaveSR) {
        block.lastSR = fLastSR;
        int64_t delay = nowUs - fLastSRArrivalUs;
        if (delay < 0)
            delay = 0;
        block.delaySinceLastSR = static_cast<uint32_t>((delay * 65536) / 1000000);
    }
}
