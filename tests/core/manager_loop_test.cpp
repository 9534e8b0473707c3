#include "tests/core/ManagerFixtures.h"

#include "core/LoopSources.h"

#include <poll.h>

#include <algorithm>
#include <thread>

using namespace fixtures;

namespace {

class ManagerLoop : public LoopFixture {
protected:
    void AddDevices(std::initializer_list<int> numbers)
    {
        std::string xml = "<Qarn Delta=\"1\"><Devices ID=\"3473408\">";
        for (int n : numbers)
            xml += "<Device Number=\"" + std::to_string(n) + "\" ipAddress=\"10.0.0." + std::to_string(n) + "\"/>";
        xml += "</Devices></Qarn>";
        Configure(xml);
        Host::Packets().clear();
        trace.clear();
    }
    size_t Count(const std::string& what) const { return std::count(trace.begin(), trace.end(), what); }
};

TEST_F(ManagerLoop, OnePassRunsItsStepsInOrder)
{
    AddDevices({2, 9});
    script.fd = 7;
    instance.selectResult = 1;
    clock.steady += 5 * kSec; // more than a second since the last full timer run
    manager->PollOnce();
    const std::vector<std::string> expected = {
        "InstanceFdSet",      "DeviceFdSet 2",      "DeviceFdSet 9", "Perform",
        "RunPosted",          "ExecutorFdSet",      "Select 8",      "InstanceProcessFds",
        "DeviceProcessFds 2", "DeviceProcessFds 9", "RunDue",        "DeviceOnTimer 2",
        "DeviceOnTimer 9"};
    EXPECT_EQ(trace, expected);
    ASSERT_FALSE(script.ticks.empty());
    EXPECT_EQ(script.ticks[0].first, 1700000000);
    EXPECT_EQ(script.ticks[0].second, 250);
}

TEST_F(ManagerLoop, IdleSelectWaitsOnlyForTheWakeUpDescriptorAndAtMostASecond)
{
    const int wakeFd = manager->WakeDescriptor();
    ASSERT_GE(wakeFd, 0);
    instance.wakeFd = wakeFd;
    manager->PollOnce();
    EXPECT_EQ(Count("Select " + std::to_string(wakeFd + 1)), 1u) << "the wake-up descriptor is always selected";
    EXPECT_TRUE(instance.wakeReady);
    EXPECT_EQ(instance.timeouts, std::vector<uint32_t>{1000});
    EXPECT_TRUE(sleeps.empty()) << "no blind sleep: a host message must end the wait";
}

TEST_F(ManagerLoop, SelectWaitsNoLongerThanTheNextDelayedTask)
{
    int ran = 0;
    delayed.Schedule(300, [&] { ++ran; });
    manager->PollOnce();
    EXPECT_EQ(instance.timeouts.back(), 300u);
    EXPECT_EQ(ran, 0);

    clock.steady += 300 * kMs;
    manager->PollOnce();
    EXPECT_EQ(instance.timeouts.back(), 0u) << "a due task: no wait at all";
    EXPECT_EQ(ran, 1);

    delayed.Schedule(5000, [] {});
    manager->PollOnce();
    EXPECT_EQ(instance.timeouts.back(), 1000u) << "never more than a second";

    clock.steady += 4000 * kMs + 200000;
    manager->PollOnce();
    EXPECT_EQ(instance.timeouts.back(), 1000u);
    clock.steady += 500 * kMs;
    manager->PollOnce();
    EXPECT_EQ(instance.timeouts.back(), 500u) << "part milliseconds round up, so the task is due after the wait";
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ManagerLoop, AQueuedHostMessageMakesTheWakeUpDescriptorReadableUntilAPassDrainsIt)
{
    const int wakeFd = manager->WakeDescriptor();
    ASSERT_GE(wakeFd, 0);
    auto readable = [wakeFd] {
        pollfd p{wakeFd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    const std::string xml = "<Qarn/>";
    std::thread producer([&] { ASSERT_TRUE(manager->PostHostMessage(2, xml.data(), uint32_t(xml.size()), 0)); });
    producer.join();
    EXPECT_TRUE(readable()) << "a select on it would return at once";

    instance.wakeFd = wakeFd;
    instance.selectResult = 1; // the fake select reports the sets unchanged: the descriptor is ready
    manager->RunPass();
    EXPECT_EQ(manager->QueuedCount(), 0u);
    EXPECT_FALSE(readable()) << "drained by the pass whose select saw it";

    manager->RequestClose();
    EXPECT_TRUE(readable()) << "the close request ends the wait as well";
}

TEST_F(ManagerLoop, InterruptedSelectRunsNoTimerButTicksEveryDevice)
{
    AddDevices({1});
    script.fd = 3;
    instance.selectResult = -1;
    instance.selectErrno = EINTR;
    delayed.ScheduleNow([] {});
    manager->PollOnce();
    EXPECT_EQ(Count("RunOne"), 0u);
    EXPECT_EQ(Count("RunDue"), 0u);
    EXPECT_EQ(Count("DeviceProcessFds 1"), 0u);
    EXPECT_EQ(Count("DeviceOnTimer 1"), 1u);
    EXPECT_TRUE(Host::Logs().empty());
}

TEST_F(ManagerLoop, FailedSelectLogsRunsOneTimerAndSendsNoDescription)
{
    AddDevices({1});
    script.fd = 3;
    instance.selectResult = -1;
    instance.selectErrno = EBADF;
    int ran = 0;
    delayed.ScheduleNow([&] { ++ran; });
    delayed.ScheduleNow([&] { ++ran; });
    delayed.Post([] { return true; }); // a completion that changed the description
    manager->PollOnce();
    EXPECT_TRUE(Host::HasLog("select error " + std::to_string(EBADF), LogError));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(Host::Documents(HostPacketDescription).empty());
    EXPECT_EQ(Count("DeviceOnTimer 1"), 1u);
}

TEST_F(ManagerLoop, ChangesReportedInThePassAreSentAfterASuccessfulSelect)
{
    AddDevices({1});
    script.fd = 3;
    delayed.Post([] { return true; });
    manager->PollOnce();
    EXPECT_EQ(Host::Documents(HostPacketDescription).size(), 1u);

    Host::Packets().clear();
    script.processChanged = true;
    manager->PollOnce();
    EXPECT_EQ(Host::Documents(HostPacketDescription).size(), 1u);

    // Without descriptors the change is sent before the timers run.
    Host::Packets().clear();
    script.processChanged = false;
    script.fd = -1;
    delayed.Post([] { return true; });
    manager->PollOnce();
    EXPECT_EQ(Host::Documents(HostPacketDescription).size(), 1u);
}

TEST_F(ManagerLoop, ReadySelectRunsOneTimerUnlessASecondHasPassed)
{
    AddDevices({1});
    script.fd = 3;
    instance.selectResult = 2;
    manager->PollOnce(); // first: long since the last full run -> RunDue
    EXPECT_EQ(Count("RunDue"), 1u);
    trace.clear();
    clock.steady += 500 * kMs;
    manager->PollOnce();
    EXPECT_EQ(Count("RunOne"), 1u);
    EXPECT_EQ(Count("RunDue"), 0u);
    trace.clear();
    clock.steady += 1000 * kMs; // 1.5 s after the last full run
    manager->PollOnce();
    EXPECT_EQ(Count("RunDue"), 1u);
    EXPECT_EQ(Count("RunOne"), 0u);
    trace.clear();
    instance.selectResult = 0; // a time-out always runs every due timer
    clock.steady += 10 * kMs;
    manager->PollOnce();
    EXPECT_EQ(Count("RunDue"), 1u);
}

TEST_F(ManagerLoop, SelectTimeIsMeasuredAndDescriptorsAreClampedToTheSetSize)
{
    AddDevices({1});
    script.fd = 3;
    instance.selectCost = 700 * kMs;
    EXPECT_EQ(manager->PollOnce(), 700 * kMs);

    // A device that reports a descriptor select cannot hold never makes select read past the sets.
    trace.clear();
    executor->fd = FD_SETSIZE + 50;
    manager->PollOnce();
    EXPECT_EQ(Count("Select " + std::to_string(FD_SETSIZE)), 1u);
}

// ---- statistics ----

const char* const kScheduleLine = "Schedule queue - ";
const char* const kRequestLine = "Network request queue - ";

size_t LinesStartingWith(const std::string& prefix)
{
    size_t n = 0;
    for (auto& l : Host::Logs())
        n += l.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(ManagerLoop, StatisticsLinesAppearWhenChangedOrAfterAnHour)
{
    executor->stats = {0, 0, 0, 16, 0, 16, 4096};
    manager->StartRun();
    auto minute = [&] {
        clock.steady += 60 * kSec;
        manager->RunPass();
    };
    manager->RunPass();
    EXPECT_EQ(LinesStartingWith(kScheduleLine), 0u);
    minute();
    EXPECT_EQ(LinesStartingWith(kScheduleLine), 1u); // differs from the all-zero start
    EXPECT_EQ(LinesStartingWith(kRequestLine), 1u);
    EXPECT_TRUE(
        Host::HasLog("Schedule queue - 0 performed, 0 queued, 0 waiting, 0 canceled, 0 max, 1024 limit.", LogInfo));
    Host::Packets().clear();
    for (int i = 0; i < 59; ++i)
        minute();
    EXPECT_EQ(LinesStartingWith(kScheduleLine), 0u) << "59 identical minutes";
    EXPECT_EQ(LinesStartingWith(kRequestLine), 0u);
    minute(); // an hour after the last request-queue line
    EXPECT_EQ(LinesStartingWith(kScheduleLine), 1u);
    EXPECT_EQ(LinesStartingWith(kRequestLine), 1u);

    Host::Packets().clear();
    delayed.Schedule(1000000, [] {});
    minute();
    EXPECT_EQ(LinesStartingWith(kScheduleLine), 1u);
    EXPECT_EQ(LinesStartingWith(kRequestLine), 0u);
}

TEST_F(ManagerLoop, RequestQueueLineIsAnErrorWhenActiveAndInUseDiffer)
{
    manager->StartRun();
    executor->stats = {3, 4, 2, 0, 5, 16, 4096};
    clock.steady += 60 * kSec;
    manager->RunPass();
    EXPECT_TRUE(Host::HasLog(
        "Network request queue - 3 active, 4 max active, 2 in use, 0 low, 5 high, 16 size, 4096 limit.", LogError));
    Host::Packets().clear();
    executor->stats = {2, 4, 2, 0, 5, 16, 4096};
    clock.steady += 60 * kSec;
    manager->RunPass();
    EXPECT_TRUE(Host::HasLog(
        "Network request queue - 2 active, 4 max active, 2 in use, 0 low, 5 high, 16 size, 4096 limit.", LogInfo));
}

TEST_F(ManagerLoop, PassTimingLinesOnceADeviceExists)
{
    manager->StartRun();
    clock.steady += 60 * kSec;
    manager->RunPass(); // no device yet: no timing line, passes keep counting
    EXPECT_EQ(LinesStartingWith("The processing loop"), 0u);

    AddDevices({4});
    script.fd = 3;
    instance.selectCost = 900 * kMs; // select waits are not counted
    script.passCost = 10 * kMs;
    for (int i = 0; i < 59; ++i)
        manager->RunPass();
    clock.steady += 60 * kSec;
    manager->RunPass();
    // 61 passes in all; the one that made the statistics had its clock moved by the test.
    EXPECT_EQ(LinesStartingWith("The processing loop performed 61 passes and took "), 1u) << Host::Logs(25).size();

    Host::Packets().clear();
    script.passCost = 40 * kMs;
    for (int i = 0; i < 30; ++i)
        manager->RunPass();
    clock.steady += 60 * kSec;
    manager->RunPass();
    const auto lines = Host::Logs(LogDetail);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "The processing loop has taken too long 31 times. The longest time was 40ms for 31 passes.");
}

TEST_F(ManagerLoop, ExceptionsInAPassAreLoggedAndTheLoopGoesOn)
{
    AddDevices({1});
    script.throwInFdSet = true;
    manager->RunPass();
    EXPECT_TRUE(
        Host::HasLog("Error 'device failed' in the I/O service loop. Attempting to continue processing.", LogError));
    EXPECT_EQ(Count("DeviceOnTimer 1"), 0u) << "the rest of the pass is skipped";
    script.throwInFdSet = false;
    manager->RunPass();
    EXPECT_EQ(Count("DeviceOnTimer 1"), 1u);
}

// ---- messages and closing ----

TEST_F(ManagerLoop, DeviceDataGoesToItsDeviceUnparsedAndIsReleased)
{
    AddDevices({5});
    static const char talk[] = "pcm-bytes";
    ASSERT_TRUE(manager->PostHostMessage(2, talk, 9, 0x350000 | (5 << 8) | 24));
    static const char lost[] = "nobody";
    ASSERT_TRUE(manager->PostHostMessage(2, lost, 6, 0x350000 | (6 << 8) | 1));
    manager->processmsgs();
    EXPECT_EQ(script.calls.back(), "raw 5 channel=24 pcm-bytes");
    EXPECT_EQ(Host::Releases(), (std::vector<const void*>{talk, lost}));
}

TEST_F(ManagerLoop, UnknownMessageIdsGoToTheDefaultHandler)
{
    static const char text[] = "<Qarn Delta=\"1\"/>";
    ASSERT_TRUE(manager->PostHostMessage(7, text, sizeof text - 1, 0));
    manager->processmsgs();
    EXPECT_TRUE(Host::Packets().empty());
}

TEST_F(ManagerLoop, CloseBeforeRunEndsAtOnceAndRefusesFurtherMessages)
{
    manager->RequestClose();
    EXPECT_TRUE(manager->QuitRequested());
    EXPECT_EQ(Count("OnClose"), 1u);
    manager->Run();
    EXPECT_EQ(Count("InstanceFdSet"), 0u);
    static const char text[] = "<Qarn/>";
    EXPECT_FALSE(manager->PostHostMessage(2, text, 7, 0));
    EXPECT_EQ(manager->QueuedCount(), 0u);
}

TEST_F(ManagerLoop, RunEndsAfterThePassThatSeesTheQuitFlag)
{
    instance.selectResult = 0;
    int passes = 0;
    std::function<void()> tick;
    tick = [&] {
        if (++passes == 3)
            manager->RequestClose();
        else
            delayed.ScheduleNow(tick);
    };
    delayed.ScheduleNow(tick);
    manager->Run();
    EXPECT_EQ(passes, 3);
}

TEST_F(ManagerLoop, AProducerWaitingForRoomIsWokenByClose)
{
    static const char text[] = "x";
    for (int i = 0; i < ipManager::kQueueLimit; ++i)
        ASSERT_TRUE(manager->PostHostMessage(2, text, 1, 0));
    EXPECT_EQ(manager->QueuedCount(), 5000u);
    bool taken = true;
    std::thread producer([&] { taken = manager->PostHostMessage(2, text, 1, 0); });
    manager->RequestClose();
    producer.join();
    EXPECT_FALSE(taken);
    EXPECT_EQ(manager->QueuedCount(), 5000u);
}

TEST_F(ManagerLoop, DestructionReleasesQueuedBuffersOnceAndDropsDeferredWork)
{
    AddDevices({1, 2});
    static const char a[] = "a", b[] = "b";
    ASSERT_TRUE(manager->PostHostMessage(2, a, 1, 0));
    ASSERT_TRUE(manager->PostHostMessage(1, b, 1, 0));
    int stale = 0;
    delayed.Schedule(10, [&] { ++stale; });
    delayed.Post([&] {
        ++stale;
        return true;
    });
    manager.reset();
    EXPECT_EQ(Host::Releases(), (std::vector<const void*>{a, b}));
    EXPECT_EQ(script.calls[script.calls.size() - 2], "deleted 1");
    EXPECT_EQ(script.calls.back(), "deleted 2");
    clock.steady += 60 * kSec;
    delayed.RunDue();
    EXPECT_FALSE(delayed.RunPosted());
    EXPECT_EQ(stale, 0);
    EXPECT_THROW(ipcam::GetRequestExecutor(), std::bad_cast);
}

TEST_F(ManagerLoop, RegistersItsRequestExecutorForChannels)
{
    EXPECT_EQ(&ipcam::GetRequestExecutor(), executor);
}

// ---- what a pass costs: only the devices that are due or were handed something ----

// The devices' per-pass work (FdSet, ProcessFds, OnTimer) counted per device.
class ManagerDispatch : public ManagerLoop {
protected:
    std::vector<size_t> Served(std::initializer_list<int> numbers) const
    {
        std::vector<size_t> counts;
        for (int n : numbers) {
            const std::string id = " " + std::to_string(n);
            counts.push_back(Count("DeviceFdSet" + id) + Count("DeviceProcessFds" + id) + Count("DeviceOnTimer" + id));
        }
        return counts;
    }
};

TEST_F(ManagerDispatch, APassWithOneReadyDeviceLeavesTheIdleDevicesAlone)
{
    AddDevices({1, 2, 3});
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{3, 3, 3})) << "new devices are served at once";

    // Between ticks a pass serves nobody, however often it runs.
    trace.clear();
    for (int i = 0; i < 5; ++i) {
        clock.steady += 10 * kMs;
        manager->PollOnce();
    }
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{0, 0, 0}));
    EXPECT_LE(instance.timeouts.back(), 50u) << "the select waits no longer than the next service tick";

    // Talk-back data for device 2: only device 2 is served in the next pass.
    static const char talk[] = "pcm";
    ASSERT_TRUE(manager->PostHostMessage(2, talk, 3, 0x350000 | (2 << 8)));
    manager->processmsgs();
    trace.clear();
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{0, 3, 0}));
    trace.clear();
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{0, 0, 0})) << "the request is used up";

    // The tick serves every device once.
    clock.steady += ipManager::kDeviceServiceNs;
    trace.clear();
    manager->PollOnce();
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{3, 3, 3}));

    // A host document may have changed any device: all are served in the next pass.
    Command("<Qarn/>");
    trace.clear();
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{3, 3, 3}));
}

// A device with descriptors in the sets, or with requests under way whose replies need its next
// step, is served on every pass; once it has neither it waits for the tick like the rest.
TEST_F(ManagerDispatch, ADeviceWithDescriptorsOrRequestsUnderWayIsServedOnEveryPass)
{
    struct Row {
        const char* what;
        int fd;
        bool workUnderWay;
        const char* select;
    } rows[] = {
        {"descriptors", 6, false, "Select 7"},
        {"requests under way", -1, true, nullptr},
    };
    int number = 4;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        AddDevices({number});
        script.fd = row.fd;
        script.workUnderWay = row.workUnderWay;
        manager->PollOnce();
        trace.clear();
        manager->PollOnce();
        manager->PollOnce();
        EXPECT_EQ(Served({number}), (std::vector<size_t>{6}));
        if (row.select != nullptr) {
            EXPECT_EQ(Count(row.select), 2u);
        }

        script.fd = -1;
        script.workUnderWay = false;
        manager->PollOnce();
        trace.clear();
        manager->PollOnce();
        EXPECT_EQ(Served({number}), (std::vector<size_t>{0}));
        ++number;
    }
}

// Each idle device has its own timer: a pass serves only the devices whose time came, and the
// select waits until the earliest of them.
TEST_F(ManagerDispatch, EachIdleDeviceIsServedWhenItsOwnTimerComesAndNotBetween)
{
    script.serviceDelay = {{1, kSec}, {2, 300 * kMs}}; // device 3 keeps the default tick
    AddDevices({1, 2, 3});
    manager->PollOnce();
    EXPECT_EQ(instance.timeouts.back(), 0u) << "new devices have their ProcessFds in the same pass";
    trace.clear();
    std::vector<uint32_t> timeouts;
    for (int i = 0; i < 100; ++i) {
        clock.steady += 10 * kMs;
        manager->PollOnce();
        timeouts.push_back(instance.timeouts.back());
    }
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{3 * 1, 3 * 3, 3 * 10}));
    EXPECT_LE(*std::max_element(timeouts.begin(), timeouts.end()), 100u)
        << "the select never waits past the nearest timer";

    // Only devices on long timers: the select waits for the earliest of them, not for a tick.
    script.serviceDelay = {{1, kSec}, {2, kSec}, {3, 700 * kMs}};
    clock.steady += kSec;
    manager->PollOnce(); // all three due: each takes its new timer
    EXPECT_EQ(instance.timeouts.back(), 0u);
    manager->PollOnce();
    EXPECT_EQ(instance.timeouts.back(), 700u);
    trace.clear();
    for (int i = 0; i < 69; ++i) {
        clock.steady += 10 * kMs;
        manager->PollOnce();
    }
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{0, 0, 0})) << "69 passes served nobody";
    clock.steady += 10 * kMs;
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{0, 0, 3}));

    // A device whose work stays due cannot make the loop spin: it is served again a millisecond
    // later, and the select waits for that millisecond.
    script.serviceDelay = {{1, -5}, {2, kSec}, {3, kSec}};
    clock.steady += kSec;
    manager->PollOnce();
    trace.clear();
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{0, 0, 0}));
    EXPECT_EQ(instance.timeouts.back(), 1u);
    clock.steady += kMs;
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{3, 0, 0}));
}

// A session's status or an event reaches its device through RequestDeviceService: the device is
// served in the next pass, and neither that pass's select nor the current one waits for it.
TEST_F(ManagerDispatch, ADeviceWithNewsIsServedInTheNextPassWithoutWaiting)
{
    script.serviceDelay = {{1, 10 * kSec}, {2, 10 * kSec}};
    AddDevices({1, 2});
    manager->PollOnce();
    manager->PollOnce();
    EXPECT_EQ(instance.timeouts.back(), 1000u) << "nothing due: the select's own bound";

    // News that arrives before the select (a reply handled by the executor or a posted task).
    delayed.Post([] {
        ipcam::RequestDeviceService(2);
        ipcam::RequestDeviceService(0);   // not a device number
        ipcam::RequestDeviceService(7);   // no such device
        ipcam::RequestDeviceService(900); // out of range
        return true;
    });
    trace.clear();
    manager->PollOnce();
    EXPECT_EQ(instance.timeouts.back(), 0u) << "a device is waiting for its service";
    EXPECT_EQ(Served({1, 2, 7}), (std::vector<size_t>{0, 0, 0}));
    trace.clear();
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2}), (std::vector<size_t>{0, 3}));
    EXPECT_EQ(instance.timeouts.back(), 0u) << "its ProcessFds does not wait for the select";
    trace.clear();
    manager->PollOnce();
    EXPECT_EQ(Served({1, 2}), (std::vector<size_t>{0, 0})) << "the request is used up";
    EXPECT_EQ(instance.timeouts.back(), 1000u);

    // Without a manager nobody hears it, and nothing breaks.
    manager.reset();
    ipcam::RequestDeviceService(1);
}

// A pass cut short by an exception in one device's service loses nobody's turn: that device and
// those after it are served in the next pass.
TEST_F(ManagerDispatch, ADeviceFailingItsServiceDoesNotCostTheOthersTheirTurn)
{
    script.serviceDelay = {{1, 10 * kSec}, {2, 10 * kSec}, {3, 10 * kSec}};
    AddDevices({1, 2, 3});
    script.throwInFdSetOf = 2;
    manager->RunPass();
    EXPECT_EQ(Count("DeviceFdSet 1"), 1u);
    EXPECT_EQ(Count("DeviceFdSet 3"), 0u);
    script.throwInFdSetOf = 0;
    trace.clear();
    manager->RunPass();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{0, 3, 3}));
    trace.clear();
    clock.steady += ipManager::kDeviceServiceNs;
    manager->RunPass();
    EXPECT_EQ(Served({1, 2, 3}), (std::vector<size_t>{3, 0, 0}))
        << "the device whose pass was cut short kept a timer of one tick";
}

// A source that serves many devices at once, as the RTSP sessions' shared scheduler does.
class FakeSource : public ipcam::ILoopSource {
public:
    explicit FakeSource(std::vector<std::string>& trace)
        : m_trace(trace)
    {
        ipcam::AddLoopSource(this);
    }
    ~FakeSource() override { ipcam::RemoveLoopSource(this); }
    int FdSet(fd_set* readSet, fd_set*, fd_set*) override
    {
        m_trace.push_back("SourceFdSet");
        FD_SET(fd, readSet);
        return fd;
    }
    void ProcessFds(const fd_set* readSet, const fd_set*, const fd_set*) override
    {
        m_trace.push_back(FD_ISSET(fd, readSet) ? "SourceReady" : "SourceNotReady");
    }
    int fd = 11;

private:
    std::vector<std::string>& m_trace;
};

TEST_F(ManagerDispatch, SharedSourcesAreSelectedAndRunOncePerPassBeforeTheDevices)
{
    EXPECT_TRUE(ipcam::LoopDrivesSources()) << "sessions leave their scheduler to the loop";
    FakeSource source(trace);
    AddDevices({1});
    instance.selectResult = 1;
    manager->PollOnce();
    const std::vector<std::string> expected = {
        "InstanceFdSet", "DeviceFdSet 1", "SourceFdSet",        "Perform",     "RunPosted",
        "ExecutorFdSet", "Select 12",     "InstanceProcessFds", "SourceReady", "DeviceProcessFds 1"};
    ASSERT_GE(trace.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + long(expected.size())), expected);

    trace.clear();
    instance.selectResult = -1;
    instance.selectErrno = EINTR;
    manager->PollOnce();
    EXPECT_EQ(Count("SourceFdSet"), 1u);
    EXPECT_EQ(Count("SourceReady") + Count("SourceNotReady"), 0u) << "a failed select runs nothing";
}

TEST(ManagerSources, TheLoopDrivesSourcesOnlyWhileAManagerExists)
{
    EXPECT_FALSE(ipcam::LoopDrivesSources());
    {
        fixtures::Host::Install();
        ManagerSeams seams;
        seams.sleepMs = [](uint32_t) {};
        std::unique_ptr<ipManager> manager(new ipManager(seams));
        EXPECT_TRUE(ipcam::LoopDrivesSources());
    }
    EXPECT_FALSE(ipcam::LoopDrivesSources());
    ipPlugin::SetHostCallback(nullptr);
}

} // namespace
