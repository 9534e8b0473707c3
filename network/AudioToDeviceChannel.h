#pragma once
// Talk-back audio to a device: one long POST whose body is the host's audio as it arrives. The
// transfer pauses while nothing is queued and resumes with the next buffer; a keep-alive tick calls
// the owner's idle callback once a whole interval has passed without audio.

#include "core/IDelayedExecution.h"
#include "network/Credentials.h"
#include "network/Endpoint.h"
#include "network/HttpChannel.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ipcam {

class CAudioToDeviceChannel {
public:
    enum State : uint32_t { StateNew = 0, StateSending = 1, StatePaused = 2 };

    static constexpr uint32_t kConnectTimeoutSeconds = 60;
    // Audio handed to libcurl before the device accepted the POST, kept so that a request sent
    // again after an authentication challenge carries it too (4 s of 8 kHz G.711).
    static constexpr size_t kMaxUnconfirmedBytes = 32000;

    // postVariant 2 sends with PreparePost, any other value with PreparePostStream. The POST starts at
    // once and waits for body data. The channel and the keep-alive run on the process-wide executor.
    CAudioToDeviceChannel(const std::string& path, const SEndpoint& endpoint, const SCredentials& credentials,
                          uint32_t authMode, uint32_t postVariant, const std::vector<std::string>& headerLines,
                          std::function<void()> idle, uint32_t keepAliveMs, uint32_t declaredSize);
    // Always PreparePostStream.
    CAudioToDeviceChannel(const std::string& path, const SEndpoint& endpoint, const SCredentials& credentials,
                          uint32_t authMode, const std::vector<std::string>& headerLines, std::function<void()> idle,
                          uint32_t keepAliveMs, uint32_t declaredSize);
    // The same on a given delayed executor (a test's clock), for the keep-alive and the channel's
    // deferred reports alike.
    CAudioToDeviceChannel(const std::string& path, const SEndpoint& endpoint, const SCredentials& credentials,
                          uint32_t authMode, uint32_t postVariant, const std::vector<std::string>& headerLines,
                          std::function<void()> idle, uint32_t keepAliveMs, uint32_t declaredSize,
                          IDelayedExecution& executor);
    ~CAudioToDeviceChannel();

    CAudioToDeviceChannel(const CAudioToDeviceChannel&) = delete;
    CAudioToDeviceChannel& operator=(const CAudioToDeviceChannel&) = delete;

    // Queues a copy of the bytes (dropped after a failure) and resumes a paused transfer.
    void Send(const void* data, unsigned length);
    // Forgets the keep-alive task without cancelling it: the owner calls this from its idle callback,
    // which runs as that task, before it deletes the channel.
    void ClearTimer() { m_keepAliveTimer = -1; }

    uint32_t GetState() const { return m_state; }
    bool IsFailed() const { return m_failed; }
    size_t QueuedBuffers() const { return m_queue.size(); }
    int32_t KeepAliveTimer() const { return m_keepAliveTimer; }
    const std::string& Url() const { return m_url; }

    // libcurl's read and seek callbacks of the body (public for tests that play libcurl's part).
    static size_t OnReadData(char* buffer, size_t size, size_t count, void* self);
    static int OnSeek(void* self, curl_off_t offset, int origin);

    void OnKeepAliveTimer();
    bool OnResponse(const char* line, uint32_t size);
    bool OnFailure(uint16_t code, const char* body, uint32_t size);

private:
    void Start(const std::string& path, const SEndpoint& endpoint, uint32_t postVariant,
               const std::vector<std::string>& headerLines, uint32_t declaredSize);
    size_t Read(char* buffer, size_t space);
    void Keep(const char* bytes, size_t length);
    void Rewind();

    std::deque<std::vector<uint8_t>> m_queue;
    uint32_t m_state = StateNew;
    bool m_dataSent = true;
    uint32_t m_keepAliveMs;
    std::function<void()> m_idle;
    bool m_failed = false;
    std::shared_ptr<IPostData> m_postData;
    std::unique_ptr<IHttpChannel> m_channel;
    int32_t m_keepAliveTimer = -1;
    IDelayedExecution& m_executor;
    std::string m_url;
    // Bytes of the front buffer already handed to libcurl: a buffer larger than one read's space
    // goes out over several reads.
    size_t m_frontOffset = 0;
    // Until a 2xx status arrives: the bytes libcurl read so far, in order.
    bool m_accepted = false;
    std::vector<uint8_t> m_unconfirmed;
};

} // namespace ipcam
