/*
 * Runs one long HTTP GET per object and keeps it going: the constructors queue Open on the
 * executor, Open starts the transfer, and the channel then calls OnHeader, OnData and OnError.
 * Each header line or body chunk restarts the inactivity timer, while an error or a silent spell
 * puts a new Open on the executor. m_pendingOpen and m_inactivityTimer hold the ids of those two
 * tasks, with -1 for none, and the handlers consult them so that reopens do not pile up. Callbacks
 * capture the object itself, so the destructor has to cancel tasks and transfer.
 */
#include "network/MetadataHttpChannel.h"

#include "network/TlsFailure.h"

#include <curl/curl.h>

#include <cstring>
#include <exception>
#include <string>

namespace ipcam {

namespace {

const MonotonicNs kNsPerSecond = 1000000000LL;

// "HTTP/<version> <status> ...": the status, 0 when the line does not carry three digits there.
unsigned StatusOfLine(const char* line, uint32_t size)
{
    // Skips "HTTP/", which the caller has checked. For "HTTP/1.1 200 OK" the scan stops at index 8
    // and the digits are read from index 9.
    uint32_t i = 5;
    while (i < size && line[i] != ' ')
        ++i;
    if (i + 3 >= size)
        return 0;
    const char* s = line + i + 1;
    if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9' || s[2] < '0' || s[2] > '9')
        return 0;
    return unsigned((s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'));
}

} // namespace

CMetadataHttpChannel::CMetadataHttpChannel(const SEndpoint& endpoint, const std::string& path, StreamDataHandler data,
                                           StreamPrepare prepare, IHttpChannel* channel, IDelayedExecution* executor,
                                           IChannelObserver* observer, int inactivitySeconds)
    : m_channel(channel),
      m_executor(executor),
      m_observer(observer),
      m_data(std::move(data)),
      m_prepare(std::move(prepare)),
      m_scheme(endpoint.secure ? HttpSchemeHttps : HttpSchemeHttp),
      m_path(path)
{
    // The callbacks must exist before the first open is queued, because the executor is handed
    // m_openCallback and Open later arms m_inactivityCallback.
    SetInactivity(inactivitySeconds);
    m_openCallback = [this]() { Open(); };
    BuildUrl(endpoint);
    ScheduleFirstOpen("build url constructor unable to queue a send request");
}

CMetadataHttpChannel::CMetadataHttpChannel(const std::string& url, StreamDataHandler data, StreamPrepare prepare,
                                           IHttpChannel* channel, IDelayedExecution* executor,
                                           IChannelObserver* observer, int inactivitySeconds, uint32_t scheme)
    : m_channel(channel),
      m_executor(executor),
      m_observer(observer),
      m_data(std::move(data)),
      m_prepare(std::move(prepare)),
      m_scheme(scheme),
      m_path(url),
      m_url(url)
{
    SetInactivity(inactivitySeconds);
    m_openCallback = [this]() { Open(); };
    ScheduleFirstOpen("url constructor unable to queue a send request");
}

// Both tasks and the transfer are stopped before the observer hears OnClosed. Their callbacks hold
// this object's address, so one left behind would run on a destroyed object.
CMetadataHttpChannel::~CMetadataHttpChannel()
{
    if (m_pendingOpen > 0 && m_executor != nullptr)
        m_executor->Cancel(m_pendingOpen);
    m_pendingOpen = -1;
    CancelInactivity();
    if (m_channel != nullptr)
        m_channel->Cancel();
    if (m_observer != nullptr)
        m_observer->OnClosed();
}

// A positive value below the minimum is raised, so 5 becomes 10. With 0 or less the callback stays
// empty, which is what ArmInactivity tests, so the first check after an open is off as well.
void CMetadataHttpChannel::SetInactivity(int seconds)
{
    if (seconds > 0) {
        m_inactivitySeconds = seconds < kMinimumInactivitySeconds ? kMinimumInactivitySeconds : seconds;
        m_inactivityCallback = [this]() { OnInactivity(); };
    } else {
        m_inactivitySeconds = seconds;
        m_inactivityCallback = nullptr;
    }
}

void CMetadataHttpChannel::BuildUrl(const SEndpoint& endpoint)
{
    // The port goes into the URL whenever it is known, also in the HTTPS-first mode, so the stream
    // reaches the port the device's requests last succeeded on.
    m_url = endpoint.secure ? "https://" : "http://";
    m_url += endpoint.host;
    if (endpoint.port != 0)
        m_url += ":" + std::to_string(endpoint.port);
    m_url += "/";
    m_url += m_path;
}

// A refusal is passed to the observer and leaves m_pendingOpen at -1; no other timer is set for it
// here.
void CMetadataHttpChannel::ScheduleFirstOpen(const char* refusal)
{
    m_pendingOpen = m_executor != nullptr ? m_executor->ScheduleNow(m_openCallback) : -1;
    if (m_pendingOpen < 0) {
        m_pendingOpen = -1;
        if (m_observer != nullptr)
            m_observer->OnMessage(refusal);
    }
}

void CMetadataHttpChannel::Open()
{
    const std::string message = "attempting to open the metadata stream with the inactivity timeout set to " +
                                std::to_string(m_inactivitySeconds) + " seconds";
    m_observer->OnMessage(message.c_str());
    // Cleared before the transfer starts: OnError takes an id of 0 or more as a reopen already
    // queued, and a stale one would keep a failed stream from being reopened.
    m_pendingOpen = -1;
    // What a transfer that never finished its header block left behind belongs to no response.
    m_headerLines.clear();
    m_statusOk = false;

    // Execute takes the URL by non-const reference, so it gets a copy and m_url stays intact for
    // the next reopen.
    std::string url = m_url;
    PrepareFunction prepare = [this](void* easy) { PrepareStream(easy); };
    HeaderHandler header = [this](const char* line, uint32_t size) { OnHeader(line, size); };
    DataHandler data = [this](const char* chunk, uint32_t size) { return OnData(chunk, size); };
    ErrorHandler error = [this](uint16_t code, const char* body, uint32_t size) { return OnError(code, body, size); };
    try {
        // The total timeout is 0 because a stream has no expected end; silence is caught by the
        // inactivity timer instead.
        m_channel->Execute(url, kConnectTimeoutSeconds, 0, prepare, header, data, error);
    } catch (const std::exception& e) {
        // Nothing would ever report this open: treat it as a failed one and try again later.
        const std::string text = std::string("unable to start the metadata stream: ") + e.what();
        m_observer->OnMessage(text.c_str());
        m_channel->Cancel();
        ScheduleReopen(kRetrySeconds, "OnError unable to queue a send request");
        return;
    }
    // The first header line replaces this check with one of the configured length.
    ArmInactivity(kFirstCheckSeconds);
}

void CMetadataHttpChannel::PrepareStream(void* easy)
{
    // Every open uses a new connection: a cached one may be the very connection that went silent.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    // The owner's set-up runs last, so it can override the option above.
    if (m_prepare)
        m_prepare(easy);
}

// Collects one header block at a time, status line included, and hands it to the observer at the
// blank line. A 401 block followed by a 200 block gives two OnHeaders calls, but OnConnected is
// called only for the second status line.
bool CMetadataHttpChannel::OnHeader(const char* line, uint32_t size)
{
    // Runs inside libcurl's callback: nothing may escape from here.
    try {
        ArmInactivity(m_inactivitySeconds);
        // The length test comes first, so the comparison and StatusOfLine have enough bytes to
        // read. Each new status line overwrites m_statusOk, so the last response decides.
        if (size > 13 && std::memcmp(line, "HTTP/", 5) == 0) {
            const unsigned status = StatusOfLine(line, size);
            m_statusOk = status >= 200 && status <= 299;
            if (m_statusOk)
                m_observer->OnConnected(m_scheme, m_path);
        }
        if (size >= 2 && !(line[0] == '\r' && line[1] == '\n')) {
            m_headerLines.emplace_back(line, size);
            return false;
        }
        // The lines are cleared only after this call, so the observer can use GetBoundary inside
        // OnHeaders; afterwards it would get the default.
        m_observer->OnHeaders(m_headerLines, m_path);
        m_headerLines.clear();
    } catch (const std::exception& e) {
        const std::string text = std::string("metadata stream header handling failed: ") + e.what();
        m_observer->OnMessage(text.c_str());
    }
    return false;
}

bool CMetadataHttpChannel::OnData(const char* data, uint32_t size)
{
    // Runs inside libcurl's callback (and in the channel's completion): nothing may escape from here.
    try {
        ArmInactivity(m_inactivitySeconds);
        // Reported for every chunk of a 2xx response, not once per stream, so the observer must
        // cope with repeats.
        if (m_statusOk)
            m_observer->OnConnected(m_scheme, m_path);
        if (!m_data)
            return false;
        return m_data(data, size);
    } catch (const std::exception& e) {
        const std::string text = std::string("metadata stream data handling failed: ") + e.what();
        m_observer->OnMessage(text.c_str());
    }
    return false;
}

// Decides whether the stream is tried again. Code 28 is reported with the retry flag true and
// reopened after 15 seconds; 401 is reported with false and nothing is queued.
bool CMetadataHttpChannel::OnError(uint16_t code, const char* body, uint32_t size)
{
    // The check must not fire while the stream is waiting for its reopen.
    CancelInactivity();
    m_statusOk = false;
    // A refused login or a device that says it has no such stream will not change by asking again.
    const bool final = code == 401 || code == 490;
    m_observer->OnError(m_scheme, m_path, !final, code, body, size);
    if (m_scheme == HttpSchemeHttps && TlsFailureRemedy(code) != nullptr)
        m_observer->OnTlsFailure(code, m_channel->GetErrorText(), false);
    if (final)
        return false;
    // A second reopen would overwrite the stored id, and the first could then no longer be
    // cancelled.
    if (m_pendingOpen >= 0)
        return false;
    ScheduleReopen(kRetrySeconds, "OnError unable to queue a send request");
    return false;
}

void CMetadataHttpChannel::OnInactivity()
{
    // This timer has just fired, so its id is dropped before anything could try to cancel it.
    m_inactivityTimer = -1;
    if (m_pendingOpen >= 0) {
        m_observer->OnMessage("OnInactivity send request already pending");
        return;
    }
    m_observer->OnMessage("closing metadata stream due to inactivity");
    // Cancel calls no handler, so the observer is told here and the reopen is queued here too,
    // rather than through OnError.
    m_observer->OnError(m_scheme, m_path, true, LocalErrorStreamInactive, nullptr, 0);
    // The channel runs one transfer at a time; without this the reopen would be refused as busy.
    m_channel->Cancel();
    m_statusOk = false;
    ScheduleReopen(kReopenAfterInactivitySeconds, "OnInactivity unable to queue a send request");
}

void CMetadataHttpChannel::ScheduleReopen(int32_t seconds, const char* refusal)
{
    m_pendingOpen = m_executor->ScheduleAfter(MonotonicNs(seconds) * kNsPerSecond, m_openCallback);
    if (m_pendingOpen < 0) {
        m_pendingOpen = -1;
        m_observer->OnMessage(refusal);
    }
}

// Restarts the countdown: the old task is cancelled first, so at most one check is waiting however
// often data arrives.
void CMetadataHttpChannel::ArmInactivity(int32_t seconds)
{
    CancelInactivity();
    if (seconds < 1 || !m_inactivityCallback)
        return;
    m_inactivityTimer = m_executor->ScheduleAfter(MonotonicNs(seconds) * kNsPerSecond, m_inactivityCallback);
    if (m_inactivityTimer <= 0) {
        m_inactivityTimer = -1;
        m_observer->OnMessage("failed to queue inactivity check");
    }
}

void CMetadataHttpChannel::CancelInactivity()
{
    if (m_inactivityTimer >= 1) {
        m_executor->Cancel(m_inactivityTimer);
        m_inactivityTimer = -1;
    }
}

// Finds the first line containing "boundary=", in lower case exactly. The line Content-Type:
// multipart/mixed; boundary="abc" loses its line end and its quotes and gives "--abc".
std::string CMetadataHttpChannel::GetBoundary() const
{
    static const char kKey[] = "boundary=";
    for (const std::string& line : m_headerLines) {
        const size_t at = line.find(kKey);
        if (at == std::string::npos)
            continue;
        // sizeof counts the terminating zero, hence the minus one.
        const size_t start = at + sizeof(kKey) - 1;
        size_t end = line.find(';', start);
        if (end == std::string::npos)
            end = line.size();
        // The stored line still ends with its CR LF, which belongs to no boundary; a quoted value
        // stands for the text inside the quotes.
        while (end > start &&
               (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ' || line[end - 1] == '\t'))
            --end;
        std::string value = line.substr(start, end - start);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return "--" + value;
    }
    return "--boundary";
}

} // namespace ipcam
