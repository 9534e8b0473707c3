/*
 * Drives the libcurl request executor from a single thread and checks its id table, its statistics
 * and the way completions are delivered. Perform moves transfers forward, and a finished one
 * leaves a posted function in the counting delayed executor, which runs when the test calls
 * RunPosted. Keeping these two steps apart lets a test remove a transfer or destroy the executor
 * in between. The table tests add handles that are never performed, the completion tests read a
 * temporary local file, and the last test waits on loopback connections.
 */
#include "network/CurlHttpRequestExe.h"
#include "network/DelayedExecutor.h"
#include "tests/network/CountingDelayedExecutor.h"
#include "tests/network/LoopbackListener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using ipcam::CCurlHttpRequestExe;
using ipcam::CDelayedExecutor;
using ipcam::CurlEasyHandle;
using ipcam::MakeCurlEasyHandle;

namespace {

size_t Discard(char*, size_t size, size_t count, void*)
{
    // libcurl treats a count smaller than the bytes offered as a write error and fails the
    // transfer, so the full size is returned although the data is dropped.
    return size * count;
}

using CountingExecutor = testnetwork::CountingDelayedExecutor;

class RequestExecutorTest : public ::testing::Test {
protected:
    // Must stay declared before ex, which is built from it; members are destroyed in reverse
    // order, so the queue still exists while ex is torn down.
    CountingExecutor delayed;
    CCurlHttpRequestExe ex{delayed};
    std::vector<std::string> reports;

    void SetUp() override
    {
        ex.SetErrorReporter([this](const std::string& text) { reports.push_back(text); });
    }

    // Adds n idle transfers (handles without a URL are never performed here); returns their ids.
    std::vector<int32_t> AddIdle(int n, std::vector<CurlEasyHandle>& keep)
    {
        // The handles go into the caller's vector and so outlive this call. Ids are returned in
        // the order of adding.
        std::vector<int32_t> ids;
        for (int i = 0; i < n; ++i) {
            keep.push_back(MakeCurlEasyHandle());
            ids.push_back(ex.Add(keep.back(), [](CURLcode) { return false; }));
        }
        return ids;
    }

    // A transfer of a local file through libcurl's file scheme: finishes without any network.
    CurlEasyHandle FileTransfer(const std::string& path)
    {
        CurlEasyHandle easy = MakeCurlEasyHandle();
        const std::string url = "file://" + path;
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Discard);
        return easy;
    }

    // Performs until libcurl reports `count` more finished transfers (posted completions).
    template <class Executor> void PerformUntilDone(Executor& executor, int count = 1)
    {
        // The target is relative to the posts already counted, so the helper can be used
        // repeatedly in one test. The loop bound turns a transfer that never finishes into a
        // failed assertion instead of a hang.
        const int target = delayed.posts + count;
        for (int i = 0; i < 100000 && delayed.posts < target; ++i)
            EXPECT_FALSE(executor.Perform());
        // A fatal assertion needs a function returning void and leaves only this helper; the
        // calling test carries on after a failure here.
        ASSERT_EQ(delayed.posts, target);
    }
    // Returns what RunPosted reports: true after a completion that returned true, false after one
    // that returned false or threw.
    bool PerformUntilPosted()
    {
        PerformUntilDone(ex);
        return delayed.RunPosted();
    }

    std::string TempFile()
    {
        // mkstemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/reqexeXXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, "hello", 5), 5);
        close(fd);
        files.push_back(name);
        return name;
    }
    void TearDown() override
    {
        for (auto& f : files)
            unlink(f.c_str());
    }
    std::vector<std::string> files;
};

TEST_F(RequestExecutorTest, FirstAddMakesTheMultiHandleAndTheInitialTable)
{
    EXPECT_EQ(ex.MultiHandle(), nullptr);
    std::vector<CurlEasyHandle> keep;
    EXPECT_EQ(AddIdle(1, keep)[0], 1);
    EXPECT_NE(ex.MultiHandle(), nullptr);
    EXPECT_EQ(ex.GetStatistics().size, 64u);
}

TEST_F(RequestExecutorTest, InitialSizeFollowsSetLimits)
{
    struct Case {
        uint32_t initial;
        // Initial sizes below 16 are raised to 16, so 2 and 0 both give 16, while 100 is taken as
        // it is.
        uint32_t size;
    } cases[] = {{2, 16}, {0, 16}, {100, 100}};
    for (const Case& c : cases) {
        CCurlHttpRequestExe fresh{delayed};
        fresh.SetLimits(c.initial, 4096);
        CurlEasyHandle easy = MakeCurlEasyHandle();
        EXPECT_EQ(fresh.Add(easy, [](CURLcode) { return false; }), 1);
        EXPECT_EQ(fresh.GetStatistics().size, c.size) << "initial " << c.initial;
        EXPECT_EQ(fresh.GetStatistics().limit, 4096u);
    }
}

TEST_F(RequestExecutorTest, TableGrowsBySixteenUpToTheLimit)
{
    std::vector<CurlEasyHandle> keep;
    AddIdle(64, keep);
    // The default table of 64 is full, so the 65th transfer makes it grow by 16 to 80.
    EXPECT_EQ(AddIdle(1, keep)[0], 65);
    EXPECT_EQ(ex.GetStatistics().size, 80u);

    CCurlHttpRequestExe limited{delayed};
    limited.SetLimits(64, 70);
    std::vector<CurlEasyHandle> more;
    for (int i = 0; i < 64; ++i) {
        more.push_back(MakeCurlEasyHandle());
        ASSERT_EQ(limited.Add(more.back(), [](CURLcode) { return false; }), i + 1);
    }
    more.push_back(MakeCurlEasyHandle());
    EXPECT_EQ(limited.Add(more.back(), [](CURLcode) { return false; }), 65);
    // A full step would give 64 + 16 = 80, so growth is cut to the limit of 70.
    EXPECT_EQ(limited.GetStatistics().size, 70u);
    // Five more transfers take the count from 65 to 70 and fill the table to its limit.
    for (int i = 65; i < 70; ++i) {
        more.push_back(MakeCurlEasyHandle());
        limited.Add(more.back(), [](CURLcode) { return false; });
    }
    more.push_back(MakeCurlEasyHandle());
    // With no free id and no room to grow, Add returns -1, and the statistics below still show 70.
    EXPECT_EQ(limited.Add(more.back(), [](CURLcode) { return false; }), -1);
    auto s = limited.GetStatistics();
    EXPECT_EQ(s.active, 70u);
    EXPECT_EQ(s.inUse, 70u);
    EXPECT_EQ(s.size, 70u);
}

TEST_F(RequestExecutorTest, RemoveFreesTheLowestIdAndIgnoresIdsNotInUse)
{
    std::vector<CurlEasyHandle> keep;
    AddIdle(5, keep);
    // Ids start at 1, so 0 and -1 lie below the range; 65 is the first id past the table of 64 and
    // 500 is far beyond it.
    for (int id : {0, -1, 500, 65})
        ex.Remove(id);
    EXPECT_EQ(ex.GetStatistics().active, 5u);
    ex.Remove(3);
    // Removing the same id twice must count once: active goes from 5 to 4, not to 3.
    ex.Remove(3);
    EXPECT_EQ(ex.GetStatistics().active, 4u);
    EXPECT_EQ(AddIdle(1, keep)[0], 3);
}

TEST_F(RequestExecutorTest, StatisticsReportLowAndHighIndexes)
{
    auto s = ex.GetStatistics();
    EXPECT_EQ(s.inUse, 0u);
    // With nothing in use, low equals the table size and high is 0, so low > high marks an empty
    // table.
    EXPECT_EQ(s.low, s.size);
    EXPECT_EQ(s.high, 0u);

    std::vector<CurlEasyHandle> keep;
    AddIdle(5, keep);
    for (int id : {1, 3, 4})
        ex.Remove(id);
    // Ids 2 and 5 are left. The statistics use zero-based indexes, one less than the id, hence low
    // 1 and high 4. The peak keeps the earlier 5.
    s = ex.GetStatistics();
    EXPECT_EQ(s.inUse, 2u);
    EXPECT_EQ(s.low, 1u);
    EXPECT_EQ(s.high, 4u);
    EXPECT_EQ(s.active, 2u);
    EXPECT_EQ(s.peakActive, 5u);
}

TEST_F(RequestExecutorTest, IdleExecutorTouchesNeitherLibcurlNorTheSets)
{
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    // -1 means that no descriptor was set. The multi handle is made by the first Add, so neither
    // FdSet nor Perform may create it here.
    EXPECT_EQ(ex.FdSet(&r, &w, &e), -1);
    EXPECT_FALSE(ex.Perform());
    EXPECT_EQ(ex.MultiHandle(), nullptr);
}

TEST_F(RequestExecutorTest, CompletionRunsOnlyThroughThePostedFunctions)
{
    const std::string path = TempFile();
    CurlEasyHandle easy = FileTransfer(path);
    int calls = 0;
    CURLcode seen = CURLE_FAILED_INIT;
    ASSERT_EQ(ex.Add(easy,
                     [&](CURLcode code) {
                         ++calls;
                         seen = code;
                         return true;
                     }),
              1);
    PerformUntilDone(ex);
    EXPECT_EQ(calls, 0) << "completions never run inside the executor's perform";
    // A finished transfer keeps its id and counts as active until its posted completion has run.
    EXPECT_EQ(ex.GetStatistics().active, 1u);
    EXPECT_TRUE(delayed.RunPosted());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, CURLE_OK);
    EXPECT_EQ(ex.GetStatistics().active, 0u);
    EXPECT_EQ(ex.GetStatistics().inUse, 0u);
    // The handle has left the multi handle, so it can start again at once with the same id.
    EXPECT_EQ(ex.Add(easy,
                     [&](CURLcode) {
                         ++calls;
                         return false;
                     }),
              1);
    EXPECT_FALSE(PerformUntilPosted());
    EXPECT_EQ(calls, 2);
}

TEST_F(RequestExecutorTest, TransferRemovedBeforeItsCompletionRanIsNeverCompleted)
{
    const std::string path = TempFile();
    CurlEasyHandle easy = FileTransfer(path);
    int calls = 0;
    int32_t id = ex.Add(easy, [&](CURLcode) {
        ++calls;
        return true;
    });
    PerformUntilDone(ex);
    ex.Remove(id);
    EXPECT_EQ(ex.GetStatistics().active, 0u);
    // The owner starts a new transfer on the same handle before the stale completion runs.
    int second = 0;
    // The new transfer has the same handle and the same id 1 as the removed one, so neither of
    // them can tell the stale completion which transfer it belongs to.
    EXPECT_EQ(ex.Add(easy,
                     [&](CURLcode) {
                         ++second;
                         return false;
                     }),
              1);
    EXPECT_FALSE(delayed.RunPosted());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(second, 0) << "a stale completion must not complete the new transfer";
    EXPECT_EQ(ex.GetStatistics().active, 1u);
    // The new transfer finishes through a post of its own, which shows that dropping the stale one
    // did not disturb it.
    PerformUntilPosted();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(ex.GetStatistics().active, 0u);
}

TEST_F(RequestExecutorTest, FailingCompletionIsReportedAndFreesItsId)
{
    const std::string path = TempFile();
    CurlEasyHandle easy = FileTransfer(path);
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    ex.Add(easy, [](CURLcode) -> bool { throw std::runtime_error("bad reply"); });
    // The exception must not escape from RunPosted; it becomes one report, and the result is false
    // as for a completion that declines.
    EXPECT_FALSE(PerformUntilPosted());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Error 'bad reply' processing HTTP response.");
    EXPECT_EQ(ex.GetStatistics().inUse, 0u);

    // An empty completion is a failure of the same kind.
    CurlEasyHandle other = FileTransfer(path);
    // Add accepts the empty completion and hands out the freed id 1; the failure shows up when the
    // posted function runs.
    EXPECT_EQ(ex.Add(other, ipcam::RequestCompletion()), 1);
    PerformUntilPosted();
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(RequestExecutorTest, CompletionStillQueuedWhenTheExecutorGoesDoesNothing)
{
    const std::string path = TempFile();
    int calls = 0;
    {
        CCurlHttpRequestExe shortLived{delayed};
        CurlEasyHandle easy = FileTransfer(path);
        shortLived.Add(easy, [&](CURLcode) {
            ++calls;
            return true;
        });
        // The completion is now queued in the fixture's delayed executor, which outlives
        // shortLived, so the queued function runs after its executor is gone.
        PerformUntilDone(shortLived);
    }
    EXPECT_FALSE(delayed.RunPosted());
    EXPECT_EQ(calls, 0);
}

TEST(RequestExecutorFactory, AnyTypeNameGivesTheLibcurlExecutor)
{
    for (const char* name : {"curl", "", "other"}) {
        std::unique_ptr<ipcam::IHttpRequestExecutor> ex(ipcam::CreateRequestExecutor(name));
        EXPECT_NE(dynamic_cast<CCurlHttpRequestExe*>(ex.get()), nullptr);
    }
}

// Counts the descriptors in the three sets up to 'highest'.
int InSets(int highest, const fd_set& r, const fd_set& w, const fd_set& e)
{
    // A descriptor found in two sets counts twice, so a total of 1 means one descriptor in exactly
    // one set.
    int n = 0;
    for (int fd = 0; fd <= highest; ++fd)
        n += FD_ISSET(fd, &r) + FD_ISSET(fd, &w) + FD_ISSET(fd, &e);
    return n;
}

TEST_F(RequestExecutorTest, ManyWaitingTransfersPutOneDescriptorIntoTheSetsThatWakesOnAReply)
{
    // A peer that takes connections and answers only when told.
    std::string url;
    const int listener = testnetwork::ListenOnLoopback(16, url);
    ASSERT_GE(listener, 0);

    const int transfers = 8;
    std::vector<CurlEasyHandle> keep;
    int done = 0;
    for (int i = 0; i < transfers; ++i) {
        keep.push_back(MakeCurlEasyHandle());
        curl_easy_setopt(keep.back().get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(keep.back().get(), CURLOPT_WRITEFUNCTION, &Discard);
        ASSERT_GE(ex.Add(keep.back(),
                         [&](CURLcode) {
                             ++done;
                             return false;
                         }),
                  1);
    }
    std::vector<int> peers;
    // Connecting and accepting share this thread, so they have to alternate: Perform advances the
    // connects and accept4 picks up what has arrived. SOCK_NONBLOCK applies to the accepted
    // socket, not to the listener.
    for (int i = 0; i < 200 && int(peers.size()) < transfers; ++i) {
        ex.Perform();
        const int peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (peer >= 0)
            peers.push_back(peer);
        else
            usleep(5000);
    }
    ASSERT_EQ(int(peers.size()), transfers) << "every transfer connected";
    // Gives libcurl time to send its requests and settle into waiting for replies; leftover work
    // could make the select below return early.
    for (int i = 0; i < 20; ++i) {
        ex.Perform();
        usleep(2000);
    }

    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    const int highest = ex.FdSet(&r, &w, &e);
    ASSERT_GE(highest, 0);
    EXPECT_EQ(InSets(highest, r, w, e), 1) << "one descriptor for all " << transfers << " connections";
    timeval none{0, 0};
    // select overwrites the set it is given, so the poll with zero timeout works on a copy and r
    // stays intact for the second select.
    fd_set quiet = r;
    EXPECT_EQ(select(highest + 1, &quiet, nullptr, nullptr, &none), 0) << "nothing to do while nobody answers";

    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    // Peers are in the order of acceptance, which need not be that of adding. It doesn't matter
    // which transfer gets the reply, since they all count into done.
    ASSERT_EQ(write(peers[3], reply.data(), reply.size()), ssize_t(reply.size()));
    close(peers[3]);
    timeval wait{5, 0};
    EXPECT_EQ(select(highest + 1, &r, nullptr, nullptr, &wait), 1) << "the reply wakes the select";
    for (int i = 0; i < 200 && delayed.posts == 0; ++i) {
        ex.Perform();
        usleep(1000);
    }
    delayed.RunPosted();
    // Seven transfers are still unanswered, so exactly one completion may have run.
    EXPECT_EQ(done, 1);

    // Peer 3 is closed already; closing its number again could hit a descriptor opened since.
    for (size_t i = 0; i < peers.size(); ++i)
        if (i != 3)
            close(peers[i]);
    close(listener);
}

} // namespace
