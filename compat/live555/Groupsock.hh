#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "NetAddress.hh"
#include "UsageEnvironment.hh"

// A UDP socket with one destination (the peer's RTP or RTCP port). Check socketNum() >= 0.
class Groupsock {
public:
    // Binds to 'localPort' (0: any free port) on all interfaces.
    Groupsock(UsageEnvironment& env, Port localPort);
    Groupsock(UsageEnvironment& env, struct in_addr const& groupAddr, Port port, uint8_t ttl);
    ~Groupsock();
    Groupsock(Groupsock const&) = delete;
    Groupsock& operator=(Groupsock const&) = delete;

    int socketNum() const { return fSocketNum; }
    UsageEnvironment& env() const { return fEnv; }
    Port port() const { return fLocalPort; } // the bound local port

    // Where output() sends; the source filter admits datagrams only from this address when set.
    void changeDestinationParameters(sockaddr_storage const& dest, socklen_t destLength);
    void changeDestinationParameters(struct in_addr const& destAddr, Port destPort, int ttl);
    bool hasDestination() const { return fDestLength != 0; }
    void setSourceFilter(bool on) { fSourceFilter = on; }

    Boolean output(UsageEnvironment& env, unsigned char const* buffer, unsigned bufferSize);
    // Reads one datagram: True with bytesRead 0 when nothing waited; False on a socket error.
    // With the source filter on, datagrams from other hosts are read and dropped (bytesRead 0).
    Boolean handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                       sockaddr_storage& fromAddress);

private:
    UsageEnvironment& fEnv;
    int fSocketNum = -1;
    Port fLocalPort;
    sockaddr_storage fDest{};
    socklen_t fDestLength = 0;
    bool fSourceFilter = false;
};
