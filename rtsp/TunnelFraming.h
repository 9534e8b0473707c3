#pragma once
// The wire form of the RTSP-over-HTTP(S) tunnel: session cookie, tunnel URL, the request header
// lines of both legs and the Base64 text that the POST body carries.

#include <cstdint>
#include <string>
#include <vector>

#include "rtsp/StreamUri.h"

namespace transport {

// What the GET leg announces when the options name no user agent; the POST leg always sends it.
extern const char* const kTunnelUserAgent;
// libcurl's own user-agent option on a secure leg (the header line replaces it on the wire).
extern const char* const kTunnelTlsUserAgent;
// The body size the POST leg declares in HTTP/1.0 mode, and the length its header announces.
const uint32_t kTunnelDeclaredBodySize = 9995999;

// 22 Base64 characters of 16 random bytes that carry the bits of a version 4 UUID. Throws
// std::system_error naming "getrandom" when the system's random source fails.
std::string MakeSessionCookie();
std::string SessionCookieFromBytes(const uint8_t (&bytes)[16]);

// "http[s]://host:port/path". The port: the tunnel port when set, else the port text (modulo
// 65536) when it gives a non-zero number, else 443 for rtsphs and 80 otherwise. Throws
// std::invalid_argument ("stoi") or std::out_of_range for a port text that is not a number.
std::string TunnelUrl(const ContentStreamFragmentUri& uri, bool secure);

// Request header lines of the GET leg; userAgent null when the options have none.
std::vector<std::string> TunnelGetHeaderLines(bool secure, bool http10, const std::string* userAgent,
                                              const std::string& cookie);
// Request header lines of the POST leg, in HTTP/1.0 mode (Content-Length) or chunked.
std::vector<std::string> TunnelPostHeaderLines(bool http10, const std::string& cookie);

// The POST body text of one RTSP request, and of one '$'-framed packet (header and payload
// encoded apart, as tunnel servers decode them).
std::string TunnelRequestText(const uint8_t* data, uint32_t size);
std::string TunnelPacketText(const uint8_t* data, uint32_t size, uint8_t channel);

} // namespace transport
