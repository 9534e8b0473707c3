#pragma once
// A camera that can be switched off and on again on loopback: a TCP relay in front of a real RTSP
// server. Switched off it drops every relayed connection and closes each new one at once, as a
// camera does whose RTSP service is going down or restarting; switched on it relays again, on the
// same port, so the input finds the camera where it was.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace rtsptest {

class OutageRelay {
public:
    explicit OutageRelay(int targetPort)
        : target(targetPort)
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(0);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        listen(listener, 16);
        thread = std::thread([this] { Serve(); });
    }
    ~OutageRelay()
    {
        stop.store(true);
        thread.join();
        close(listener);
    }

    int Port() const { return port; }
    void SwitchOff() { off.store(true); }
    void SwitchOn() { off.store(false); }
    // Connections closed at once while switched off.
    int Refused() const { return refused.load(); }

private:
    static sockaddr_in Loopback(int p)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p));
        return a;
    }

    void DropAll(std::vector<std::pair<int, int>>& pairs)
    {
        for (auto& p : pairs) {
            close(p.first);
            close(p.second);
        }
        pairs.clear();
    }

    void Serve()
    {
        std::vector<std::pair<int, int>> pairs; // (client, server)
        while (!stop.load()) {
            if (off.load())
                DropAll(pairs);
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (auto& p : pairs) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                Accept(pairs);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const size_t index = (i - 1) / 2;
                if (index >= pairs.size())
                    break;
                const int from = fds[i].fd;
                const int to = from == pairs[index].first ? pairs[index].second : pairs[index].first;
                char buffer[65536];
                const ssize_t n = recv(from, buffer, sizeof buffer, 0);
                if (n <= 0 || !SendAll(to, buffer, static_cast<size_t>(n))) {
                    close(pairs[index].first);
                    close(pairs[index].second);
                    pairs.erase(pairs.begin() + static_cast<long>(index));
                    break; // the descriptor list no longer matches the pairs
                }
            }
        }
        DropAll(pairs);
    }

    void Accept(std::vector<std::pair<int, int>>& pairs)
    {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            return;
        if (off.load()) {
            close(client);
            ++refused;
            return;
        }
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(target);
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(server);
            close(client);
            return;
        }
        pairs.emplace_back(client, server);
    }

    static bool SendAll(int socket, const char* data, size_t size)
    {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(socket, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    int target;
    int listener = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> off{false};
    std::atomic<int> refused{0};
};

} // namespace rtsptest
