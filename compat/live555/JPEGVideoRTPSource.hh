/*
 * Joins the multi-framed RTP source to a JPEG payload reader that lives inside the object. Users
 * go through createNew, since the constructor is protected.
 */
#pragma once
// JPEG over RTP (RFC 2435): whole pictures with their JPEG headers rebuilt.

#include "MultiFramedRTPSource.hh"
#include "RTPPayloadJPEG.hh"

class JPEGVideoRTPSource : public MultiFramedRTPSource {
public:
    // The defaults are the static JPEG assignment of RFC 3551: payload type 26 with a 90000 Hz
    // clock.
    static JPEGVideoRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat = 26,
                                         unsigned rtpTimestampFrequency = 90000);
    char const* MIMEtype() const override;
    Boolean isJPEGVideoSource() const override;

protected:
    JPEGVideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                       unsigned rtpTimestampFrequency);
    ext::FrameFlags unitFlags(unsigned char const* unit, unsigned size) const override;

private:
    // Destroyed before the base class part, so the base destructor must not use it.
    JPEGPayloadReader fJPEGReader;
};
