#pragma once

#include "core/IDelayedExecution.h"
#include "core/IHttpRequestExecutor.h"
#include "core/LoopSources.h"

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ipcam {

// Shared owners of libcurl handles; the last owner cleans the handle up.
using CurlEasyHandle = std::shared_ptr<CURL>;
using CurlMultiHandle = std::shared_ptr<CURLM>;

// Called with the transfer's libcurl result; returns true when the description changed.
using RequestCompletion = std::function<bool(CURLcode)>;

// Makes an easy handle held by a shared owner that calls curl_easy_cleanup.
CurlEasyHandle MakeCurlEasyHandle();

// The plug-in's one libcurl multi handle with its table of running transfers.
// Request ids are table index + 1; the lowest free id is taken first.
class CCurlHttpRequestExe : public IHttpRequestExecutor {
public:
    // Completions are posted to this executor (the process-wide one unless a test gives another).
    explicit CCurlHttpRequestExe(IDelayedExecution& delayed = GetDelayedExecution());
    ~CCurlHttpRequestExe() override;

    CCurlHttpRequestExe(const CCurlHttpRequestExe&) = delete;
    CCurlHttpRequestExe& operator=(const CCurlHttpRequestExe&) = delete;

    bool Perform() override;
    int32_t FdSet(fd_set* read, fd_set* write, fd_set* error) override;
    void SetLimits(uint32_t initial, uint32_t limit) override;
    RequestQueueStatistics GetStatistics() const override;
    void SetErrorReporter(ErrorReporter reporter) override;

    // Starts a transfer; returns its request id, or -1 when the table is full.
    int32_t Add(CurlEasyHandle easy, RequestCompletion completion);
    // Drops a transfer without completing it; ids not in use are ignored.
    void Remove(int32_t id);

    // Runs the completion of a finished transfer (the posted function). Public for the posted
    // closure and for tests that stand in for libcurl.
    bool OnDone(CURL* easy, CURLcode result);

    // The multi handle, for tests (empty until the first Add).
    CURLM* MultiHandle() const { return m_multi.get(); }

private:
    struct SRequestSlot;

    // What the processing loop's last select said of the epoll descriptor. The loop runs Perform
    // before its select, so Perform acts on the select of the pass before: it asks the epoll
    // descriptor only when that select reported it ready (libcurl's timer descriptor is inside it,
    // so a due timer shows there too). Without a loop that drives the sources nobody tells, and
    // Perform asks every time.
    class ReadinessWatch : public ILoopSource {
    public:
        explicit ReadinessWatch(const int& epoll)
            : m_epoll(epoll)
        {
        }
        int FdSet(fd_set*, fd_set*, fd_set*) override { return -1; }
        void ProcessFds(const fd_set* readSet, const fd_set*, const fd_set*) override;
        // Whether the epoll descriptor may hold events; true until a select has told otherwise.
        bool MayBeReady() const;
        // Perform took what the report promised.
        void Taken() { m_reported = false; }

    private:
        const int& m_epoll;
        bool m_told = false;
        bool m_reported = false;
    };

    void DispatchCompletions();
    // libcurl tells which sockets to watch and when its timer is due; they are kept in one epoll
    // descriptor (with a timer descriptor in it), so the loop's select needs only that one however
    // many transfers run, and a pass works only the sockets that are ready. Without it (no
    // descriptor left) the executor falls back to libcurl's own descriptor sets.
    void StartReadiness();
    void StopReadiness();
    bool PerformReady();
    static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* assigned);
    static int OnTimer(CURLM* multi, long timeoutMs, void* self);
    // serial 0 matches any transfer on the handle.
    bool Complete(CURL* easy, CURLcode result, uint64_t serial);

    ErrorReporter m_reporter;
    CurlMultiHandle m_multi;
    std::vector<std::unique_ptr<SRequestSlot>> m_table;
    uint32_t m_initialSize = 64;
    uint32_t m_limit = 4096;
    uint32_t m_active = 0;
    uint32_t m_peakActive = 0;
    uint64_t m_serial = 0;
    int m_epoll = -1;
    int m_timerFd = -1;
    int64_t m_timerDueMs = -1; // monotonic milliseconds; -1 while libcurl wants no timer
    ReadinessWatch m_watch{m_epoll};
    IDelayedExecution& m_delayed;
    // Posted completions hold this token weakly, so a completion that is still queued when the
    // executor goes does nothing.
    std::shared_ptr<CCurlHttpRequestExe*> m_self;
};

} // namespace ipcam
