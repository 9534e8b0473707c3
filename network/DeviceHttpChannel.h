#pragma once
// A device's ordered request lists and the one channel that sends them: one request at a time, in
// list order, with retries by the device's retry policy and HTTPS-to-HTTP fallback in HTTP mode 2.

#include "core/IDelayedExecution.h"
#include "network/ChannelObserver.h"
#include "network/Endpoint.h"
#include "network/HttpChannel.h"
#include "network/RetryPolicy.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ipcam {

class CDeviceHttpChannel;

enum StartResult : int32_t {
    StartStarted = 0,
    StartBusy = 1,
    StartSendPending = 2,
    StartListHasRequests = 3,
};

enum EInsertPosition : int32_t {
    InsertFront = 0,
    InsertBack = 1,
    InsertCurrent = 2,
};

using SuccessHandler = std::function<bool(const char* data, uint32_t size)>;
// May set retry to false to give the request up; returning true hands the failure to the list's rule.
using RequestErrorHandler = std::function<bool(bool& retry, uint16_t code, const char* data, uint32_t size)>;

struct SRequest {
    std::string path;
    uint32_t continueOnFailure = 1; // 0: an unhandled failure starts the whole list again
    PrepareFunction prepare;
    SuccessHandler success;
    RequestErrorHandler error;
    std::shared_ptr<void> keepAlive;
};

// The request being sent, with the list's handlers.
struct SCurrentRequest {
    std::string path;
    PrepareFunction prepare;
    DataHandler success;
    ErrorHandler error;

    void Clear()
    {
        path.clear();
        prepare = nullptr;
        success = nullptr;
        error = nullptr;
    }
};

// The requests of one step of a device's work. Always owned through a shared reference
// (std::make_shared), since the tasks and handlers it creates hold it.
class CRequestList : public std::enable_shared_from_this<CRequestList> {
public:
    using Completion = std::function<void(bool ok)>;

    explicit CRequestList(Completion completion, IDelayedExecution* executor = nullptr);
    ~CRequestList();

    CRequestList(const CRequestList&) = delete;
    CRequestList& operator=(const CRequestList&) = delete;

    void AddGet(const char* path, uint32_t continueOnFailure, SuccessHandler success,
                EInsertPosition position = InsertBack, RequestErrorHandler error = RequestErrorHandler());
    void AddPut(const char* path, const std::shared_ptr<IPutData>& body, uint32_t continueOnFailure,
                SuccessHandler success, EInsertPosition position = InsertBack);
    void AddDelete(const char* path, uint32_t continueOnFailure, SuccessHandler success,
                   EInsertPosition position = InsertBack);
    void AddPostFields(const char* path, uint32_t continueOnFailure, SuccessHandler success, EInsertPosition position,
                       const std::shared_ptr<SPostHeadersAndBody>& record,
                       RequestErrorHandler error = RequestErrorHandler());
    void AddRequest(const char* path, uint32_t continueOnFailure, PrepareFunction prepare, SuccessHandler success,
                    EInsertPosition position, RequestErrorHandler error, std::shared_ptr<void> keepAlive);

    bool HasMore() const { return m_index < m_requests.size(); }
    void Begin(SCurrentRequest& current);
    void GetCurrent(SCurrentRequest& current);

    bool OnSuccess(const char* data, uint32_t size);
    bool OnError(uint16_t code, const char* data, uint32_t size);
    void Finish(bool ok);

    size_t Size() const { return m_requests.size(); }
    uint32_t CurrentIndex() const { return m_index; }
    bool FinishPending() const { return m_finish > 0; }

private:
    friend class CDeviceHttpChannel;

    IDelayedExecution& Executor() const;
    void ScheduleFinish(const char* step);
    void CancelFinish();

    CDeviceHttpChannel* m_owner = nullptr; // the channel that attached it (or waits for its finish)
    Completion m_completion;
    std::deque<SRequest> m_requests;
    uint32_t m_index = 0;
    int32_t m_finish = -1;
    bool m_aborted = false; // its channel stopped: no finish is scheduled any more
    IDelayedExecution* m_executor;
};

class CDeviceHttpChannel {
public:
    // Takes neither the channel nor the observer over. A null executor means the process-wide one.
    CDeviceHttpChannel(const SHostAddress& address, SRetryPolicy policy, IHttpChannel* channel,
                       IDelayedExecution* executor, IChannelObserver* observer);
    ~CDeviceHttpChannel();

    CDeviceHttpChannel(const CDeviceHttpChannel&) = delete;
    CDeviceHttpChannel& operator=(const CDeviceHttpChannel&) = delete;

    StartResult Start(const std::shared_ptr<CRequestList>& list);
    bool IsBusy() const;
    // Stops all work: nothing of the current transfer, retries or list finishes runs afterwards.
    void Abort();

    uint32_t LastSuccessScheme() const { return m_lastSuccessScheme; }
    uint32_t Scheme() const { return m_scheme; }
    // HTTP mode 2 moved to plain HTTP because HTTPS failed: every channel of the device then offers
    // only Digest over plain HTTP.
    bool IsTlsFallback() const { return m_tlsFallback; }
    std::string BaseUrl() const;

    // Request watchdog (armed by nothing in the plug-in).
    void ArmRetryTimer();

private:
    friend class CRequestList;

    void Attach(const std::shared_ptr<CRequestList>& list);
    void QueueSend();
    void SendNext();
    void Send();
    bool OnSuccess(const char* data, uint32_t size);
    bool OnError(uint16_t code, const char* data, uint32_t size);
    void SwitchAndRetry();
    void Retry();
    void OnRetryTimer();

    // Called by a list's finish task.
    bool OnListGrew(CRequestList* list);
    void OnListFinished(CRequestList* list);
    void Release(const std::shared_ptr<CRequestList>& list);

    bool m_busy = false;
    IHttpChannel* m_channel;
    IDelayedExecution* m_executor;
    IChannelObserver* m_observer;
    uint32_t m_httpMode;
    std::string m_host;
    uint16_t m_port;
    SRetryPolicy m_policy;
    uint32_t m_scheme;
    uint32_t m_lastSuccessScheme = 0;
    MonotonicNs m_queuedAt = 0;
    MonotonicNs m_lastAttempt = 0;
    int32_t m_pendingSend = -1;
    int32_t m_retryTimer = -1;
    SCurrentRequest m_current;
    std::shared_ptr<CRequestList> m_list;
    bool m_tlsFallback = false;
    // Lists let go after their last success whose finish task has not run yet.
    std::vector<std::shared_ptr<CRequestList>> m_finishing;
};

} // namespace ipcam
