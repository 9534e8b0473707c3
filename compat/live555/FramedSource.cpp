/*
 * Runs the request and delivery cycle of a source of frames and gives the default answers that
 * subclasses override. A getNextFrame call stores the buffer and the callbacks and starts
 * doGetNextFrame; the subclass fills the buffer, sets the unit's fields and calls afterGetting,
 * which hands the unit to the stored callback. The end of a stream goes through handleClosure
 * instead. A callback may close the source, so the code that calls one holds a BusyGuard, and a
 * request made inside a frame callback waits in fRequestDeferred for the delivery loop.
 */
#include "FramedSource.hh"

// MediaSource

Boolean MediaSource::lookupByName(UsageEnvironment& env, char const* sourceName, MediaSource*& resultSource)
{
    // Cleared first, so that the caller sees null on both paths that return False.
    resultSource = nullptr;
    Medium* medium;
    if (!Medium::lookupByName(env, sourceName, medium))
        return False;
    if (!medium->isSource()) {
        env.setResultMsg(sourceName, " is not a media source");
        return False;
    }
    // The cast itself checks nothing; the isSource() test above is what makes it valid.
    resultSource = static_cast<MediaSource*>(medium);
    return True;
}

// This and the tests below are defaults: a subclass overrides those that are true of it, and
// lookups rely on the answer before they cast.
Boolean MediaSource::isSource() const
{
    return True;
}
Boolean MediaSource::isFramedSource() const
{
    return False;
}
Boolean MediaSource::isRTPSource() const
{
    return False;
}
Boolean MediaSource::isMPEG1or2VideoStreamFramer() const
{
    return False;
}
Boolean MediaSource::isMPEG4VideoStreamFramer() const
{
    return False;
}
Boolean MediaSource::isH264VideoStreamFramer() const
{
    return False;
}
Boolean MediaSource::isH265VideoStreamFramer() const
{
    return False;
}
Boolean MediaSource::isDVVideoStreamFramer() const
{
    return False;
}
Boolean MediaSource::isJPEGVideoSource() const
{
    return False;
}
Boolean MediaSource::isAMRAudioSource() const
{
    return False;
}
Boolean MediaSource::isMPEG2TransportStreamMultiplexor() const
{
    return False;
}
char const* MediaSource::MIMEtype() const
{
    return "application/OCTET-STREAM";
}
void MediaSource::getAttributes() const
{
    // The answer travels in the environment's result message, which this default leaves empty.
    envir().setResultMsg("");
}

// FramedSource

FramedSource::FramedSource(UsageEnvironment& env)
    : MediaSource(env)
{
}

FramedSource::~FramedSource() = default;

Boolean FramedSource::isFramedSource() const
{
    return True;
}

Boolean FramedSource::lookupByName(UsageEnvironment& env, char const* sourceName, FramedSource*& resultSource)
{
    resultSource = nullptr;
    MediaSource* source;
    if (!MediaSource::lookupByName(env, sourceName, source))
        return False;
    if (!source->isFramedSource()) {
        env.setResultMsg(sourceName, " is not a framed source");
        return False;
    }
    resultSource = static_cast<FramedSource*>(source);
    return True;
}

void FramedSource::getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFunc,
                                void* afterGettingClientData, onCloseFunc* onCloseFunc, void* onCloseClientData)
{
    fAfterGettingFunc = afterGettingFunc;
    // One callback form is kept and the other cleared: afterGetting tries the extended form first,
    // so a leftover from an earlier request would be called in place of this one.
    fAfterGettingFuncExt = nullptr;
    fAfterGettingClientData = afterGettingClientData;
    fOnCloseFunc = onCloseFunc;
    fOnCloseClientData = onCloseClientData;
    request(to, maxSize);
}

void FramedSource::getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFuncExt* afterGettingFunc,
                                void* afterGettingClientData, onCloseFunc* onCloseFunc, void* onCloseClientData)
{
    fAfterGettingFunc = nullptr;
    fAfterGettingFuncExt = afterGettingFunc;
    fAfterGettingClientData = afterGettingClientData;
    fOnCloseFunc = onCloseFunc;
    fOnCloseClientData = onCloseClientData;
    request(to, maxSize);
}

void FramedSource::request(unsigned char* to, unsigned maxSize)
{
    // A source that is about to be deleted takes no new request, and the requester gets no
    // callback for it.
    if (closePending())
        return;
    fTo = to;
    // Without a buffer the limit is 0, so afterGetting counts the whole unit as truncated.
    fMaxSize = to ? maxSize : 0;
    // These start afresh with each request; fFrameSize and fPresentationTime do not, so the source
    // must set both for the unit it delivers.
    fNumTruncatedBytes = 0;
    fDurationInMicroseconds = 0;
    fSecondTime = {0, 0};
    fFrameFlags = ext::FrameFlagNone;
    fIsCurrentlyAwaitingData = True;
    if (fDeliveryDepth > 0) {
        // Asked from inside a frame callback: the outermost delivery takes it up after the callback
        // returns, so that a source with many units queued does not recurse once per unit.
        fRequestDeferred = True;
        return;
    }
    // A source that delivers at once may be closed by the callback while doGetNextFrame is still
    // on the stack: it is deleted only when that returns.
    BusyGuard guard(*this);
    doGetNextFrame();
}

void FramedSource::setExtensionDataFunc(extensionDataFunc* func, void* clientData)
{
    fExtensionDataFunc = func;
    fExtensionClientData = clientData;
}

unsigned FramedSource::handleExtensionData(unsigned char const* data, unsigned size, uint16_t profile)
{
    if (fExtensionDataFunc == nullptr)
        return size;
    return fExtensionDataFunc(fExtensionClientData, data, size, profile);
}

void FramedSource::afterGetting(FramedSource* source)
{
    if (source == nullptr || source->closePending())
        return;
    BusyGuard guard(*source);
    // The delivery that finds depth 0 runs the loop below. Example: the callback at depth 1 asks
    // again and is deferred; the loop calls doGetNextFrame, which may deliver at once at depth 2;
    // the request made there is deferred too and falls back to the same loop, so the stack stays
    // flat.
    bool outermost = source->fDeliveryDepth == 0;
    ++source->fDeliveryDepth;
    // Cleared before the callback, because a getNextFrame made inside it sets the flag again.
    source->fIsCurrentlyAwaitingData = False;
    // Example: fFrameSize 1500 with fMaxSize 1000 is reported as 1000 bytes, with 500 added to the
    // truncated count.
    if (source->fFrameSize > source->fMaxSize) {
        // A reader that wrote more than asked is a fault of its own; never report more than fits.
        source->fNumTruncatedBytes += source->fFrameSize - source->fMaxSize;
        source->fFrameSize = source->fMaxSize;
    }
    if (source->fAfterGettingFuncExt) {
        source->fAfterGettingFuncExt(source->fAfterGettingClientData, source->fFrameSize, source->fNumTruncatedBytes,
                                     source->fPresentationTime, source->fDurationInMicroseconds, source->fSecondTime,
                                     source->fFrameFlags);
    } else if (source->fAfterGettingFunc) {
        source->fAfterGettingFunc(source->fAfterGettingClientData, source->fFrameSize, source->fNumTruncatedBytes,
                                  source->fPresentationTime, source->fDurationInMicroseconds);
    }
    if (outermost) {
        while (source->fRequestDeferred && !source->closePending()) {
            // Cleared before the call: a source that delivers at once sets it again inside
            // doGetNextFrame, and clearing it afterwards would lose that request.
            source->fRequestDeferred = False;
            source->doGetNextFrame();
        }
    }
    --source->fDeliveryDepth;
}

// This form has the signature of an onCloseFunc, so a source can be passed as the client data;
// null is ignored.
void FramedSource::handleClosure(void* clientData)
{
    auto* source = static_cast<FramedSource*>(clientData);
    if (source)
        source->handleClosure();
}

void FramedSource::handleClosure()
{
    BusyGuard guard(*this);
    fIsCurrentlyAwaitingData = False;
    fRequestDeferred = False;
    if (fOnCloseFunc) {
        onCloseFunc* func = fOnCloseFunc;
        // Taken out before the call, so that a second closure does not report again and a handler
        // set by a new request inside the callback is not wiped.
        fOnCloseFunc = nullptr;
        func(fOnCloseClientData);
    }
}

// With the callbacks gone, a delivery that still arrives calls nobody. Clearing the deferred
// request also ends the loop in afterGetting when this is called from inside a frame callback.
void FramedSource::stopGettingFrames()
{
    fIsCurrentlyAwaitingData = False;
    fRequestDeferred = False;
    fAfterGettingFunc = nullptr;
    fAfterGettingFuncExt = nullptr;
    fOnCloseFunc = nullptr;
    doStopGettingFrames();
}

void FramedSource::doStopGettingFrames() { }

unsigned FramedSource::maxFrameSize() const
{
    return 0;
}

unsigned FramedSource::frameExtensionLevel() const
{
    return 0;
}
