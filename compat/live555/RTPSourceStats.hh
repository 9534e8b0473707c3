#pragma once
// Reception statistics of one remote sender (RFC 3550 appendix A.1, A.3 and A.8), the content
// of the report block that our receiver reports carry.

#include <cstdint>

struct RTCPReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0; // 24-bit signed on the wire
    uint32_t extendedHighestSeq = 0;
    uint32_t jitter = 0;
    uint32_t lastSR = 0;           // middle 32 bits of the last SR's NTP time
    uint32_t delaySinceLastSR = 0; // units of 1/65536 s
};

class RTPReceptionStats {
public:
    void setFrequency(unsigned hz);
    // One packet that passed the header checks; arrivalUs is the wall clock in microseconds,
    // modulo 2^32: only its steps from packet to packet count. (A 32-bit value: on i386 a 64-bit
    // argument is stored in halves and loaded whole, a stall on every packet.)
    void notePacket(uint32_t ssrc, uint16_t seq, uint32_t rtpTimestamp, uint32_t arrivalUs);
    void noteSenderReport(uint32_t ntpSeconds, uint32_t ntpFraction, int64_t arrivalUs);

    bool haveData() const { return fInitialized; }
    uint32_t ssrc() const { return fSSRC; }
    uint64_t packetsReceived() const { return fReceived; }
    uint32_t extendedHighestSeq() const { return fCycles + fMaxSeq; }
    int64_t cumulativeLost() const;
    double jitterTicks() const { return fJitter; }

    // Fills a report block for a receiver report sent at nowUs and starts a new interval.
    void makeReportBlock(RTCPReportBlock& block, int64_t nowUs);
    void reset();

private:
    bool fInitialized = false;
    uint32_t fSSRC = 0;
    uint16_t fMaxSeq = 0;
    uint32_t fCycles = 0;
    uint32_t fBaseSeq = 0;
    uint64_t fReceived = 0;
    uint64_t fExpectedPrior = 0;
    uint64_t fReceivedPrior = 0;
    unsigned fFrequency = 90000;
    bool fHaveTransit = false;
    uint32_t fLastTransit = 0;
    // The arrival clock in timestamp units, counted on from packet to packet in 32.32 fixed point
    // (only its value modulo 2^32 ticks matters), so that no packet needs a 64-bit division.
    uint64_t fTicksPerUsQ32 = 0;
    uint64_t fArrivalTicksQ32 = 0;
    uint32_t fLastArrivalUs = 0;
    double fJitter = 0;
    uint32_t fLastSR = 0;
    int64_t fLastSRArrivalUs = 0;
    bool fHaveSR = false;
};
