#pragma once

#include "FramedSource.hh"

class MediaSink : public Medium {
public:
    static Boolean lookupByName(UsageEnvironment& env, char const* sinkName, MediaSink*& resultSink);

    typedef void(afterPlayingFunc)(void* clientData);
    // Starts taking units from 'source'; 'afterFunc' runs when the source closes. False when the
    // sink is already playing or the source does not suit it.
    Boolean startPlaying(MediaSource& source, afterPlayingFunc* afterFunc, void* afterClientData);
    virtual void stopPlaying();

    Boolean isSink() const override;
    virtual Boolean isRTPSink() const;
    FramedSource* source() const { return fSource; }

protected:
    explicit MediaSink(UsageEnvironment& env)
        : Medium(env)
    {
    }
    ~MediaSink() override;

    virtual Boolean sourceIsCompatibleWithUs(MediaSource& source);
    virtual Boolean continuePlaying() = 0;

    static void onSourceClosure(void* clientData);
    void onSourceClosure();

    FramedSource* fSource = nullptr;

private:
    afterPlayingFunc* fAfterFunc = nullptr;
    void* fAfterClientData = nullptr;
};
