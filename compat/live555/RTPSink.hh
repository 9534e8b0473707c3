#pragma once
// Sending side of RTP, as far as the back channel needs it: units taken from a source are sent
// as RTP packets (RFC 3550 header, our SSRC, timestamps from presentation times) on a UDP socket
// or an interleaved channel.

#include "InterleavedChannel.hh"
#include "MediaSink.hh"
#include "RTPInterface.hh"

#include <string>

class RTPSink : public MediaSink, public transport::IInterleavedOutput {
public:
    static Boolean lookupByName(UsageEnvironment& env, char const* sinkName, RTPSink*& resultSink);

    unsigned char rtpPayloadType() const { return fRTPPayloadType; }
    unsigned rtpTimestampFrequency() const { return fTimestampFrequency; }
    char const* rtpPayloadFormatName() const { return fRTPPayloadFormatName.c_str(); }
    unsigned numChannels() const { return fNumChannels; }
    uint32_t SSRC() const { return fSSRC; }
    uint16_t currentSeqNo() const { return fSeqNo; }
    uint32_t packetCount() const { return fPacketCount; }
    uint32_t octetCount() const { return fOctetCount; }
    Groupsock* groupsockBeingUsed() const { return fInterface.gs(); }

    // RTP timestamp of a presentation time (RFC 3550: a random base plus the clock's ticks).
    uint32_t convertToRTPTimestamp(struct timeval tv);

    void setInterleavedOutput(transport::InterleavedSender sender, uint8_t channel) override;
    Boolean isRTPSink() const override;

protected:
    RTPSink(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadType, uint32_t rtpTimestampFrequency,
            char const* rtpPayloadFormatName, unsigned numChannels);
    ~RTPSink() override;

    // Sends one packet with the given payload; False when it could not be handed on.
    Boolean sendPacket(unsigned char const* payload, unsigned size, uint32_t rtpTimestamp, Boolean marker);

    RTPInterface fInterface;

private:
    unsigned char fRTPPayloadType;
    unsigned fTimestampFrequency;
    std::string fRTPPayloadFormatName;
    unsigned fNumChannels;
    uint32_t fSSRC;
    uint16_t fSeqNo;
    uint32_t fTimestampBase;
    bool fHaveFirstTime = false;
    struct timeval fFirstTime = {0, 0};
    uint32_t fPacketCount = 0;
    uint32_t fOctetCount = 0;
};

// One unit per packet, as G.711, L16 and G.726 audio are sent. The first packet of a stream
// carries the marker bit (start of a talkspurt, RFC 3551).
class SimpleRTPSink : public RTPSink {
public:
    static constexpr unsigned kMaxPayloadSize = 8192;

    static SimpleRTPSink* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                    unsigned rtpTimestampFrequency, char const* sdpMediaTypeString,
                                    char const* rtpPayloadFormatName, unsigned numChannels = 1,
                                    Boolean allowMultipleFramesPerPacket = True, Boolean doNormalMBitRule = True);

    char const* sdpMediaType() const { return fSDPMediaType.c_str(); }
    void stopPlaying() override;

protected:
    SimpleRTPSink(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                  unsigned rtpTimestampFrequency, char const* sdpMediaTypeString, char const* rtpPayloadFormatName,
                  unsigned numChannels, Boolean doNormalMBitRule);
    ~SimpleRTPSink() override;

    Boolean continuePlaying() override;

private:
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);
    static void sendNext(void* clientData);
    void afterGettingFrame(unsigned frameSize, struct timeval presentationTime, unsigned durationInMicroseconds);

    std::string fSDPMediaType;
    Boolean fDoNormalMBitRule;
    bool fFirstPacket = true;
    unsigned char fBuffer[kMaxPayloadSize];
};
