/*
 * Opens sockets from a host name and port, and reduces error numbers and HTTP status lines to
 * plain integers. CreateBoundSocket starts from the descriptor that CreateSocket returns, and both
 * close that descriptor themselves when a later step makes them answer -1. The translation
 * functions are lookups in constant tables that are built on first use and not changed afterwards.
 * TranslateErrnoOrOffset relies on TranslateErrno answering -1 for a number without a row, so -1
 * must not become a value in that table.
 */
#include "core/SocketHelpers.h"

#include "core/ipPlugin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <regex>

int GetLastErrno()
{
    return errno;
}

// Resolves the name and uses just the first result; the others are not tried when it fails. The
// caller owns the returned descriptor and has to close it. For UDP nothing is connected, so the
// copied address is what tells the caller where to send.
int CreateSocket(const std::string& host, uint16_t port, bool tcp, void* address)
{
    const std::string service = std::to_string(port);
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes each result a sockaddr_in, the size the
    // caller's address buffer is meant for.
    hints.ai_family = AF_INET;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* results = nullptr;
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &results);
    if (rc != 0 || results == nullptr) {
        ipPlugin::Log(LogError, "%s getaddrinfo() error %d", host.c_str(), rc);
        if (results)
            freeaddrinfo(results);
        return -1;
    }
    const int s = socket(results->ai_family, results->ai_socktype, results->ai_protocol);
    if (s < 0) {
        ipPlugin::Log(LogError, "%s create socket error %d", host.c_str(), errno);
        freeaddrinfo(results);
        return -1;
    }
    // The existing flags are read first so that adding O_NONBLOCK does not clear the others. A
    // failure here is logged, but the socket is still returned.
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        ipPlugin::Log(LogError, "%s enable non-blocking sockets error %d", host.c_str(), errno);
    if (address != nullptr) {
        // The caller's buffer holds an IPv4 socket address; never copy more than that.
        const size_t length = results->ai_addrlen < sizeof(sockaddr_in) ? results->ai_addrlen : sizeof(sockaddr_in);
        std::memcpy(address, results->ai_addr, length);
    }
    if (!tcp) {
        freeaddrinfo(results);
        return s;
    }
    // On a non-blocking socket EINPROGRESS is the normal answer of a connect under way. The caller
    // learns the outcome later, by waiting until the socket is writable and then reading
    // GetSocketError.
    if (connect(s, results->ai_addr, results->ai_addrlen) != 0 && errno != EAGAIN && errno != EINPROGRESS) {
        ipPlugin::Log(LogError, "%s connect socket error %d", host.c_str(), errno);
        close(s);
        freeaddrinfo(results);
        return -1;
    }
    // The results can be released only here, because the copy and the connect both read ai_addr
    // out of them.
    freeaddrinfo(results);
    return s;
}

// Reading SO_ERROR also clears it, so a second call does not report the same error again.
int GetSocketError(int socket)
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    return error;
}

int CreateBoundSocket(const std::string& host, uint16_t port, uint16_t localPort, bool tcp, void* address)
{
    const int s = CreateSocket(host, port, tcp, address);
    if (s == -1)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(localPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ipPlugin::Log(LogError, "%s bind socket port %d error %d", host.c_str(), localPort, errno);
        close(s);
        return -1;
    }
    if (!tcp)
        return s;
    if (listen(s, 5) != 0) {
        ipPlugin::Log(LogError, "%s listen socket port %d error %d", host.c_str(), localPort, GetSocketError(s));
        close(s);
        return -1;
    }
    return s;
}

int32_t MapErrorToHttpStatus(int32_t code)
{
    static const std::map<int32_t, int32_t> table = {{-1, 503}, {1, 401}};
    auto it = table.find(code);
    return it == table.end() ? -1 : it->second;
}

int32_t TranslateErrno(int32_t error)
{
    // Built once, on the first call. Each array position yields its number: EAGAIN opens the run
    // and becomes 10035, and ECONNREFUSED at index 26 becomes 10061. Inserting or removing an
    // entry in run or tail therefore shifts all those behind it.
    static const std::map<int32_t, int32_t> table = [] {
        // Linux numbers in the order of the Windows Sockets numbers they map to.
        static const int32_t first[] = {EINTR, EBADF, EACCES, EFAULT, EINVAL, EMFILE};
        static const int32_t firstWsa[] = {10004, 10009, 10013, 10014, 10022, 10024};
        static const int32_t run[] = {
            EAGAIN,        EINPROGRESS,     EALREADY,        ENOTSOCK,     EDESTADDRREQ, EMSGSIZE,     EPROTOTYPE,
            ENOPROTOOPT,   EPROTONOSUPPORT, ESOCKTNOSUPPORT, EOPNOTSUPP,   EPFNOSUPPORT, EAFNOSUPPORT, EADDRINUSE,
            EADDRNOTAVAIL, ENETDOWN,        ENETUNREACH,     ENETRESET,    ECONNABORTED, ECONNRESET,   ENOBUFS,
            EISCONN,       ENOTCONN,        ESHUTDOWN,       ETOOMANYREFS, ETIMEDOUT,    ECONNREFUSED, ELOOP,
            ENAMETOOLONG,  EHOSTDOWN,       EHOSTUNREACH,    ENOTEMPTY};
        static const int32_t tail[] = {EUSERS, EDQUOT, ESTALE, EREMOTE};
        std::map<int32_t, int32_t> t;
        for (size_t i = 0; i < sizeof(first) / sizeof(first[0]); ++i)
            t.emplace(first[i], firstWsa[i]);
        for (size_t i = 0; i < sizeof(run) / sizeof(run[0]); ++i)
            t.emplace(run[i], 10035 + static_cast<int32_t>(i)); // 10035 .. 10066
        for (size_t i = 0; i < sizeof(tail) / sizeof(tail[0]); ++i)
            t.emplace(tail[i], 10068 + static_cast<int32_t>(i)); // 10068 .. 10071
        return t;
    }();
    auto it = table.find(error);
    return it == table.end() ? -1 : it->second;
}

// An errno of 2 (ENOENT) has no row and becomes 12002, while ETIMEDOUT has one and becomes 10060.
int32_t TranslateErrnoOrOffset(int32_t error)
{
    const int32_t translated = TranslateErrno(error);
    return translated == -1 ? error + 12000 : translated;
}

namespace {
const size_t kMaxStatusLine = 8192;
}

int32_t ParseHttpStatusLine(const char* response)
{
    if (response == nullptr)
        return -1;
    // The whole line must match, including the space after the code: "HTTP/1.1 404 Not Found"
    // gives 404, but "HTTP/1.1 404" gives -1.
    static const std::regex statusLine("HTTP\\/\\d+\\.\\d+ (\\d+) (.*)", std::regex::ECMAScript);
    const char* end = std::strchr(response, '\n');
    const size_t length = end ? static_cast<size_t>(end - response) : std::strlen(response);
    // The expression engine recurses per character: a line no status line could be is refused
    // before it can exhaust the stack.
    if (length > kMaxStatusLine)
        return -1;
    const std::string line(response, length);
    std::smatch match;
    if (!std::regex_match(line, match, statusLine))
        return -1;
    const std::string digits = match[1].str();
    // INT32_MAX has ten digits, so longer numbers are refused before std::stoll, which would throw
    // on a value too large for it. Ten digits can still exceed INT32_MAX, hence the second check.
    if (digits.size() > 10)
        return -1;
    const long long value = std::stoll(digits);
    if (value > INT32_MAX)
        return -1;
    return static_cast<int32_t>(value);
}
