#pragma once
// MPEG-4 visual elementary streams over RTP (RFC 3016): one unit per marker-terminated run.

#include "MultiFramedRTPSource.hh"

class MPEG4ESVideoRTPSource : public MultiFramedRTPSource {
public:
    static MPEG4ESVideoRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                            unsigned rtpTimestampFrequency = 90000);
    char const* MIMEtype() const override;

protected:
    MPEG4ESVideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                          unsigned rtpTimestampFrequency);

private:
    SimplePayloadReader fESReader;
};
