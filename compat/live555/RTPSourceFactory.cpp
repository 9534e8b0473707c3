/*
 * Turns the description of a subsession into live objects. A send-only subsession gets a sink and
 * returns early; otherwise the codec name, compared without case, selects a payload reader, and
 * names not listed fall to SimpleRTPSource. The source or sink is made first because the RTCP
 * instance takes it as an argument, and setSourceObjects then hands the whole set to the
 * subsession.
 */
#include "RTPSourceFactory.hh"

#include "H264VideoRTPSource.hh"
#include "H265VideoRTPSource.hh"
#include "JPEGVideoRTPSource.hh"
#include "MPEG4ESVideoRTPSource.hh"
#include "MPEG4GenericRTPSource.hh"
#include "RTCP.hh"
#include "RTPSink.hh"
#include "SimpleRTPSource.hh"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

// A null 'a' matches nothing, so a missing medium or codec name falls through the comparisons; 'b'
// must not be null.
bool is(char const* a, char const* b)
{
    return a != nullptr && strcasecmp(a, b) == 0;
}

MPEG4GenericConfig genericConfig(MediaSubsession& s)
{
    MPEG4GenericConfig c;
    c.sizeLength = s.attrVal_int("sizelength");
    c.indexLength = s.attrVal_int("indexlength");
    c.indexDeltaLength = s.attrVal_int("indexdeltalength");
    c.ctsDeltaLength = s.attrVal_int("ctsdeltalength");
    c.dtsDeltaLength = s.attrVal_int("dtsdeltalength");
    c.randomAccessIndication = s.attrVal_int("randomaccessindication") != 0;
    c.streamStateIndication = s.attrVal_int("streamstateindication");
    c.auxiliaryDataSizeLength = s.attrVal_int("auxiliarydatasizelength");
    char const* mode = s.fmtp_mode();
    bool aac = mode != nullptr && (strcasecmp(mode, "AAC-hbr") == 0 || strcasecmp(mode, "AAC-lbr") == 0);
    // Only a missing or zero sizelength brings in the fixed sizes, and they then replace the index
    // lengths read above too. For AAC-hbr 13 + 3 bits make a 2-byte AU header, for AAC-lbr 6 + 2
    // bits make one byte.
    if (aac && c.sizeLength == 0) {
        // The AAC modes fix these sizes (RFC 3640 sections 3.3.5 and 3.3.6).
        bool hbr = strcasecmp(mode, "AAC-hbr") == 0;
        c.sizeLength = hbr ? 13 : 6;
        c.indexLength = c.indexDeltaLength = hbr ? 3 : 2;
    }
    return c;
}

} // namespace

Boolean createSourceObjects(MediaSubsession& subsession, Groupsock* rtpGroupsock, Groupsock* rtcpGroupsock,
                            int useSpecialRTPoffset)
{
    UsageEnvironment& env = subsession.parentSession().envir();
    char const* codec = subsession.codecName();
    char const* medium = subsession.mediumName();
    unsigned char pt = subsession.rtpPayloadFormat();
    unsigned freq = subsession.rtpTimestampFrequency();
    bool video = is(medium, "video");
    // Without a clock rate the usual RTP ones are assumed: 90000 Hz for video, 8000 Hz for
    // everything else.
    if (freq == 0)
        freq = video ? 90000 : 8000;

    if (is(medium, "audio_sendonly") || subsession.isSendOnly()) {
        SimpleRTPSink* sink =
            SimpleRTPSink::createNew(env, rtpGroupsock, pt, freq, "audio", codec, subsession.numChannels());
        RTCPInstance* rtcp =
            RTCPInstance::createNew(env, rtcpGroupsock, subsession.bandwidth(), nullptr, sink, nullptr);
        subsession.setSourceObjects<RTPSource>(nullptr, nullptr, rtcp, sink);
        return True;
    }

    MultiFramedRTPSource* source = nullptr;
    if (is(codec, "H264")) {
        source = H264VideoRTPSource::createNew(env, rtpGroupsock, pt, freq);
    } else if (is(codec, "H265")) {
        // In RFC 7798 a sprop-max-don-diff above 0 means that payloads carry decoding order
        // numbers; a positive sprop-depack-buf-nalus is taken here as the same signal.
        bool don =
            subsession.attrVal_int("sprop-max-don-diff") > 0 || subsession.attrVal_int("sprop-depack-buf-nalus") > 0;
        source = H265VideoRTPSource::createNew(env, rtpGroupsock, pt, don, freq);
    } else if (is(codec, "JPEG")) {
        source = JPEGVideoRTPSource::createNew(env, rtpGroupsock, pt, freq);
    } else if (is(codec, "MP4V-ES")) {
        source = MPEG4ESVideoRTPSource::createNew(env, rtpGroupsock, pt, freq);
    } else if (is(codec, "MPEG4-GENERIC")) {
        source = MPEG4GenericRTPSource::createNew(env, rtpGroupsock, pt, freq, medium, subsession.fmtp_mode(),
                                                  genericConfig(subsession));
    } else {
        // Audio packets are units by themselves; other media run up to the marker bit.
        std::string mime = std::string(medium != nullptr ? medium : "") + "/" + (codec != nullptr ? codec : "");
        bool perPacket = is(medium, "audio");
        // A negative offset counts as 0; converted to unsigned as it is, it would become a huge
        // number.
        unsigned offset = useSpecialRTPoffset > 0 ? static_cast<unsigned>(useSpecialRTPoffset) : 0;
        source = SimpleRTPSource::createNew(env, rtpGroupsock, pt, freq, mime.c_str(), offset, !perPacket);
    }
    // Tested before the RTCP instance is made, so a failure leaves the subsession's objects unset
    // and no RTCP instance behind.
    if (source == nullptr) {
        env.setResultMsg("RTP payload format unknown or not supported");
        return False;
    }
    RTCPInstance* rtcp = RTCPInstance::createNew(env, rtcpGroupsock, subsession.bandwidth(), nullptr, nullptr, source);
    subsession.setSourceObjects<MultiFramedRTPSource>(source, source, rtcp);
    return True;
}
