/*
 * Keeps the state of one request at a time in a channel object: its URL, request id, handlers and
 * reply data are single members, so a second request has to wait until they are cleared. Request
 * bodies and header lists are separate objects that own the curl_slist memory libcurl only
 * borrows, so they must outlive the transfer that uses them. Of the two derived channels, one
 * replaces how a request is executed and the other how its outcome is delivered.
 */
#pragma once
// HTTP channels over one libcurl easy handle each, run by the manager's request executor.

#include "network/HttpChannel.h"

#include "core/IDelayedExecution.h"
#include "network/CurlHttpRequestExe.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ipcam {

// Owns a curl_slist.
struct CurlSlistDeleter {
    // Frees the whole chain, not just the first node. libcurl does not copy a list set as an
    // option, so this must not run while a transfer still uses it.
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
CurlSlist MakeCurlSlist(const std::vector<std::string>& lines);

// Holds the body in memory together with a read position. The callbacks are static and reach the
// object through `self`, so it must stay at its address while a transfer can call them.
class CCurlPutData : public IPutData {
public:
    void SetBody(std::string& text) override;
    void SetHeaders(const std::vector<std::string>& lines) override;

    // libcurl's read and seek callbacks; the seek lets libcurl send the body again (a Digest
    // challenge, a dead reused connection).
    static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
    static int OnSeek(void* self, curl_off_t offset, int origin);

    const std::string& Body() const { return m_body; }
    // The pointer is borrowed and is null until a list has been set; replacing m_headers frees the
    // list it points to.
    curl_slist* Headers() const { return m_headers.get(); }

private:
    std::string m_body;
    uint32_t m_position = 0;
    CurlSlist m_headers;
};

// Carries callbacks instead of a body: the bytes stay with whoever supplied the callbacks.
class CCurlPostData : public IPostData {
public:
    void SetHeaders(const std::vector<std::string>& lines, uint32_t declaredSize) override;
    void SetReadCallback(curl_read_callback function, void* user) override;
    void SetSeekCallback(curl_seek_callback function, void* user) override;

    std::vector<std::string> lines;
    CurlSlist headers;
    curl_read_callback read = nullptr;
    curl_seek_callback seek = nullptr;
    uint32_t declaredSize = 0;
    // Both setters take a user pointer but there is one field for it, so the read and the seek
    // callback must be given the same object.
    void* user = nullptr;
};

class CCurlHttpHeaders : public IHttpHeaders {
public:
    CCurlHttpHeaders(std::function<CURL*()> handle, const std::vector<std::string>& lines)
        : m_handle(std::move(handle)),
          m_list(MakeCurlSlist(lines))
    {
    }
    void Apply() override;

private:
    // A function rather than a stored handle, so the handle is looked up at the time of the call.
    // What the function captures must still be alive then.
    std::function<CURL*()> m_handle;
    CurlSlist m_list;
};

class CCurlHttpChannel : public IHttpChannel {
public:
    // A device's replies are documents: a longer one comes from a broken or hostile device and
    // fails its request.
    static constexpr size_t kMaxReplyBytes = 16u * 1024u * 1024u;

    // Deferred refusals are scheduled on `delayed` (the process-wide executor unless a test gives one).
    CCurlHttpChannel(const SCredentials& credentials, uint32_t authMode, const std::string& optionText,
                     IDelayedExecution& delayed = DefaultDelayed());
    ~CCurlHttpChannel() override;

    // A copy would share the easy handle and the request id, leaving two channels in charge of one
    // transfer.
    CCurlHttpChannel(const CCurlHttpChannel&) = delete;
    CCurlHttpChannel& operator=(const CCurlHttpChannel&) = delete;

    void SetBoolOption(uint32_t id, bool value) override;
    void SetStringOption(uint32_t id, const std::string& value) override;
    void Execute(std::string& url, uint32_t connectTimeout, uint32_t totalTimeout, const PrepareFunction& prepare,
                 HeaderHandler& header, DataHandler& data, ErrorHandler& error) override;
    void Cancel() override;
    // A read callback that returns this value instead of a byte count suspends sending until the
    // transfer is unpaused.
    uint32_t GetPauseCode() override { return CURL_READFUNC_PAUSE; }
    int32_t Resume() override;
    const std::string& GetLocalAddress() override { return m_localAddress; }
    // The initial -1 gives false just as 0 does.
    bool IsRedirected() override { return m_redirected == 1; }
    bool IsConnectFailure(uint16_t code) override;
    std::shared_ptr<IPutData> CreatePutData() override;
    std::shared_ptr<IPostData> CreatePostData() override;
    std::shared_ptr<IHttpHeaders> CreateHttpHeaders(const std::vector<std::string>& lines) override;
    bool OnComplete(CURLcode code) override;
    uint32_t GetRedirectScheme() override { return m_redirectScheme; }
    const char* GetErrorText() override { return m_errorText; }

    CURL* GetHandle() const { return m_easy.get(); }
    bool IsAcceptedStatus(uint16_t status) const;
    const std::vector<uint16_t>& AcceptedCodes() const { return m_accepted; }
    static std::vector<uint16_t> ParseAcceptedCodes(const std::string& text);
    // Executor ids start at 1, so 0 cannot name a running transfer. The URL test also keeps the
    // channel busy while it holds a URL without an id.
    bool IsIdle() const { return m_url.empty() && m_requestId == 0; }

    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    // libcurl passes on the header lines of each response in an exchange, so those of a redirect
    // or a Digest challenge arrive before the final reply's.
    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self);
    static size_t OnStreamBody(char* data, size_t size, size_t count, void* self);

    static IDelayedExecution& DefaultDelayed();

protected:
    // The outcome handed to the handlers, after the common bookkeeping; `data`/`size` include the
    // final 0 byte. Returns the completion's result.
    virtual bool Deliver(CURLcode code);
    void Reset();
    void DropDeferred();
    void ScheduleDeferred(uint16_t localError);
    void StartTransfer(std::string& url, uint32_t connectTimeout, uint32_t totalTimeout,
                       const PrepareFunction& prepare);
    void InstallStreamWriter();

    // Shared, because the executor's slot holds the handle too while a transfer is in its table.
    CurlEasyHandle m_easy;
    std::string m_body;
    std::string m_localAddress;
    int8_t m_redirected = -1;
    uint32_t m_redirectScheme = 0;
    // A member array, so the pointer from GetErrorText stays valid as long as the channel does.
    char m_errorText[CURL_ERROR_SIZE + 1];
    std::string m_url;
    DataHandler m_data;
    ErrorHandler m_error;
    uint16_t m_status = 0;
    int32_t m_requestId = 0;
    std::vector<uint16_t> m_accepted;
    // -1 is also what the process-wide executor returns when its queue is full; real task ids
    // start at 1.
    int32_t m_deferred = -1;
    HeaderHandler m_header;
    CompletionFunction m_completion;
    uint16_t m_localError = 0xFFFF;
    PrepareFunction m_prepare; // keeps the request's body objects alive while it runs
    // Held by reference, so the executor must outlive the channel.
    IDelayedExecution& m_delayed;
    uint32_t m_authMode;
};

class CCurlContinuousChannel : public CCurlHttpChannel {
public:
    CCurlContinuousChannel(const SCredentials& credentials, uint32_t authMode,
                           IDelayedExecution& delayed = DefaultDelayed());
    ~CCurlContinuousChannel() override;
    void Execute(std::string& url, uint32_t connectTimeout, uint32_t totalTimeout, const PrepareFunction& prepare,
                 HeaderHandler& header, DataHandler& data, ErrorHandler& error) override;
};

// Keeps the base class's Execute and changes only Deliver. Once the base destructor runs, a
// virtual call no longer reaches this override.
class CCurlContinuousChannelEx : public CCurlHttpChannel {
public:
    CCurlContinuousChannelEx(const SCredentials& credentials, uint32_t authMode,
                             IDelayedExecution& delayed = DefaultDelayed());
    ~CCurlContinuousChannelEx() override;

protected:
    bool Deliver(CURLcode code) override;
};

} // namespace ipcam
