/*
 * Runs all devices from a single loop. A pass first handles the queued host messages, then gathers
 * descriptors from the instance, the listed devices, the shared loop sources and the request
 * executor, waits once in select or sleep, and hands the outcome back. A device is served only
 * when its slot is on the pass's list, put there by a due timer, a request, or descriptors or work
 * held in the previous pass. PostHostMessage only queues and signals; the queued work is done by
 * the loop. Quit flag, queue and wakeup signal together end Run.
 */
#include "core/ipManager.h"

#include "core/HostDocuments.h"
#include "core/LoopSources.h"
#include "core/SocketHelpers.h"
#include "core/ipDevice.h"
#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"

#include <curl/curl.h>
#include <tinyxml.h>

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <exception>
#include <string>

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kSecondNs = 1000000000;
constexpr int64_t kMinuteNs = 60 * kSecondNs;
constexpr int64_t kHourNs = 60 * kMinuteNs;
// Compared with a pass's own work only; the time spent waiting in select or sleep is subtracted
// first.
constexpr int64_t kTooLongPassNs = 32 * kNsPerMs;

int64_t MonotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kSecondNs + ts.tv_nsec;
}

// Releases a taken host buffer exactly once, also when handling the message fails.
class BufferRelease {
public:
    // Null is allowed, for messages that carry no buffer; nothing is released then.
    explicit BufferRelease(const void* data)
        : m_data(data)
    {
    }
    ~BufferRelease() { Release(); }
    void Release()
    {
        if (m_data != nullptr) {
            const void* data = m_data;
            // Cleared before the release, so the destructor does nothing after an explicit
            // Release.
            m_data = nullptr;
            ipPlugin::ReleaseHostBuffer(data);
        }
    }

private:
    const void* m_data;
};

} // namespace

ipManager::ipManager()
    : ipManager(ManagerSeams())
{
}

// m_delayed and m_instance are initialised from m_seams, so the class must declare m_seams before
// them. Without an instance seam, GetPluginInstance must not return null, as its result is
// dereferenced here.
ipManager::ipManager(ManagerSeams seams)
    : pt::msgqueue(kQueueLimit),
      m_seams(std::move(seams)),
      m_delayed(m_seams.delayed ? *m_seams.delayed : ipcam::GetDelayedExecution()),
      m_instance(m_seams.instance ? *m_seams.instance : *GetPluginInstance())
{
    curl_global_init(CURL_GLOBAL_ALL);
    // From here m_executor owns the executor, also one passed in through the seams; the raw
    // pointer is dropped so that only one owner remains.
    m_executor.reset(m_seams.requestExecutor ? m_seams.requestExecutor : ipcam::CreateRequestExecutor("curl"));
    m_seams.requestExecutor = nullptr;
    // Each of these setters returns what was registered before, which the destructor puts back.
    m_previousRegistered = ipcam::SetRequestExecutor(m_executor.get());
    m_previousLoopDrives = ipcam::SetLoopDrivesSources(true);
    ipcam::DeviceServiceHook hook;
    hook.handler = &ipManager::OnDeviceServiceRequest;
    // The hook keeps a plain pointer to this manager, so it has to be replaced before the manager
    // is gone.
    hook.context = this;
    m_previousServiceHook = ipcam::SetDeviceServiceHook(hook);
}

ipManager::~ipManager()
{
    // No producer may hand over a buffer that nobody would release.
    close();
    for (int slot = 0; slot < kDeviceSlots; ++slot) {
        ipDevice* device = m_devices[slot];
        // Emptied before the delete, so that a service request made while the device is being
        // destroyed finds no device.
        m_devices[slot] = nullptr;
        delete device;
    }
    // Undone in reverse order of the constructor, and only after the devices are gone, since their
    // destructors may still use the hook or the executor. The executor itself is destroyed after
    // it is no longer registered.
    ipcam::SetDeviceServiceHook(m_previousServiceHook);
    ipcam::SetLoopDrivesSources(m_previousLoopDrives);
    ipcam::SetRequestExecutor(m_previousRegistered);
    m_executor.reset();
    // Whatever the devices and transfers left behind refers to objects that are gone now.
    m_delayed.DropAll();
    // libcurl wants its handles closed before the global cleanup, hence after the executor's end.
    curl_global_cleanup();
    ReleaseQueuedBuffers();
}

void ipManager::ReleaseQueuedBuffers()
{
    // The host keeps a taken buffer until it is released; messages the loop never reached
    // would otherwise hold their buffers for good.
    while (pt::message* message = getmessage(0)) {
        // A message of another type carries no host buffer and is only deleted.
        Msg* msg = dynamic_cast<Msg*>(message);
        if (msg != nullptr && msg->data != nullptr)
            ipPlugin::ReleaseHostBuffer(msg->data);
        delete message;
    }
}

// False when the manager is closing or the queue refuses the message; nothing here releases the
// buffer in that case.
bool ipManager::PostHostMessage(int id, const void* data, uint32_t length, uint32_t address)
{
    if (m_quit.load())
        return false;
    if (!post(new Msg(id, data, length, address)))
        return false;
    // Signalled after the post, so a loop that wakes up finds the message already queued.
    m_wakeup.Signal();
    return true;
}

uint32_t ipManager::QueuedCount() const
{
    // A negative count is reported as 0; the bare cast would turn -1 into 4294967295.
    const int count = get_count();
    return count < 0 ? 0u : static_cast<uint32_t>(count);
}

void ipManager::RequestClose()
{
    // Set before the signal, so that the loop sees it once the pass ended by the signal is over.
    m_quit.store(true);
    close();
    m_wakeup.Signal();
    m_instance.OnClose();
}

// Device numbers start at 1 and slots at 0: number 1 is slot 0. Null for a number out of range and
// for an empty slot.
ipDevice* ipManager::Device(int number) const
{
    if (number < 1 || number > kDeviceSlots)
        return nullptr;
    return m_devices[number - 1];
}

// May be called in the middle of a pass: the later steps of the pass look the slot up again and
// skip it when empty.
void ipManager::DeleteDevice(int slot)
{
    ipDevice* device = m_devices[slot];
    m_devices[slot] = nullptr;
    // A slot on the next pass's list stays there (it is skipped while empty), so it is never listed twice.
    m_service[slot] &= kServiceQueued;
    // Otherwise the old device's due time would carry over to a new device in this slot.
    m_timers.Clear(slot);
    delete device;
}

// Collects the reasons for a slot and lists it at most once, guarded by kServiceQueued; so the
// list cannot outgrow kDeviceSlots entries. No lock is taken, so callers must be on the loop's
// thread.
void ipManager::QueueService(int slot, uint8_t reasons)
{
    uint8_t& service = m_service[size_t(slot)];
    service |= reasons;
    if ((service & kServiceQueued) != 0)
        return;
    service |= kServiceQueued;
    m_next[size_t(m_nextCount++)] = int16_t(slot);
}

void ipManager::QueueAllDevices()
{
    for (int slot = 0; slot < kDeviceSlots; ++slot)
        if (m_devices[size_t(slot)] != nullptr)
            QueueService(slot, kServiceRequested);
}

void ipManager::RequestDeviceService(int number)
{
    if (number >= 1 && number <= kDeviceSlots && m_devices[size_t(number - 1)] != nullptr)
        QueueService(number - 1, kServiceRequested);
}

void ipManager::OnDeviceServiceRequest(void* self, uint32_t device)
{
    // Compared unsigned, before the cast could make a large value negative. 0 gets through here
    // and is refused by RequestDeviceService.
    if (device <= uint32_t(kDeviceSlots))
        static_cast<ipManager*>(self)->RequestDeviceService(int(device));
}

// Calls FdSet of each listed device, records the served slots in m_pass for the rest of the pass,
// and returns the highest descriptor, or -1 for none.
int ipManager::ServiceDevicesBeforeSelect(fd_set* readSet, fd_set* writeSet, fd_set* errorSet)
{
    m_serviceCount = 0;
    m_passServesRequests = false;

    // One reading serves the whole loop below, so timers that fall due meanwhile wait for the next
    // pass.
    const int64_t now = SteadyNow();
    for (int slot = m_timers.PopDue(now); slot >= 0; slot = m_timers.PopDue(now))
        QueueService(slot, kServiceRequested);

    // The list of this pass is taken whole: whatever asks for service from here on is for the next.
    std::array<int16_t, kDeviceSlots> list;
    const int count = m_nextCount;
    std::copy_n(m_next.begin(), count, list.begin());
    m_nextCount = 0;
    // Cleared for the entire list before the first device runs, so that a device can list itself
    // or another one again.
    for (int i = 0; i < count; ++i)
        m_service[size_t(list[size_t(i)])] &= uint8_t(~kServiceQueued);

    int highest = -1;
    int i = 0;
    try {
        for (; i < count; ++i) {
            const int slot = list[size_t(i)];
            ipDevice* device = m_devices[size_t(slot)];
            if (device == nullptr)
                continue;
            uint8_t& service = m_service[size_t(slot)];
            const bool requested = (service & kServiceRequested) != 0;
            // Cleared before the device runs, so that what it asks for during its service stays.
            service &= kServiceQueued;
            const int added = device->FdSet(readSet, writeSet, errorSet);
            // A device whose descriptors are in the sets is asked for them on every pass.
            const bool everyPass = added >= 0 || device->HasWorkUnderWay();
            m_passServesRequests = m_passServesRequests || requested;
            if (everyPass) {
                // Not marked as a request: the next pass may then wait in select, whereas a
                // request makes the wait zero.
                QueueService(slot, kServiceHoldsDescriptors);
                m_timers.Clear(slot);
            } else {
                // Held until the pass ends and the device names its own; a pass cut short leaves it.
                m_timers.Set(slot, now + kDeviceServiceNs);
            }
            m_pass[size_t(m_serviceCount++)] = int16_t(slot);
            highest = std::max(highest, added);
        }
    } catch (...) {
        // The device that failed and those after it were due: they are served in the next pass.
        for (; i < count; ++i)
            if (m_devices[size_t(list[size_t(i)])] != nullptr)
                QueueService(list[size_t(i)], kServiceRequested);
        // RunPass catches and logs it; the rest of this pass is skipped.
        throw;
    }
    return highest;
}

// Runs at the end of a pass and gives each served device that holds no descriptors and has no work
// under way its own due time.
void ipManager::SetServiceTimers()
{
    if (m_serviceCount == 0)
        return;
    const int64_t now = SteadyNow();
    for (int i = 0; i < m_serviceCount; ++i) {
        const int slot = m_pass[size_t(i)];
        ipDevice* device = m_devices[size_t(slot)];
        if (device == nullptr || (m_service[size_t(slot)] & kServiceHoldsDescriptors) != 0)
            continue;
        // Bounded both ways: a device whose work stays due cannot make the loop spin (news comes as a
        // request, not through the timer), nor can one drop out of the queue for good.
        const int64_t delay = std::min<int64_t>(std::max<int64_t>(device->ServiceDelayNs(), kNsPerMs), kHourNs);
        // Replaces the provisional time set before the select. A delay of 0 becomes 1 ms, one of
        // three hours becomes one hour.
        m_timers.Set(slot, now + delay);
    }
}

// Shortens a wait of at most bound ms to the next device service. It is 0 when this pass serves a
// request or one is already listed for the next pass; slots listed only for their descriptors do
// not count, as select watches those.
uint32_t ipManager::UntilServiceTickMs(uint32_t bound) const
{
    if (!m_devicesSeen)
        return bound;
    if (m_passServesRequests)
        return 0;
    for (int i = 0; i < m_nextCount; ++i)
        if ((m_service[size_t(m_next[size_t(i)])] & kServiceRequested) != 0)
            return 0;
    if (m_timers.Empty())
        return bound;
    const int64_t wait = m_timers.NextDue() - SteadyNow();
    if (wait <= 0)
        return 0;
    // Rounded up: 1.2 ms gives 2. Rounding down would end the wait before the timer is due and
    // cost an idle pass.
    return static_cast<uint32_t>(std::min<int64_t>((wait + kNsPerMs - 1) / kNsPerMs, bound));
}

int64_t ipManager::SteadyNow() const
{
    return m_seams.steadyNow ? m_seams.steadyNow() : MonotonicNow();
}

// Bits 8-15 of the address select a device, and its data goes there unparsed; with 0 there the
// message is for the manager: id 1 is configuration, 4 asks for the description, 2 and 3 are
// writes.
void ipManager::msghandler(pt::message& message)
{
    Msg* msg = dynamic_cast<Msg*>(&message);
    if (msg == nullptr || message.id < 1 || message.id > 4) {
        defhandler(message);
        return;
    }
    // Covers each way out, exceptions included. On the device path it releases only after
    // HandleRawData has returned.
    BufferRelease release(msg->data);
    const uint32_t deviceByte = (msg->address >> 8) & 0xFFu;
    if (deviceByte != 0) {
        RouteToDevice(msg->data, msg->length, msg->address);
        return;
    }
    // Whatever a host document changed is acted on in the next pass, not at the devices' timers.
    QueueAllDevices();
    std::string text;
    if (msg->data != nullptr)
        text.assign(static_cast<const char*>(msg->data), msg->length);
    // The text is a copy by now, so the host gets its buffer back before the slower parsing.
    release.Release();
    if (message.id != 4 && !XmlNestingWithin(text, kMaxHostDocumentDepth)) {
        ipPlugin::Log(LogError, message.id == 1 ? "config xml document error %s" : "write xml document error %s",
                      "elements nested too deeply");
        return;
    }
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    switch (message.id) {
    case 1:
        ApplyConfig(document, false);
        break;
    case 4:
        SendDescription();
        break;
    default:
        HandleWrite(document);
        break;
    }
}

// Address 0x0203 means device 2, channel 3. Data for an empty slot is dropped.
void ipManager::RouteToDevice(const void* data, uint32_t length, uint32_t address)
{
    const int number = static_cast<int>((address >> 8) & 0xFFu);
    ipDevice* device = Device(number);
    if (device == nullptr || data == nullptr)
        return;
    // Asked for first, so the device is still served when HandleRawData throws.
    RequestDeviceService(number);
    device->HandleRawData(data, length, static_cast<uint8_t>(address & 0xFFu));
}

// One round of gathering, waiting and dispatching. Returns the nanoseconds spent waiting, which
// RunPass takes off the pass time.
int64_t ipManager::PollOnce()
{
    fd_set readSet, writeSet, errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);

    int highest = std::max(-1, m_instance.FdSet(&readSet, &writeSet, &errorSet));
    highest = std::max(highest, ServiceDevicesBeforeSelect(&readSet, &writeSet, &errorSet));
    highest = std::max(highest, ipcam::LoopSourcesFdSet(&readSet, &writeSet, &errorSet));
    const bool performed = m_executor->Perform();
    const bool posted = m_delayed.RunPosted();
    bool changed = performed || posted;
    // Asked after Perform and the posted work, since both may change which sockets the executor
    // uses.
    highest = std::max(highest, static_cast<int>(m_executor->FdSet(&readSet, &writeSet, &errorSet)));
    // A set holds FD_SETSIZE descriptors; asking select about more would read past it.
    highest = std::min(highest, MaxSelectDescriptor());

    // Host messages are handled at the start of a pass: their signal must end the select at once.
    const int wakeFd = m_wakeup.Descriptor();
    if (wakeFd >= 0 && wakeFd <= MaxSelectDescriptor()) {
        FD_SET(wakeFd, &readSet);
        highest = std::max(highest, wakeFd);
    }

    int64_t selectTime = 0;
    // Reached only when the wakeup has no usable descriptor either.
    if (highest < 0) {
        if (changed)
            SendDescription();
        if (m_delayed.HasPending()) {
            m_delayed.RunDue();
            // Nothing to wait on but timers: sleep until the next one is due instead of spinning.
            ipcam::MonotonicNs due = 0;
            if (m_delayed.NextDue(due)) {
                const int64_t wait = due - m_delayed.Now();
                if (wait > 0) {
                    const int64_t t0 = SteadyNow();
                    Sleep(UntilServiceTickMs(
                        static_cast<uint32_t>(std::min<int64_t>((wait + kNsPerMs - 1) / kNsPerMs, 1000))));
                    selectTime = SteadyNow() - t0;
                }
            }
        } else {
            // No signal can end this sleep, so the limit of 1000 ms bounds how long a new host
            // message or the quit flag goes unnoticed.
            const int64_t t0 = SteadyNow();
            Sleep(UntilServiceTickMs(1000));
            selectTime = SteadyNow() - t0;
        }
    } else {
        const int64_t t0 = SteadyNow();
        const int result =
            m_instance.Select(highest + 1, &readSet, &writeSet, &errorSet, UntilServiceTickMs(SelectTimeoutMs()));
        // Read before anything else can overwrite errno.
        const int error = GetLastErrno();
        const int64_t t1 = SteadyNow();
        selectTime = t1 - t0;
        // Left undrained, the descriptor would stay readable and each later select would return at
        // once. The messages themselves are taken at the start of the next pass.
        if (result > 0 && wakeFd >= 0 && FD_ISSET(wakeFd, &readSet))
            m_wakeup.Drain();
        // After a failed select the sets are not meaningful, so no ProcessFds runs. An
        // interruption by a signal is not an error.
        if (result < 0) {
            if (error != EINTR) {
                ipPlugin::Log(LogError, "select error %d", error);
                m_delayed.RunOne();
            }
        } else {
            if (m_instance.ProcessFds(&readSet, &writeSet, &errorSet))
                changed = true;
            // The shared sources run only their ready sockets: frames reach the host from there.
            ipcam::LoopSourcesProcessFds(&readSet, &writeSet, &errorSet);
            for (int i = 0; i < m_serviceCount; ++i) {
                ipDevice* device = m_devices[size_t(m_pass[size_t(i)])];
                if (device != nullptr && device->ProcessFds(&readSet, &writeSet, &errorSet))
                    changed = true;
            }
            // Sent once for all changes of the pass, after the last device has had its turn.
            if (changed)
                SendDescription();
            // While sockets are ready, one delayed action per pass keeps the traffic flowing; a
            // timeout, or a full second since the last full run, runs everything due. With ready
            // sockets, 0.4 s after a full run gives one action, 1 s gives all due.
            if (result > 0 && t1 - m_lastFullTimerRun <= kSecondNs - 1) {
                m_delayed.RunOne();
            } else {
                m_lastFullTimerRun = t1;
                m_delayed.RunDue();
            }
        }
    }

    if (m_serviceCount == 0)
        return selectTime;
    const pt::datetime utc = m_seams.utcNow ? m_seams.utcNow() : pt::now(true);
    const int64_t unixSeconds = (utc - pt::unixepoch) / 1000;
    // The second modulo keeps the result within 0-999 for negative times too: -1 gives 999.
    const uint16_t milliseconds = static_cast<uint16_t>(((utc % 1000) + 1000) % 1000);
    for (int i = 0; i < m_serviceCount; ++i) {
        ipDevice* device = m_devices[size_t(m_pass[size_t(i)])];
        if (device != nullptr)
            device->OnTimer(unixSeconds, milliseconds);
    }
    // After OnTimer, because that call may change when the device next needs service.
    SetServiceTimers();
    return selectTime;
}

// Milliseconds until the next delayed action, at most 1000: 0 when overdue, 1 for 0.3 ms, 1000 for
// 5 s or with nothing pending.
uint32_t ipManager::SelectTimeoutMs()
{
    ipcam::MonotonicNs due = 0;
    if (!m_delayed.NextDue(due))
        return 1000;
    const int64_t wait = due - m_delayed.Now();
    if (wait <= 0)
        return 0;
    return static_cast<uint32_t>(std::min<int64_t>((wait + kNsPerMs - 1) / kNsPerMs, 1000));
}

void ipManager::Sleep(uint32_t ms)
{
    if (m_seams.sleepMs)
        m_seams.sleepMs(ms);
    else
        pt::psleep(ms);
}

// Sets the time marks to now, so the first statistics come a minute after the start. RunPass calls
// it itself when used without Run.
void ipManager::StartRun()
{
    const int64_t now = SteadyNow();
    m_stats = LoopStatistics();
    m_stats.lastStatistics = now;
    m_stats.lastRequestLine = now;
    m_started = true;
}

void ipManager::Run()
{
    StartRun();
    while (!m_quit.load())
        RunPass();
}

void ipManager::RunPass()
{
    if (!m_started)
        StartRun();
    // An exception costs only the current pass, including its share of the statistics; Run goes on
    // with the next one.
    try {
        const int64_t t = SteadyNow();
        ++m_stats.passes;
        processmsgs();
        const int64_t selectTime = PollOnce();

        // Remembered in a flag because QueueStatistics moves lastStatistics, after which the same
        // test would fail.
        bool madeStatistics = false;
        if (t - m_stats.lastStatistics >= kMinuteNs) {
            madeStatistics = true;
            QueueStatistics(t);
        }
        if (m_devicesSeen) {
            // A pass of 50 ms with 15 ms of waiting counts as 35 ms, which is above the limit of
            // 32.
            const int64_t passTime = SteadyNow() - t - selectTime;
            m_stats.total += passTime;
            if (passTime > kTooLongPassNs) {
                ++m_stats.tooLong;
                m_stats.longest = std::max(m_stats.longest, passTime);
            }
            if (madeStatistics) {
                if (m_stats.tooLong != 0)
                    ipPlugin::Log(
                        LogDetail,
                        "The processing loop has taken too long %u times. The longest time was %ums for %u passes.",
                        m_stats.tooLong, static_cast<uint32_t>(m_stats.longest / kNsPerMs), m_stats.passes);
                else
                    ipPlugin::Log(LogDetail,
                                  "The processing loop performed %u passes and took %ums to process the data.",
                                  m_stats.passes, static_cast<uint32_t>(m_stats.total / kNsPerMs));
                m_stats.passes = 0;
                m_stats.total = 0;
                m_stats.tooLong = 0;
                // The lowest value, so that the next pass that is too long replaces it. It is not
                // logged while tooLong is 0.
                m_stats.longest = INT64_MIN;
                m_stats.lastStatistics = t;
            }
        }
    } catch (const std::exception& e) {
        ipPlugin::Log(LogError, "Error '%s' in the I/O service loop. Attempting to continue processing.", e.what());
    }
}

// Logs a queue's counters when they differ from the last minute's, and both queues when the last
// request line is an hour old.
void ipManager::QueueStatistics(int64_t t)
{
    const int64_t sinceLine = t - m_stats.lastRequestLine;
    const ipcam::ScheduleQueueStatistics s = m_delayed.GetStatistics();
    if (s != m_stats.schedule || sinceLine >= kHourNs)
        ipPlugin::Log(LogInfo, "Schedule queue - %u performed, %u queued, %u waiting, %u canceled, %u max, %u limit.",
                      s.performed, s.queued, s.waiting, s.canceled, s.peak, s.limit);
    const ipcam::RequestQueueStatistics r = m_executor->GetStatistics();
    if (r != m_stats.requests || sinceLine >= kHourNs) {
        ipPlugin::Log(
            r.active == r.inUse ? LogInfo : LogError,
            "Network request queue - %u active, %u max active, %u in use, %u low, %u high, %u size, %u limit.",
            r.active, r.peakActive, r.inUse, r.low, r.high, r.size, r.limit);
        // Only this line restarts the hour; a schedule line does not.
        m_stats.lastRequestLine = t;
    }
    m_stats.schedule = s;
    m_stats.requests = r;
    // Restarts the minute here too, since RunPass does so only once devices have been seen.
    m_stats.lastStatistics = t;
}
