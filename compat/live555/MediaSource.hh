/*
 * Common base of media sources, which adds virtual type queries to Medium. Code holding a plain
 * MediaSource asks these before downcasting, as MediaSink does with isFramedSource() before it
 * treats a source as a FramedSource.
 */
#pragma once

#include "Medium.hh"

class MediaSource : public Medium {
public:
    static Boolean lookupByName(UsageEnvironment& env, char const* sourceName, MediaSource*& resultSource);

    Boolean isSource() const override;
    virtual Boolean isFramedSource() const;
    virtual Boolean isRTPSource() const;
    virtual Boolean isMPEG1or2VideoStreamFramer() const;
    virtual Boolean isMPEG4VideoStreamFramer() const;
    virtual Boolean isH264VideoStreamFramer() const;
    virtual Boolean isH265VideoStreamFramer() const;
    virtual Boolean isDVVideoStreamFramer() const;
    virtual Boolean isJPEGVideoSource() const;
    virtual Boolean isAMRAudioSource() const;
    virtual Boolean isMPEG2TransportStreamMultiplexor() const;

    // The MIME type of what the source gives, when it knows it.
    virtual char const* MIMEtype() const;
    virtual void getAttributes() const;

protected:
    explicit MediaSource(UsageEnvironment& env)
        : Medium(env)
    {
    }
    // Being protected, it keeps outside code from deleting a source through a MediaSource pointer.
    ~MediaSource() override = default;
};
