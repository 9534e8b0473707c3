#pragma once
// mpeg4-generic over RTP (RFC 3640, e.g. AAC-hbr): access units one at a time, without their
// AU headers.

#include "MultiFramedRTPSource.hh"
#include "RTPPayloadAAC.hh"

#include <string>

class MPEG4GenericRTPSource : public MultiFramedRTPSource {
public:
    static MPEG4GenericRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                            unsigned rtpTimestampFrequency, char const* mediumName, char const* mode,
                                            unsigned sizeLength, unsigned indexLength, unsigned indexDeltaLength);
    // With every AU header field of the fmtp line.
    static MPEG4GenericRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                            unsigned rtpTimestampFrequency, char const* mediumName, char const* mode,
                                            MPEG4GenericConfig const& config);
    char const* MIMEtype() const override;

protected:
    MPEG4GenericRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                          unsigned rtpTimestampFrequency, char const* mediumName, char const* mode,
                          MPEG4GenericConfig const& config);

private:
    MPEG4GenericPayloadReader fAUReader;
    std::string fMIMEType;
    std::string fMode;
};
