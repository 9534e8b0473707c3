#pragma once

#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "Boolean.hh"

typedef uint16_t portNumBits; // in network byte order inside Port
typedef uint32_t netAddressBits;

// A raw network address (IPv4 or IPv6 bytes).
class NetAddress {
public:
    NetAddress() = default;
    NetAddress(uint8_t const* data, unsigned length);
    unsigned length() const { return fLength; }
    uint8_t const* data() const { return fData; }

private:
    uint8_t fData[16] = {};
    unsigned fLength = 0;
};

// The addresses of a host name or numeric address text (numeric forms only are resolved without
// blocking; names go through the system resolver).
class NetAddressList {
public:
    explicit NetAddressList(char const* hostname);
    unsigned numAddresses() const { return fCount; }
    NetAddress const* firstAddress() const { return fCount ? &fAddresses[0] : nullptr; }

private:
    NetAddress fAddresses[4];
    unsigned fCount = 0;
};

// A port number, held in network byte order.
class Port {
public:
    Port(portNumBits num = 0)
        : fPortNum(htons(num))
    {
    }                                            // host order in
    portNumBits num() const { return fPortNum; } // network order out
    portNumBits hostOrder() const { return ntohs(fPortNum); }

private:
    portNumBits fPortNum;
};

namespace transport {
// A socket address of either family; empty (family AF_UNSPEC) when the sender is unknown, e.g. for
// packets taken from an RTSP connection.
struct AddrInfo {
    sockaddr_storage addr{};
    socklen_t length = 0;

    AddrInfo() { addr.ss_family = AF_UNSPEC; }
    bool empty() const { return length == 0; }
    // Numeric "a.b.c.d:port" / "[v6]:port" text, empty when unknown.
    std::string toString() const;
};
} // namespace transport
