/*
 * Joins the multi-framed RTP source to a NAL unit payload reader that lives inside the object. The
 * constructor is protected, so users go through createNew, and unitFlags supplies the flags from a
 * look at the unit's bytes.
 */
#pragma once
// H.264 over RTP (RFC 6184): NAL units one at a time, without start code.

#include "MultiFramedRTPSource.hh"
#include "RTPPayloadNAL.hh"

class H264VideoRTPSource : public MultiFramedRTPSource {
public:
    static H264VideoRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                         unsigned rtpTimestampFrequency = 90000);
    char const* MIMEtype() const override;

protected:
    H264VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                       unsigned rtpTimestampFrequency);
    ext::FrameFlags unitFlags(unsigned char const* unit, unsigned size) const override;

private:
    // Destroyed before the base class part, so the base destructor must not use it.
    NALUnitPayloadReader fNALReader;
};
