/*
 * Turns raw bytes, numeric text or host names into addresses, and socket addresses back into text.
 * Numeric forms are tried first, so only other text reaches the system resolver, which can block
 * the caller. Failure shows as emptiness: an address of length 0, a list without entries or an
 * empty string.
 */
#include "NetAddress.hh"

#include <arpa/inet.h>
#include <cstdio>
#include <netdb.h>

NetAddress::NetAddress(uint8_t const* data, unsigned length)
{
    // Oversized input is refused, not cut: 17 bytes give an empty address.
    fLength = length <= sizeof fData ? length : 0;
    if (fLength)
        memcpy(fData, data, fLength);
}

NetAddressList::NetAddressList(char const* hostname)
{
    if (hostname == nullptr || *hostname == 0)
        return;
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, hostname, &v4) == 1) {
        fAddresses[fCount++] = NetAddress(reinterpret_cast<uint8_t const*>(&v4), 4);
        return;
    }
    if (inet_pton(AF_INET6, hostname, &v6) == 1) {
        fAddresses[fCount++] = NetAddress(reinterpret_cast<uint8_t const*>(&v6), 16);
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from repeating an address for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(hostname, nullptr, &hints, &result) != 0)
        return;
    // Four is the size of fAddresses; later results are ignored.
    for (addrinfo* p = result; p && fCount < 4; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
            fAddresses[fCount++] = NetAddress(reinterpret_cast<uint8_t const*>(&sa->sin_addr), 4);
        } else if (p->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
            fAddresses[fCount++] = NetAddress(reinterpret_cast<uint8_t const*>(&sa->sin6_addr), 16);
        }
    }
    freeaddrinfo(result);
}

namespace transport {

std::string AddrInfo::toString() const
{
    char host[INET6_ADDRSTRLEN] = "";
    // The 16 extra bytes hold the brackets, the colon and up to five port digits.
    char out[INET6_ADDRSTRLEN + 16];
    if (length == 0)
        return std::string();
    if (addr.ss_family == AF_INET) {
        auto const* sa = reinterpret_cast<sockaddr_in const*>(&addr);
        inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
        snprintf(out, sizeof out, "%s:%u", host, ntohs(sa->sin_port));
        return out;
    }
    if (addr.ss_family == AF_INET6) {
        auto const* sa = reinterpret_cast<sockaddr_in6 const*>(&addr);
        inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
        snprintf(out, sizeof out, "[%s]:%u", host, ntohs(sa->sin6_port));
        return out;
    }
    return std::string();
}

} // namespace transport
