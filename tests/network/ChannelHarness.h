#pragma once
// Drives HTTP channels in tests the way the processing loop does: a private delayed executor with a
// clock the test moves, a private request executor registered as the manager's, and a select pass.

#include "network/CurlHttpChannel.h"
#include "network/CurlHttpRequestExe.h"
#include "network/DelayedExecutor.h"
#include "tools/devicesim/DeviceSimClient.h"

#include <gtest/gtest.h>

#include <sys/select.h>

#include <chrono>
#include <functional>
#include <memory>

namespace harness {

// Test certificates made by openssl once per test suite (see devicesim::MakeCertificates) in a
// folder removed after it; every test leaves HTTPS trusting the system store again.
template <class Base> class WithCertificates : public Base {
protected:
    static void SetUpTestSuite()
    {
        folder = new std::string(devicesim::MakeTempFolder("channel-certs"));
        ASSERT_TRUE(devicesim::MakeCertificates(*folder));
    }
    static void TearDownTestSuite()
    {
        devicesim::RunScript({"/bin/rm", "-rf", *folder});
        delete folder;
        folder = nullptr;
    }
    void TearDown() override
    {
        ipcam::SetHttpsCaFile(std::string());
        Base::TearDown();
    }

    static std::string Cert(const std::string& name) { return *folder + "/" + name; }

    static std::string* folder;
};

template <class Base> std::string* WithCertificates<Base>::folder = nullptr;

// Delayed executor whose clock moves only when the test says so.
class FakeClockExecutor : public ipcam::CDelayedExecutor {
public:
    ipcam::MonotonicNs Now() override { return now; }
    void AdvanceMs(int64_t ms) { now += ms * 1000000LL; }
    ipcam::MonotonicNs now = 1000000000000LL;
};

class Loop {
public:
    Loop()
        : executor(delayed)
    {
        previous = ipcam::SetRequestExecutor(&executor);
    }
    ~Loop() { ipcam::SetRequestExecutor(previous); }

    // One pass: perform, run posted completions, wait briefly for sockets, run due tasks.
    bool Pass(int waitMs = 5)
    {
        executor.Perform();
        bool changed = delayed.RunPosted();
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        int highest = executor.FdSet(&r, &w, &e);
        timeval tv{0, waitMs * 1000};
        if (highest >= 0)
            select(highest + 1, &r, &w, &e, &tv);
        else
            select(0, nullptr, nullptr, nullptr, &tv);
        executor.Perform();
        changed = delayed.RunPosted() || changed;
        delayed.RunDue();
        return changed;
    }

    // Passes until done() or about 15 s of real time; returns done().
    bool RunUntil(const std::function<bool()>& done, int limitMs = 15000)
    {
        auto start = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs))
                return false;
            Pass();
        }
        return true;
    }

    // Real transfers finish on their own; this lets pending ones settle for a while.
    void RunFor(int ms)
    {
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms))
            Pass();
    }

    FakeClockExecutor delayed;
    ipcam::CCurlHttpRequestExe executor;
    ipcam::IHttpRequestExecutor* previous = nullptr;
};

// Outcome of one transfer as the handlers saw it.
struct Outcome {
    int dataCalls = 0;
    int errorCalls = 0;
    std::string data;  // the bytes handed on, final 0 byte removed
    uint32_t size = 0; // as handed on (with the 0 byte)
    uint16_t code = 0;
    std::string errorData;
    bool Done() const { return dataCalls + errorCalls > 0; }
};

inline void Bind(Outcome& o, ipcam::DataHandler& data, ipcam::ErrorHandler& error, bool result = false)
{
    data = [&o, result](const char* d, uint32_t size) {
        ++o.dataCalls;
        o.size = size;
        o.data.assign(d, size > 0 ? size - 1 : 0);
        return result;
    };
    error = [&o, result](uint16_t code, const char* d, uint32_t size) {
        ++o.errorCalls;
        o.code = code;
        o.size = size;
        o.errorData.assign(d, size > 0 && d[size - 1] == 0 ? size - 1 : size);
        return result;
    };
}

} // namespace harness
