// The seven functions the host calls. They are thin: Write and IOCTL queue the host's buffer for
// the manager, Read runs its loop, the others forward to it. No exception leaves any of them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include "core/HostBoundary.h"
#include "core/HostRecords.h"
#include "core/ipManager.h"
#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"

#define TORVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// How long Unload waits for a Read still inside the loop (and for Write, IOCTL and Open calls
// in progress) before it gives up and leaves the manager alive rather than free it under them.
const std::chrono::seconds kUnloadWait(15);

const int kMsgConfiguration = 1;
const int kMsgCommand = 2;

// The boundary's own state: which manager is live and who is using it.
struct Boundary {
    std::mutex mutex;
    std::condition_variable idle;
    ipManager* manager = nullptr;
    bool accepting = false;      // Write and IOCTL may queue (cleared by Close and Unload)
    bool closeRequested = false; // RequestClose was called on the live manager
    bool reading = false;        // a Read is inside the loop
    int users = 0;               // Write, IOCTL, Open and Close calls inside the manager
};

Boundary& State()
{
    static Boundary boundary;
    return boundary;
}

// Holds the live manager for the duration of one call, so that Unload cannot free it meanwhile.
class ManagerUse {
public:
    explicit ManagerUse(bool forQueueing)
    {
        Boundary& b = State();
        std::lock_guard<std::mutex> guard(b.mutex);
        if (b.manager && (!forQueueing || b.accepting)) {
            manager = b.manager;
            ++b.users;
        }
    }
    ~ManagerUse() { Release(); }

    ManagerUse(const ManagerUse&) = delete;
    ManagerUse& operator=(const ManagerUse&) = delete;

    void Release()
    {
        if (!manager)
            return;
        manager = nullptr;
        Boundary& b = State();
        {
            std::lock_guard<std::mutex> guard(b.mutex);
            --b.users;
        }
        b.idle.notify_all();
    }

    explicit operator bool() const { return manager != nullptr; }
    ipManager* operator->() const { return manager; }

private:
    ipManager* manager = nullptr;
};

void LogException(const char* where, const std::exception* e)
{
    try {
        ipPlugin::Log(LogSevere, "%s failed: %s", where, e ? e->what() : "unknown exception");
    } catch (...) {
    }
}

void FillPluginInfo(PluginInfo* info)
{
    ipPluginInstance* instance = GetPluginInstance();
    info->pluginId = instance->GetId();
    info->infoWord1 = instance->GetInfoWord1();
    info->infoWord2 = instance->GetInfoWord2();
    info->infoConstant = kPluginInfoConstant;
    info->infoWord3 = instance->GetInfoWord3();
    info->infoFlags = kPluginInfoFlags;
}

} // namespace

TORVANE_EXPORT int32_t Load(HostInfo* hostInfo, PluginInfo* pluginInfo)
{
    try {
        if (hostInfo && hostInfo->callback)
            ipPlugin::SetHostCallback(hostInfo->callback);
        if (pluginInfo)
            FillPluginInfo(pluginInfo);

        Boundary& b = State();
        {
            std::lock_guard<std::mutex> guard(b.mutex);
            if (b.manager) {
                // A second Load without Unload keeps the live manager and its loop.
                return 0;
            }
        }
        // Without a host nothing could ever be released or reported.
        if (!ipPlugin::GetHostCallback())
            return 0;
        ipManager* created = new ipManager();
        bool installed = false;
        {
            std::lock_guard<std::mutex> guard(b.mutex);
            if (!b.manager) {
                b.manager = created;
                b.accepting = true;
                b.closeRequested = false;
                installed = true;
            }
        }
        if (!installed)
            delete created;
    } catch (const std::exception& e) {
        LogException("Load", &e);
    } catch (...) {
        LogException("Load", nullptr);
    }
    return 0;
}

TORVANE_EXPORT int32_t Unload()
{
    try {
        Boundary& b = State();
        ipManager* manager = nullptr;
        bool needClose = false;
        {
            std::lock_guard<std::mutex> guard(b.mutex);
            manager = b.manager;
            b.manager = nullptr;
            b.accepting = false;
            needClose = manager && !b.closeRequested;
            b.closeRequested = false;
        }
        if (manager) {
            // Ends a loop the host did not close and wakes producers waiting for room.
            if (needClose)
                manager->RequestClose();
            bool idle = false;
            {
                std::unique_lock<std::mutex> guard(b.mutex);
                idle = b.idle.wait_for(guard, kUnloadWait, [&] { return !b.reading && b.users == 0; });
            }
            if (idle) {
                delete manager;
            } else {
                // Freeing it now would pull it from under a running thread: leave it.
                ipPlugin::Log(LogSevere, "Unload: the processing loop did not stop; the manager is kept.");
            }
        }
        GetPluginInstance()->OnUnload();
    } catch (const std::exception& e) {
        LogException("Unload", &e);
    } catch (...) {
        LogException("Unload", nullptr);
    }
    return 0;
}

TORVANE_EXPORT int32_t Open()
{
    try {
        ManagerUse manager(false);
        if (manager)
            manager->Open();
    } catch (const std::exception& e) {
        LogException("Open", &e);
    } catch (...) {
        LogException("Open", nullptr);
    }
    return 0;
}

TORVANE_EXPORT int32_t Close()
{
    try {
        Boundary& b = State();
        ipManager* manager = nullptr;
        {
            std::lock_guard<std::mutex> guard(b.mutex);
            b.accepting = false;
            if (b.manager && !b.closeRequested) {
                b.closeRequested = true;
                manager = b.manager;
                ++b.users;
            }
        }
        if (manager) {
            struct Done {
                Boundary& b;
                ~Done()
                {
                    {
                        std::lock_guard<std::mutex> guard(b.mutex);
                        --b.users;
                    }
                    b.idle.notify_all();
                }
            } done{b};
            manager->RequestClose();
        }
    } catch (const std::exception& e) {
        LogException("Close", &e);
    } catch (...) {
        LogException("Close", nullptr);
    }
    return 0;
}

TORVANE_EXPORT int32_t Read()
{
    try {
        Boundary& b = State();
        ipManager* manager = nullptr;
        bool busy = false;
        {
            std::lock_guard<std::mutex> guard(b.mutex);
            if (b.manager && !b.reading) {
                manager = b.manager;
                b.reading = true;
            } else if (b.manager) {
                busy = true;
            }
        }
        if (busy) {
            // The loop runs without locks: a second thread must not enter it.
            ipPlugin::Log(LogError, "Plug-in Read called while the loop is already running.");
            return 0;
        }
        if (!manager)
            return 0;
        struct Leave {
            Boundary& b;
            ~Leave()
            {
                {
                    std::lock_guard<std::mutex> guard(b.mutex);
                    b.reading = false;
                }
                b.idle.notify_all();
            }
        } leave{b};
        try {
            manager->Run();
            ipPlugin::Log(LogInfo, "Plug-in Read thread exiting.");
        } catch (const std::exception& e) {
            ipPlugin::Log(LogSevere, "Plug-in Read thread exiting due to %s", e.what());
        } catch (...) {
            ipPlugin::Log(LogSevere, "Plug-in Read thread exiting due to %s", "an unknown exception");
        }
        // No loop runs any more: later buffers would never be released, and a producer waiting
        // for room would wait for good.
        bool stop = false;
        {
            std::lock_guard<std::mutex> guard(b.mutex);
            b.accepting = false;
            stop = !b.closeRequested;
            b.closeRequested = true;
        }
        if (stop)
            manager->RequestClose();
    } catch (...) {
        // Nothing may cross into the host.
    }
    return 0;
}

TORVANE_EXPORT int32_t Write(WriteRequest* request, WriteReply* reply)
{
    try {
        if (!request || !reply)
            return 0;
        if (!ipPlugin::AcceptWrite(request->address, request->length, GetPluginInstance()->GetId()))
            return 0;
        if (!request->data)
            return 0;
        uint32_t queued = 0;
        {
            ManagerUse manager(true);
            if (!manager)
                return 0;
            if (!manager->PostHostMessage(kMsgCommand, request->data, request->length, request->address))
                return 0;
            // Taken from here on, whatever happens next.
            reply->taken = 1;
            queued = manager->QueuedCount();
        }
        ipPlugin::CheckStallWarning(queued);
    } catch (const std::exception& e) {
        LogException("Write", &e);
    } catch (...) {
        LogException("Write", nullptr);
    }
    return 0;
}

TORVANE_EXPORT int32_t IOCTL(IoctlRequest* request, IoctlReply* reply)
{
    try {
        if (!request || !reply)
            return 0;
        if (!ipPlugin::AcceptIoctl(request->code, request->length) || !request->data)
            return 0;
        uint32_t queued = 0;
        {
            ManagerUse manager(true);
            if (!manager)
                return 0;
            if (!manager->PostHostMessage(kMsgConfiguration, request->data, request->length, 0))
                return 0;
            // Taken from here on, whatever happens next.
            reply->taken = 1;
            queued = manager->QueuedCount();
        }
        ipPlugin::CheckStallWarning(queued);
    } catch (const std::exception& e) {
        LogException("IOCTL", &e);
    } catch (...) {
        LogException("IOCTL", nullptr);
    }
    return 0;
}
