// The concrete RTP sources: each binds one payload reader to the receiving engine.

#include "H264VideoRTPSource.hh"
#include "H265VideoRTPSource.hh"
#include "JPEGVideoRTPSource.hh"
#include "MPEG4ESVideoRTPSource.hh"
#include "MPEG4GenericRTPSource.hh"
#include "SimpleRTPSource.hh"

// H.264

H264VideoRTPSource* H264VideoRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                  unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency)
{
    // The new source is returned as a raw pointer; nothing is kept here that would free it.
    return new H264VideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

H264VideoRTPSource::H264VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                       unsigned rtpTimestampFrequency)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency),
      fNALReader(NALUnitPayloadReader::Codec::H264)
{
    // The reader is a member of this object, so the pointer handed over stays valid only as long
    // as the source itself.
    setPayloadReader(&fNALReader);
    // One unit is a single NAL unit, and a picture may consist of several of them.
    setUnitsArePictureParts(true);
}

char const* H264VideoRTPSource::MIMEtype() const
{
    return "video/H264";
}

ext::FrameFlags H264VideoRTPSource::unitFlags(unsigned char const* unit, unsigned size) const
{
    // The low five bits are the NAL unit type, and 5 is an IDR slice: 0x65 gives 5 and is flagged,
    // 0x41 gives 1 and is not. Parameter sets such as 0x67 (type 7) are not flagged either. The
    // size test comes first so that an empty unit is never read.
    return size >= 1 && (unit[0] & 0x1F) == 5 ? ext::FrameFlagKeyFrame : ext::FrameFlagNone;
}

// H.265

H265VideoRTPSource* H265VideoRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                  unsigned char rtpPayloadFormat, Boolean expectDONFields,
                                                  unsigned rtpTimestampFrequency)
{
    return new H265VideoRTPSource(env, RTPgs, rtpPayloadFormat, expectDONFields, rtpTimestampFrequency);
}

// expectDONFields has to match what the sender does. When it is set, the reader takes two bytes
// after the header of a single NAL unit as a decoding order number and removes them; when it is
// not, those bytes stay in the unit.
H265VideoRTPSource::H265VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                       Boolean expectDONFields, unsigned rtpTimestampFrequency)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency),
      fNALReader(NALUnitPayloadReader::Codec::H265, expectDONFields)
{
    setPayloadReader(&fNALReader);
    setUnitsArePictureParts(true);
}

char const* H265VideoRTPSource::MIMEtype() const
{
    return "video/H265";
}

ext::FrameFlags H265VideoRTPSource::unitFlags(unsigned char const* unit, unsigned size) const
{
    // An empty unit has no header byte to take the type from.
    if (size < 1)
        return ext::FrameFlagNone;
    // H.265 keeps the type in bits 1 to 6 of the first byte: 0x26 gives 19, an IDR picture inside
    // the range below, while 0x40 gives 32, a video parameter set outside it.
    unsigned type = (unit[0] >> 1) & 0x3F;
    return type >= 16 && type <= 21 ? ext::FrameFlagKeyFrame : ext::FrameFlagNone; // IRAP pictures
}

// JPEG

JPEGVideoRTPSource* JPEGVideoRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                  unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency)
{
    return new JPEGVideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

JPEGVideoRTPSource::JPEGVideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                       unsigned rtpTimestampFrequency)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency)
{
    // setUnitsArePictureParts is not called as it is for H.264 and H.265, because this reader
    // joins the fragments and delivers a whole picture as one unit.
    setPayloadReader(&fJPEGReader);
}

char const* JPEGVideoRTPSource::MIMEtype() const
{
    return "video/JPEG";
}
Boolean JPEGVideoRTPSource::isJPEGVideoSource() const
{
    return True;
}

// Each JPEG picture is coded without reference to others, so decoding can start at any of them and
// the bytes need not be looked at.
ext::FrameFlags JPEGVideoRTPSource::unitFlags(unsigned char const*, unsigned) const
{
    return ext::FrameFlagKeyFrame;
}

// MPEG-4 visual

MPEG4ESVideoRTPSource* MPEG4ESVideoRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                        unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency)
{
    return new MPEG4ESVideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

MPEG4ESVideoRTPSource::MPEG4ESVideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                             unsigned rtpTimestampFrequency)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency),
      fESReader(true, true)
{
    // Registered in the body, when the base class and the reader member have both been
    // constructed.
    setPayloadReader(&fESReader);
}

char const* MPEG4ESVideoRTPSource::MIMEtype() const
{
    return "video/MP4V-ES";
}

// mpeg4-generic

MPEG4GenericRTPSource* MPEG4GenericRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                        unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency,
                                                        char const* mediumName, char const* mode, unsigned sizeLength,
                                                        unsigned indexLength, unsigned indexDeltaLength)
{
    // Only the three header field widths are taken from the arguments; other settings keep the
    // defaults of MPEG4GenericConfig. A caller that needs to change those uses the overload that
    // takes a config.
    MPEG4GenericConfig config;
    config.sizeLength = sizeLength;
    config.indexLength = indexLength;
    config.indexDeltaLength = indexDeltaLength;
    // The config argument selects the other overload, so both ways of creating a source end in the
    // same constructor call.
    return createNew(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, mediumName, mode, config);
}

MPEG4GenericRTPSource* MPEG4GenericRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                        unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency,
                                                        char const* mediumName, char const* mode,
                                                        MPEG4GenericConfig const& config)
{
    return new MPEG4GenericRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, mediumName, mode, config);
}

// A null mediumName counts as "audio", giving "audio/MPEG4-GENERIC"; "video" gives
// "video/MPEG4-GENERIC". A null mode becomes an empty string, since a std::string must not be
// built from a null pointer. Both texts are copied, so the caller's strings may go away
// afterwards.
MPEG4GenericRTPSource::MPEG4GenericRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                             unsigned rtpTimestampFrequency, char const* mediumName, char const* mode,
                                             MPEG4GenericConfig const& config)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency),
      fAUReader(config),
      fMIMEType(std::string(mediumName != nullptr ? mediumName : "audio") + "/MPEG4-GENERIC"),
      fMode(mode != nullptr ? mode : "")
{
    setPayloadReader(&fAUReader);
}

char const* MPEG4GenericRTPSource::MIMEtype() const
{
    // The pointer refers to this object's own string, so a caller must not keep it beyond the life
    // of the source.
    return fMIMEType.c_str();
}

// Simple formats

SimpleRTPSource* SimpleRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                            unsigned rtpTimestampFrequency, char const* mimeTypeString, unsigned offset,
                                            Boolean doNormalMBitRule)
{
    return new SimpleRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, mimeTypeString, offset,
                               doNormalMBitRule);
}

// offset and doNormalMBitRule concern only the payload reader; the base class is not given them. A
// null MIME type is stored as an empty string, so MIMEtype() returns "" and not null.
SimpleRTPSource::SimpleRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                 unsigned rtpTimestampFrequency, char const* mimeTypeString, unsigned offset,
                                 Boolean doNormalMBitRule)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency),
      fReaderImpl(offset, doNormalMBitRule),
      fMIMEType(mimeTypeString != nullptr ? mimeTypeString : "")
{
    setPayloadReader(&fReaderImpl);
}

char const* SimpleRTPSource::MIMEtype() const
{
    // Points into the stored copy and is valid no longer than the source.
    return fMIMEType.c_str();
}
