/*
 * Carries a tunnel over two HTTP transfers: the GET leg receives the peer's stream, and the POST
 * leg uploads queued texts as one long body. The GET leg installs its own libcurl write callback
 * and passes body bytes on only after a header block with status 200. The POST leg feeds libcurl
 * from m_queue, pauses when it is empty and is resumed by Kick. Both legs hand libcurl their own
 * address, so each destructor cancels its transfer first. Open can restart a GET leg, while a POST
 * leg that has ended stays ended.
 */
#include "network/RtspOverHttpChannels.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <locale>

namespace ipcam {

namespace {

const uint32_t kConnectTimeoutSeconds = 9;

std::string Trimmed(const std::string& text)
{
    // The classic locale keeps the result independent of the process's global locale.
    const std::locale& locale = std::locale::classic();
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(text[begin], locale))
        ++begin;
    while (end > begin && std::isspace(text[end - 1], locale))
        --end;
    return text.substr(begin, end - begin);
}

bool EqualsIgnoringCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        // std::tolower is undefined for negative values, which a plain char above 127 may have;
        // hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

// ---- GET leg ----

CRtspOverHttpGetChannel::CRtspOverHttpGetChannel(std::string url, TunnelStatusHandler status, TunnelDataHandler data,
                                                 PrepareFunction prepare, IHttpChannel& channel,
                                                 TunnelErrorHandler error)
    : m_channel(channel),
      m_error(std::move(error)),
      m_status(std::move(status)),
      m_data(std::move(data)),
      m_prepare(std::move(prepare)),
      m_url(std::move(url))
{
}

// The cancelled transfer calls no handler, so "closed" with code 0 (6 is its length) is the last
// thing the error handler hears from this leg.
CRtspOverHttpGetChannel::~CRtspOverHttpGetChannel()
{
    m_channel.Cancel();
    if (m_error)
        m_error(0, "closed", 6);
}

// Starts the GET from a clean state and may be called again: the old transfer is dropped first,
// since the channel runs one at a time, and nothing of its reply remains.
void CRtspOverHttpGetChannel::Open()
{
    m_channel.Cancel();
    m_reply = ResponseStatus();
    m_headers.clear();
    m_challenges.clear();
    m_bodyWanted = false;
    m_easy = nullptr;
    std::string url = m_url;
    // The body goes straight to this leg; the channel's own data handler then only tells that the
    // transfer completed, which for a tunnel means the peer ended the stream.
    PrepareFunction prepare = [this](void* easy) {
        // Kept from here until completion or failure, for OnHeaderLine and EffectiveUrl; null
        // means no transfer is running.
        m_easy = easy;
        if (m_prepare)
            m_prepare(easy);
        // Set after the owner's preparation, so that it cannot replace the write callback. The
        // last option makes this object arrive as "self" in OnBodyChunk.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CRtspOverHttpGetChannel::OnBodyChunk);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    };
    // Nothing may be thrown back through libcurl.
    HeaderHandler header = [this](const char* line, uint32_t size) {
        try {
            OnHeaderLine(line, size);
        } catch (const std::exception&) {
            // A block that could not be handled must not let its body into the stream.
            m_bodyWanted = false;
        }
    };
    DataHandler completed = [this](const char*, uint32_t) {
        m_easy = nullptr;
        if (m_end)
            m_end(0, "the server ended the tunnel's GET stream");
        return false;
    };
    // Each failure goes to one handler: 404 to m_end, while 7 or 101, being libcurl's or the
    // channel's own codes, go to m_error through OnError.
    ErrorHandler error = [this](uint16_t code, const char* text, uint32_t size) {
        m_easy = nullptr;
        // A final status (the header block told it already) still ends the stream for good.
        if (code >= 200 && m_end)
            m_end(code, "the tunnel's GET ended with an HTTP status");
        return OnError(code, text, size);
    };
    m_channel.Execute(url, kConnectTimeoutSeconds, 0, prepare, header, completed, error);
}

// Copies the text, because libcurl owns the string behind the pointer. The result is empty when no
// transfer is running.
std::string CRtspOverHttpGetChannel::EffectiveUrl() const
{
    char* effective = nullptr;
    if (m_easy == nullptr || curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
        effective == nullptr)
        return std::string();
    return effective;
}

// "HTTP/1.1 401 Unauthorized" with its CR LF gives protocol 0, version 1, code 401 and the reason
// "Unauthorized". Without the CR LF or a second space the default status is returned.
ResponseStatus CRtspOverHttpGetChannel::ParseStatusLine(const char* text, size_t size)
{
    ResponseStatus status;
    if (text == nullptr || size == 0)
        return status;
    const std::string all(text, size);
    const size_t eol = all.find("\r\n");
    if (eol == std::string::npos)
        return status;
    const std::string line = all.substr(0, eol);
    const size_t first = line.find(' ');
    if (first == std::string::npos)
        return status;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos)
        return status;

    const std::string token = line.substr(0, first);
    // A first word without a slash counts as HTTP 1.0.
    std::string protocol = "HTTP";
    std::string version = "1.0";
    const size_t slash = token.find('/');
    if (slash != std::string::npos) {
        protocol = token.substr(0, slash);
        version = token.substr(slash + 1);
    }
    // An unknown protocol or version leaves the field at its default.
    if (protocol == "HTTP")
        status.protocol = 0;
    else if (protocol == "RTSP")
        status.protocol = 1;
    if (version == "1.0")
        status.version = 0;
    else if (version == "1.1")
        status.version = 1;

    const std::string codeText = line.substr(first + 1, second - first - 1);
    size_t i = 0;
    while (i < codeText.size() && std::isspace(static_cast<unsigned char>(codeText[i])))
        ++i;
    uint32_t code = 0;
    // Only the low 16 bits count; digits beyond what a status holds cannot overflow the sum.
    for (; i < codeText.size() && codeText[i] >= '0' && codeText[i] <= '9'; ++i)
        code = (code * 10 + uint32_t(codeText[i] - '0')) & 0xFFFFu;
    status.code = uint16_t(code);
    status.reason = line.substr(second + 1);
    return status;
}

// Builds up one reply: a status line resets everything, other lines add headers, and the blank
// line calls the status handler. That happens once per block, so a 401 and the 200 after it are
// both reported.
bool CRtspOverHttpGetChannel::OnHeaderLine(const char* line, unsigned size)
{
    if (line == nullptr)
        return false;
    if (size > 13 && (std::memcmp(line, "HTTP/", 5) == 0 || std::memcmp(line, "RTSP/", 5) == 0)) {
        m_headers.clear();
        m_challenges.clear();
        m_reply = ParseStatusLine(line, size);
        m_bodyWanted = false;
        // Only the stream's own length is meaningless (it runs for ever); a redirect or a challenge
        // ends where its Content-Length says, or a kept-alive connection would stall the leg.
        if (m_easy != nullptr)
            curl_easy_setopt(m_easy, CURLOPT_IGNORE_CONTENT_LENGTH, m_reply.code == 200 ? 1L : 0L);
        return false;
    }
    std::string text;
    text.reserve(size);
    for (unsigned i = 0; i < size; ++i) {
        if (line[i] != '\r' && line[i] != '\n')
            text.push_back(line[i]);
    }
    const size_t colon = text.find(':');
    if (!text.empty() && colon != std::string::npos) {
        const std::string name = text.substr(0, colon);
        const std::string value = Trimmed(text.substr(colon + 1));
        m_headers.emplace(name, value);
        // Keeps only the scheme word: Digest realm="x" is stored as "Digest". A value without a
        // space is kept whole.
        if (EqualsIgnoringCase(name, "WWW-Authenticate"))
            m_challenges.push_back(value.substr(0, value.find(' ')));
    }
    // A bare CR LF is two bytes, so anything longer is not the end of the block.
    if (size > 2)
        return false;
    // Only 200 opens the body, not other 2xx codes.
    m_bodyWanted = m_reply.code == 200;
    return m_status ? m_status(m_reply, m_headers) : false;
}

// libcurl takes a plain function, so the leg comes in through "self". It treats any count other
// than the one it offered as a write error, so skipped bytes are still counted as taken.
size_t CRtspOverHttpGetChannel::OnBodyChunk(char* data, size_t size, size_t count, void* self)
{
    CRtspOverHttpGetChannel* leg = static_cast<CRtspOverHttpGetChannel*>(self);
    const size_t n = size * count;
    // A redirect's or a challenge's body is not part of the stream.
    if (!leg->m_bodyWanted)
        return n;
    try {
        leg->OnData(data, unsigned(n));
    } catch (const std::exception&) {
        return 0; // libcurl ends the transfer, which is reported
    }
    return n;
}

bool CRtspOverHttpGetChannel::OnData(const char* data, unsigned size)
{
    return m_data ? m_data(data, size) : false;
}

bool CRtspOverHttpGetChannel::OnError(uint16_t code, const char* text, unsigned size)
{
    if (code < 200 && m_error)
        m_error(code, text, size);
    return false;
}

// ---- POST leg ----

CRtspOverHttpPostChannel::CRtspOverHttpPostChannel(std::string url, const SCredentials& credentials, int authMode,
                                                   TunnelPostPrepare prepare)
    : m_url(std::move(url)),
      m_channel(CreateChannel("CurlContinuousEx", credentials, uint32_t(authMode), std::string())),
      m_prepare(std::move(prepare))
{
}

// The transfer is cancelled before the body and the queue go, because libcurl's callbacks read
// both through this object.
CRtspOverHttpPostChannel::~CRtspOverHttpPostChannel()
{
    if (m_channel)
        m_channel->Cancel();
    m_prepare = nullptr;
    m_channel.reset();
    m_body.reset();
    m_queue.clear();
}

void CRtspOverHttpPostChannel::Send(const std::string& text)
{
    Queue(text);
    Kick();
}

void CRtspOverHttpPostChannel::Queue(const std::string& text)
{
    // An ended upload never runs again: what is given now would only pile up.
    if (!m_ended)
        m_queue.push_back(text);
}

// The first call with something queued starts the upload. Later ones wake it, since Read pauses
// the transfer once the queue is empty.
void CRtspOverHttpPostChannel::Kick()
{
    if (m_ended || m_queue.empty())
        return;
    if (!m_body) {
        Start();
        return;
    }
    m_channel->Resume();
}

void CRtspOverHttpPostChannel::Start()
{
    // A non-null m_body marks the upload as started, so Kick comes here only once.
    m_body = m_channel->CreatePostData();
    m_body->SetReadCallback(&CRtspOverHttpPostChannel::ReadBody, this);
    m_body->SetSeekCallback(&CRtspOverHttpPostChannel::Seek, this);
    m_sent.clear();
    m_sentBytes = 0;
    m_rewindable = true;
    m_handed = 0;
    std::string url = m_url;
    PrepareFunction prepare = [this](void* easy) { PrepareUpload(easy); };
    HeaderHandler header = [](const char*, uint32_t) {};
    DataHandler completed = [this](const char*, uint32_t) {
        Ended(0, "the server answered the tunnel's POST");
        return false;
    };
    ErrorHandler error = [this](uint16_t code, const char* text, uint32_t size) {
        // The text need not end in a zero byte, so its length is bounded by the given size.
        std::string message = text != nullptr && size > 0 ? std::string(text, strnlen(text, size)) : std::string();
        if (message.empty())
            message = "the tunnel's POST failed";
        Ended(code, message);
        return false;
    };
    try {
        m_channel->Execute(url, kConnectTimeoutSeconds, 0, prepare, header, completed, error);
    } catch (const std::exception& e) {
        // -1 sets a start that threw apart from the channel's codes, which are unsigned.
        Ended(-1, std::string("the tunnel's POST could not start: ") + e.what());
    }
}

void CRtspOverHttpPostChannel::PrepareUpload(void* easy)
{
    if (m_prepare)
        m_prepare(easy, m_body);
    // With no fixed fields libcurl fetches the body through the read callback. These options
    // follow the owner's preparation, so they win over it.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    PreparePostStream(m_body, easy);
    // The POST reply carries nothing the tunnel reads.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CRtspOverHttpPostChannel::DiscardReply);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

size_t CRtspOverHttpPostChannel::DiscardReply(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Can be reached several times, from the read callback and from the channel's handlers; only the
// first call reports.
void CRtspOverHttpPostChannel::Ended(int code, const std::string& text)
{
    // Nothing restarts this upload: the transport builds a new leg.
    m_queue.clear();
    m_readOffset = 0;
    m_sent.clear();
    m_sentBytes = 0;
    if (m_ended)
        return;
    // Set before the handler runs, so a Send from inside it queues nothing.
    m_ended = true;
    if (m_end)
        m_end(code, text);
}

size_t CRtspOverHttpPostChannel::ReadBody(char* buffer, size_t size, size_t count, void* self)
{
    CRtspOverHttpPostChannel* post = static_cast<CRtspOverHttpPostChannel*>(self);
    if (post == nullptr || post->m_ended)
        return CURL_READFUNC_ABORT;
    try {
        return post->Read(buffer, size * count);
    } catch (const std::exception&) {
        return CURL_READFUNC_ABORT; // nothing may be thrown back through libcurl
    }
}

// Hands over at most one queued text per call. With room for 10 bytes a text of 25 goes out as 10,
// 10 and 5, m_readOffset marking the place, and is then removed from the queue.
size_t CRtspOverHttpPostChannel::Read(char* buffer, size_t room)
{
    if (m_queue.empty())
        return CURL_READFUNC_PAUSE;
    std::string& oldest = m_queue.front();
    size_t n = std::min(room, oldest.size() - m_readOffset);
    // A declared size of 0 means no limit. With 1000 declared and 950 handed over, a text of 80
    // gives only 50 bytes.
    if (m_declared != 0)
        n = size_t(std::min<uint64_t>(n, m_declared - m_handed));
    std::memcpy(buffer, oldest.data() + m_readOffset, n);
    m_readOffset += uint32_t(n);
    m_handed += n;
    if (m_readOffset >= oldest.size()) {
        // Finished texts are kept so that Seek can replay them. Once they exceed kMaxRewind they
        // are dropped, and rewinding is refused from then on. The size is added before the move,
        // which empties the text.
        if (m_rewindable) {
            m_sentBytes += oldest.size();
            m_sent.push_back(std::move(oldest));
            if (m_sentBytes > kMaxRewind) {
                m_rewindable = false;
                m_sent.clear();
                m_sentBytes = 0;
            }
        }
        m_queue.pop_front();
        m_readOffset = 0;
    }
    if (m_declared != 0 && m_handed >= m_declared) {
        // libcurl now waits for a reply the server never sends: the tunnel must be rebuilt.
        Ended(0, "the tunnel's POST reached its declared size");
    }
    return n;
}

int CRtspOverHttpPostChannel::Seek(void* self, curl_off_t offset, int origin)
{
    CRtspOverHttpPostChannel* post = static_cast<CRtspOverHttpPostChannel*>(self);
    // libcurl rewinds to the start to send the body again (an authentication round, a dead reused
    // connection); only that is kept.
    if (post == nullptr || origin != SEEK_SET || offset != 0 || !post->m_rewindable)
        return CURL_SEEKFUNC_CANTSEEK;
    // A partly sent text is still whole at the front of the queue, so resetting the offset is
    // enough for it.
    post->m_readOffset = 0;
    // Goes from the newest to the oldest to restore the order: sent A, B with C queued becomes A,
    // B, C.
    while (!post->m_sent.empty()) {
        post->m_queue.push_front(std::move(post->m_sent.back()));
        post->m_sent.pop_back();
    }
    post->m_sentBytes = 0;
    // The body starts over, so the count against the declared size does too.
    post->m_handed = 0;
    return CURL_SEEKFUNC_OK;
}

} // namespace ipcam
