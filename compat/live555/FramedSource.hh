#pragma once

#include <cstdint>
#include <sys/time.h>

#include "MediaSource.hh"

namespace ext {
// What the extended frame callback says of a unit besides its times.
typedef uint32_t FrameFlags;
enum : FrameFlags {
    FrameFlagNone = 0,
    FrameFlagMarker = 1u << 0,           // the unit ended with the RTP marker bit
    FrameFlagRtcpSynchronized = 1u << 1, // the presentation time is RTCP-synchronised
    FrameFlagDiscontinuity = 1u << 2,    // packets were lost before this unit
    FrameFlagKeyFrame = 1u << 3,         // the payload reader recognised a key unit
};
} // namespace ext

// A source that gives discrete units ("frames") on request, one per getNextFrame.
//
// The pump never recurses: a getNextFrame made inside the frame callback is taken up after the
// callback returns, in the loop of the outermost delivery.
class FramedSource : public MediaSource {
public:
    static Boolean lookupByName(UsageEnvironment& env, char const* sourceName, FramedSource*& resultSource);

    typedef void(afterGettingFunc)(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    // The extended form: also a second time (the RTCP-derived or sender time of the unit, zero when
    // unknown) and the unit's flags.
    typedef void(afterGettingFuncExt)(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                      struct timeval presentationTime, unsigned durationInMicroseconds,
                                      struct timeval secondTime, ext::FrameFlags flags);
    typedef void(onCloseFunc)(void* clientData);
    // Called for an RTP header extension of a unit: (client data, data, size, profile); the result is
    // the number of extension bytes consumed.
    typedef unsigned(extensionDataFunc)(void* clientData, unsigned char const* data, unsigned size, uint16_t profile);

    void getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFunc,
                      void* afterGettingClientData, onCloseFunc* onCloseFunc, void* onCloseClientData);
    void getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFuncExt* afterGettingFunc,
                      void* afterGettingClientData, onCloseFunc* onCloseFunc, void* onCloseClientData);
    void setExtensionDataFunc(extensionDataFunc* func, void* clientData);

    static void handleClosure(void* clientData);
    void handleClosure();
    void stopGettingFrames();

    virtual unsigned maxFrameSize() const; // 0 = no limit of its own
    virtual void doGetNextFrame() = 0;
    // Extension level of this source in the extended frame protocol; sources that give second times
    // and flags of their own answer 1.
    virtual unsigned frameExtensionLevel() const;

    Boolean isCurrentlyAwaitingData() const { return fIsCurrentlyAwaitingData; }

    // Delivers the unit described by the source's fFrameSize, fNumTruncatedBytes,
    // fPresentationTime, fDurationInMicroseconds, fSecondTime and fFrameFlags to the requester.
    static void afterGetting(FramedSource* source);

    Boolean isFramedSource() const override;

protected:
    explicit FramedSource(UsageEnvironment& env);
    ~FramedSource() override;

    virtual void doStopGettingFrames();
    // For subclasses that meet an RTP header extension: the registered function's answer, or 'size'
    // when none is registered.
    unsigned handleExtensionData(unsigned char const* data, unsigned size, uint16_t profile);

    // The current request and the unit being delivered.
    unsigned char* fTo = nullptr;
    unsigned fMaxSize = 0;
    unsigned fFrameSize = 0;
    unsigned fNumTruncatedBytes = 0;
    struct timeval fPresentationTime = {0, 0};
    unsigned fDurationInMicroseconds = 0;
    struct timeval fSecondTime = {0, 0};
    ext::FrameFlags fFrameFlags = ext::FrameFlagNone;

private:
    void request(unsigned char* to, unsigned maxSize);

    afterGettingFunc* fAfterGettingFunc = nullptr;
    afterGettingFuncExt* fAfterGettingFuncExt = nullptr;
    void* fAfterGettingClientData = nullptr;
    onCloseFunc* fOnCloseFunc = nullptr;
    void* fOnCloseClientData = nullptr;
    extensionDataFunc* fExtensionDataFunc = nullptr;
    void* fExtensionClientData = nullptr;
    Boolean fIsCurrentlyAwaitingData = False;
    unsigned fDeliveryDepth = 0;
    Boolean fRequestDeferred = False;
};
