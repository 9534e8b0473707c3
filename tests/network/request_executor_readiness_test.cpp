// Inside the processing loop the request executor asks its epoll descriptor only when the loop's
// select said it is ready: a pass in which no transfer moved costs no call, and a reply or libcurl's
// own timer still reaches the transfer. The loop is played here as the manager runs it: the shared
// sources' descriptors, Perform, the executor's descriptor, select, the sources' ready work.

#include "core/LoopSources.h"
#include "network/CurlHttpRequestExe.h"
#include "network/DelayedExecutor.h"
#include "tests/network/CountingDelayedExecutor.h"
#include "tests/network/LoopbackListener.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

int gWatchedEpoll = -1;
int gWaits = 0;

} // namespace

// Counts the waits on the executor's epoll descriptor; every call goes on to the real one.
extern "C" int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout)
{
    using Real = int (*)(int, struct epoll_event*, int, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_wait"));
    if (epfd == gWatchedEpoll)
        ++gWaits;
    return real(epfd, events, maxevents, timeout);
}

namespace {

using ipcam::CCurlHttpRequestExe;
using ipcam::CurlEasyHandle;

size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

class ExecutorInTheLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = ipcam::SetLoopDrivesSources(true);
        listener = testnetwork::ListenOnLoopback(4, url);
        ASSERT_GE(listener, 0);
    }
    void TearDown() override
    {
        gWatchedEpoll = -1;
        if (peer >= 0)
            close(peer);
        if (listener >= 0)
            close(listener);
        ipcam::SetLoopDrivesSources(previous);
    }

    // A transfer to the silent peer; 'timeoutMs' 0 for none.
    void Start(long timeoutMs = 0)
    {
        easy = ipcam::MakeCurlEasyHandle();
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Discard);
        if (timeoutMs > 0)
            curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
        ASSERT_GE(ex.Add(easy,
                         [this](CURLcode code) {
                             result = code;
                             ++completions;
                             return false;
                         }),
                  1);
    }

    // One pass of the loop; returns whether its select reported the executor's epoll descriptor.
    // Counts the waits that followed a select which did not report it.
    bool Pass(int selectMs)
    {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        int highest = ipcam::LoopSourcesFdSet(&r, &w, &e);
        const int before = gWaits;
        ex.Perform();
        if (!lastReported && gWaits != before)
            ++unreportedWaits;
        delayed.RunPosted();
        const int executorFd = ex.FdSet(&r, &w, &e);
        if (executorFd >= 0)
            gWatchedEpoll = executorFd;
        highest = std::max(highest, executorFd);
        timeval wait{0, selectMs * 1000};
        const int n = select(highest + 1, &r, &w, &e, &wait);
        lastReported = n > 0 && gWatchedEpoll >= 0 && FD_ISSET(gWatchedEpoll, &r);
        if (n >= 0)
            ipcam::LoopSourcesProcessFds(&r, &w, &e);
        return lastReported;
    }

    bool previous = false;
    int listener = -1;
    int peer = -1;
    std::string url;
    testnetwork::CountingDelayedExecutor delayed;
    CCurlHttpRequestExe ex{delayed};
    CurlEasyHandle easy;
    CURLcode result = CURLE_OK;
    int completions = 0;
    bool lastReported = true; // the first pass knows nothing yet
    int unreportedWaits = 0;
};

TEST_F(ExecutorInTheLoop, AsksItsEpollOnlyAfterTheSelectReportedItAndStillGetsTheReply)
{
    Start();
    for (int i = 0; i < 500 && peer < 0; ++i) {
        Pass(2);
        peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    }
    ASSERT_GE(peer, 0) << "the transfer connected";
    // The request arrives; then nothing moves while the peer is silent.
    for (int i = 0; i < 20; ++i)
        Pass(2);
    const int waitsBefore = gWaits;
    int reported = 0;
    for (int i = 0; i < 100; ++i)
        reported += Pass(0) ? 1 : 0;
    EXPECT_EQ(unreportedWaits, 0);
    EXPECT_LE(gWaits - waitsBefore, reported) << "at most one wait per reported pass";
    EXPECT_LT(reported, 10) << "a silent peer keeps the descriptor quiet";

    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ASSERT_EQ(write(peer, reply.data(), reply.size()), ssize_t(reply.size()));
    for (int i = 0; i < 500 && completions == 0; ++i)
        Pass(10);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(result, CURLE_OK);
    EXPECT_EQ(unreportedWaits, 0);
}

TEST_F(ExecutorInTheLoop, LibcurlsOwnTimerStillEndsATransferThatHearsNothing)
{
    Start(300);
    for (int i = 0; i < 500 && completions == 0; ++i) {
        Pass(20);
        if (peer < 0)
            peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    }
    EXPECT_EQ(completions, 1) << "the time-out ended the transfer";
    EXPECT_EQ(result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(unreportedWaits, 0);
}

TEST_F(ExecutorInTheLoop, WithoutALoopThatDrivesTheSourcesEveryPerformAsks)
{
    ipcam::SetLoopDrivesSources(false);
    Start();
    Pass(0);
    ASSERT_GE(gWatchedEpoll, 0);
    lastReported = false;
    unreportedWaits = 0;
    for (int i = 0; i < 10; ++i) {
        lastReported = false;
        Pass(0);
    }
    EXPECT_EQ(unreportedWaits, 10) << "nobody tells the executor what the select saw";
}

} // namespace
