/*
 * Builds the texts that carry RTSP through an HTTP tunnel, in which a GET request brings the
 * server's data and a POST request takes the client's. One cookie from MakeSessionCookie goes into
 * the header lines of both requests, so that the server can pair them. After that, the POST body
 * is made of Base64 pieces from TunnelRequestText and TunnelPacketText. The functions keep no
 * state between calls.
 */
#include "rtsp/TunnelFraming.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "core/Utilities.h"

namespace transport {

const char* const kTunnelUserAgent = "e (LIVE555 Streaming Media v2016.11.28)";
const char* const kTunnelTlsUserAgent = "Zelmar Technologies";

namespace {

const char kCacheLines[][48] = {"Pragma: no-cache", "Cache-Control: no-cache"};
const char kExpires[] = "Expires: Sun, 9 Jan 1972 00:00:00 GMT";

} // namespace

std::string SessionCookieFromBytes(const uint8_t (&bytes)[16])
{
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i)
        uuid[i] = bytes[i];
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40); // version 4
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80); // RFC 4122 variant
    // Sixteen bytes encode to 24 characters, the last two being "==" padding; the cut at 22
    // removes just that.
    return Base64EncodeToString(uuid, 16).substr(0, 22);
}

std::string MakeSessionCookie()
{
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // The call may be interrupted or return fewer bytes than asked for, so the loop goes on
        // from what it already has.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    return SessionCookieFromBytes(bytes);
}

std::string TunnelUrl(const ContentStreamFragmentUri& uri, bool secure)
{
    unsigned port = uri.tunnelPort;
    if (port == 0 && !uri.port.empty())
        port = static_cast<uint16_t>(std::stoi(uri.port));
    if (port == 0)
        port = uri.streamScheme == StreamSchemeRtspHttps ? 443 : 80;
    return std::string(secure ? "https://" : "http://") + UrlHost(uri.host) + ":" + std::to_string(port) + "/" +
           uri.path;
}

std::vector<std::string> TunnelGetHeaderLines(bool secure, bool http10, const std::string* userAgent,
                                              const std::string& cookie)
{
    std::vector<std::string> lines;
    // To libcurl, a header line with nothing after the colon means that it must not send its own
    // header of that name.
    if (!secure && http10)
        lines.push_back("Host:");
    lines.push_back(std::string("User-Agent: ") + (userAgent ? *userAgent : std::string(kTunnelUserAgent)));
    lines.push_back("CSeq: 1");
    lines.push_back("x-sessioncookie: " + cookie);
    lines.push_back("Accept: application/x-rtsp-tunnelled");
    lines.insert(lines.end(), std::begin(kCacheLines), std::end(kCacheLines));
    return lines;
}

std::vector<std::string> TunnelPostHeaderLines(bool http10, const std::string& cookie)
{
    std::vector<std::string> lines;
    // HTTP/1.0 has no chunked coding, so that mode announces a length and suppresses
    // Transfer-Encoding.
    if (http10) {
        lines.push_back("Host:");
        lines.push_back("Content-Length: 32767");
        lines.push_back("Transfer-Encoding:");
    } else {
        lines.push_back("Transfer-Encoding: chunked");
    }
    lines.push_back(kExpires);
    lines.insert(lines.end(), std::begin(kCacheLines), std::end(kCacheLines));
    lines.push_back("Accept:");
    lines.push_back("CSeq: 1");
    // Keeps libcurl from asking for "100 Continue" and holding the body back until the server
    // answers.
    lines.push_back("Expect:");
    lines.push_back(std::string("User-Agent: ") + kTunnelUserAgent);
    lines.push_back("x-sessioncookie: " + cookie);
    lines.push_back("Content-Type: application/x-rtsp-tunnelled");
    lines.insert(lines.end(), std::begin(kCacheLines), std::end(kCacheLines));
    lines.push_back(kExpires);
    return lines;
}

std::string TunnelRequestText(const uint8_t* data, uint32_t size)
{
    return Base64EncodeToString(data, size);
}

std::string TunnelPacketText(const uint8_t* data, uint32_t size, uint8_t channel)
{
    // The length is big-endian: 1400 is 0x0578 and goes out as 05 78. Only 16 bits are sent, so
    // size must not exceed 65535.
    const uint8_t header[4] = {'$', channel, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    return Base64EncodeToString(header, 4) + Base64EncodeToString(data, size);
}

} // namespace transport
