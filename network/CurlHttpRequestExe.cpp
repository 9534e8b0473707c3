/*
 * Runs many libcurl transfers on one multi handle without blocking: Add puts a transfer in a table
 * slot and repeated Perform calls move it on. If an epoll descriptor could be set up, libcurl's
 * socket and timer callbacks keep it current and Perform serves what is ready; otherwise Perform
 * uses curl_multi_perform. A finished transfer's completion is not called from there but posted to
 * the delayed executor, which later enters Complete. The slot's serial ties that posted call to
 * its own transfer. There are no locks, so calls must not overlap between threads.
 */
#include "network/CurlHttpRequestExe.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>

namespace ipcam {

// One entry of the transfer table. It holds a share of both handles, so the destructor can still
// detach the easy handle after the owner has dropped its own share.
struct CCurlHttpRequestExe::SRequestSlot {
    CurlEasyHandle easy;
    CurlMultiHandle multi;
    RequestCompletion completion;
    // Counts from 1, which leaves 0 free to mean any transfer on the handle.
    uint64_t serial;

    SRequestSlot(CurlEasyHandle e, CurlMultiHandle m, RequestCompletion c, uint64_t s)
        : easy(std::move(e)),
          multi(std::move(m)),
          completion(std::move(c)),
          serial(s)
    {
    }
    ~SRequestSlot()
    {
        // Leaving the multi handle here lets the owner add the same easy handle again at once.
        if (multi && easy)
            curl_multi_remove_handle(multi.get(), easy.get());
    }
};

CurlEasyHandle MakeCurlEasyHandle()
{
    CURL* easy = curl_easy_init();
    // Add accepts the empty owner returned here: it hands out an id, but no transfer starts.
    if (easy == nullptr)
        return CurlEasyHandle();
    try {
        return CurlEasyHandle(easy, [](CURL* h) { curl_easy_cleanup(h); });
    } catch (...) {
        curl_easy_cleanup(easy);
        throw;
    }
}

IHttpRequestExecutor* CreateRequestExecutor(const std::string& /*type*/)
{
    // Each call makes a new executor, which the caller owns.
    return new CCurlHttpRequestExe();
}

// Makes no libcurl handle yet: the multi handle and the descriptors wait for the first Add.
// `delayed` is kept by reference and must outlive this object.
CCurlHttpRequestExe::CCurlHttpRequestExe(IDelayedExecution& delayed)
    : m_delayed(delayed),
      m_self(std::make_shared<CCurlHttpRequestExe*>(this))
{
}

namespace {

// Uses the same clock as the timer descriptor, so changes to the wall clock do not move due times.
// Fractions are cut off: 5 s and 7,900,000 ns give 5007.
int64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int kEventsPerRound = 64;
// Together with the batch size this caps one pass at 16 * 64 = 1024 events, so busy sockets cannot
// hold up the loop.
constexpr int kMaxRounds = 16;

} // namespace

CCurlHttpRequestExe::~CCurlHttpRequestExe()
{
    m_self.reset();
    // Destroying the slots detaches their easy handles while the multi handle and the epoll
    // descriptor still exist, so OnSocket can still withdraw sockets.
    m_table.clear();
    if (m_multi && m_epoll >= 0) {
        // Whoever still holds the multi handle must not call back into this object.
        curl_multi_setopt(m_multi.get(), CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(m_multi.get(), CURLMOPT_TIMERFUNCTION, nullptr);
    }
    m_multi.reset();
    StopReadiness();
    m_reporter = nullptr;
}

void CCurlHttpRequestExe::StartReadiness()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_timerFd;
    // On failure the callbacks are not installed and m_epoll stays -1, which selects the fallback
    // for as long as this multi handle lives: only its creation in Add leads here.
    if (m_epoll < 0 || m_timerFd < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timerFd, &ev) != 0) {
        StopReadiness();
        return;
    }
    CURLM* multi = m_multi.get();
    // Installed before Add hands over the first easy handle, so libcurl's first timer request is
    // not missed.
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CCurlHttpRequestExe::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CCurlHttpRequestExe::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    AddLoopSource(&m_watch);
}

void CCurlHttpRequestExe::StopReadiness()
{
    RemoveLoopSource(&m_watch);
    if (m_epoll >= 0)
        close(m_epoll);
    if (m_timerFd >= 0)
        close(m_timerFd);
    m_epoll = m_timerFd = -1;
    m_timerDueMs = -1;
}

int CCurlHttpRequestExe::OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*)
{
    auto* executor = static_cast<CCurlHttpRequestExe*>(self);
    if (executor->m_epoll < 0)
        return 0;
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(executor->m_epoll, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    epoll_event ev{};
    // CURL_POLL_INOUT has both bits and gives EPOLLIN | EPOLLOUT. The watch is level-triggered, so
    // a socket that still has data shows up again in the next wait.
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = socket;
    // libcurl may hand over a socket it reused or reopened under the same number: both ways work.
    if (epoll_ctl(executor->m_epoll, EPOLL_CTL_MOD, socket, &ev) != 0)
        epoll_ctl(executor->m_epoll, EPOLL_CTL_ADD, socket, &ev);
    return 0;
}

int CCurlHttpRequestExe::OnTimer(CURLM*, long timeoutMs, void* self)
{
    auto* executor = static_cast<CCurlHttpRequestExe*>(self);
    itimerspec spec{};
    // A negative time-out leaves `spec` zero, which disarms the timer descriptor below.
    if (timeoutMs < 0) {
        executor->m_timerDueMs = -1;
    } else {
        executor->m_timerDueMs = MonotonicMs() + timeoutMs;
        // A time-out of 0 asks for the next pass: the timer fires at once.
        spec.it_value.tv_sec = time_t(timeoutMs / 1000);
        // The extra nanosecond keeps 0 ms from becoming a zero value, which would disarm the
        // timer. 1500 ms becomes 1 s and 500,000,001 ns.
        spec.it_value.tv_nsec = long(timeoutMs % 1000) * 1000000L + 1;
    }
    if (executor->m_timerFd >= 0)
        timerfd_settime(executor->m_timerFd, 0, &spec, nullptr);
    return 0;
}

void CCurlHttpRequestExe::ReadinessWatch::ProcessFds(const fd_set* readSet, const fd_set*, const fd_set*)
{
    m_told = true;
    // FD_ISSET is undefined for a descriptor outside the set, so the range is tested first. The
    // descriptor gets into the set through the executor's FdSet, not the watch's own.
    m_reported = m_epoll >= 0 && m_epoll < FD_SETSIZE && readSet != nullptr && FD_ISSET(m_epoll, readSet);
}

bool CCurlHttpRequestExe::ReadinessWatch::MayBeReady() const
{
    // A descriptor beyond the set's size never went into the select.
    return !m_told || m_reported || !LoopDrivesSources() || m_epoll >= FD_SETSIZE;
}

bool CCurlHttpRequestExe::PerformReady()
{
    CURLM* multi = m_multi.get();
    int running = 0;
    epoll_event events[kEventsPerRound];
    bool timerFired = false;
    // With 0 rounds the epoll descriptor is not asked, but the due time below is still checked
    // against the clock.
    const int rounds = m_watch.MayBeReady() ? kMaxRounds : 0;
    m_watch.Taken();
    for (int round = 0; round < rounds; ++round) {
        const int n = epoll_wait(m_epoll, events, kEventsPerRound, 0);
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_timerFd) {
                // Reading the count makes the timer descriptor unready again; otherwise each wait
                // would report it. It is non-blocking, so the read returns even if OnTimer has
                // re-armed it meanwhile.
                uint64_t expirations = 0;
                ssize_t ignored = read(m_timerFd, &expirations, sizeof expirations);
                (void)ignored;
                timerFired = true;
                continue;
            }
            int mask = 0;
            // A hang-up counts as readable, so libcurl reads and finds the end of the connection.
            if (events[i].events & (EPOLLIN | EPOLLHUP))
                mask |= CURL_CSELECT_IN;
            if (events[i].events & EPOLLOUT)
                mask |= CURL_CSELECT_OUT;
            if (events[i].events & EPOLLERR)
                mask |= CURL_CSELECT_ERR;
            // libcurl may call OnSocket and OnTimer before this returns, so the watched sockets
            // and m_timerDueMs can change inside the loop.
            curl_multi_socket_action(multi, fd, mask, &running);
        }
        // A batch that is not full means nothing more was ready, which saves another wait.
        if (n < kEventsPerRound)
            break;
    }
    if (m_timerDueMs >= 0 && (timerFired || MonotonicMs() >= m_timerDueMs)) {
        // Cleared before the call, because libcurl may set its next time-out through OnTimer
        // during it; clearing afterwards would lose that.
        m_timerDueMs = -1;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    DispatchCompletions();
    // A change of the description is reported by the posted completion's own result, not here.
    return false;
}

void CCurlHttpRequestExe::SetLimits(uint32_t initial, uint32_t limit)
{
    // At least 16 entries: 5 becomes 16. The size is used when Add first fills an empty table. A
    // lower limit only stops further growth; running transfers and free entries stay usable.
    m_initialSize = initial < 16 ? 16 : initial;
    m_limit = limit;
}

void CCurlHttpRequestExe::SetErrorReporter(ErrorReporter reporter)
{
    m_reporter = std::move(reporter);
}

int32_t CCurlHttpRequestExe::Add(CurlEasyHandle easy, RequestCompletion completion)
{
    if (!m_multi) {
        CURLM* multi = curl_multi_init();
        if (multi == nullptr)
            return -1;
        try {
            m_multi = CurlMultiHandle(multi, [](CURLM* h) { curl_multi_cleanup(h); });
        } catch (...) {
            curl_multi_cleanup(multi);
            throw;
        }
        StartReadiness();
    }
    if (m_table.empty() && m_initialSize != 0)
        m_table.resize(m_initialSize);

    size_t index = 0;
    while (index < m_table.size() && m_table[index])
        ++index;
    if (index == m_table.size()) {
        if (m_table.size() >= m_limit)
            return -1;
        // Growth stops at the limit: with 96 entries and a limit of 100, 4 are added instead of
        // 16. The check above makes this at least 1, so m_table[index] exists afterwards.
        const size_t room = m_limit - m_table.size();
        m_table.resize(m_table.size() + std::min<size_t>(16, room));
    }

    auto slot = std::make_unique<SRequestSlot>(easy, m_multi, std::move(completion), ++m_serial);
    ++m_active;
    m_peakActive = std::max(m_peakActive, m_active);
    // A refused add keeps the entry: the transfer then never finishes and its owner's own
    // time-out (or Remove) ends it, as with any transfer that stalls.
    if (easy)
        curl_multi_add_handle(m_multi.get(), easy.get());
    m_table[index] = std::move(slot);
    return static_cast<int32_t>(index + 1);
}

void CCurlHttpRequestExe::Remove(int32_t id)
{
    if (id < 1 || static_cast<size_t>(id - 1) >= m_table.size() || !m_table[id - 1])
        return;
    --m_active;
    // Taken out of the table before it is destroyed: should releasing the completion lead back
    // here with the same id, the entry is already empty.
    std::unique_ptr<SRequestSlot> slot = std::move(m_table[id - 1]);
    slot.reset();
}

// Returns the highest descriptor itself, not one more, or -1 when there is nothing to wait for.
int32_t CCurlHttpRequestExe::FdSet(fd_set* read, fd_set* write, fd_set* error)
{
    if (!m_multi || m_active == 0)
        return -1;
    if (m_epoll >= 0) {
        // A descriptor beyond the set's size cannot go in; Perform still asks it every pass.
        if (m_epoll >= FD_SETSIZE || read == nullptr)
            return -1;
        FD_SET(m_epoll, read);
        return m_epoll;
    }
    int highest = -1;
    if (curl_multi_fdset(m_multi.get(), read, write, error, &highest) != CURLM_OK)
        return -1;
    return highest;
}

bool CCurlHttpRequestExe::Perform()
{
    if (!m_multi || m_active == 0)
        return false;
    if (m_epoll >= 0)
        return PerformReady();
    int running = 0;
    // Works on the transfers whether or not their sockets are ready, and handles libcurl's
    // time-outs as well.
    if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK)
        return false;
    DispatchCompletions();
    return false;
}

void CCurlHttpRequestExe::DispatchCompletions()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        // Handle and result are copied out, since the message does not outlive the removal of its
        // handle and the closure runs later.
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        // The completion is tied to the transfer that finished, not just to its handle: an owner
        // may cancel it and start a new transfer on the same handle before the completion runs.
        uint64_t serial = 0;
        for (const auto& slot : m_table) {
            if (slot && slot->easy.get() == easy) {
                serial = slot->serial;
                break;
            }
        }
        if (serial == 0)
            continue;
        std::weak_ptr<CCurlHttpRequestExe*> self = m_self;
        // The slot stays in the table until the posted call runs, so the transfer still counts as
        // active and Remove can still cancel its completion.
        m_delayed.Post([self, easy, result, serial]() -> bool {
            auto alive = self.lock();
            return alive ? (*alive)->Complete(easy, result, serial) : false;
        });
    }
}

bool CCurlHttpRequestExe::OnDone(CURL* easy, CURLcode result)
{
    return Complete(easy, result, 0);
}

// If transfer 7 is cancelled after finishing and its handle is added again as 8, the call posted
// for 7 finds no match and returns false, leaving 8 alone.
bool CCurlHttpRequestExe::Complete(CURL* easy, CURLcode result, uint64_t serial)
{
    try {
        auto it = std::find_if(m_table.begin(), m_table.end(), [easy, serial](const std::unique_ptr<SRequestSlot>& s) {
            return s && s->easy.get() == easy && (serial == 0 || s->serial == serial);
        });
        if (it == m_table.end())
            return false;
        RequestCompletion completion = std::move((*it)->completion);
        std::unique_ptr<SRequestSlot> slot = std::move(*it);
        // The slot goes before the completion is called, so the easy handle is already detached
        // and the completion may Add it again at once, perhaps under the same id.
        slot.reset();
        --m_active;
        return completion(result);
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception end here, and without a reporter they are
        // dropped. The slot was already released if the completion threw.
        if (m_reporter)
            m_reporter(std::string("Error '") + e.what() + "' processing HTTP response.");
        return false;
    }
}

RequestQueueStatistics CCurlHttpRequestExe::GetStatistics() const
{
    RequestQueueStatistics s;
    s.active = m_active;
    s.peakActive = m_peakActive;
    s.size = static_cast<uint32_t>(m_table.size());
    s.limit = m_limit;
    // Starts past the last index so that the first used entry lowers it. Entries 2 and 5 in use
    // give low 2 and high 5, while an empty table gives low = size and high = 0. These are
    // indices, one less than the request ids.
    s.low = s.size;
    s.high = 0;
    for (size_t i = 0; i < m_table.size(); ++i) {
        if (!m_table[i])
            continue;
        ++s.inUse;
        if (i < s.low)
            s.low = static_cast<uint32_t>(i);
        s.high = static_cast<uint32_t>(i);
    }
    return s;
}

} // namespace ipcam
