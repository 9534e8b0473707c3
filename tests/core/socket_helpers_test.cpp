/*
 * Exercises the socket helpers against the loopback interface and the host's resolver, and the
 * error and status-line translations with plain tables. The fixture installs Capture as the host
 * callback, so log packets sent by a helper end up in Logs, where a test can require one message
 * or none. The callback is removed after each test, and the list is emptied before the next one
 * starts.
 */
#include "core/SocketHelpers.h"

#include "core/ipPlugin.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string>& Logs()
{
    static std::vector<std::string> logs;
    return logs;
}

int32_t Capture(HostPacket* p, int32_t)
{
    if (p->type == HostPacketLog)
        Logs().emplace_back(static_cast<const char*>(p->data));
    return 0;
}

class SocketHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        Logs().clear();
        ipPlugin::SetHostCallback(&Capture);
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }
};

TEST(ErrorTranslation, TableRowsAndFallbacks)
{
    struct Case {
        int32_t error, wsa;
    } cases[] = {{EINTR, 10004},
                 {EBADF, 10009},
                 {EACCES, 10013},
                 {EFAULT, 10014},
                 {EINVAL, 10022},
                 {EMFILE, 10024},
                 {EAGAIN, 10035},
                 {EINPROGRESS, 10036},
                 {ENOTSOCK, 10038},
                 {EADDRINUSE, 10048},
                 {ECONNRESET, 10054},
                 {ETIMEDOUT, 10060},
                 {ECONNREFUSED, 10061},
                 {ENOTEMPTY, 10066},
                 {EUSERS, 10068},
                 {EREMOTE, 10071},
                 {0, -1},
                 {5, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(TranslateErrno(c.error), c.wsa) << c.error;
    // An error without a table row comes back as 12000 plus its number, so 5 gives 12005, while
    // one with a row keeps its translation.
    EXPECT_EQ(TranslateErrnoOrOffset(5), 12005);
    EXPECT_EQ(TranslateErrnoOrOffset(ECONNREFUSED), 10061);
    EXPECT_EQ(MapErrorToHttpStatus(1), 401);
    EXPECT_EQ(MapErrorToHttpStatus(-1), 503);
    EXPECT_EQ(MapErrorToHttpStatus(0), -1);
}

TEST(HttpStatusLine, OnlyACompleteFirstLineGivesItsCode)
{
    struct Case {
        const char* text;
        int32_t code;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\nContent-Length: 0\n\n", 404},
        {"HTTP/1.0 200 OK", 200},
        {"HTTP/1.1 200 ", 200},
        {"HTTP/1.1 200\nX: y", -1},         // no reason-phrase separator
        {"HTTP/1.1 200 OK\r\nX: y", -1},    // "." does not match the carriage return
        {"HTTP/1.1 12345678901 Big\n", -1}, // does not fit 32 bits
        {"HTTP/1.1 2147483647 Max\n", 2147483647},
        {"http/1.1 200 OK", -1},
        {"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseHttpStatusLine(c.text), c.code) << c.text;
    EXPECT_EQ(ParseHttpStatusLine(nullptr), -1);
    // The same start with a short reason gives 200, so it is the length of over a million
    // characters that makes this one fail.
    const std::string huge = "HTTP/1.1 200 " + std::string(1 << 20, 'x');
    EXPECT_EQ(ParseHttpStatusLine(huge.c_str()), -1);
}

TEST_F(SocketHelpers, ConnectToAClosedPortReportsRefusedLater)
{
    // A port that was just free: bind, read the port, close.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port is left at zero by the initialiser, so bind lets the kernel pick a free one, which
    // getsockname then reads back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    close(probe);

    sockaddr_in peer{};
    const int s = CreateSocket("127.0.0.1", port, true, &peer);
    ASSERT_GE(s, 0);
    EXPECT_EQ(ntohs(peer.sin_port), port);
    // The descriptor is returned before the connection is decided. A failed connect also makes the
    // socket writable, so poll wakes up and the refusal is then read from the socket itself;
    // nothing about it is logged.
    pollfd p{s, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(GetSocketError(s), ECONNREFUSED);
    close(s);
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(GetSocketError(-1), -1);
}

TEST_F(SocketHelpers, UnresolvableHostLogsOnlyTheLookup)
{
    // The .invalid domain is reserved and never resolves. One log entry shows that no later step
    // ran and reported a failure of its own.
    EXPECT_EQ(CreateBoundSocket("no-such-host.invalid", 80, 0, false, nullptr), -1);
    ASSERT_EQ(Logs().size(), 1u);
    EXPECT_EQ(Logs()[0].rfind("no-such-host.invalid getaddrinfo() error ", 0), 0u);
}

TEST_F(SocketHelpers, DatagramSocketBindsTheLocalPort)
{
    const int s = CreateBoundSocket("127.0.0.1", 9, 0, false, nullptr);
    ASSERT_GE(s, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Local port 0 leaves the choice to the kernel, so the test can only ask that some port was
    // assigned. Being a datagram socket, it needs no listener at the other end.
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_NE(ntohs(local.sin_port), 0);
    close(s);
}

} // namespace
