#pragma once
// Keeps a device's alert stream open: one long-lived multipart GET at a time on a continuous channel,
// every body chunk handed to the owner as it arrives, reopened after errors and after a spell of
// silence. It parses nothing itself; the owner reads the boundary and the documents.

#include "core/IDelayedExecution.h"
#include "network/ChannelObserver.h"
#include "network/Endpoint.h"
#include "network/HttpChannel.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ipcam {

class CMetadataHttpChannel {
public:
    // Receives every body chunk; must not be empty.
    using StreamDataHandler = std::function<bool(const char* data, unsigned size)>;
    // Optional extra set-up of the transfer, called with the libcurl easy handle.
    using StreamPrepare = std::function<void(void* easy)>;

    // Seconds without header lines or data after which the stream is reopened.
    static constexpr int32_t kMinimumInactivitySeconds = 10;
    // The check that follows an open, whatever the configured seconds: a device may take its time.
    static constexpr int32_t kFirstCheckSeconds = 60;
    static constexpr uint32_t kConnectTimeoutSeconds = 15;
    static constexpr int32_t kRetrySeconds = 15;
    static constexpr int32_t kReopenAfterInactivitySeconds = 1;

    // The channel, executor and observer are not owned. The first open runs in the executor's next
    // pass, never inside the constructor. Inactivity seconds of 0 or less turn the check off.
    CMetadataHttpChannel(const SEndpoint& endpoint, const std::string& path, StreamDataHandler data,
                         StreamPrepare prepare, IHttpChannel* channel, IDelayedExecution* executor,
                         IChannelObserver* observer, int inactivitySeconds);
    // With a ready URL (which also serves as the path the observer sees) and the scheme as given.
    CMetadataHttpChannel(const std::string& url, StreamDataHandler data, StreamPrepare prepare, IHttpChannel* channel,
                         IDelayedExecution* executor, IChannelObserver* observer, int inactivitySeconds,
                         uint32_t scheme);
    ~CMetadataHttpChannel();

    CMetadataHttpChannel(const CMetadataHttpChannel&) = delete;
    CMetadataHttpChannel& operator=(const CMetadataHttpChannel&) = delete;

    // "--" and the first "boundary=" parameter of the collected header lines, "--boundary" when none.
    std::string GetBoundary() const;

    const std::string& Url() const { return m_url; }
    const std::string& Path() const { return m_path; }
    uint32_t Scheme() const { return m_scheme; }
    int32_t InactivitySeconds() const { return m_inactivitySeconds; }
    int32_t PendingOpen() const { return m_pendingOpen; }
    int32_t InactivityTimer() const { return m_inactivityTimer; }

    // The handlers given to the channel, public for tests that stand in for the channel.
    void Open();
    void PrepareStream(void* easy);
    bool OnHeader(const char* line, uint32_t size);
    bool OnData(const char* data, uint32_t size);
    bool OnError(uint16_t code, const char* body, uint32_t size);
    void OnInactivity();

private:
    void SetInactivity(int seconds);
    void BuildUrl(const SEndpoint& endpoint);
    void ScheduleFirstOpen(const char* refusal);
    void ArmInactivity(int32_t seconds);
    void CancelInactivity();
    void ScheduleReopen(int32_t seconds, const char* refusal);

    IHttpChannel* m_channel;
    IDelayedExecution* m_executor;
    IChannelObserver* m_observer;
    StreamDataHandler m_data;
    StreamPrepare m_prepare;
    uint32_t m_scheme = HttpSchemeHttp;
    std::string m_path;
    int32_t m_inactivitySeconds = 0;
    std::string m_url;
    int32_t m_pendingOpen = -1;
    int32_t m_inactivityTimer = -1;
    DelayedTask m_inactivityCallback;
    DelayedTask m_openCallback;
    std::vector<std::string> m_headerLines;
    // The status line of the response being received was a 2xx: only such a response is a connection
    // (a 401 challenge or an error page is not).
    bool m_statusOk = false;
};

} // namespace ipcam
