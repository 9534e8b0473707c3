#pragma once
// The two legs of an RTSP-over-HTTP(S) tunnel, each an adapter over one long-lived
// "CurlContinuousEx" channel: the GET leg turns the server's reply into a parsed status, header
// fields and a byte stream; the POST leg keeps a queue of texts that feeds a streaming upload.

#include "network/HttpChannel.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ipcam {

// The first line of a reply.
struct ResponseStatus {
    int protocol = 0; // 0 HTTP, 1 RTSP
    int version = 0;  // 0 "1.0", 1 "1.1"
    uint16_t code = 0;
    std::string reason;
};

using TunnelHeaderMap = std::map<std::string, std::string>;
using TunnelStatusHandler = std::function<bool(const ResponseStatus& status, const TunnelHeaderMap& headers)>;
using TunnelDataHandler = std::function<bool(const char* data, unsigned size)>;
using TunnelErrorHandler = std::function<void(int code, const char* text, unsigned size)>;
// A transfer ended although the tunnel expects it to run for ever (the peer closed it).
using TunnelEndHandler = std::function<void(int code, const std::string& text)>;
using TunnelPostPrepare = std::function<void(void* easy, const std::shared_ptr<IPostData>& body)>;

class CRtspOverHttpGetChannel {
public:
    // `channel` is not owned and must outlive the leg.
    CRtspOverHttpGetChannel(std::string url, TunnelStatusHandler status, TunnelDataHandler data,
                            PrepareFunction prepare, IHttpChannel& channel, TunnelErrorHandler error);
    ~CRtspOverHttpGetChannel();

    CRtspOverHttpGetChannel(const CRtspOverHttpGetChannel&) = delete;
    CRtspOverHttpGetChannel& operator=(const CRtspOverHttpGetChannel&) = delete;

    // Starts the GET transfer; a running one is dropped first.
    void Open();
    void SetEndHandler(TunnelEndHandler handler) { m_end = std::move(handler); }

    static ResponseStatus ParseStatusLine(const char* text, size_t size);

    // The channel's callbacks (public for tests that stand in for libcurl).
    bool OnHeaderLine(const char* line, unsigned size);
    bool OnData(const char* data, unsigned size);
    bool OnError(uint16_t code, const char* text, unsigned size);

    int GetAuthMode() const { return m_authMode; }
    void SetAuthMode(int mode) { m_authMode = mode; }
    // The scheme word of every "WWW-Authenticate" field of the reply being received, in order.
    const std::vector<std::string>& Challenges() const { return m_challenges; }
    const std::string& Url() const { return m_url; }
    // The URL the running transfer ended up on after redirects; empty when unknown.
    std::string EffectiveUrl() const;

private:
    static size_t OnBodyChunk(char* data, size_t size, size_t count, void* self);

    IHttpChannel& m_channel;
    TunnelErrorHandler m_error;
    TunnelStatusHandler m_status;
    TunnelDataHandler m_data;
    PrepareFunction m_prepare;
    TunnelEndHandler m_end;
    int m_authMode = 3;
    ResponseStatus m_reply;
    TunnelHeaderMap m_headers;
    std::vector<std::string> m_challenges;
    std::string m_url;
    void* m_easy = nullptr;
    bool m_bodyWanted = false; // only the body of a 200 reply is the tunnel's stream
};

class CRtspOverHttpPostChannel {
public:
    // What a rewind may resend at most; beyond it a rewind fails and the transfer with it.
    static constexpr size_t kMaxRewind = 256 * 1024;

    CRtspOverHttpPostChannel(std::string url, const SCredentials& credentials, int authMode, TunnelPostPrepare prepare);
    ~CRtspOverHttpPostChannel();

    CRtspOverHttpPostChannel(const CRtspOverHttpPostChannel&) = delete;
    CRtspOverHttpPostChannel& operator=(const CRtspOverHttpPostChannel&) = delete;

    // Queues one text and starts or resumes the upload.
    void Send(const std::string& text);
    // Queues one text only; a later Send or Kick moves it.
    void Queue(const std::string& text);
    // Starts or resumes the upload when texts wait.
    void Kick();
    void SetEndHandler(TunnelEndHandler handler) { m_end = std::move(handler); }
    void SetUrl(const std::string& url) { m_url = url; }
    const std::string& Url() const { return m_url; }

    // The HTTP version of the GET leg's 200 reply (0 for 1.0, 1 for 1.1); -1 before it.
    int GetVersion() const { return m_version; }
    void SetVersion(int version) { m_version = version; }
    // Body bytes libcurl may take before the declared size ends the upload; 0 for no limit.
    void SetDeclaredSize(uint64_t size) { m_declared = size; }

    bool IsStarted() const { return m_body != nullptr; }
    bool HasEnded() const { return m_ended; }
    size_t QueuedTexts() const { return m_queue.size(); }

    // libcurl's callbacks (public for tests that stand in for libcurl).
    static size_t ReadBody(char* buffer, size_t size, size_t count, void* self);
    static int Seek(void* self, curl_off_t offset, int origin);

private:
    void Start();
    size_t Read(char* buffer, size_t room);
    void PrepareUpload(void* easy);
    void Ended(int code, const std::string& text);
    static size_t DiscardReply(char* data, size_t size, size_t count, void* self);

    std::string m_url;
    std::deque<std::string> m_queue;
    uint32_t m_readOffset = 0;
    // Texts handed over completely since the transfer began, so that a rewind can send them again.
    std::deque<std::string> m_sent;
    size_t m_sentBytes = 0;
    bool m_rewindable = true;
    uint64_t m_handed = 0;
    uint64_t m_declared = 0;
    std::shared_ptr<IPostData> m_body;
    std::unique_ptr<IHttpChannel> m_channel;
    int m_version = -1;
    TunnelPostPrepare m_prepare;
    TunnelEndHandler m_end;
    bool m_ended = false;
};

} // namespace ipcam
