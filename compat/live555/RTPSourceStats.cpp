#include "RTPSourceStats.hh"

#include "RTPSourcePacket.hh"

void RTPReceptionStats::reset()
{
    unsigned f = fFrequency;
    *this = RTPReceptionStats();
    fFrequency = f;
}

void RTPReceptionStats::notePacket(uint32_t ssrc, uint16_t seq, uint32_t rtpTimestamp, int64_t arrivalUs)
{
    if (!fInitialized || ssrc != fSSRC) {
        reset();
        fInitialized = true;
        fSSRC = ssrc;
        fMaxSeq = seq;
        fBaseSeq = seq;
    }
    ++fReceived;
    int d = rtpSeqDiff(seq, fMaxSeq);
    if (d > 0) {
        if (seq < fMaxSeq) fCycles += 65536;
        fMaxSeq = seq;
    }
    if (fFrequency != 0) {
        int64_t arrivalTicks = arrivalUs / 1000 * fFrequency / 1000;
        int64_t transit = arrivalTicks - static_cast<int64_t>(rtpTimestamp);
        if (fHaveTransit) {
            int64_t diff = transit - fLastTransit;
            // Timestamps are 32-bit: keep the difference in that range.
            diff = static_cast<int32_t>(static_cast<uint32_t>(diff));
            if (diff < 0) diff = -diff;
            fJitter += (static_cast<double>(diff) - fJitter) / 16.0;
        }
        fHaveTransit = true;
        fLastTransit = transit;
    }
}

void RTPReceptionStats::noteSenderReport(uint32_t ntpSeconds, uint32_t ntpFraction, int64_t arrivalUs)
{
    fLastSR = (ntpSeconds << 16) | (ntpFraction >> 16);
    fLastSRArrivalUs = arrivalUs;
    fHaveSR = true;
}

int64_t RTPReceptionStats::cumulativeLost() const
{
    if (!fInitialized) return 0;
    int64_t expected = static_cast<int64_t>(extendedHighestSeq()) - fBaseSeq + 1;
    return expected - static_cast<int64_t>(fReceived);
}

void RTPReceptionStats::makeReportBlock(RTCPReportBlock& block, int64_t nowUs)
{
    block = RTCPReportBlock();
    block.ssrc = fSSRC;
    if (!fInitialized) return;
    uint64_t expected = static_cast<uint64_t>(extendedHighestSeq()) - fBaseSeq + 1;
    uint64_t expectedInterval = expected - fExpectedPrior;
    uint64_t receivedInterval = fReceived - fReceivedPrior;
    fExpectedPrior = expected;
    fReceivedPrior = fReceived;
    int64_t lostInterval = static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
    if (expectedInterval != 0 && lostInterval > 0)
        block.fractionLost = static_cast<uint8_t>((lostInterval << 8) / static_cast<int64_t>(expectedInterval));
    int64_t lost = cumulativeLost();
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < -0x800000) lost = -0x800000;
    block.cumulativeLost = static_cast<int32_t>(lost);
    block.extendedHighestSeq = extendedHighestSeq();
    block.jitter = static_cast<uint32_t>(fJitter);
    if (fHaveSR) {
        block.lastSR = fLastSR;
        int64_t delay = nowUs - fLastSRArrivalUs;
        if (delay < 0) delay = 0;
        block.delaySinceLastSR = static_cast<uint32_t>((delay * 65536) / 1000000);
    }
}
