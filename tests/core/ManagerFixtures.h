/*
 * Lets a test run ipManager one pass at a time, without waiting for real time or real devices.
 * LoopFixture hands the manager its clock, sleep, delayed executor, instance and request executor;
 * the manager then gets its devices from TestInstance, and they answer as DeviceScript says. One
 * trace, shared by reference, records the order of calls across the fakes, while
 * DeviceScript::calls keeps what devices were told and Host::Packets() what was sent out. Steady
 * time moves only when a test or a scripted cost moves it.
 */
#pragma once
// Fakes for driving the manager pass by pass: a host that records packets, an instance with a
// scripted select, fake devices made through the instance's factory, a request executor with
// scripted results and a delayed executor on a test clock.

#include "core/HikVisionInstance.h"
#include "core/ipDevice.h"
#include "core/ipManager.h"
#include "core/ipPlugin.h"
#include "network/DelayedExecutor.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

// Both are in nanoseconds, the unit of Clock::steady and of the service delays.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

struct Packet {
    uint32_t type;
    uint32_t code;
    // Copied from param for every packet type; the log helpers read it as the log level.
    uint32_t level;
    std::string text;
    // The address as it was sent, kept for comparison only. The bytes were copied to text, so this
    // need not point to live memory any more.
    const void* data;
};

// The host side: every packet the plug-in sends, in order.
struct Host {
    static std::vector<Packet>& Packets()
    {
        // A static inside an inline function gives one list to all sources that include this
        // header, with no separate definition. It outlives each test, so Install() has to empty
        // it.
        static std::vector<Packet> packets;
        return packets;
    }
    static int32_t Callback(HostPacket* p, int32_t)
    {
        Packet k{p->type, p->code, p->param, std::string(), p->data};
        // In a release packet, data only names the buffer being given back, so it is not read and
        // text stays empty. A log text that ends in a zero byte loses that one byte, which lets
        // tests compare with plain literals.
        if (p->data && p->type != HostPacketBufferRelease) {
            size_t n = p->dataLength;
            const char* d = static_cast<const char*>(p->data);
            if (p->type == HostPacketLog && n > 0 && d[n - 1] == '\0')
                --n;
            k.text.assign(d, n);
        }
        Packets().push_back(k);
        return 0;
    }
    static void Install()
    {
        Packets().clear();
        ipPlugin::SetHostCallback(&Callback);
    }
    // A negative level selects all levels. It is tested before the cast, since uint32_t(-1) would
    // otherwise be compared as a very large level.
    static std::vector<std::string> Logs(int level = -1)
    {
        std::vector<std::string> out;
        for (auto& p : Packets())
            if (p.type == HostPacketLog && (level < 0 || p.level == uint32_t(level)))
                out.push_back(p.text);
        return out;
    }
    static std::vector<std::string> Documents(uint32_t type)
    {
        std::vector<std::string> out;
        for (auto& p : Packets())
            if (p.type == type)
                out.push_back(p.text);
        return out;
    }
    // Gives addresses in the order of release, to be matched against the data() of the buffers
    // that a test posted.
    static std::vector<const void*> Releases()
    {
        std::vector<const void*> out;
        for (auto& p : Packets())
            if (p.type == HostPacketBufferRelease)
                out.push_back(p.data);
        return out;
    }
    // Needs the whole text and the exact level; unlike in Logs(), -1 is no wildcard here.
    static bool HasLog(const std::string& text, int level)
    {
        for (auto& p : Packets())
            if (p.type == HostPacketLog && p.text == text && p.level == uint32_t(level))
                return true;
        return false;
    }
};

// A test clock shared by the loop and the delayed executor.
struct Clock {
    int64_t steady = 1000 * kSec;
    // Independent of steady: the scripted costs move steady alone, so a test that wants both to
    // advance must move both.
    pt::datetime utc = pt::unixepoch + 1700000000LL * 1000 + 250;
};

// Records each call and then runs the real executor, so posted and delayed work does take place.
// Since Now() reads the test clock, a delayed task falls due only after steady has been moved.
class ClockedDelayed : public ipcam::CDelayedExecutor {
public:
    explicit ClockedDelayed(Clock& c, std::vector<std::string>& t)
        : clock(c),
          trace(t)
    {
    }
    ipcam::MonotonicNs Now() override { return clock.steady; }
    void RunOne() override
    {
        trace.push_back("RunOne");
        CDelayedExecutor::RunOne();
    }
    void RunDue() override
    {
        trace.push_back("RunDue");
        CDelayedExecutor::RunDue();
    }
    bool RunPosted() override
    {
        trace.push_back("RunPosted");
        return CDelayedExecutor::RunPosted();
    }
    Clock& clock;
    std::vector<std::string>& trace;
};

// Carries out no requests: Perform() reports false each time, and the rest returns or stores plain
// fields that a test can set or read.
class FakeRequestExecutor : public ipcam::IHttpRequestExecutor {
public:
    explicit FakeRequestExecutor(std::vector<std::string>& t)
        : trace(t)
    {
    }
    bool Perform() override
    {
        trace.push_back("Perform");
        return false;
    }
    int32_t FdSet(fd_set*, fd_set*, fd_set*) override
    {
        trace.push_back("ExecutorFdSet");
        return fd;
    }
    void SetLimits(uint32_t initial, uint32_t limit) override { limits.push_back({initial, limit}); }
    ipcam::RequestQueueStatistics GetStatistics() const override { return stats; }
    void SetErrorReporter(ipcam::ErrorReporter r) override { reporter = std::move(r); }

    std::vector<std::string>& trace;
    // Only reported as the result of FdSet(); no descriptor is put in the sets.
    int32_t fd = -1;
    ipcam::RequestQueueStatistics stats;
    std::vector<std::pair<uint32_t, uint32_t>> limits;
    ipcam::ErrorReporter reporter;
};

struct DeviceScript;

class FakeDevice : public ipDevice {
public:
    FakeDevice(int n, DeviceScript& s);
    ~FakeDevice() override;
    int FdSet(fd_set*, fd_set*, fd_set*) override;
    bool ProcessFds(fd_set*, fd_set*, fd_set*) override;
    void OnTimer(int64_t seconds, uint16_t ms) override;
    bool HasWorkUnderWay() const override;
    int64_t ServiceDelayNs() const override;
    TiXmlElement* AddDescription(TiXmlElement* devices) override;
    bool ApplyConfig(TiXmlElement* device, bool initial) override;
    void HandleCommand(TiXmlElement* device) override;
    void HandleWebServices(TiXmlElement* device) override;
    void AddAnalyticsDescription(TiXmlElement* analytics) override;
    bool ApplyAnalyticsConfig(TiXmlElement* device, bool initial) override;
    void HandleRawData(const void* data, uint32_t length, uint8_t channel) override;
    void OnNtpServerChanged() override;
    void OnDescriptionSent(TiXmlElement* element) override;

    int number;
    DeviceScript& script;
    std::string password = "clear";
};

// What every fake device does and what they have seen.
struct DeviceScript {
    std::vector<std::string>& trace;
    Clock& clock;
    explicit DeviceScript(std::vector<std::string>& t, Clock& c)
        : trace(t),
          clock(c)
    {
    }
    int fd = -1;
    bool workUnderWay = false;
    std::map<int, int64_t> serviceDelay; // per device; the interface's default when absent
    // What ProcessFds() returns for every device; applyChanged does the same for ApplyConfig().
    bool processChanged = false;
    bool applyChanged = true;
    int64_t passCost = 0; // steady time each FdSet takes
    bool throwInFdSet = false;
    // 0 stands for no device, so the fakes need numbers other than 0.
    int throwInFdSetOf = 0; // only this device throws
    // Not owned. A device enters itself when constructed and leaves when destroyed, so a missing
    // entry means it was deleted. Living devices must have different numbers, as the number is the
    // key.
    std::map<int, FakeDevice*> alive;
    std::vector<std::string> calls; // "apply 3 initial=1 mode=2", ...
    std::vector<std::pair<int64_t, uint16_t>> ticks;
};

inline FakeDevice::FakeDevice(int n, DeviceScript& s)
    : number(n),
      script(s)
{
    script.alive[n] = this;
}

inline bool FakeDevice::HasWorkUnderWay() const
{
    return script.workUnderWay;
}
inline int64_t FakeDevice::ServiceDelayNs() const
{
    const auto delay = script.serviceDelay.find(number);
    return delay == script.serviceDelay.end() ? ipDevice::ServiceDelayNs() : delay->second;
}
inline FakeDevice::~FakeDevice()
{
    script.alive.erase(number);
    script.calls.push_back("deleted " + std::to_string(number));
}
inline int FakeDevice::FdSet(fd_set* r, fd_set*, fd_set*)
{
    script.trace.push_back("DeviceFdSet " + std::to_string(number));
    // The trace entry and the cost come before the throw, so a failing device is still seen and
    // still takes its time.
    script.clock.steady += script.passCost;
    if (script.throwInFdSet || script.throwInFdSetOf == number)
        throw std::runtime_error("device failed");
    // A negative descriptor must not reach FD_SET, whose behaviour is then undefined. All fake
    // devices share the one descriptor of the script.
    if (script.fd >= 0)
        FD_SET(script.fd, r);
    return script.fd;
}
inline bool FakeDevice::ProcessFds(fd_set*, fd_set*, fd_set*)
{
    script.trace.push_back("DeviceProcessFds " + std::to_string(number));
    return script.processChanged;
}
inline void FakeDevice::OnTimer(int64_t seconds, uint16_t ms)
{
    script.trace.push_back("DeviceOnTimer " + std::to_string(number));
    script.ticks.push_back({seconds, ms});
}
inline TiXmlElement* FakeDevice::AddDescription(TiXmlElement* devices)
{
    TiXmlElement* e = new TiXmlElement("Device");
    e->SetAttribute("Number", number);
    e->SetAttribute("password", password);
    // TinyXML takes ownership of the element here; the returned pointer stays valid as long as the
    // tree it was linked into.
    devices->LinkEndChild(e);
    return e;
}
inline bool FakeDevice::ApplyConfig(TiXmlElement* device, bool initial)
{
    // Attribute() gives null when there is no tag, so the tag is added only if present. A device 3
    // with tag "a", applied first in mode 2, records "apply 3 initial=1 mode=2 a". The mode is
    // read during the call, so it shows what was set at that moment.
    const char* tag = device->Attribute("tag");
    script.calls.push_back("apply " + std::to_string(number) + " initial=" + std::to_string(initial) +
                           " mode=" + std::to_string(GetConfigMode()) + (tag ? std::string(" ") + tag : ""));
    return script.applyChanged;
}
inline void FakeDevice::HandleCommand(TiXmlElement* device)
{
    const char* tag = device->Attribute("tag");
    script.calls.push_back("command " + std::to_string(number) + (tag ? std::string(" ") + tag : ""));
}
inline void FakeDevice::HandleWebServices(TiXmlElement*)
{
    script.calls.push_back("web " + std::to_string(number));
}
inline void FakeDevice::AddAnalyticsDescription(TiXmlElement* analytics)
{
    TiXmlElement* e = new TiXmlElement("Device");
    e->SetAttribute("Number", number);
    analytics->LinkEndChild(e);
}
inline bool FakeDevice::ApplyAnalyticsConfig(TiXmlElement*, bool initial)
{
    script.calls.push_back("analytics " + std::to_string(number) + " initial=" + std::to_string(initial));
    // Reports no change in every case, unlike ApplyConfig(), whose answer the script decides.
    return false;
}
inline void FakeDevice::HandleRawData(const void* data, uint32_t length, uint8_t channel)
{
    // The string is built from the length, so the data needs no terminating zero. to_string
    // promotes the 8-bit channel to int and writes it as a number, not as a character.
    script.calls.push_back("raw " + std::to_string(number) + " channel=" + std::to_string(channel) + " " +
                           std::string(static_cast<const char*>(data), length));
}
inline void FakeDevice::OnNtpServerChanged()
{
    script.calls.push_back("ntp " + std::to_string(number));
}
inline void FakeDevice::OnDescriptionSent(TiXmlElement* element)
{
    // Overwrites the "clear" that AddDescription() wrote, so a test can tell from a document
    // whether it was taken before or after this call.
    element->SetAttribute("password", "enciphered");
}

// The real instance's identity and documents, with a scripted select, fake devices and a
// configuration file in a temporary folder.
class TestInstance : public HikVisionInstance {
public:
    TestInstance(DeviceScript& s, std::vector<std::string>& t, Clock& c)
        : script(s),
          trace(t),
          clock(c)
    {
        folder = temp.Path();
        file = temp.File("Torvane.xml");
    }
    ~TestInstance() { }
    // Points into file, so the pointer holds only while file is left unchanged.
    const char* GetConfigFileName() const override { return file.c_str(); }
    ipDevice* CreateDevice(int number) override
    {
        // Lets a test see how the manager copes when no device can be made.
        if (refuse)
            return nullptr;
        return new FakeDevice(number, script);
    }
    // Returns at once with the scripted result and leaves the descriptor sets as the caller filled
    // them, even when the result is 0. Time passes only by selectCost, whatever the time-out asked
    // for.
    int Select(int count, fd_set* readSet, fd_set*, fd_set*, uint32_t timeoutMs) override
    {
        trace.push_back("Select " + std::to_string(count));
        timeouts.push_back(timeoutMs);
        // Written anew on each call. The first two tests keep FD_ISSET from being used with a
        // negative descriptor or a null set.
        wakeReady = wakeFd >= 0 && readSet != nullptr && FD_ISSET(wakeFd, readSet);
        clock.steady += selectCost;
        // Set last, because the recording above may allocate memory and change errno.
        errno = selectErrno;
        return selectResult;
    }
    int FdSet(fd_set*, fd_set*, fd_set*) override
    {
        trace.push_back("InstanceFdSet");
        return -1;
    }
    bool ProcessFds(fd_set*, fd_set*, fd_set*) override
    {
        trace.push_back("InstanceProcessFds");
        return false;
    }
    void OnOpen() override { trace.push_back("OnOpen"); }
    void OnClose() override { trace.push_back("OnClose"); }
    void OnDeviceRemoved(int number) override { script.calls.push_back("removed " + std::to_string(number)); }

    DeviceScript& script;
    std::vector<std::string>& trace;
    Clock& clock;
    // Must stay declared before folder and file, as members are built in this order and the
    // constructor fills both from it.
    testsupport::TempFolder temp{"loop"};
    std::string folder;
    std::string file;
    bool refuse = false;
    int selectResult = 0;
    int selectErrno = 0;
    std::vector<uint32_t> timeouts; // the time-out of every select, in milliseconds
    int wakeFd = -1;                // the manager's wake-up descriptor, once the fixture knows it
    bool wakeReady = false;         // it was in the read set of the last select
    int64_t selectCost = 0;
};

// A manager wired to all the fakes above.
struct LoopFixture : public ::testing::Test {
    // The order of these members matters: each fake takes references to the ones above it, and
    // members are built from top to bottom.
    std::vector<std::string> trace;
    Clock clock;
    DeviceScript script{trace, clock};
    TestInstance instance{script, trace, clock};
    ClockedDelayed delayed{clock, trace};
    FakeRequestExecutor* executor = new FakeRequestExecutor(trace);
    std::vector<uint32_t> sleeps;
    std::unique_ptr<ipManager> manager;

    void SetUp() override
    {
        // Comes before the manager is made, so packets from its constructor are recorded and those
        // of the former test are gone.
        Host::Install();
        ManagerSeams seams;
        // The lambdas read the clock at each call, so a change made by a test counts from the next
        // call on.
        seams.steadyNow = [this] { return clock.steady; };
        seams.utcNow = [this] { return clock.utc; };
        // Only notes the request and returns; unlike a select with a cost, a sleep does not move
        // the clock.
        seams.sleepMs = [this](uint32_t ms) {
            trace.push_back("Sleep " + std::to_string(ms));
            sleeps.push_back(ms);
        };
        seams.delayed = &delayed;
        seams.instance = &instance;
        seams.requestExecutor = executor;
        manager.reset(new ipManager(seams));
    }
    void TearDown() override
    {
        // The manager goes first, while the fakes, the posted documents and the host callback
        // still exist. Left to the destructor, it would outlive documents, which is declared after
        // it and thus destroyed earlier. Packets it sends while shutting down are still recorded.
        manager.reset();
        ipPlugin::SetHostCallback(nullptr);
    }

    // Posts a configuration document and handles it in one pass.
    void Configure(const std::string& xml)
    {
        // The manager is given the address of this copy, not of xml, so the bytes stay in place
        // after the call and a release can be matched with documents.back().data(). Entries are
        // kept until the fixture is destroyed.
        documents.push_back(xml);
        // A failed ASSERT_TRUE leaves only this helper, before the pass is run; the test that
        // called it continues.
        ASSERT_TRUE(manager->PostHostMessage(1, documents.back().data(), uint32_t(documents.back().size()), 0));
        manager->processmsgs();
    }
    void Command(const std::string& xml, uint32_t address = 0x350000)
    {
        documents.push_back(xml);
        ASSERT_TRUE(manager->PostHostMessage(2, documents.back().data(), uint32_t(documents.back().size()), address));
        // One pass is enough to take the message posted just above; a test that needs later
        // effects calls processmsgs() again.
        manager->processmsgs();
    }
    std::list<std::string> documents; // host buffers: stable addresses
};

} // namespace fixtures
