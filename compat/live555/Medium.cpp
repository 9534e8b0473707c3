/*
 * Keeps media objects in a table hung on their environment, under generated names, and finds or
 * closes them by name. The constructor creates the table on first use and the destructor frees it
 * with its last entry, so both work on the same environment pointer. Closing by name goes through
 * the lookup and then the pointer overload, which either deletes the medium or leaves that to its
 * outermost BusyGuard.
 */
#include "Medium.hh"

#include <cstdio>
#include <map>
#include <string>

namespace {

// The named media of one environment; lives in UsageEnvironment::liveMediaPriv while not empty.
struct MediaTable {
    std::map<std::string, Medium*> byName;
    unsigned nameCounter = 0;
};

MediaTable* tableOf(UsageEnvironment& env, bool create)
{
    auto* table = static_cast<MediaTable*>(env.liveMediaPriv);
    if (table == nullptr && create) {
        table = new MediaTable();
        env.liveMediaPriv = table;
    }
    return table;
}

} // namespace

Medium::Medium(UsageEnvironment& env)
    : fEnviron(env)
{
    MediaTable* table = tableOf(env, true);
    // The counter only goes up, so a closed medium's name is not given out again while the table
    // lives; a fresh table starts at liveMedia0.
    snprintf(fMediumName, mediumNameMaxLen, "liveMedia%u", table->nameCounter++);
    table->byName[fMediumName] = this;
}

Medium::~Medium()
{
    MediaTable* table = tableOf(fEnviron, false);
    if (table == nullptr)
        return;
    table->byName.erase(fMediumName);
    if (table->byName.empty()) {
        delete table;
        fEnviron.liveMediaPriv = nullptr;
    }
    // A task left scheduled could fire for a medium that is already gone.
    if (fNextTask)
        fEnviron.taskScheduler().unscheduleDelayedTask(fNextTask);
}

Boolean Medium::lookupByName(UsageEnvironment& env, char const* mediumName, Medium*& resultMedium)
{
    resultMedium = nullptr;
    MediaTable* table = tableOf(env, false);
    if (table == nullptr || mediumName == nullptr) {
        env.setResultMsg("Medium ", mediumName ? mediumName : "(null)", " does not exist");
        return False;
    }
    auto found = table->byName.find(mediumName);
    // A medium waiting for its deferred delete is still in the table, but is reported as missing.
    if (found == table->byName.end() || found->second->fClosePending) {
        env.setResultMsg("Medium ", mediumName, " does not exist");
        return False;
    }
    resultMedium = found->second;
    return True;
}

void Medium::close(UsageEnvironment& env, char const* mediumName)
{
    Medium* medium = nullptr;
    if (lookupByName(env, mediumName, medium))
        close(medium);
}

void Medium::close(Medium* medium)
{
    if (medium == nullptr || medium->fClosePending)
        return;
    if (medium->fBusyDepth > 0) {
        // Inside one of its own calls out: the outermost BusyGuard deletes it.
        medium->fClosePending = True;
        return;
    }
    delete medium;
}

Boolean Medium::isSource() const
{
    return False;
}
Boolean Medium::isSink() const
{
    return False;
}
Boolean Medium::isRTCPInstance() const
{
    return False;
}
Boolean Medium::isRTSPClient() const
{
    return False;
}
Boolean Medium::isRTSPServer() const
{
    return False;
}
Boolean Medium::isMediaSession() const
{
    return False;
}
Boolean Medium::isServerMediaSession() const
{
    return False;
}
