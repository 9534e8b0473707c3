#pragma once
// The HTTP channel interface: one transfer at a time to a device, outcomes through handlers, never
// blocking and never retrying (retries and ordering belong to the channel's users).

#include "core/PluginSettings.h" // the HTTPS trust store every channel is made with
#include "network/Credentials.h"

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ipcam {

class CCurlHttpRequestExe;
class IDelayedExecution;

// Codes a channel reports in place of an HTTP status or a libcurl code.
enum LocalHttpError : uint16_t {
    LocalErrorDeferred = 100, // internal: a deferred completion
    LocalErrorChannelBusy = 101,
    LocalErrorExecutorFull = 102,
    LocalErrorStreamInactive = 103, // the alert-stream channel
};

// Milliseconds after which a refused transfer is reported, so a busy or full situation never turns
// into a tight loop of refusals.
const uint32_t kRefusalDelayMs = 10000;

using PrepareFunction = std::function<void(void* easy)>;
using HeaderHandler = std::function<void(const char* line, uint32_t length)>;
using DataHandler = std::function<bool(const char* data, uint32_t size)>;
using ErrorHandler = std::function<bool(uint16_t code, const char* data, uint32_t size)>;
using CompletionFunction = std::function<bool(CURLcode code)>;

class IPutData {
public:
    virtual ~IPutData() = default;
    // Takes the text over by swapping (the caller's string receives the old body).
    virtual void SetBody(std::string& text) = 0;
    virtual void SetHeaders(const std::vector<std::string>& lines) = 0;
};

class IPostData {
public:
    virtual ~IPostData() = default;
    virtual void SetHeaders(const std::vector<std::string>& lines, uint32_t declaredSize) = 0;
    virtual void SetReadCallback(curl_read_callback function, void* user) = 0;
    virtual void SetSeekCallback(curl_seek_callback function, void* user) = 0;
};

class IHttpHeaders {
public:
    virtual void Apply() = 0;
    virtual ~IHttpHeaders() = default;
};

class IHttpChannel {
public:
    // OptionDigestOnly (bool): true offers only Digest authentication whatever the channel's auth
    // mode (a device reached over plain HTTP after its TLS failed), false the auth mode again.
    enum : uint32_t { OptionReuseConnection = 0, OptionUserName = 1, OptionPassword = 2, OptionDigestOnly = 3 };

    virtual ~IHttpChannel() = default;
    virtual void SetBoolOption(uint32_t id, bool value) = 0;
    virtual void SetStringOption(uint32_t id, const std::string& value) = 0;
    // Starts a transfer, or defers a refusal (101 busy, 102 executor full) by kRefusalDelayMs.
    virtual void Execute(std::string& url, uint32_t connectTimeout, uint32_t totalTimeout,
                         const PrepareFunction& prepare, HeaderHandler& header, DataHandler& data,
                         ErrorHandler& error) = 0;
    // Drops the running transfer and a pending deferred completion; no handler is called.
    virtual void Cancel() = 0;
    virtual uint32_t GetPauseCode() = 0;
    virtual int32_t Resume() = 0;
    virtual const std::string& GetLocalAddress() = 0;
    virtual bool IsRedirected() = 0;
    // libcurl 7 (connect failed), 28 (timed out), 35 (TLS connect error).
    virtual bool IsConnectFailure(uint16_t code) = 0;
    virtual std::shared_ptr<IPutData> CreatePutData() = 0;
    virtual std::shared_ptr<IPostData> CreatePostData() = 0;
    virtual std::shared_ptr<IHttpHeaders> CreateHttpHeaders(const std::vector<std::string>& lines) = 0;
    virtual bool OnComplete(CURLcode code) = 0;
    // The scheme (1 HTTP, 2 HTTPS) of the effective URL of the first successful transfer when it was
    // redirected; 0 when not redirected or not yet known.
    virtual uint32_t GetRedirectScheme() = 0;
    // libcurl's own description of the last failed transfer (its error buffer), empty when it gave
    // none. Valid until the next transfer starts.
    virtual const char* GetErrorText() { return ""; }
};

struct SPostHeadersAndBody {
    std::shared_ptr<IHttpHeaders> headers;
    std::string body;
};

// "cURL", "CurlContinuous" or "CurlContinuousEx" (exactly); another type throws std::invalid_argument.
// Auth mode 1 Basic only, 2 Digest only, anything else every method. The option text's
// "AcceptHttpCode=N" entries add accepted statuses ("cURL" only).
IHttpChannel* CreateChannel(const char* type, const SCredentials& credentials, uint32_t authMode,
                            const std::string& optionText);

// The manager's request executor as the libcurl executor (std::bad_cast otherwise, or when none).
CCurlHttpRequestExe& GetCurlExecutor();

// Request preparers, bound into a request's prepare function.
void PrepareGet(void* easy);
void PrepareDelete(void* easy);
void PreparePut(const std::shared_ptr<IPutData>& body, void* easy);
void PreparePost(const std::shared_ptr<IPostData>& body, void* easy);
void PreparePostStream(const std::shared_ptr<IPostData>& body, void* easy);
void PreparePostFields(const std::shared_ptr<SPostHeadersAndBody>& record, void* easy);

} // namespace ipcam
