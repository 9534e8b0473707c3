/*
 * Runs one RTSP connection over TCP from the environment's task scheduler. Connect starts the
 * attempt, finishConnect learns its outcome at the first socket event, and from then on readInput
 * and flushOutput serve the socket. Incoming bytes gather in fIn and are split into text for
 * fClient and media for fChannels; outgoing bytes go straight to the kernel, and what it does not
 * take waits in fOut. fSocket and fStatus decide what is allowed, and sending needs a connected
 * status. Callbacks may close or reset the transport, so state is tested again after calling out.
 */
#include "StreamsockTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "GroupsockHelper.hh"
#include "RtpDeInterleave.h"
#include "TransportRTSPClient.h"

namespace transport {

namespace {

// Yields an empty string when len exceeds the room in info.addr, since the copy below would
// otherwise run past it.
std::string addressText(sockaddr_storage const& a, socklen_t len)
{
    AddrInfo info;
    if (len > sizeof info.addr)
        return std::string();
    memcpy(&info.addr, &a, len);
    info.length = len;
    return info.toString();
}

// Relies on the GNU strerror_r, which returns the text and may leave buf unused, so the return
// value is what counts.
std::string errnoText(int err)
{
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

} // namespace

StreamsockTransport::StreamsockTransport(UsageEnvironment& env, ContentStreamUri const& uri,
                                         Authenticator const& authenticator, std::shared_ptr<Options> options,
                                         ErrorFunction errorFunction, StatusFunction statusFunction)
    : BaseTransport(env, uri, authenticator, std::move(options), std::move(errorFunction), std::move(statusFunction))
{
}

StreamsockTransport::~StreamsockTransport()
{
    // The task holds a bare pointer to this object and must not fire after it is gone.
    fEnv.taskScheduler().unscheduleDelayedTask(fFailureTask);
    closeSocket();
}

// Drops unsent output along with the socket, but leaves fInUsed alone: Connect and ResetTransport
// clear that themselves.
void StreamsockTransport::closeSocket()
{
    if (fSocket >= 0) {
        // The handler goes before the descriptor is closed, because the system may give the same
        // number to the next socket.
        fEnv.taskScheduler().disableBackgroundHandling(fSocket);
        ::close(fSocket);
        fSocket = -1;
    }
    fOut.clear();
    fOutSent = 0;
}

// Returns 0 when an attempt is under way or the connection already stands, else a negative errno.
// Such an early failure is also reported through the callbacks on a later scheduler pass.
int StreamsockTransport::Connect()
{
    if (fSocket >= 0 && (fStatus == ConnectionStatusConnecting || fStatus == ConnectionStatusConnected))
        return 0;
    closeSocket();
    fInUsed = 0;

    // Numeric addresses are taken as they are; a name goes through the resolver.
    std::string host = fUri->host;
    uint16_t port = fUri->PortNumber(554);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (fOptions->Get("IP") == "V4")
        hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    // The lookup is synchronous; only the TCP connect after it runs without blocking.
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
    if (rc != 0 || result == nullptr) {
        // Success without a result would give gai_strerror nothing to describe, so it is turned
        // into an error of its own.
        if (rc == 0)
            rc = EAI_NONAME;
        if (result)
            freeaddrinfo(result);
        failLater(EHOSTUNREACH, ConnectionErrorFailed, std::string("cannot resolve host: ") + gai_strerror(rc));
        return -EHOSTUNREACH;
    }
    // Only the first address is used, and it is copied out before the list is freed.
    memcpy(&fPeer, result->ai_addr, result->ai_addrlen);
    fPeerLength = result->ai_addrlen;
    int family = result->ai_family;
    freeaddrinfo(result);

    fSocket = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fSocket < 0) {
        // errno is saved first, since the calls that follow may overwrite it.
        int err = errno;
        failLater(err, ConnectionErrorFailed, "socket: " + errnoText(err));
        return -err;
    }
    int one = 1;
    // Small requests should leave at once and not wait to be merged with later data.
    setsockopt(fSocket, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    std::string rbuf = fOptions->Get("RBuffSize");
    if (!rbuf.empty()) {
        long n = strtol(rbuf.c_str(), nullptr, 10);
        // Text without a leading number parses as 0 and is ignored, as is a size above 16 MiB.
        if (n > 0 && n <= 16 * 1024 * 1024)
            increaseReceiveBufferTo(fEnv, fSocket, static_cast<unsigned>(n));
    }
    // EINPROGRESS is the usual answer of a non-blocking connect and means that the outcome comes
    // later.
    if (::connect(fSocket, reinterpret_cast<sockaddr*>(&fPeer), fPeerLength) != 0 && errno != EINPROGRESS) {
        int err = errno;
        failLater(err, ConnectionErrorFailed, "connect: " + errnoText(err));
        return -err;
    }
    fStatus = ConnectionStatusConnecting;
    // Completion, even an immediate one, is told from the scheduler, never from inside Connect.
    fEnv.taskScheduler().setBackgroundHandling(fSocket, SOCKET_WRITABLE | SOCKET_EXCEPTION, socketHandler, this);
    return 0;
}

// Asks for writable events only while output waits. An idle socket is nearly always writable, and
// the handler would otherwise be called without pause.
void StreamsockTransport::updateHandling()
{
    if (fSocket < 0)
        return;
    int mask = SOCKET_READABLE | SOCKET_EXCEPTION;
    if (fOutSent < fOut.size())
        mask |= SOCKET_WRITABLE;
    fEnv.taskScheduler().setBackgroundHandling(fSocket, mask, socketHandler, this);
}

void StreamsockTransport::socketHandler(void* clientData, int mask)
{
    auto* self = static_cast<StreamsockTransport*>(clientData);
    // Keep the transport alive while its readers run: a reply handler may drop the last owner.
    std::shared_ptr<BaseTransport> keep = self->weak_from_this().lock();
    self->handleSocket(mask);
}

// While connecting, whichever event arrives settles the attempt. Later, flushOutput may close the
// socket, hence the second test of fSocket before reading. Exceptions go to readInput too, where
// recv brings out the error.
void StreamsockTransport::handleSocket(int mask)
{
    if (fStatus == ConnectionStatusConnecting) {
        finishConnect();
        return;
    }
    if (mask & SOCKET_WRITABLE)
        flushOutput();
    if (fSocket >= 0 && (mask & (SOCKET_READABLE | SOCKET_EXCEPTION)))
        readInput();
}

void StreamsockTransport::finishConnect()
{
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect leaves its result in SO_ERROR; 0 means connected.
    if (getsockopt(fSocket, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        fail(err, ConnectionErrorFailed, "connect: " + errnoText(err));
        return;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fSocket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        fLocalText = addressText(local, localLength);
    }
    fRemoteText = addressText(fPeer, fPeerLength);
    // Status and event mask are settled before the report, because the callback may send or reset
    // right away.
    fStatus = ConnectionStatusConnected;
    updateHandling();
    ReportStatus(ConnectionStatusConnected, ConnectionErrorNone);
}

// Takes a positive errno and reports it negated. The socket is closed and the status set before
// the callbacks run, so callers return straight after it.
void StreamsockTransport::fail(int err, EConnectionErrorCode code, std::string const& text)
{
    closeSocket();
    fStatus = ConnectionStatusDown;
    ReportError(-err, text);
    ReportStatus(ConnectionStatusDown, code);
}

void StreamsockTransport::failLater(int err, EConnectionErrorCode code, std::string const& text)
{
    closeSocket();
    fStatus = ConnectionStatusDown;
    fFailureErr = err;
    fFailureCode = code;
    fFailureText = text;
    // One report at most is waiting: two failed attempts before the next pass give a single
    // report, that of the second.
    fEnv.taskScheduler().unscheduleDelayedTask(fFailureTask);
    fFailureTask = fEnv.taskScheduler().scheduleDelayedTask(0, reportDeferredFailure, this);
}

void StreamsockTransport::reportDeferredFailure(void* clientData)
{
    auto* self = static_cast<StreamsockTransport*>(clientData);
    std::shared_ptr<BaseTransport> keep = self->weak_from_this().lock();
    // The token is spent once the task runs. Clearing it before the callbacks keeps a new failure
    // scheduled by them from being lost.
    self->fFailureTask = nullptr;
    self->ReportError(-self->fFailureErr, self->fFailureText);
    self->ReportStatus(ConnectionStatusDown, self->fFailureCode);
}

void StreamsockTransport::readInput()
{
    if (fIn.size() < kReadChunk)
        fIn.resize(kReadChunk);
    // A bounded number of chunks per readiness, so that one busy connection cannot hold the pass.
    for (int round = 0; round < 16 && fSocket >= 0; ++round) {
        // Keeps a full chunk of room where the limit allows. With 60000 of 65536 bytes used, the
        // buffer grows to 125536. This may move the buffer, so pointers into it are taken only
        // afterwards.
        if (fIn.size() - fInUsed < kReadChunk && fIn.size() < kMaxInput) {
            std::size_t want = fInUsed + kReadChunk;
            fIn.resize(want < kMaxInput ? want : kMaxInput);
        }
        std::size_t room = fIn.size() - fInUsed;
        if (room == 0) {
            // Nothing in a full buffer could be split: not a stream we can follow.
            fInUsed = 0;
            ReportError(-EPROTO, "unframed data from the RTSP connection discarded");
            continue;
        }
        ssize_t n = ::recv(fSocket, fIn.data() + fInUsed, room, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            int err = errno;
            fail(err, ConnectionErrorIo, "recv: " + errnoText(err));
            return;
        }
        if (n == 0) {
            fail(ECONNRESET, ConnectionErrorClosed, "connection closed by the server");
            return;
        }
        fInUsed += static_cast<unsigned>(n);
        // Set before splitting, because deliverRtp stamps the packets with it.
        fReadTime = StreamArrivalNow();
        uint8_t* begin = fIn.data();
        uint8_t* rest = RtpDeInterleave(
            begin, begin + fInUsed, [this](uint8_t* d, unsigned s) { deliverText(d, s); },
            [this](uint8_t c, uint8_t* d, unsigned s) { deliverRtcp(c, d, s); },
            [this](uint8_t c, uint8_t* d, unsigned s) { deliverRtp(c, d, s); });
        // A handler may have reset the transport; the buffer is then empty already.
        if (fInUsed == 0)
            continue;
        std::size_t consumed = static_cast<std::size_t>(rest - begin);
        if (consumed > fInUsed)
            consumed = fInUsed;
        if (consumed > 0) {
            // The unfinished tail moves to the front to be completed by the next read: with 3000
            // bytes used and 2900 consumed, 100 remain.
            memmove(begin, begin + consumed, fInUsed - consumed);
            fInUsed -= static_cast<unsigned>(consumed);
        }
        if (static_cast<std::size_t>(n) < room)
            return; // drained
    }
}

void StreamsockTransport::deliverText(uint8_t* data, unsigned size)
{
    if (fClient)
        fClient->incomingDataHandler(data, size);
}

void StreamsockTransport::deliverRtp(uint8_t channel, uint8_t* data, unsigned size)
{
    // The data lies inside fIn and is overwritten by later reads.
    fChannels.DeliverRtpInPlace(channel, data, size, fReadTime);
}

void StreamsockTransport::deliverRtcp(uint8_t channel, uint8_t* data, unsigned size)
{
    fChannels.DeliverRtcp(channel, data, size);
}

// True means sent or queued. False means not connected, a send error that has closed the socket,
// or too much output waiting.
bool StreamsockTransport::queueOutput(uint8_t const* data, unsigned size)
{
    if (fSocket < 0 || fStatus != ConnectionStatusConnected)
        return false;
    // Sending directly is allowed only with an empty queue; otherwise these bytes would overtake
    // older ones.
    if (fOutSent == fOut.size()) {
        fOut.clear();
        fOutSent = 0;
        // Nothing waiting: try to send at once.
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE.
            n = ::send(fSocket, data, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            int err = errno;
            fail(err, ConnectionErrorIo, "send: " + errnoText(err));
            return false;
        }
        std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (sent == size)
            return true;
        // After a partial send only the rest is queued: of 1000 bytes with 600 taken, 400 go to
        // fOut.
        data += sent;
        size -= static_cast<unsigned>(sent);
    }
    if (fOut.size() - fOutSent + size > kMaxOutput)
        return false; // peer not reading: dropped
    fOut.insert(fOut.end(), data, data + size);
    updateHandling();
    return true;
}

void StreamsockTransport::flushOutput()
{
    while (fSocket >= 0 && fOutSent < fOut.size()) {
        ssize_t n = ::send(fSocket, fOut.data() + fOutSent, fOut.size() - fOutSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            int err = errno;
            fail(err, ConnectionErrorIo, "send: " + errnoText(err));
            return;
        }
        // Advancing an offset avoids shifting the buffer after each partial send.
        fOutSent += static_cast<std::size_t>(n);
    }
    if (fOutSent == fOut.size()) {
        fOut.clear();
        fOutSent = 0;
    }
    // With the queue empty this also ends the writable events.
    updateHandling();
}

int StreamsockTransport::SendRtspRequest(uint8_t const* data, unsigned size, TransportRTSPClient* client)
{
    // Remembered even when the send is refused, as deliverText passes incoming text to this
    // client.
    fClient = client;
    if (fSocket < 0 || fStatus != ConnectionStatusConnected)
        return -ENOTCONN;
    // A closed socket tells a failed send from a full queue.
    if (!queueOutput(data, size))
        return fSocket < 0 ? -ENOTCONN : -ENOBUFS;
    return static_cast<int>(size);
}

bool StreamsockTransport::SendInterleaved(uint8_t const* data, unsigned size, uint8_t channel)
{
    if (size > 0xFFFF || fSocket < 0 || fStatus != ConnectionStatusConnected)
        return false;
    // The length is 16 bits, high byte first: a size of 300 gives 1 and 44. The size test above
    // keeps it from being cut off.
    uint8_t frame[4] = {'$', channel, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    // Both pieces or neither: a half-queued frame would desynchronise the server.
    if (fOut.size() - fOutSent + 4 + size > kMaxOutput)
        return false;
    std::vector<uint8_t> framed;
    framed.reserve(4 + size);
    framed.insert(framed.end(), frame, frame + 4);
    framed.insert(framed.end(), data, data + size);
    return queueOutput(framed.data(), static_cast<unsigned>(framed.size()));
}

bool StreamsockTransport::RegisterChannel(std::shared_ptr<ChannelRecord> record)
{
    return fChannels.Register(std::move(record));
}

void StreamsockTransport::ResetTransport()
{
    BaseTransport::ResetTransport();
    closeSocket();
    // A zero here is also what readInput looks for after its handlers to learn of a reset.
    fInUsed = 0;
    fStatus = ConnectionStatusNone;
}

// Answers as soon as the name is resolved, even before the connection completes.
bool StreamsockTransport::GetPeerAddress(sockaddr_storage& address, socklen_t& length) const
{
    if (fPeerLength == 0)
        return false;
    address = fPeer;
    length = fPeerLength;
    return true;
}

} // namespace transport
