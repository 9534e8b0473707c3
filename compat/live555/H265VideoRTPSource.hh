#pragma once
// H.265 over RTP (RFC 7798): NAL units one at a time, without start code. expectDONFields is
// set when the stream carries decoding order numbers (sprop-max-don-diff above 0).

#include "MultiFramedRTPSource.hh"
#include "RTPPayloadNAL.hh"

class H265VideoRTPSource : public MultiFramedRTPSource {
public:
    static H265VideoRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                         Boolean expectDONFields = False, unsigned rtpTimestampFrequency = 90000);
    char const* MIMEtype() const override;

protected:
    H265VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat, Boolean expectDONFields,
                       unsigned rtpTimestampFrequency);
    ext::FrameFlags unitFlags(unsigned char const* unit, unsigned size) const override;

private:
    NALUnitPayloadReader fNALReader;
};
