/*
 * Runs a device's requests one at a time. Starting a list copies its first request into the
 * channel's current slot and queues a send on the executor; the reply goes through the channel's
 * handler to the list's, which moves the list's index, and the channel then sends whatever request
 * the index points at. When the index passes the end, the list schedules a finish task, and the
 * completion runs from that task, not from the reply. Until then the list may still grow and be
 * taken up again. The tasks hold the channel by plain pointer, so Abort has to cancel them before
 * the channel goes away.
 */
#include "network/DeviceHttpChannel.h"

#include "network/DelayedExecutor.h"
#include "network/TlsFailure.h"

#include <algorithm>
#include <stdexcept>

namespace ipcam {

// ---- request list ----

CRequestList::CRequestList(Completion completion, IDelayedExecution* executor)
    : m_completion(std::move(completion)),
      m_executor(executor)
{
}

CRequestList::~CRequestList() = default;

IDelayedExecution& CRequestList::Executor() const
{
    return m_executor != nullptr ? *m_executor : CDelayedExecutor::Instance();
}

void CRequestList::AddGet(const char* path, uint32_t continueOnFailure, SuccessHandler success,
                          EInsertPosition position, RequestErrorHandler error)
{
    AddRequest(path, continueOnFailure, &PrepareGet, std::move(success), position, std::move(error), nullptr);
}

void CRequestList::AddPut(const char* path, const std::shared_ptr<IPutData>& body, uint32_t continueOnFailure,
                          SuccessHandler success, EInsertPosition position)
{
    // The lambda shares ownership of the body, so the body lives as long as the request or any
    // copy of its prepare function.
    AddRequest(
        path, continueOnFailure, [body](void* easy) { PreparePut(body, easy); }, std::move(success), position,
        RequestErrorHandler(), nullptr);
}

void CRequestList::AddDelete(const char* path, uint32_t continueOnFailure, SuccessHandler success,
                             EInsertPosition position)
{
    AddRequest(path, continueOnFailure, &PrepareDelete, std::move(success), position, RequestErrorHandler(), nullptr);
}

void CRequestList::AddPostFields(const char* path, uint32_t continueOnFailure, SuccessHandler success,
                                 EInsertPosition position, const std::shared_ptr<SPostHeadersAndBody>& record,
                                 RequestErrorHandler error)
{
    AddRequest(
        path, continueOnFailure, [record](void* easy) { PreparePostFields(record, easy); }, std::move(success),
        position, std::move(error), record);
}

// Requests stay in the deque after they are answered, because a failure may send the list back to
// its first entry. What keepAlive holds therefore lives as long as the list does.
void CRequestList::AddRequest(const char* path, uint32_t continueOnFailure, PrepareFunction prepare,
                              SuccessHandler success, EInsertPosition position, RequestErrorHandler error,
                              std::shared_ptr<void> keepAlive)
{
    SRequest request;
    request.path = path != nullptr ? path : "";
    request.continueOnFailure = continueOnFailure;
    request.prepare = std::move(prepare);
    request.success = std::move(success);
    request.error = std::move(error);
    request.keepAlive = std::move(keepAlive);
    // InsertCurrent puts the request at the index. A success handler runs after the index has
    // moved on, so with A and B queued and A just answered, an insert of X gives A, X, B and X is
    // sent next. With the index at the end it falls through to push_back, which has the same
    // effect.
    if (position == InsertFront)
        m_requests.push_front(std::move(request));
    else if (position == InsertCurrent && m_index < m_requests.size())
        m_requests.insert(m_requests.begin() + m_index, std::move(request));
    else
        m_requests.push_back(std::move(request));
}

void CRequestList::Begin(SCurrentRequest& current)
{
    // Starting from zero lets a list that already ran be started again with all its requests.
    m_index = 0;
    GetCurrent(current);
}

void CRequestList::GetCurrent(SCurrentRequest& current)
{
    // The handlers share ownership of the list, so a reply can still reach it after the channel
    // has dropped its own reference. The at() below throws if the index is past the end, so
    // callers check HasMore or know that a request is left.
    std::shared_ptr<CRequestList> self = shared_from_this();
    const SRequest& request = m_requests.at(m_index);
    current.path = request.path;
    current.prepare = request.prepare;
    current.success = [self](const char* data, uint32_t size) { return self->OnSuccess(data, size); };
    current.error = [self](uint16_t code, const char* data, uint32_t size) { return self->OnError(code, data, size); };
}

void CRequestList::ScheduleFinish(const char* step)
{
    // At most one finish task is pending at a time, and an aborted list gets none, even when the
    // abort came from inside one of its own handlers.
    if (m_finish > 0 || m_aborted)
        return;
    std::shared_ptr<CRequestList> self = shared_from_this();
    m_finish = Executor().Schedule(0, [self]() { self->Finish(true); });
    if (m_finish < 1) {
        m_finish = -1;
        throw ScheduledTaskLimitReached(step);
    }
}

void CRequestList::CancelFinish()
{
    if (m_finish > 0)
        Executor().Cancel(m_finish);
    m_finish = -1;
}

bool CRequestList::OnSuccess(const char* data, uint32_t size)
{
    // The handler is copied because it may insert requests, which can move the deque's elements
    // while it runs.
    SuccessHandler handler = m_requests.at(m_index).success;
    ++m_index;
    // The end is tested only after the handler has run, so requests it adds keep the list going
    // instead of finishing it. A request without a handler counts as false, but the list still
    // advances.
    const bool result = handler ? handler(data, size) : false;
    if (m_index == m_requests.size())
        ScheduleFinish("http channel request list on error 1");
    return result;
}

// Returns true to have the channel send again after a delay, false to go on with the next request.
// The request's own handler decides first: false with retry left true repeats the same request,
// false with retry cleared skips it, and true leaves the choice to continueOnFailure.
bool CRequestList::OnError(uint16_t code, const char* data, uint32_t size)
{
    const SRequest& request = m_requests.at(m_index);
    // Read before the handler runs, since the handler may change the deque and leave the reference
    // dangling.
    const uint32_t continueOnFailure = request.continueOnFailure;
    if (request.error) {
        RequestErrorHandler handler = request.error;
        bool retry = true;
        if (!handler(retry, code, data, size)) {
            if (retry)
                return true;
            ++m_index;
            if (m_index >= m_requests.size())
                ScheduleFinish("http channel request list on error 3");
            return false;
        }
    }
    // With A, B and C queued and B failing with 0 here, the index returns to 0 and the channel
    // retries from A. With any other value B is given up and C follows.
    if (continueOnFailure == 0) {
        m_index = 0;
        return true;
    }
    ++m_index;
    if (m_index >= m_requests.size())
        ScheduleFinish("http channel request list on error 2");
    return false;
}

void CRequestList::Finish(bool ok)
{
    // Cleared first, so that the list no longer counts as pending and can schedule a new finish if
    // it is sent on.
    m_finish = -1;
    std::shared_ptr<CRequestList> self = shared_from_this(); // the owner may let go of it below
    // Requests added after the finish was scheduled are sent, not dropped.
    if (HasMore() && m_owner != nullptr && m_owner->OnListGrew(this))
        return;
    if (m_owner != nullptr)
        m_owner->OnListFinished(this);
    if (m_completion)
        m_completion(ok);
}

// ---- device HTTP channel ----

CDeviceHttpChannel::CDeviceHttpChannel(const SHostAddress& address, SRetryPolicy policy, IHttpChannel* channel,
                                       IDelayedExecution* executor, IChannelObserver* observer)
    : m_channel(channel),
      m_executor(executor != nullptr ? executor : &CDelayedExecutor::Instance()),
      m_observer(observer),
      m_httpMode(address.httpMode),
      m_host(address.host),
      m_port(address.port),
      m_policy(std::move(policy)),
      m_scheme(address.httpMode == HttpConfigHttp ? HttpSchemeHttp : HttpSchemeHttps)
{
}

CDeviceHttpChannel::~CDeviceHttpChannel()
{
    Abort();
}

// A list that ended on a given-up request stays attached, so the last check refuses a new list
// while requests added to the old one are still unsent. A null list only lets the old one go and
// still reports StartStarted.
StartResult CDeviceHttpChannel::Start(const std::shared_ptr<CRequestList>& list)
{
    if (m_busy)
        return StartBusy;
    if (m_pendingSend >= 1)
        return StartSendPending;
    if (m_list && m_list->HasMore())
        return StartListHasRequests;
    Attach(list);
    return StartStarted;
}

bool CDeviceHttpChannel::IsBusy() const
{
    return m_list && (m_busy || m_list->HasMore());
}

void CDeviceHttpChannel::Release(const std::shared_ptr<CRequestList>& list)
{
    if (!list)
        return;
    // A list whose finish task is pending keeps its owner and is parked in m_finishing, so that
    // Abort can still cancel the task and OnListGrew can take the list back. The search keeps it
    // from being parked twice.
    if (list->FinishPending()) {
        if (std::find(m_finishing.begin(), m_finishing.end(), list) == m_finishing.end())
            m_finishing.push_back(list);
    } else if (list->m_owner == this) {
        list->m_owner = nullptr;
    }
}

void CDeviceHttpChannel::Attach(const std::shared_ptr<CRequestList>& list)
{
    m_current.Clear();
    std::shared_ptr<CRequestList> old = std::move(m_list);
    m_list.reset();
    Release(old);
    if (!list)
        return;
    list->m_owner = this;
    // Clears the mark of an earlier Abort, without which the list could never schedule its finish.
    list->m_aborted = false;
    if (list->Size() == 0) {
        // Nothing to send: the list is complete as it stands.
        list->ScheduleFinish("http channel queue send");
        Release(list);
        return;
    }
    m_list = list;
    m_busy = true;
    m_list->Begin(m_current);
    QueueSend();
}

void CDeviceHttpChannel::QueueSend()
{
    if (m_pendingSend >= 1)
        return;
    // Both times start here for a fresh request. Retry leaves m_queuedAt alone, so the policy sees
    // how long the request has been trying in total.
    m_queuedAt = m_lastAttempt = m_executor->Now();
    m_pendingSend = m_executor->Schedule(0, [this]() { Send(); });
    if (m_pendingSend < 1) {
        m_pendingSend = -1;
        throw ScheduledTaskLimitReached("http channel queue send");
    }
}

void CDeviceHttpChannel::SendNext()
{
    m_list->GetCurrent(m_current);
    QueueSend();
}

std::string CDeviceHttpChannel::BaseUrl() const
{
    std::string url = m_scheme == HttpSchemeHttp ? "http://" : "https://";
    url += m_host;
    if (m_httpMode != HttpConfigHttpsFallback && m_port != 0)
        url += ":" + std::to_string(m_port);
    url += "/";
    return url;
}

void CDeviceHttpChannel::Send()
{
    // The task is running, so its handle is spent; clearing it lets the reply queue the next send.
    m_pendingSend = -1;
    m_lastAttempt = m_executor->Now();
    std::string url = BaseUrl() + m_current.path;
    PrepareFunction prepare = m_current.prepare;
    HeaderHandler header;
    DataHandler data = [this](const char* d, uint32_t size) { return OnSuccess(d, size); };
    ErrorHandler error = [this](uint16_t code, const char* d, uint32_t size) { return OnError(code, d, size); };
    // Plain HTTP reached because TLS failed offers no method that sends the password in clear.
    m_channel->SetBoolOption(IHttpChannel::OptionDigestOnly, m_tlsFallback && m_scheme == HttpSchemeHttp);
    m_channel->Execute(url, m_policy.connectTimeout, m_policy.totalTimeout, prepare, header, data, error);
}

bool CDeviceHttpChannel::OnSuccess(const char* data, uint32_t size)
{
    if (m_channel->IsRedirected()) {
        const uint32_t redirected = m_channel->GetRedirectScheme();
        // A redirect that reports no scheme is counted as HTTPS. The value must not stay 0,
        // because 0 means that nothing has succeeded yet and keeps scheme switching allowed.
        m_lastSuccessScheme = redirected != 0 ? redirected : uint32_t(HttpSchemeHttps);
    } else {
        m_lastSuccessScheme = m_scheme;
    }
    if (m_observer != nullptr)
        m_observer->OnConnected(m_lastSuccessScheme, m_current.path);
    // The copy keeps the function and the list it holds alive if the handler calls Abort, which
    // clears m_current.
    DataHandler handler = m_current.success;
    const bool result = handler ? handler(data, size) : false;
    m_current.Clear();
    if (!m_list)
        return result; // aborted by the reply handler
    if (m_list->HasMore()) {
        SendNext();
    } else {
        // The channel is free for another list from here on, before this one's completion has run.
        // Release parks the list until its finish task does.
        std::shared_ptr<CRequestList> done = std::move(m_list);
        m_list.reset();
        m_busy = false;
        Release(done);
    }
    return result;
}

bool CDeviceHttpChannel::OnError(uint16_t code, const char* data, uint32_t size)
{
    // A transfer that ended after its list was let go has nobody left to tell.
    if (!m_list)
        return false;
    // Copied because the handler may abort, which clears m_current, while the observer still needs
    // the path.
    const std::string path = m_current.path;
    // The scheme is switched only while no request has succeeded; after the first success the
    // working scheme is kept and failures go to the list.
    const bool switching =
        m_channel->IsConnectFailure(code) && m_httpMode == HttpConfigHttpsFallback && m_lastSuccessScheme == 0;
    // Whatever made HTTPS fail (a handshake, a reset or closed port 443), the plain-HTTP fallback
    // offers only Digest: someone able to break HTTPS must not get a Basic password in clear.
    if (switching && m_scheme == HttpSchemeHttps)
        m_tlsFallback = true;
    if (m_scheme == HttpSchemeHttps && TlsFailureRemedy(code) != nullptr) {
        const bool fallingBack = switching && IsTlsHandshakeFailure(code);
        if (m_observer != nullptr)
            m_observer->OnTlsFailure(code, m_channel->GetErrorText(), fallingBack);
    }
    // The list is not told about this failure, so its index stays and the same request goes out
    // over the other scheme.
    if (switching) {
        if (m_observer != nullptr)
            m_observer->OnError(m_scheme, path, true, code, data, size);
        SwitchAndRetry();
        return false;
    }
    ErrorHandler handler = m_current.error;
    const bool retry = handler ? handler(code, data, size) : true;
    if (!m_list)
        return false;
    if (retry) {
        if (m_observer != nullptr)
            m_observer->OnError(m_scheme, path, true, code, data, size);
        // Loaded again because the list's rule may have moved the index back to the first request.
        m_list->GetCurrent(m_current);
        Retry();
    } else {
        if (m_observer != nullptr)
            m_observer->OnError(m_scheme, path, false, code, data, size);
        // With nothing left, the list stays attached and the channel stays busy until the finish
        // task calls OnListFinished.
        if (m_list->HasMore())
            SendNext();
    }
    return false;
}

void CDeviceHttpChannel::Retry()
{
    if (m_pendingSend >= 1)
        return;
    const MonotonicNs now = m_executor->Now();
    const int64_t delay = m_policy.NextDelay(now, m_queuedAt, m_lastAttempt);
    m_pendingSend = m_executor->ScheduleAfter(delay, [this]() { Send(); });
    if (m_pendingSend < 1) {
        m_pendingSend = -1;
        throw ScheduledTaskLimitReached("http channel retry");
    }
}

// Going from HTTPS to HTTP is tried at once, while going back waits for the policy's delay. An
// unreachable device thus sees HTTPS, HTTP, a pause, then HTTPS again.
void CDeviceHttpChannel::SwitchAndRetry()
{
    if (m_pendingSend > 0)
        return;
    if (m_scheme == HttpSchemeHttps) {
        m_scheme = HttpSchemeHttp;
        m_pendingSend = m_executor->Schedule(0, [this]() { Send(); });
        if (m_pendingSend < 1) {
            m_pendingSend = -1;
            throw ScheduledTaskLimitReached("http channel switch and retry");
        }
        return;
    }
    m_scheme = m_scheme == HttpSchemeHttp ? uint32_t(HttpSchemeHttps) : uint32_t(HttpSchemeHttp);
    Retry();
}

void CDeviceHttpChannel::Abort()
{
    // Remembered because m_busy is cleared below, before the transfer is cancelled. By then the
    // list is gone, so an error reported for that transfer ends at the first check in OnError.
    const bool wasBusy = m_busy;
    if (m_list) {
        m_list->CancelFinish();
        m_list->m_aborted = true;
        m_list->m_owner = nullptr;
        m_list.reset();
        m_busy = false;
    }
    for (const std::shared_ptr<CRequestList>& list : m_finishing) {
        list->CancelFinish();
        list->m_aborted = true;
        if (list->m_owner == this)
            list->m_owner = nullptr;
    }
    m_finishing.clear();
    if (m_pendingSend != -1) {
        m_executor->Cancel(m_pendingSend);
        m_pendingSend = -1;
    }
    if (m_retryTimer != -1) {
        m_executor->Cancel(m_retryTimer);
        m_retryTimer = -1;
    }
    m_current.Clear();
    if (wasBusy) {
        m_channel->Cancel();
        m_busy = false;
    }
}

// Returns true when the list is being sent again, which makes Finish skip the completion. A list
// still attached just goes on; a parked one is taken back only if the channel is idle.
bool CDeviceHttpChannel::OnListGrew(CRequestList* list)
{
    if (m_list.get() == list) {
        m_busy = true;
        SendNext();
        return true;
    }
    auto it = std::find_if(m_finishing.begin(), m_finishing.end(),
                           [list](const std::shared_ptr<CRequestList>& l) { return l.get() == list; });
    if (it == m_finishing.end())
        return false;
    std::shared_ptr<CRequestList> grown = *it;
    m_finishing.erase(it);
    if (m_busy || m_pendingSend >= 1 || (m_list && m_list->HasMore())) {
        grown->m_owner = nullptr; // the channel went on to another list: this one completes as it is
        return false;
    }
    m_current.Clear();
    Release(m_list);
    m_list = grown;
    m_busy = true;
    SendNext();
    return true;
}

void CDeviceHttpChannel::OnListFinished(CRequestList* list)
{
    m_finishing.erase(std::remove_if(m_finishing.begin(), m_finishing.end(),
                                     [list](const std::shared_ptr<CRequestList>& l) { return l.get() == list; }),
                      m_finishing.end());
    // The attached list stays in m_list and keeps its owner; Attach or OnListGrew releases it when
    // another list takes its place.
    if (m_list.get() == list)
        m_busy = false;
    else if (list->m_owner == this)
        list->m_owner = nullptr;
}

void CDeviceHttpChannel::ArmRetryTimer()
{
    if (m_retryTimer != -1)
        return;
    m_retryTimer = m_executor->Schedule(0, [this]() { OnRetryTimer(); });
    if (m_retryTimer < 1) {
        m_retryTimer = -1;
        throw ScheduledTaskLimitReached("http channel retry timer");
    }
}

// Treats the current request as failed with code 0: the queued send and the running transfer are
// stopped first, then OnError applies the usual retry rules. Without a list, OnError returns at
// once.
void CDeviceHttpChannel::OnRetryTimer()
{
    m_retryTimer = -1;
    if (m_pendingSend != -1) {
        m_executor->Cancel(m_pendingSend);
        m_pendingSend = -1;
    }
    if (m_busy)
        m_channel->Cancel();
    OnError(0, nullptr, 0);
}

} // namespace ipcam
