#pragma once
// A TCP peer for the request executor's tests: a listener on 127.0.0.1 at a port the system picks,
// which takes connections and answers only when the test writes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testnetwork {

// The listening descriptor, -1 when none could be made; 'url' gets "http://127.0.0.1:<port>/".
inline int ListenOnLoopback(int backlog, std::string& url)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0 || listen(listener, backlog) != 0) {
        close(listener);
        return -1;
    }
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    return listener;
}

} // namespace testnetwork
