#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>

#include "ContentStreamUri.h"
#include "InterleavedChannel.hh"

namespace transport {

class TransportRTSPClient;

// Connection states a transport reports through its status function.
enum EConnectionStatus : int {
    ConnectionStatusNone = -1, // never connected / reset
    ConnectionStatusDown = 0,  // lost or refused (also: first authentication challenge of a tunnel)
    ConnectionStatusConnecting = 1,
    ConnectionStatusConnected = 2,
    ConnectionStatusUnauthorized = 3,
};

enum EConnectionErrorCode : int {
    ConnectionErrorNone = 0,
    ConnectionErrorFailed = 1, // connect failed (refused, unreachable, ...)
    ConnectionErrorClosed = 2, // the peer closed the connection
    ConnectionErrorIo = 3,     // a read or write failed
    ConnectionErrorUnauthorized = 4,
};

// Error reports: a negative errno for system errors, an RTSP or HTTP status otherwise.
typedef std::function<void(int code, std::string const& text)> ErrorFunction;
typedef std::function<void(EConnectionStatus status, EConnectionErrorCode error)> StatusFunction;

// What carries one RTSP session: its requests and replies and, when interleaved, its media.
class ITransport {
public:
    virtual ~ITransport() = default;

    virtual char const* GetName() const = 0;
    // Starts connecting (without blocking); the status function tells when it is done. 0 or a
    // negative errno.
    virtual int Connect() = 0;
    // Sends one request text for 'client', which then receives the replies through
    // TransportRTSPClient::incomingDataHandler. Returns the number of bytes taken, or a negative
    // errno (-ENOTCONN before the connection is up).
    virtual int SendRtspRequest(uint8_t const* data, unsigned size, TransportRTSPClient* client) = 0;
    virtual bool CanSendRequests() const = 0;
    // Routes the interleaved channels of one set-up subsession (kept under both channel numbers).
    virtual bool RegisterChannel(std::shared_ptr<ChannelRecord> record) = 0;
    // Forgets every routed channel.
    virtual void UnregisterChannels() = 0;
    // The client is going away: nothing is handed to it any more.
    virtual void DetachClient(TransportRTSPClient* client) = 0;
    // Sends one packet on an interleaved channel; false when it could not be queued.
    virtual bool SendInterleaved(uint8_t const* data, unsigned size, uint8_t channel) = 0;
    // Closes the connection; a later Connect opens a new one.
    virtual void ResetTransport() = 0;
    virtual int GetConnectionStatus() const = 0;
    virtual ContentStreamUri const& GetUri() const = 0;
    virtual bool IsReliable() const = 0;
    // Whether the media travel on the RTSP connection (SETUP asks for interleaved channels).
    virtual bool IsStreamTcp() const = 0;
    // Whether receiver reports are sent (and keep-alives follow the configured method).
    virtual bool PostsReceiverReports() const = 0;
    virtual bool IsSecure() const = 0;
    virtual bool SupportsBackchannel() const = 0;
    // Numeric addresses of the connection's two ends ("a.b.c.d:port"), empty while not connected.
    virtual std::string GetLocalAddress() const = 0;
    virtual std::string GetRemoteAddress() const = 0;
    // The peer's address, for sending UDP media to it; false when unknown.
    virtual bool GetPeerAddress(sockaddr_storage& address, socklen_t& length) const
    {
        (void)address;
        (void)length;
        return false;
    }
    virtual void ReportError(int code, std::string const& text) = 0;
};

} // namespace transport
