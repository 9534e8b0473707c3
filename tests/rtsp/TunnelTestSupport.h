#pragma once
// What the tunnel tests share: the request executor that performs the tunnel's transfers, driven
// in the same passes as the inputs (as the processing loop does), and a test CA made with openssl.

#include <sys/select.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "RtspInputTestSupport.h"
#include "network/CurlHttpRequestExe.h"
#include "network/DelayedExecutor.h"
#include "network/HttpChannel.h"

namespace tunneltest {

class Loop {
public:
    Loop()
        : executor(delayed)
    {
        previous = ipcam::SetRequestExecutor(&executor);
    }
    ~Loop() { ipcam::SetRequestExecutor(previous); }

    void Pass(const std::vector<ZelmarRTSPInput*>& inputs, int reconnectSeconds, int waitMs = 10)
    {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        int highest = -1;
        for (ZelmarRTSPInput* input : inputs)
            highest = std::max(highest, input->CheckTimeouts(&r, &w, &e, reconnectSeconds));
        executor.Perform();
        delayed.RunPosted();
        highest = std::max(highest, static_cast<int>(executor.FdSet(&r, &w, &e)));
        timeval tv{0, waitMs * 1000};
        select(highest + 1, &r, &w, &e, &tv);
        for (ZelmarRTSPInput* input : inputs)
            input->Perform(&r, &w, &e);
        delayed.RunDue();
    }

    bool RunUntil(const std::vector<ZelmarRTSPInput*>& inputs, int reconnectSeconds, double seconds,
                  const std::function<bool()>& done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            Pass(inputs, reconnectSeconds);
            if (done())
                return true;
        }
        return done();
    }

    ipcam::CDelayedExecutor delayed;
    ipcam::CCurlHttpRequestExe executor;
    ipcam::IHttpRequestExecutor* previous = nullptr;
};

// A CA and a server certificate for 127.0.0.1 signed by it, made once per test program.
struct TestCertificates {
    std::string dir, ca, cert, key;

    bool Make()
    {
        dir = rtsptest::TempPath("tls");
        mkdir(dir.c_str(), 0700);
        ca = dir + "/ca.pem";
        cert = dir + "/server.pem";
        key = dir + "/server.key";
        const std::string d = dir + "/";
        int status = 0;
        rtsptest::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TunnelTestCA -keyout " + d +
                                 "ca.key -out " + ca,
                             &status);
        if (status != 0)
            return false;
        rtsptest::WriteFile(d + "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
        rtsptest::RunCommand("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + key + " -out " + d +
                                 "server.csr",
                             &status);
        if (status != 0)
            return false;
        rtsptest::RunCommand("openssl x509 -req -in " + d + "server.csr -CA " + ca + " -CAkey " + d +
                                 "ca.key -CAcreateserial -days 2 -extfile " + d + "ext.cnf -out " + cert,
                             &status);
        return status == 0;
    }
    ~TestCertificates()
    {
        if (!dir.empty())
            rtsptest::RunCommand("rm -rf " + dir);
    }
};

// A test whose host receives what the plug-in sends, driven by a Loop; no CA file outlives it.
template <class Base> class HostTest : public Base {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override
    {
        ipPlugin::SetHostCallback(nullptr);
        ipcam::SetHttpsCaFile("");
    }
    testhost::TestHost host;
    Loop loop;
};

inline std::string PeerScript(const std::string& name)
{
    return std::string(TORVANE_SOURCE_DIR) + "/tests/rtsp/" + name;
}

} // namespace tunneltest
