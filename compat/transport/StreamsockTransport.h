#pragma once

#include <map>
#include <memory>
#include <vector>

#include "BaseTransport.h"
#include "InterleavedChannelMap.h"

namespace transport {

// RTSP over one TCP connection, connected without blocking. Replies and interleaved media are read
// in large chunks into one buffer and split in place; nothing is copied per packet except into the
// RTP source's packet buffer.
class StreamsockTransport : public BaseTransport {
public:
    static constexpr unsigned kReadChunk = 64 * 1024;
    static constexpr unsigned kMaxInput = 512 * 1024;
    static constexpr unsigned kMaxOutput = 1024 * 1024;

    StreamsockTransport(UsageEnvironment& env, ContentStreamUri const& uri, Authenticator const& authenticator,
                        std::shared_ptr<Options> options, ErrorFunction errorFunction, StatusFunction statusFunction);
    ~StreamsockTransport() override;

    char const* GetName() const override { return "StreamsockTransport"; }
    int Connect() override;
    int SendRtspRequest(uint8_t const* data, unsigned size, TransportRTSPClient* client) override;
    bool CanSendRequests() const override { return fStatus == ConnectionStatusConnected; }
    bool RegisterChannel(std::shared_ptr<ChannelRecord> record) override;
    void UnregisterChannels() override { fChannels.Clear(); }
    bool SendInterleaved(uint8_t const* data, unsigned size, uint8_t channel) override;
    void ResetTransport() override;
    int GetConnectionStatus() const override { return fStatus; }
    bool IsReliable() const override { return true; }
    bool IsStreamTcp() const override { return true; }
    bool GetPeerAddress(sockaddr_storage& address, socklen_t& length) const override;

    int socketNum() const { return fSocket; }

protected:
    static void socketHandler(void* clientData, int mask);
    void handleSocket(int mask);
    void finishConnect();
    void readInput();
    void flushOutput();
    bool queueOutput(uint8_t const* data, unsigned size);
    void fail(int err, EConnectionErrorCode code, std::string const& text);
    // A failure inside Connect is told from the next scheduler pass, not from inside the caller.
    void failLater(int err, EConnectionErrorCode code, std::string const& text);
    static void reportDeferredFailure(void* clientData);
    void closeSocket();
    void updateHandling();
    void deliverText(uint8_t* data, unsigned size);
    void deliverRtp(uint8_t channel, uint8_t* data, unsigned size);
    void deliverRtcp(uint8_t channel, uint8_t* data, unsigned size);

    int fSocket = -1;
    EConnectionStatus fStatus = ConnectionStatusNone;
    sockaddr_storage fPeer{};
    socklen_t fPeerLength = 0;
    std::vector<uint8_t> fIn;
    unsigned fInUsed = 0;
    timeval fReadTime = {0, 0}; // of the last read: the arrival of every packet it completed
    std::vector<uint8_t> fOut;
    std::size_t fOutSent = 0;
    InterleavedChannelMap fChannels;
    TaskToken fFailureTask = nullptr;
    int fFailureErr = 0;
    EConnectionErrorCode fFailureCode = ConnectionErrorNone;
    std::string fFailureText;
};

// RTSP over TCP with the media over UDP (client_port / server_port pairs).
class GroupsockTransport : public StreamsockTransport {
public:
    using StreamsockTransport::StreamsockTransport;
    char const* GetName() const override { return "GroupsockTransport"; }
    bool IsStreamTcp() const override { return false; }
};

} // namespace transport
