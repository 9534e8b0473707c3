#pragma once
// Base of every RTP receiver: what a consumer and the RTCP instance ask of an RTP stream
// (payload format, clock rate, synchronisation, reception statistics).

#include "FramedSource.hh"
#include "Groupsock.hh"
#include "RTCPPacket.hh"
#include "RTPSourceClock.hh"
#include "RTPSourceStats.hh"

#include <cstdint>

class RTPSource : public FramedSource {
public:
    static Boolean lookupByName(UsageEnvironment& env, char const* sourceName, RTPSource*& resultSource);

    Boolean curPacketMarkerBit() const { return fCurPacketMarkerBit; }
    unsigned char rtpPayloadFormat() const { return fRTPPayloadFormat; }
    unsigned timestampFrequency() const { return fTimestampFrequency; }
    Groupsock* RTPgs() const { return fRTPInterfaceGS; }

    // True when the unit delivered last got its presentation time from an RTCP sender report.
    virtual Boolean hasBeenSynchronizedUsingRTCP();
    // For the unit delivered last: how far the sender reports moved its presentation time from
    // the one the stream's first arrival gave (0 before the first report).
    int64_t curPacketSynchronisationStepUs() const { return fCurPacketSyncStepUs; }

    // SSRC of the sender we receive from (0 before the first packet), and our own for reports.
    uint32_t lastReceivedSSRC() const { return fLastReceivedSSRC; }
    uint32_t SSRC() const { return fSSRC; }
    uint16_t curPacketRTPSeqNum() const { return fCurPacketRTPSeqNum; }
    // When the packet of the unit delivered last arrived (wall clock; zero before the first):
    // consumers take it for "now" instead of reading the clock once more.
    struct timeval const& curPacketArrivalTime() const { return fCurPacketArrival; }
    uint32_t curPacketRTPTimestamp() const { return fCurPacketRTPTimestamp; }

    // Whether our receiver reports carry a report block for this stream.
    Boolean& enableRTCPReports() { return fEnableRTCPReports; }
    RTPReceptionStats& receptionStats() { return fStats; }
    RTPReceptionStats const& receptionStats() const { return fStats; }
    uint64_t packetsLost() const { return fPacketsLost; }

    // From the RTCP instance: a sender report of our sender, received at 'arrival' (wall clock).
    virtual void noteSenderReport(RTCPSenderReport const& report, struct timeval const& arrival);

    Boolean isRTPSource() const override;

protected:
    RTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat, uint32_t rtpTimestampFrequency);
    ~RTPSource() override;

    Groupsock* fRTPInterfaceGS;
    unsigned char fRTPPayloadFormat;
    unsigned fTimestampFrequency;
    uint32_t fSSRC;
    uint32_t fLastReceivedSSRC = 0;
    Boolean fCurPacketMarkerBit = False;
    Boolean fCurPacketSynchronized = False;
    int64_t fCurPacketSyncStepUs = 0;
    uint16_t fCurPacketRTPSeqNum = 0;
    uint32_t fCurPacketRTPTimestamp = 0;
    struct timeval fCurPacketArrival = {0, 0};
    Boolean fEnableRTCPReports = True;
    RTPPresentationClock fClock;
    RTPReceptionStats fStats;
    uint64_t fPacketsLost = 0;
};
