#pragma once

#include "core/IDelayedExecution.h"
#include "core/IHttpRequestExecutor.h"
#include "core/DeviceTimerQueue.h"
#include "core/LoopSources.h"
#include "core/LoopWakeup.h"
#include "core/ipDevice.h"

#include "pasync.h"
#include "ptime.h"

#include <sys/select.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class TiXmlDocument;
class TiXmlElement;
class ipDevice;
class ipPluginInstance;

// A queued host request: id 1 a configuration document (IOCTL), 2 a command document or device
// data (Write); 3 is handled like 2 and 4 asks for the description. The buffer stays the host's
// until the loop releases it.
class Msg : public pt::message {
public:
    Msg(int id, const void* data, uint32_t length, uint32_t address)
        : pt::message(id),
          data(data),
          length(length),
          address(address)
    {
    }

    const void* data;
    uint32_t length;
    uint32_t address;
};

// Replaceable clocks and collaborators, so the loop can be driven pass by pass in tests.
// Empty members take the real ones.
struct ManagerSeams {
    std::function<int64_t()> steadyNow;    // monotonic clock, nanoseconds
    std::function<pt::datetime()> utcNow;  // UTC wall clock in ptypes form (ms since year 1)
    std::function<void(uint32_t)> sleepMs; // the idle sleep when no wake-up descriptor could be made
    ipcam::IDelayedExecution* delayed = nullptr;
    ipPluginInstance* instance = nullptr;
    // Taken over by the manager (deleted with it); null makes the libcurl executor.
    ipcam::IHttpRequestExecutor* requestExecutor = nullptr;
};

// The manager: the message queue that Write and IOCTL post to, the owner of the devices and of
// the request executor, and the processing loop that runs on the host's Read thread.
class ipManager : public pt::msgqueue {
public:
    static constexpr int kQueueLimit = 5000;
    static constexpr int kDeviceSlots = 256;

    ipManager(); // initialises libcurl, creates the request executor
    explicit ipManager(ManagerSeams seams);
    ~ipManager() override; // deletes devices, then the executor; releases queued host buffers

    ipManager(const ipManager&) = delete;
    ipManager& operator=(const ipManager&) = delete;

    void Open();         // modules document, Torvane.xml, description
    void RequestClose(); // sets the quit flag; after it no more messages are taken
    void Run();          // the processing loop on the calling (Read) thread, until the quit flag
    // Queues a host buffer (id 1 configuration from IOCTL, 2 command/device data from Write).
    // Waits only while 5000 messages are queued; returns false (buffer not taken) once closing.
    bool PostHostMessage(int id, const void* data, uint32_t length, uint32_t address);
    uint32_t QueuedCount() const;

    // One select pass; returns the nanoseconds spent waiting (in select or the idle sleep).
    int64_t PollOnce();
    // The descriptor that a queued host message makes readable (-1 when there is none).
    int WakeDescriptor() const { return m_wakeup.Descriptor(); }
    // One pass of the loop (messages, select pass, statistics, timing), as Run makes it.
    // The first pass (or StartRun) starts the statistics' clocks.
    void RunPass();
    void StartRun();
    bool QuitRequested() const { return m_quit.load(); }

    // Host documents.
    void ApplyConfig(TiXmlDocument& document, bool initial);
    void HandleWrite(TiXmlDocument& document);
    void SendModules();
    void SendDescription();
    void RouteToDevice(const void* data, uint32_t length, uint32_t address);

    // Has the device (1..256) served in the next pass, whatever its timer: something was handed to
    // it, or it has news (ipcam::RequestDeviceService).
    void RequestDeviceService(int number);
    // A device that holds no descriptors of its own is served (FdSet, ProcessFds, OnTimer) when its
    // timer is due and when something was handed to it, not on every pass; its sessions' sockets are
    // watched by the shared sources, which run only what is ready. This is the timer a device gets
    // unless it asks for another (and the one it holds while a pass that served it is under way).
    static constexpr int64_t kDeviceServiceNs = ipDevice::kServiceTickNs;

    // The device of a number 1..256, or null.
    ipDevice* Device(int number) const;
    ipcam::IHttpRequestExecutor& RequestExecutor() { return *m_executor; }

protected:
    void msghandler(pt::message& msg) override;

private:
    struct LoopStatistics {
        int64_t lastStatistics = 0;
        int64_t lastRequestLine = 0;
        ipcam::ScheduleQueueStatistics schedule;
        ipcam::RequestQueueStatistics requests;
        uint32_t passes = 0;
        uint32_t tooLong = 0;
        int64_t longest = INT64_MIN;
        int64_t total = 0;
    };

    int64_t SteadyNow() const;
    // How long the select may wait: until the next delayed task is due, at most a second.
    uint32_t SelectTimeoutMs();
    void Sleep(uint32_t ms);
    void QueueStatistics(int64_t t);
    void DeleteDevice(int slot);
    // Fills the sets from the devices due in this pass; returns the highest descriptor.
    int ServiceDevicesBeforeSelect(fd_set* readSet, fd_set* writeSet, fd_set* errorSet);
    // Puts a slot on the list of the next pass (once), with the reason flags given.
    void QueueService(int slot, uint8_t reasons);
    // Every device in the next pass: a host document may have changed any of them.
    void QueueAllDevices();
    // After the pass: each served device that neither holds descriptors nor has work under way gets
    // the timer it asks for.
    void SetServiceTimers();
    // Milliseconds the select may wait for the devices (at most bound): 0 while a device served for a
    // request or timer still has its ProcessFds ahead or one is queued, else until the next timer.
    uint32_t UntilServiceTickMs(uint32_t bound) const;
    static void OnDeviceServiceRequest(void* self, uint32_t device);
    void StoreSecondsPerConnect(int32_t seconds);
    void ReleaseQueuedBuffers();

    ManagerSeams m_seams;
    ipcam::IDelayedExecution& m_delayed;
    ipPluginInstance& m_instance;
    std::unique_ptr<ipcam::IHttpRequestExecutor> m_executor;
    ipcam::IHttpRequestExecutor* m_previousRegistered = nullptr;
    std::atomic<bool> m_quit{false};
    std::array<ipDevice*, kDeviceSlots> m_devices{};
    enum : uint8_t {
        kServiceRequested = 1,        // handed something, news, a host document or its timer came
        kServiceHoldsDescriptors = 2, // descriptors in the sets or work under way: every pass
        kServiceQueued = 4,           // on the next pass's list
    };
    std::array<uint8_t, kDeviceSlots> m_service{};
    // The slots of the next pass, and of this one (those whose FdSet ran), each once.
    std::array<int16_t, kDeviceSlots> m_next{};
    int m_nextCount = 0;
    std::array<int16_t, kDeviceSlots> m_pass{};
    int m_serviceCount = 0;
    bool m_passServesRequests = false;
    DeviceTimerQueue m_timers;
    ipcam::DeviceServiceHook m_previousServiceHook;
    bool m_previousLoopDrives = false;
    bool m_devicesSeen = false;
    int64_t m_lastFullTimerRun = 0;
    LoopStatistics m_stats;
    LoopWakeup m_wakeup;
    bool m_started = false;
};
