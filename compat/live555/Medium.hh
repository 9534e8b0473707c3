#pragma once

#include "UsageEnvironment.hh"

// Base of every named media object (sources, sinks, RTCP instances, clients, sessions).
//
// Closing: Medium::close deletes the object at once, except while the object is inside a call out
// to its user (a frame callback, a response handler, a socket handler of its own). Then it is only
// marked and deleted when that outermost call returns. Every entry point from the scheduler into a
// medium (socket handler, delayed task, trigger handler) and every call out to user code holds a
// Medium::BusyGuard for its whole length, as the last object of its scope, and touches no member
// after the call out when closePending() is true.
class Medium {
public:
    static Boolean lookupByName(UsageEnvironment& env, char const* mediumName, Medium*& resultMedium);
    static void close(UsageEnvironment& env, char const* mediumName);
    static void close(Medium* medium);

    UsageEnvironment& envir() const { return fEnviron; }
    char const* name() const { return fMediumName; }

    virtual Boolean isSource() const;
    virtual Boolean isSink() const;
    virtual Boolean isRTCPInstance() const;
    virtual Boolean isRTSPClient() const;
    virtual Boolean isRTSPServer() const;
    virtual Boolean isMediaSession() const;
    virtual Boolean isServerMediaSession() const;

    // True once close() was called on a medium that was busy; it is deleted when it is free.
    Boolean closePending() const { return fClosePending; }

    class BusyGuard {
    public:
        explicit BusyGuard(Medium& medium)
            : fMedium(medium)
        {
            ++fMedium.fBusyDepth;
        }
        ~BusyGuard()
        {
            if (--fMedium.fBusyDepth == 0 && fMedium.fClosePending)
                delete &fMedium;
        }
        BusyGuard(BusyGuard const&) = delete;
        BusyGuard& operator=(BusyGuard const&) = delete;

    private:
        Medium& fMedium;
    };

protected:
    explicit Medium(UsageEnvironment& env);
    virtual ~Medium();

    TaskToken& nextTask() { return fNextTask; }
    Boolean isBusy() const { return fBusyDepth > 0; }

private:
    friend class BusyGuard;
    static constexpr unsigned mediumNameMaxLen = 30;

    UsageEnvironment& fEnviron;
    char fMediumName[mediumNameMaxLen];
    TaskToken fNextTask = nullptr;
    unsigned fBusyDepth = 0;
    Boolean fClosePending = False;
};
