#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/time.h>

#include "FramedSource.hh"
#include "Groupsock.hh"
#include "MediaSink.hh"

class MediaSubsession;
class RTPSource;

// A presentation described by an SDP text (RFC 4566): session-level data and one subsession per
// "m=" line. Sizes are bounded: texts above kMaxSdpSize, lines above kMaxLineLength and media beyond
// kMaxSubsessions make the description unusable (createNew answers null).
class MediaSession : public Medium {
public:
    static constexpr std::size_t kMaxSdpSize = 256 * 1024;
    static constexpr std::size_t kMaxLineLength = 16 * 1024;
    static constexpr unsigned kMaxSubsessions = 64;

    static MediaSession* createNew(UsageEnvironment& env, char const* sdpDescription);
    static Boolean lookupByName(UsageEnvironment& env, char const* mediumName, MediaSession*& resultSession);

    Boolean hasSubsessions() const { return fSubsessionsHead != nullptr; }
    unsigned numSubsessions() const;

    char const* sessionName() const { return fSessionName.c_str(); }
    char const* sessionDescription() const { return fSessionDescription.c_str(); }
    char const* controlPath() const { return fControlPath.c_str(); } // empty when none
    char const* connectionEndpointName() const { return fConnectionEndpointName.c_str(); }
    double& playStartTime() { return fMaxPlayStartTime; }
    double& playEndTime() { return fMaxPlayEndTime; }
    char const* absStartTime() const; // null when the range is not absolute
    char const* absEndTime() const;
    float& scale() { return fScale; }
    float& speed() { return fSpeed; }
    // The whole attribute value of a session-level "a=name:value" line; empty when absent.
    char const* attributeValue(char const* name) const;

    Boolean isMediaSession() const override;

    // Called for each "m=" line; a derived session makes its own kind of subsession.
    virtual MediaSubsession* createNewMediaSubsession();

    // What makes a subsession's receiving objects in place of the payload readers' factory (a
    // seam for tests and tools); same contract as createSourceObjects below.
    typedef std::function<Boolean(MediaSubsession& subsession, Groupsock* rtpGroupsock, Groupsock* rtcpGroupsock,
                                  int useSpecialRTPoffset)>
        SourceFactory;
    void setSourceFactory(SourceFactory factory) { fSourceFactory = std::move(factory); }

protected:
    explicit MediaSession(UsageEnvironment& env);
    ~MediaSession() override;

    Boolean initializeWithSDP(char const* sdpDescription);

    friend class MediaSubsessionIterator;
    friend class MediaSubsession;
    MediaSubsession* fSubsessionsHead = nullptr;
    MediaSubsession* fSubsessionsTail = nullptr;

    std::string fSessionName;
    std::string fSessionDescription;
    std::string fControlPath;
    std::string fConnectionEndpointName;
    std::string fAbsStartTime;
    std::string fAbsEndTime;
    std::map<std::string, std::string> fAttributes; // session-level, names as written
    double fMaxPlayStartTime = 0.0;
    double fMaxPlayEndTime = 0.0;
    float fScale = 1.0f;
    float fSpeed = 1.0f;
    SourceFactory fSourceFactory;
};

class MediaSubsessionIterator {
public:
    explicit MediaSubsessionIterator(MediaSession const& session);
    MediaSubsession* next(); // null at the end
    void reset();

private:
    MediaSession const& fOurSession;
    MediaSubsession* fNextPtr;
};

// What the server said of one subsession in its SETUP and PLAY responses.
struct SubsessionServerInfo {
    std::string sessionId;
    sockaddr_storage serverAddress{};
    socklen_t serverAddressLength = 0;
    uint16_t serverRtpPort = 0; // host order, 0 = none
    uint16_t serverRtcpPort = 0;
    bool interleaved = false;
    uint8_t rtpChannelId = 0;
    uint8_t rtcpChannelId = 1;
    bool ssrcKnown = false;
    uint32_t ssrc = 0;
};

// One "m=" line. initiate() makes the receiving objects through the payload readers' factory, a
// function declared in "RTPSourceFactory.hh" next to the readers:
//   Boolean createSourceObjects(MediaSubsession& subsession, Groupsock* rtpGroupsock,
//                               Groupsock* rtcpGroupsock, int useSpecialRTPoffset);
// It makes, by codecName(), rtpPayloadFormat() and rtpTimestampFrequency(), the RTP source (or, for
// a send-only line, the RTP sink) and the RTCP instance, and hands them over with setSourceObjects.
// The groupsocks are null when the packets travel over the RTSP connection (interleaved); the
// objects are then fed and made to send through the interfaces of "InterleavedChannel.hh".
class MediaSubsession {
public:
    MediaSession& parentSession() { return fParent; }
    MediaSession const& parentSession() const { return fParent; }

    // "video", "audio", "application", ...; a send-only audio line reads "audio_sendonly".
    char const* mediumName() const { return fMediumName.c_str(); }
    char const* codecName() const { return fCodecName.c_str(); } // upper case
    char const* protocolName() const { return fProtocolName.c_str(); }
    char const* controlPath() const { return fControlPath.c_str(); }
    unsigned char rtpPayloadFormat() const { return fRTPPayloadFormat; }
    unsigned rtpTimestampFrequency() const { return fRTPTimestampFrequency; }
    unsigned numChannels() const { return fNumChannels; }
    unsigned short clientPortNum() const { return fClientPortNum; } // host order
    char const* savedSDPLines() const { return fSavedSDPLines.c_str(); }
    Boolean isSendOnly() const { return fSendOnly; } // the line said a=sendonly
    Boolean isRecvOnly() const { return fRecvOnly; }
    unsigned bandwidth() const { return fBandwidth; } // kbit/s from b=AS, 0 when none

    // The fmtp parameters of the subsession's payload format, looked up without regard to case:
    // the value, or an empty text when absent.
    char const* attrVal_str(char const* attrName) const;
    unsigned attrVal_int(char const* attrName) const; // 0 when absent or not a number
    Boolean attrVal_bool(char const* attrName) const; // value "1" (or non-zero number)
    char const* fmtp_config() const { return attrVal_str("config"); }
    char const* fmtp_spropparametersets() const { return attrVal_str("sprop-parameter-sets"); }
    char const* fmtp_spropvps() const { return attrVal_str("sprop-vps"); }
    char const* fmtp_spropsps() const { return attrVal_str("sprop-sps"); }
    char const* fmtp_sproppps() const { return attrVal_str("sprop-pps"); }
    char const* fmtp_mode() const { return attrVal_str("mode"); }

    double playStartTime() const;
    double playEndTime() const;
    float scale() const { return fScale; }
    float speed() const { return fSpeed; }

    // Normal play time (seconds into the presentation) of a unit's presentation time: from the PLAY
    // range start and the first RTCP-synchronised presentation time; 0 until RTCP synchronisation.
    double getNormalPlayTime(struct timeval const& presentationTime);

    // Makes the receiving (or, for a send-only line, sending) objects. 'useSpecialRTPoffset' is
    // passed to payload readers that accept one (-1: none). False when they cannot be made (the
    // result message says why).
    virtual Boolean initiate(int useSpecialRTPoffset = -1);
    Boolean isInitiated() const { return fReadSource != nullptr || fSink != nullptr; }
    // Closes what initiate made.
    virtual void deInitiate();

    FramedSource* readSource() const { return fReadSource; }
    RTPSource* rtpSource() const { return fRTPSource; }
    Medium* rtcpInstance() const { return fRTCPInstance; }
    MediaSink* sink() const { return fSink; }
    Groupsock* rtpGroupsock() const { return fRTPGroupsock; }
    Groupsock* rtcpGroupsock() const { return fRTCPGroupsock; }

    // Filled from the SETUP response, and from RTP-Info of the PLAY response.
    SubsessionServerInfo& serverInfo() { return fServerInfo; }
    char const* sessionId() const { return fServerInfo.sessionId.c_str(); }
    struct RtpInfo {
        bool infoIsNew = false;
        bool seqNumKnown = false;
        bool timestampKnown = false;
        uint16_t seqNum = 0;
        uint32_t timestamp = 0;
    } rtpInfo;
    // Set by the PLAY response (range start and end; -1 when the end is open).
    void setPlayRange(double start, double end)
    {
        fPlayStartTime = start;
        fPlayEndTime = end;
    }
    void setScale(float s) { fScale = s; }
    void setSpeed(float s) { fSpeed = s; }

    // For the payload readers' factory (see RTPSourceFactory.hh): hands over the objects it made.
    // Everything given is owned from then on and closed with the subsession (each object once).
    // 'read' is the source units are taken from ('rtp' itself, or a framer reading from it); 'rtp'
    // the RTP source (R derives from RTPSource); 'rtcp' the RTCP instance; 'sink' the RTP sink of a
    // send-only line. Over an interleaved transport the subsession feeds 'rtp' through
    // transport::IPacketReceiver and 'rtcp' through transport::IReportReceiver, and makes 'rtcp' and
    // 'sink' send through transport::IInterleavedOutput, when they implement those interfaces.
    template <class R> void setSourceObjects(FramedSource* read, R* rtp, Medium* rtcp, MediaSink* sink = nullptr)
    {
        fReadSource = read;
        fRTPSource = rtp;
        fRTPSourceMedium = rtp;
        fRTCPInstance = rtcp;
        fSink = sink;
    }

    // The same for a receiver that is no RTPSource (tools, tests): 'read' takes the packets.
    void setReceiveObjects(FramedSource* read, Medium* rtcp = nullptr, MediaSink* sink = nullptr)
    {
        fReadSource = read;
        fRTPSource = nullptr;
        fRTPSourceMedium = nullptr;
        fRTCPInstance = rtcp;
        fSink = sink;
    }

    // A unit-size hint for payload readers: 0 = the reader's default.
    unsigned receiveBufferSizeHint = 0;

    virtual ~MediaSubsession();

protected:
    friend class MediaSession;
    friend class MediaSubsessionIterator;
    explicit MediaSubsession(MediaSession& parent);

    Boolean parseMediaLine(char const* line);
    void parseAttributeLine(char const* line);
    void applyStaticPayloadFormat();

    // Makes the RTP/RTCP socket pair (even/odd ports). False when none could be bound.
    Boolean createGroupsocks();
    // The common part of initiate: sockets when 'useUdp', then the factory.
    Boolean initiateObjects(bool useUdp, int useSpecialRTPoffset);
    MediaSession& fParent;
    MediaSubsession* fNext = nullptr;

    std::string fMediumName;
    std::string fProtocolName;
    std::string fCodecName;
    std::string fControlPath;
    std::string fConnectionEndpointName;
    std::string fSavedSDPLines;
    std::map<std::string, std::string> fAttributes; // fmtp parameters, keys lower case
    unsigned short fClientPortNum = 0;
    unsigned char fRTPPayloadFormat = 0xFF;
    bool fPayloadFormatKnown = false;
    unsigned fRTPTimestampFrequency = 0;
    unsigned fNumChannels = 1;
    unsigned fBandwidth = 0;
    Boolean fSendOnly = False;
    Boolean fRecvOnly = False;
    double fPlayStartTime = 0.0;
    double fPlayEndTime = 0.0;
    float fScale = 1.0f;
    float fSpeed = 1.0f;

    SubsessionServerInfo fServerInfo;
    Groupsock* fRTPGroupsock = nullptr;
    Groupsock* fRTCPGroupsock = nullptr;
    FramedSource* fReadSource = nullptr;
    RTPSource* fRTPSource = nullptr;
    Medium* fRTPSourceMedium = nullptr;
    Medium* fRTCPInstance = nullptr;
    MediaSink* fSink = nullptr;

    bool fNptBaseKnown = false;
    double fNptBasePts = 0.0;
};
