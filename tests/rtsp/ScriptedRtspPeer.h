#pragma once
// A scripted RTSP server on loopback for the session tests: answers every request with a default
// reply that a test may replace per method, and records what it was asked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtsptest {

struct PeerRequest {
    std::string method;
    std::string url;
    std::string headers; // the whole header block
    int cseq = 0;
};

class ScriptedRtspPeer {
public:
    // Returns the status line and headers after CSeq ("200 OK\r\nSession: 1\r\n"), and the body.
    typedef std::function<bool(const PeerRequest&, std::string& status, std::string& headers, std::string& body)>
        Answer;

    ScriptedRtspPeer()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(listener, 8);
        thread = std::thread([this] { Serve(); });
    }
    ~ScriptedRtspPeer()
    {
        stop.store(true);
        thread.join();
        close(listener);
    }

    int Port() const { return port; }
    std::string sdp;
    void SetAnswer(const std::string& method, Answer answer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers[method] = std::move(answer);
    }
    std::vector<PeerRequest> Requests() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    // Runs on the peer's thread right after the PLAY reply went out, with the connection.
    std::function<void(int socket)> afterPlay;

    std::vector<std::string> Urls(const std::string& method) const
    {
        std::vector<std::string> result;
        for (const auto& r : Requests())
            if (r.method == method)
                result.push_back(r.url);
        return result;
    }

private:
    void Serve()
    {
        std::vector<int> clients;
        std::map<int, std::string> input;
        while (!stop.load()) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (int c : clients)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = accept(listener, nullptr, nullptr);
                if (c >= 0)
                    clients.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                int c = fds[i].fd;
                char buffer[8192];
                ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    close(c);
                    clients.erase(std::find(clients.begin(), clients.end(), c));
                    input.erase(c);
                    continue;
                }
                std::string& in = input[c];
                in.append(buffer, static_cast<size_t>(n));
                size_t end;
                while ((end = in.find("\r\n\r\n")) != std::string::npos) {
                    std::string head = in.substr(0, end + 2);
                    in.erase(0, end + 4);
                    Handle(c, head);
                }
            }
        }
        for (int c : clients)
            close(c);
    }

    void Handle(int c, const std::string& head)
    {
        PeerRequest r;
        size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        r.method = head.substr(0, sp1);
        r.url = head.substr(sp1 + 1, sp2 - sp1 - 1);
        r.headers = head;
        size_t at = head.find("CSeq: ");
        if (at != std::string::npos)
            r.cseq = atoi(head.c_str() + at + 6);
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(r);
            auto it = answers.find(r.method);
            if (it != answers.end())
                answer = it->second;
        }
        std::string status = "200 OK", headers, body;
        if (!answer || !answer(r, status, headers, body))
            Default(r, status, headers, body);
        std::string reply =
            "RTSP/1.0 " + status.substr(0, status.find("\r\n")) + "\r\nCSeq: " + std::to_string(r.cseq) + "\r\n" +
            (status.find("\r\n") != std::string::npos ? status.substr(status.find("\r\n") + 2) : "") + headers;
        if (!body.empty())
            reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        reply += "\r\n" + body;
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (r.method == "PLAY" && afterPlay)
            afterPlay(c);
    }

    void Default(const PeerRequest& r, std::string& status, std::string& headers, std::string& body)
    {
        status = "200 OK";
        if (r.method == "OPTIONS") {
            headers = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER\r\n";
        } else if (r.method == "DESCRIBE") {
            headers =
                "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1:" + std::to_string(port) + "/cam/\r\n";
            body = sdp;
        } else if (r.method == "SETUP") {
            int channel = 2 * setups++;
            headers =
                "Session: 4242;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) +
                "-" + std::to_string(channel + 1) + "\r\n";
        } else if (r.method != "TEARDOWN") {
            headers = "Session: 4242\r\n";
        }
    }

    int listener = -1;
    int port = 0;
    int setups = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::vector<PeerRequest> requests;
};

// One RTP packet framed for an interleaved channel.
inline std::string InterleavedRtp(uint8_t channel, uint8_t payloadType, bool marker, uint16_t seq, uint32_t timestamp,
                                  uint32_t ssrc, const std::string& payload)
{
    std::string packet(12, '\0');
    packet[0] = static_cast<char>(0x80);
    packet[1] = static_cast<char>((marker ? 0x80 : 0) | payloadType);
    packet[2] = static_cast<char>(seq >> 8);
    packet[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i)
        packet[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i)
        packet[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    packet += payload;
    std::string framed = {'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                          static_cast<char>(packet.size())};
    return framed + packet;
}

inline void SendAll(int socket, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// An SDP with the given media sections ("m=..." lines with their attributes).
inline std::string MakeSdp(const std::vector<std::string>& media)
{
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\na=control:*\r\n";
    for (const auto& m : media)
        sdp += m;
    return sdp;
}

inline std::string VideoSection(const std::string& codec, int pt, const std::string& control,
                                const std::string& fmtp = std::string())
{
    return "m=video 0 RTP/AVP " + std::to_string(pt) + "\r\na=rtpmap:" + std::to_string(pt) + " " + codec +
           "/90000\r\n" + (fmtp.empty() ? "" : "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n") +
           "a=control:" + control + "\r\n";
}

inline std::string MediaSection(const std::string& medium, const std::string& codec, int pt, int rate,
                                const std::string& control, const std::string& extra = std::string())
{
    return "m=" + medium + " 0 RTP/AVP " + std::to_string(pt) + "\r\na=rtpmap:" + std::to_string(pt) + " " + codec +
           "/" + std::to_string(rate) + "\r\n" + extra + "a=control:" + control + "\r\n";
}

} // namespace rtsptest
