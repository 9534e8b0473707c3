/*
 * Connects a sink to one framed source at a time. Starting records the source and completion
 * callback, then hands over to the derived class's continuePlaying(). Playing ends either through
 * stopPlaying(), which drops the callback unrun, or through source closure, which runs it; both
 * cancel the pending delayed task.
 */
#include "MediaSink.hh"

MediaSink::~MediaSink()
{
    // Virtual dispatch no longer reaches derived classes here, so an override of stopPlaying()
    // does not run.
    stopPlaying();
}

Boolean MediaSink::lookupByName(UsageEnvironment& env, char const* sinkName, MediaSink*& resultSink)
{
    resultSink = nullptr;
    Medium* medium;
    if (!Medium::lookupByName(env, sinkName, medium))
        return False;
    if (!medium->isSink()) {
        env.setResultMsg(sinkName, " is not a media sink");
        return False;
    }
    resultSink = static_cast<MediaSink*>(medium);
    return True;
}

Boolean MediaSink::isSink() const
{
    return True;
}
Boolean MediaSink::isRTPSink() const
{
    return False;
}

Boolean MediaSink::sourceIsCompatibleWithUs(MediaSource& source)
{
    return source.isFramedSource();
}

Boolean MediaSink::startPlaying(MediaSource& source, afterPlayingFunc* afterFunc, void* afterClientData)
{
    if (fSource != nullptr) {
        envir().setResultMsg("This sink is already being played");
        return False;
    }
    if (!sourceIsCompatibleWithUs(source)) {
        envir().setResultMsg("MediaSink::startPlaying(): source is not compatible!");
        return False;
    }
    // The cast relies on the compatibility check above; an override must still reject sources that
    // are not framed.
    fSource = static_cast<FramedSource*>(&source);
    fAfterFunc = afterFunc;
    fAfterClientData = afterClientData;
    return continuePlaying();
}

void MediaSink::stopPlaying()
{
    if (fSource)
        fSource->stopGettingFrames();
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    fSource = nullptr;
    fAfterFunc = nullptr;
}

void MediaSink::onSourceClosure(void* clientData)
{
    auto* sink = static_cast<MediaSink*>(clientData);
    if (sink)
        sink->onSourceClosure();
}

void MediaSink::onSourceClosure()
{
    BusyGuard guard(*this);
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    fSource = nullptr;
    if (fAfterFunc) {
        afterPlayingFunc* func = fAfterFunc;
        // Cleared before the call, so a callback that restarts this sink keeps its newly
        // registered function.
        fAfterFunc = nullptr;
        func(fAfterClientData);
    }
}
