/*
 * Carries one HTTP or HTTPS request at a time over a libcurl easy handle that is kept between
 * requests. Execute stores the handlers, StartTransfer lets a prepare function set verb and body,
 * and the curl executor runs the transfer. libcurl's callbacks collect status and body, then
 * OnComplete has Deliver call the data or the error handler. A refused request is reported later
 * through the same OnComplete, by a delayed task. The continuous channels pass body bytes on as
 * they arrive. A non-empty m_url or a positive m_requestId marks the channel as busy until Reset.
 */
#include "network/CurlHttpChannel.h"

#include "network/DelayedExecutor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include <typeinfo>

namespace ipcam {

namespace {

const long kMaxRedirects = 10;

// Auth mode 1 Basic only, 2 Digest only, anything else every method libcurl knows.
unsigned long AuthMethods(uint32_t authMode)
{
    return authMode == 1 ? CURLAUTH_BASIC : authMode == 2 ? CURLAUTH_DIGEST : CURLAUTH_ANY;
}

uint32_t SchemeOfUrl(const char* url)
{
    if (url == nullptr)
        return 0;
    return strncasecmp(url, "https:", 6) == 0 ? 2 : 1;
}

// A URL with its scheme and authority in lower case and an empty path written as "/", so that the
// URL libcurl ended on compares with the one it was given.
std::string ComparableUrl(const std::string& url)
{
    std::string out = url;
    const size_t scheme = out.find("://");
    const size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    size_t authorityEnd = out.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
        authorityEnd = out.size();
    for (size_t i = 0; i < authorityEnd; ++i)
        out[i] = char(std::tolower(static_cast<unsigned char>(out[i])));
    if (authorityEnd == out.size() || out[authorityEnd] != '/')
        out.insert(authorityEnd, "/");
    return out;
}

// Whether the transfer ended somewhere else than asked. libcurl also counts the second request of an
// authentication round trip (Digest) among its follow-ups, so the count alone says nothing.
bool EndedElsewhere(long followUps, const char* effective, const std::string& requested)
{
    if (followUps <= 0 || effective == nullptr)
        return false;
    return ComparableUrl(effective) != ComparableUrl(requested);
}

} // namespace

CCurlHttpRequestExe& GetCurlExecutor()
{
    // The reference cast throws std::bad_cast when the installed executor is not the curl one.
    // StartTransfer passes that on to the caller after a Reset, while Cancel and OnComplete
    // swallow it.
    return dynamic_cast<CCurlHttpRequestExe&>(GetRequestExecutor());
}

CurlSlist MakeCurlSlist(const std::vector<std::string>& lines)
{
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = next;
    }
    return CurlSlist(list);
}

// ---- body and header objects ----

void CCurlPutData::SetBody(std::string& text)
{
    m_body.swap(text);
    m_position = 0;
}

void CCurlPutData::SetHeaders(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return;
    m_headers = MakeCurlSlist(lines);
}

size_t CCurlPutData::OnRead(char* buffer, size_t size, size_t count, void* self)
{
    CCurlPutData* put = static_cast<CCurlPutData*>(self);
    // Returning 0 tells libcurl that the body is complete. A 20000-byte body read through a
    // 16384-byte buffer goes out as 16384, then 3616, then 0.
    if (put == nullptr || put->m_position >= put->m_body.size())
        return 0;
    size_t n = std::min(size * count, put->m_body.size() - put->m_position);
    std::memcpy(buffer, put->m_body.data() + put->m_position, n);
    put->m_position += uint32_t(n);
    return n;
}

int CCurlPutData::OnSeek(void* self, curl_off_t offset, int origin)
{
    CCurlPutData* put = static_cast<CCurlPutData*>(self);
    // Only absolute positions are served, enough to rewind a body that must be sent again, such as
    // after a Digest challenge. An offset equal to the size is allowed: the next OnRead then
    // returns 0.
    if (put == nullptr || origin != SEEK_SET || offset < 0 || curl_off_t(put->m_body.size()) < offset)
        return CURL_SEEKFUNC_CANTSEEK;
    put->m_position = uint32_t(offset);
    return CURL_SEEKFUNC_OK;
}

void CCurlPostData::SetHeaders(const std::vector<std::string>& newLines, uint32_t size)
{
    lines = newLines;
    declaredSize = size;
    if (!newLines.empty())
        headers = MakeCurlSlist(newLines);
}

void CCurlPostData::SetReadCallback(curl_read_callback function, void* userPointer)
{
    read = function;
    user = userPointer;
}

void CCurlPostData::SetSeekCallback(curl_seek_callback function, void* userPointer)
{
    seek = function;
    // The read and the seek callback share this one pointer, so the setter called last decides
    // what both receive.
    user = userPointer;
}

void CCurlHttpHeaders::Apply()
{
    // libcurl keeps the list's address without copying the list, so this object has to live until
    // the transfer has ended.
    CURL* easy = m_handle ? m_handle() : nullptr;
    if (easy != nullptr)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_list.get());
}

// ---- preparers ----

namespace {

// A handle keeps every option of its previous transfer: a body given by pointer (a form post) must not
// be sent again, or read after its owner let it go, by a request of another kind.
void ForgetPostFields(void* easy)
{
    // Without a pointer a following POST takes its bytes from the read callback, and -1 makes its
    // length unknown until a preparer sets one.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
}

} // namespace

void PrepareGet(void* easy)
{
    ForgetPostFields(easy);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    // Without this the verb of an earlier DELETE on the handle would be sent in place of GET.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
}

void PrepareDelete(void* easy)
{
    ForgetPostFields(easy);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    // A body-less request whose verb is replaced: after a POST or PUT on the handle, nothing is sent with it.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
}

void PreparePut(const std::shared_ptr<IPutData>& body, void* easy)
{
    CCurlPutData* put = dynamic_cast<CCurlPutData*>(body.get());
    if (put == nullptr)
        return;
    // A body sent again (a retried request) starts from its beginning.
    CCurlPutData::OnSeek(put, 0, SEEK_SET);
    ForgetPostFields(easy);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE, long(put->Body().size()));
    curl_easy_setopt(easy, CURLOPT_READDATA, put);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &CCurlPutData::OnRead);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, put);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &CCurlPutData::OnSeek);
    if (put->Headers() != nullptr)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, put->Headers());
}

namespace {

void PreparePostCommon(CCurlPostData* post, void* easy)
{
    ForgetPostFields(easy);
    // POST has to come after the UPLOAD that PreparePost sets, since UPLOAD by itself would make
    // the request a PUT.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, post->read);
    curl_easy_setopt(easy, CURLOPT_READDATA, post->user);
    if (post->seek != nullptr) {
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, post->seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, post->user);
    }
    // A declared size of 0 leaves the -1 from ForgetPostFields: an unknown length, not an empty
    // body.
    if (post->declaredSize != 0)
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post->declaredSize));
    if (post->headers)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, post->headers.get());
}

} // namespace

void PreparePost(const std::shared_ptr<IPostData>& body, void* easy)
{
    CCurlPostData* post = dynamic_cast<CCurlPostData*>(body.get());
    if (post == nullptr)
        return;
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    PreparePostCommon(post, easy);
}

void PreparePostStream(const std::shared_ptr<IPostData>& body, void* easy)
{
    CCurlPostData* post = dynamic_cast<CCurlPostData*>(body.get());
    if (post == nullptr)
        return;
    PreparePostCommon(post, easy);
}

void PreparePostFields(const std::shared_ptr<SPostHeadersAndBody>& record, void* easy)
{
    if (!record)
        return;
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    // The explicit size lets the body contain zero bytes. POSTFIELDS stores only the address, so
    // the record must outlive the transfer; setting it also makes the request a POST.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(record->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, record->body.c_str());
    if (record->headers)
        record->headers->Apply();
}

// ---- channels ----

IDelayedExecution& CCurlHttpChannel::DefaultDelayed()
{
    return CDelayedExecutor::Instance();
}

std::vector<uint16_t> CCurlHttpChannel::ParseAcceptedCodes(const std::string& text)
{
    static const char kKey[] = "AcceptHttpCode=";
    const size_t keyLength = sizeof(kKey) - 1;
    std::vector<uint16_t> codes;
    size_t position = 0;
    // The key may occur several times: "AcceptHttpCode=201;AcceptHttpCode=404" yields 201 and 404.
    // A key without digits gives 0, which the range test drops. Reading at most nine digits keeps
    // value within a 32-bit long.
    while ((position = text.find(kKey, position)) != std::string::npos) {
        const char* p = text.c_str() + position + keyLength;
        long value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 9) {
            value = value * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        uint16_t code = uint16_t(value & 0xFFFF);
        if (code >= 100 && code <= 599)
            codes.push_back(code);
        position += keyLength + 1;
    }
    return codes;
}

CCurlHttpChannel::CCurlHttpChannel(const SCredentials& credentials, uint32_t authMode, const std::string& optionText,
                                   IDelayedExecution& delayed)
    : m_easy(MakeCurlEasyHandle()),
      m_delayed(delayed),
      m_authMode(authMode)
{
    if (!m_easy)
        throw std::runtime_error("curl_easy_init failed");
    std::memset(m_errorText, 0, sizeof(m_errorText));
    // m_completion and the callback options below hold this object's address, so a channel must
    // stay where it was built.
    m_completion = [this](CURLcode code) { return OnComplete(code); };
    m_accepted = ParseAcceptedCodes(optionText);

    CURL* easy = m_easy.get();
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERNAME, credentials.userName.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, credentials.password.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = GetHttpsCaFile();
    if (!caFile.empty()) {
        // The site's bundle replaces the system store (also its certificate folder), so a device is
        // trusted only for what the operator put there.
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, AuthMethods(authMode));
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CCurlHttpChannel::OnBody);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CCurlHttpChannel::OnHeaderLine);
}

CCurlHttpChannel::~CCurlHttpChannel()
{
    // The delayed task captured this object and must be withdrawn before the object goes; Cancel
    // does the same for a transfer still in the executor.
    if (m_deferred > 0) {
        m_delayed.Cancel(m_deferred);
        m_deferred = -1;
    }
    Cancel();
}

void CCurlHttpChannel::InstallStreamWriter()
{
    // OnStreamBody replaces OnBody, so m_body stays empty during a stream and kMaxReplyBytes does
    // not bound it.
    curl_easy_setopt(m_easy.get(), CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_easy.get(), CURLOPT_WRITEFUNCTION, &CCurlHttpChannel::OnStreamBody);
}

void CCurlHttpChannel::SetBoolOption(uint32_t id, bool value)
{
    // The option is the reverse of libcurl's: reuse true sets FRESH_CONNECT to 0.
    if (id == OptionReuseConnection)
        curl_easy_setopt(m_easy.get(), CURLOPT_FRESH_CONNECT, value ? 0L : 1L);
    else if (id == OptionDigestOnly)
        curl_easy_setopt(m_easy.get(), CURLOPT_HTTPAUTH, value ? CURLAUTH_DIGEST : AuthMethods(m_authMode));
}

void CCurlHttpChannel::SetStringOption(uint32_t id, const std::string& value)
{
    if (id == OptionUserName)
        curl_easy_setopt(m_easy.get(), CURLOPT_USERNAME, value.c_str());
    else if (id == OptionPassword)
        curl_easy_setopt(m_easy.get(), CURLOPT_PASSWORD, value.c_str());
}

void CCurlHttpChannel::ScheduleDeferred(uint16_t localError)
{
    if (m_deferred > 0)
        return; // one refusal report at a time: the pending one stands
    m_localError = localError;
    // The refusal goes through the scheduler, so Execute itself calls no handler; OnComplete later
    // reports m_localError. An id below 1 means that nothing was scheduled, and the exception is
    // then the only report.
    m_deferred = m_delayed.Schedule(kRefusalDelayMs, [this]() { OnComplete(CURLcode(LocalErrorDeferred)); });
    if (m_deferred < 1) {
        m_deferred = -1;
        throw ScheduledTaskLimitReached("http channel deferred completion");
    }
}

void CCurlHttpChannel::StartTransfer(std::string& url, uint32_t connectTimeout, uint32_t totalTimeout,
                                     const PrepareFunction& prepare)
{
    m_url.swap(url);
    // Storing the function keeps what it captured, such as a body that libcurl reads by pointer,
    // alive until Reset.
    m_prepare = prepare;
    m_status = 0;
    m_errorText[0] = 0;
    CURL* easy = m_easy.get();
    if (prepare)
        prepare(easy);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, long(connectTimeout));
    if (totalTimeout != 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, long(totalTimeout));
    curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str());
    try {
        m_requestId = GetCurlExecutor().Add(m_easy, m_completion);
    } catch (...) {
        Reset(); // no executor: the request never started, the channel stays free
        throw;
    }
    // An id below 1 is the executor's refusal. m_url stays set, so the channel counts as busy
    // until the delayed task has reported LocalErrorExecutorFull and reset it.
    if (m_requestId < 1) {
        m_requestId = -1;
        try {
            ScheduleDeferred(LocalErrorExecutorFull);
        } catch (...) {
            Reset(); // nothing would ever report or release the refused request
            throw;
        }
    }
}

void CCurlHttpChannel::Execute(std::string& url, uint32_t connectTimeout, uint32_t totalTimeout,
                               const PrepareFunction& prepare, HeaderHandler& header, DataHandler& data,
                               ErrorHandler& error)
{
    // m_url is set from StartTransfer to Reset, so a channel whose handlers are running, or whose
    // refusal is still pending, is busy too. The swaps come after this check: a refused caller
    // keeps its handlers, and the report goes to those of the request under way.
    if (!m_url.empty() || m_requestId >= 1) {
        ScheduleDeferred(LocalErrorChannelBusy);
        return;
    }
    m_header.swap(header);
    m_data.swap(data);
    m_error.swap(error);
    StartTransfer(url, connectTimeout, totalTimeout, prepare);
}

void CCurlHttpChannel::Cancel()
{
    if (m_requestId >= 1) {
        try {
            GetCurlExecutor().Remove(m_requestId);
        } catch (const std::bad_cast&) {
        }
    }
    // A cancelled channel is idle, refused or not: the handlers of the dropped request are never called.
    Reset();
    if (m_deferred >= 1) {
        m_delayed.Cancel(m_deferred);
        m_deferred = -1;
    }
}

int32_t CCurlHttpChannel::Resume()
{
    curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
    return 0;
}

bool CCurlHttpChannel::IsConnectFailure(uint16_t code)
{
    // These are libcurl's codes 7, 28 and 35. 28 also covers a transfer that connected and then
    // ran out of total time, so true does not prove that the device was unreachable.
    return code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT || code == CURLE_SSL_CONNECT_ERROR;
}

std::shared_ptr<IPutData> CCurlHttpChannel::CreatePutData()
{
    return std::make_shared<CCurlPutData>();
}

std::shared_ptr<IPostData> CCurlHttpChannel::CreatePostData()
{
    return std::make_shared<CCurlPostData>();
}

std::shared_ptr<IHttpHeaders> CCurlHttpChannel::CreateHttpHeaders(const std::vector<std::string>& lines)
{
    // The getter captures this channel, so the headers must not be applied once the channel is
    // gone.
    return std::make_shared<CCurlHttpHeaders>([this]() { return GetHandle(); }, lines);
}

bool CCurlHttpChannel::IsAcceptedStatus(uint16_t status) const
{
    return status == 200 || status == 204 ||
           std::find(m_accepted.begin(), m_accepted.end(), status) != m_accepted.end();
}

void CCurlHttpChannel::Reset()
{
    // Clearing the id and m_url makes the channel idle. Dropping m_prepare may free a body that
    // libcurl reads by pointer, so the transfer has to be out of the executor before this runs.
    m_requestId = 0;
    m_url.clear();
    m_data = nullptr;
    m_error = nullptr;
    m_prepare = nullptr;
    m_body.clear();
    m_status = 0;
}

bool CCurlHttpChannel::OnComplete(CURLcode code)
{
    // LocalErrorDeferred is not a libcurl result: the delayed task passes it to mark its own call,
    // and the reason to report waits in m_localError. The task's id is spent by now, so it is
    // cleared without a Cancel.
    if (int(code) == LocalErrorDeferred) {
        m_deferred = -1;
        // A refusal while a transfer ran ends that transfer: its own completion must not reach
        // whatever the channel carries next.
        if (m_requestId >= 1) {
            try {
                GetCurlExecutor().Remove(m_requestId);
            } catch (const std::bad_cast&) {
            }
            m_requestId = 0;
        }
    } else {
        m_requestId = 0;
        // The transfer ended before a busy refusal was reported: that report has nothing left to say.
        DropDeferred();
        long response = 0;
        // The status libcurl reports replaces the one OnHeaderLine parsed; when it reports 0,
        // m_status stays as it is.
        if (curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &response) == CURLE_OK && response > 0 &&
            response < 0x10000)
            m_status = uint16_t(response);
    }
    // The terminator lets handlers read the body as a C string, but it counts in the size Deliver
    // hands them: a 5-byte body arrives as 6.
    m_body.push_back('\0');
    bool result = false;
    try {
        // The handlers run in here and must not delete the channel, which is still used
        // afterwards. If one throws, the same clean-up runs first, so the channel is free again.
        result = Deliver(code);
    } catch (...) {
        Reset();
        DropDeferred();
        throw;
    }
    Reset();
    // A refusal made while the handlers ran (the channel was not yet idle) has nothing left to end.
    DropDeferred();
    return result;
}

void CCurlHttpChannel::DropDeferred()
{
    if (m_deferred >= 1) {
        m_delayed.Cancel(m_deferred);
        m_deferred = -1;
    }
}

bool CCurlHttpChannel::Deliver(CURLcode code)
{
    DataHandler data;
    ErrorHandler error;
    // Moving the handlers out first keeps the running one alive if it calls Cancel, whose Reset
    // would otherwise destroy it in mid-call.
    data.swap(m_data);
    error.swap(m_error);
    const uint32_t size = uint32_t(m_body.size());
    uint16_t handed = 0;
    bool result = false;
    if (code == CURLE_OK) {
        if (IsAcceptedStatus(m_status)) {
            if (m_localAddress.empty()) {
                char* ip = nullptr;
                if (curl_easy_getinfo(m_easy.get(), CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip != nullptr)
                    m_localAddress = ip;
            }
            // -1 stands for not yet judged: one accepted reply decides, and later ones leave the
            // answer alone. The comparison needs m_url, so Deliver has to run before Reset.
            if (m_redirected == -1) {
                long redirects = 0;
                char* effective = nullptr;
                curl_easy_getinfo(m_easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
                curl_easy_getinfo(m_easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
                m_redirected = EndedElsewhere(redirects, effective, m_url) ? 1 : 0;
                m_redirectScheme = m_redirected == 1 ? SchemeOfUrl(effective) : 0;
            }
            return data ? data(m_body.data(), size) : false;
        }
        // The transfer worked but its status is not accepted: a 404 reaches the error handler as
        // 404, whereas a timeout arrives there as libcurl's 28.
        handed = m_status;
    } else {
        handed = int(code) == LocalErrorDeferred ? m_localError : uint16_t(unsigned(code) & 0xFFFF);
    }
    result = error ? error(handed, m_body.data(), size) : false;
    // A receive error returns true whatever the handler answered, even when there is no handler.
    if (handed == CURLE_RECV_ERROR)
        result = true;
    return result;
}

size_t CCurlHttpChannel::OnBody(char* data, size_t size, size_t count, void* self)
{
    CCurlHttpChannel* channel = static_cast<CCurlHttpChannel*>(self);
    const size_t n = size * count;
    // Taking less than offered makes libcurl fail the transfer with its write error: a reply that
    // never ends costs that request, not the host's memory (nor an exception through libcurl).
    if (n > kMaxReplyBytes - channel->m_body.size())
        return 0;
    channel->m_body.append(data, n);
    return n;
}

size_t CCurlHttpChannel::OnHeaderLine(char* data, size_t size, size_t count, void* self)
{
    CCurlHttpChannel* channel = static_cast<CCurlHttpChannel*>(self);
    const size_t n = size * count;
    // "HTTP/<version> <3-digit status> ...", whatever the version's length.
    if (n > 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        size_t i = 5;
        while (i < n && data[i] != ' ')
            ++i;
        // In "HTTP/1.1 200 OK" the loop stops at 8 and s points to the 2 at 9; the test ensures
        // that three characters follow the space. A later status line, as after a redirect or a
        // Digest challenge, overwrites the earlier value.
        if (i + 3 < n) {
            const char* s = data + i + 1;
            if (s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9')
                channel->m_status = uint16_t((s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'));
        }
    }
    if (channel->m_header)
        channel->m_header(data, uint32_t(n));
    return n;
}

size_t CCurlHttpChannel::OnStreamBody(char* data, size_t size, size_t count, void* self)
{
    CCurlHttpChannel* channel = static_cast<CCurlHttpChannel*>(self);
    const size_t n = size * count;
    // Runs for each piece as it arrives, before the outcome is known and without a look at
    // m_status, so the body of a refused request can come here too. The handler's result is
    // ignored and the whole piece counts as taken.
    if (channel->m_data)
        channel->m_data(data, uint32_t(n));
    return n;
}

CCurlContinuousChannel::CCurlContinuousChannel(const SCredentials& credentials, uint32_t authMode,
                                               IDelayedExecution& delayed)
    : CCurlHttpChannel(credentials, authMode, std::string(), delayed)
{
    InstallStreamWriter();
}

CCurlContinuousChannel::~CCurlContinuousChannel() = default;

void CCurlContinuousChannel::Execute(std::string& url, uint32_t connectTimeout, uint32_t totalTimeout,
                                     const PrepareFunction& prepare, HeaderHandler& header, DataHandler& data,
                                     ErrorHandler& error)
{
    // The base class swaps its arguments away; working on copies leaves the caller's URL and
    // handlers intact, so they can be passed again.
    std::string urlCopy = url;
    HeaderHandler headerCopy = header;
    DataHandler dataCopy = data;
    ErrorHandler errorCopy = error;
    CCurlHttpChannel::Execute(urlCopy, connectTimeout, totalTimeout, prepare, headerCopy, dataCopy, errorCopy);
    curl_easy_setopt(m_easy.get(), CURLOPT_TIMEOUT, 0L);
}

CCurlContinuousChannelEx::CCurlContinuousChannelEx(const SCredentials& credentials, uint32_t authMode,
                                                   IDelayedExecution& delayed)
    : CCurlHttpChannel(credentials, authMode, std::string(), delayed)
{
    InstallStreamWriter();
}

CCurlContinuousChannelEx::~CCurlContinuousChannelEx() = default;

bool CCurlContinuousChannelEx::Deliver(CURLcode code)
{
    // When an accepted stream ends, the base class calls the data handler one last time with only
    // the terminator, size 1.
    if (code == CURLE_OK && IsAcceptedStatus(m_status))
        return CCurlHttpChannel::Deliver(code);
    // On this path the error handler gets libcurl's error text in place of a body, and the size
    // leaves out the terminator.
    ErrorHandler error;
    error.swap(m_error);
    m_data = nullptr;
    const uint16_t handed = code == CURLE_OK ? m_status : uint16_t(unsigned(code) & 0xFFFF);
    m_errorText[CURL_ERROR_SIZE] = 0;
    return error ? error(handed, m_errorText, uint32_t(std::strlen(m_errorText))) : false;
}

IHttpChannel* CreateChannel(const char* type, const SCredentials& credentials, uint32_t authMode,
                            const std::string& optionText)
{
    // The caller owns the returned channel. Names are matched with their case, and a null type
    // ends in the exception like an unknown one. The extra accepted statuses in optionText reach
    // only the "cURL" channel; the continuous ones accept just 200 and 204.
    const std::string name(type != nullptr ? type : "");
    if (name == "cURL")
        return new CCurlHttpChannel(credentials, authMode, optionText);
    if (name == "CurlContinuous")
        return new CCurlContinuousChannel(credentials, authMode);
    if (name == "CurlContinuousEx")
        return new CCurlContinuousChannelEx(credentials, authMode);
    throw std::invalid_argument(name + " is an unknown channel type.");
}

} // namespace ipcam
