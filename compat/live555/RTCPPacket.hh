#pragma once
// Reading and writing RTCP compound packets (RFC 3550 section 6): the sender reports and BYEs
// a receiver acts on, and the receiver report with SDES CNAME it sends back.

#include "RTPSourceStats.hh"

#include <cstdint>

struct RTCPSenderReport {
    uint32_t ssrc = 0;
    uint32_t ntpSeconds = 0;
    uint32_t ntpFraction = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

struct RTCPCompoundInfo {
    static constexpr unsigned kMaxBye = 31;
    bool haveSenderReport = false;
    RTCPSenderReport senderReport; // the first one in the compound
    unsigned byeCount = 0;
    uint32_t byeSSRC[kMaxBye] = {};
    unsigned packetCount = 0; // RTCP packets in the compound
    // Sources the sender's SR and RR report blocks speak of (the first kMaxBye of them).
    unsigned reportedCount = 0;
    uint32_t reportedSSRC[kMaxBye] = {};
};

// Checks a whole compound packet and reads what it carries. A compound with any malformed
// part (wrong version, a length running past the data, a report count that does not fit) is
// refused whole, as RFC 3550 appendix A.2 asks.
bool parseRTCPCompound(const uint8_t* data, unsigned size, RTCPCompoundInfo& out);

// Writes RR (with the given report blocks, at most 31) followed by SDES with one CNAME chunk.
// Returns the length written, or 0 when it does not fit into capacity.
unsigned buildRTCPReceiverReport(uint8_t* out, unsigned capacity, uint32_t ourSSRC, const RTCPReportBlock* blocks,
                                 unsigned blockCount, const char* cname);
// Writes an empty RR, SDES CNAME and a BYE for ourSSRC; 0 when it does not fit.
unsigned buildRTCPBye(uint8_t* out, unsigned capacity, uint32_t ourSSRC, const char* cname);
