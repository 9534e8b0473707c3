#pragma once
// RTCP of one RTP session as a receiver (RFC 3550 section 6): takes the sender's reports (SR
// for synchronisation, BYE), sends receiver reports with SDES CNAME every few seconds and a BYE
// when it is closed. Reports travel on the RTCP socket or on the interleaved channel.

#include "InterleavedChannel.hh"
#include "Medium.hh"
#include "RTCPPacket.hh"
#include "RTPInterface.hh"

#include <string>

class RTPSource;
class RTPSink;

class RTCPInstance : public Medium, public transport::IReportReceiver, public transport::IInterleavedOutput {
public:
    // Receiver reports follow RFC 3550's minimum interval of 5 seconds (randomised by half either
    // way); the first one goes out after about half of that.
    static constexpr int64_t kReportIntervalUs = 5000000;
    static constexpr unsigned kMaxPacketSize = 1500;

    static RTCPInstance* createNew(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW,
                                   unsigned char const* cname, RTPSink* sink, RTPSource* source,
                                   Boolean isSSMSource = False);
    static Boolean lookupByName(UsageEnvironment& env, char const* instanceName, RTCPInstance*& resultInstance);

    // transport::IReportReceiver: one compound packet from the RTSP connection (or the socket).
    void injectReport(uint8_t const* data, unsigned size, transport::AddrInfo const& from) override;
    // transport::IInterleavedOutput: from now on reports go out on this channel, not UDP.
    void setInterleavedOutput(transport::InterleavedSender sender, uint8_t channel) override;

    // Called when the sender says BYE (once).
    void setByeHandler(TaskFunc* handlerTask, void* clientData, Boolean handleActiveParticipantsOnly = True);

    // Sends a receiver report now (also what the periodic task does).
    void sendReport();
    unsigned reportsSent() const { return fReportsSent; }
    unsigned reportsReceived() const { return fReportsReceived; }
    unsigned malformedReports() const { return fMalformed; }
    // Reports of the peer that carry a block about what we send (for a sink: the peer hears us).
    unsigned reportsAboutUs() const { return fReportsAboutUs; }
    char const* CNAME() const { return fCNAME.c_str(); }

    Boolean isRTCPInstance() const override;

protected:
    RTCPInstance(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW, unsigned char const* cname,
                 RTPSink* sink, RTPSource* source);
    ~RTCPInstance() override;

private:
    static void incomingReportHandler(void* clientData, int mask);
    static void reportTimerHandler(void* clientData);
    void readSocket();
    void handleCompound(uint8_t const* data, unsigned size);
    void scheduleNextReport(bool first);
    void sendBye();
    unsigned buildReport(uint8_t* out, unsigned capacity);

    RTPInterface fInterface;
    RTPSource* fSource;
    std::string fCNAME;
    uint32_t fOurSSRC;
    bool fReading = false;
    TaskToken fReportTask = nullptr;
    TaskFunc* fByeHandler = nullptr;
    void* fByeClientData = nullptr;
    bool fByeSeen = false;
    TaskFunc* fSRHandler = nullptr;
    void* fSRClientData = nullptr;
    unsigned fReportsSent = 0;
    unsigned fReportsReceived = 0;
    unsigned fMalformed = 0;
    unsigned fReportsAboutUs = 0;
    uint32_t fRandomState;
    uint8_t fInBuffer[kMaxPacketSize * 2];
};

namespace transport {
typedef ::RTCPInstance TransportRTCPInstance;
}
