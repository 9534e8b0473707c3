/*
 * Makes, binds, reads, writes and sizes sockets through the system calls, and turns their errors
 * into return values plus a message in the environment. Sockets are non-blocking, so reading with
 * nothing waiting is a normal result and not an error. Ports held in a Port object are in network
 * order, and the ones read back from the system are converted to host order for its constructor.
 */
#include "GroupsockHelper.hh"

#include <cerrno>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

int makeSocket(UsageEnvironment& env, int type, Port port)
{
    int sock = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        env.setResultErrMsg("unable to create socket: ");
        return -1;
    }
    // Without TCP_NODELAY small writes could be held back until earlier data is acknowledged. The
    // result is not checked, as the socket works without it.
    if (type == SOCK_STREAM) {
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // A datagram socket is bound even for port 0, so that the system picks its port now and
    // getSourcePort can report it. A stream socket without a port is left unbound.
    if (port.num() != 0 || type == SOCK_DGRAM) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = port.num();
        if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            env.setResultErrMsg("bind() error: ");
            ::close(sock);
            return -1;
        }
    }
    return sock;
}

} // namespace

int setupDatagramSocket(UsageEnvironment& env, Port port)
{
    return makeSocket(env, SOCK_DGRAM, port);
}

int readSocket(UsageEnvironment& env, int socket, unsigned char* buffer, unsigned bufferSize,
               sockaddr_storage& fromAddress, socklen_t& fromLength)
{
    fromLength = sizeof fromAddress;
    ssize_t n;
    do {
        n = recvfrom(socket, buffer, bufferSize, 0, reinterpret_cast<sockaddr*>(&fromAddress), &fromLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // ECONNREFUSED on a datagram socket tells of an earlier send that the peer's host refused;
        // the socket can still receive, so it counts as nothing waiting.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
            return 0;
        env.setResultErrMsg("recvfrom() error: ");
        return -1;
    }
    // A result of 0 is an empty datagram on UDP but the end of the stream on TCP, so the socket
    // type decides. A zero-sized buffer also reads 0 and proves nothing.
    if (n == 0 && bufferSize > 0) {
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM)
            return -2;
    }
    return static_cast<int>(n);
}

Boolean writeSocket(UsageEnvironment& env, int socket, sockaddr const* to, socklen_t toLength,
                    unsigned char const* buffer, unsigned bufferSize)
{
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a write to a closed stream fail with an error instead of raising
        // SIGPIPE, which would end the process by default.
        n = sendto(socket, buffer, bufferSize, MSG_NOSIGNAL, to, toLength);
    } while (n < 0 && errno == EINTR);
    // A short write counts as a failure, and so does a full send buffer: nothing is waited for or
    // sent again here.
    if (n < 0 || static_cast<unsigned>(n) != bufferSize) {
        env.setResultErrMsg("sendto() error: ");
        return False;
    }
    return True;
}

static unsigned bufferSize(int socket, int which)
{
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(socket, SOL_SOCKET, which, &size, &len) < 0)
        return 0;
    return static_cast<unsigned>(size);
}

static unsigned increaseBufferTo(int socket, int which, unsigned requestedSize)
{
    unsigned current = bufferSize(socket, which);
    // Ask for the size, halving towards the current one until the system accepts it.
    while (requestedSize > current) {
        int size = static_cast<int>(requestedSize);
        if (setsockopt(socket, SOL_SOCKET, which, &size, sizeof size) == 0)
            break;
        // Example: current 200 and requested 1000 goes to 600, 400, 300 and so on. From 201 the
        // integer division gives 200, which ends the loop.
        requestedSize = (requestedSize + current) / 2;
    }
    // Read back, because the system may grant another size than the one it was asked for.
    return bufferSize(socket, which);
}

unsigned increaseReceiveBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize)
{
    return increaseBufferTo(socket, SO_RCVBUF, requestedSize);
}

Boolean getSourcePort(UsageEnvironment& env, int socket, Port& port)
{
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        env.setResultErrMsg("getsockname() error: ");
        return False;
    }
    if (local.ss_family == AF_INET) {
        port = Port(ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port));
        return True;
    }
    if (local.ss_family == AF_INET6) {
        port = Port(ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port));
        return True;
    }
    return False;
}

void closeSocket(int socket)
{
    if (socket >= 0)
        ::close(socket);
}
