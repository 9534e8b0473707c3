#pragma once

#include <cstdint>
#include <memory>
#include <string>

// How a stream is reached, as named by a stream URI's scheme.
enum EStreamScheme : int32_t {
    StreamSchemeNone = 0,
    StreamSchemeRtsp = 1,      // RTSP over TCP, media on the same connection
    StreamSchemeRtspUdp = 2,   // RTSP over TCP, media over UDP
    StreamSchemeRtspTcp = 3,   // RTSP over TCP with the media on the same connection
    StreamSchemeHttp = 4,      // plain HTTP, no RTSP
    StreamSchemeRtspHttp = 6,  // RTSP tunnelled through HTTP
    StreamSchemeRtspHttps = 7, // RTSP tunnelled through HTTPS
};

namespace transport {

// The parts of a stream address: scheme text, host, credentials, port text and path (without its
// leading "/"). Derived URI classes add what their transports need and override the predicates.
class ContentStreamUri {
public:
    ContentStreamUri() = default;
    ContentStreamUri(ContentStreamUri const&) = default;
    ContentStreamUri& operator=(ContentStreamUri const&) = default;
    virtual ~ContentStreamUri();

    virtual std::string SchemeToString(EStreamScheme const& scheme) const;
    virtual EStreamScheme StringToScheme(std::string const& text) const;
    // The URL of RTSP requests: scheme://host[:port][/path]; never any credentials.
    virtual std::string BuildUriString() const;
    virtual bool IsTransportExplicit() const;
    virtual bool IsSecure() const;
    virtual bool IsHttpTunnel() const;
    virtual bool IsStreamTcp() const;
    virtual void Clear();
    // A copy of the same dynamic type.
    virtual std::unique_ptr<ContentStreamUri> Clone() const;

    // Reads "scheme://[user[:password]@]host[:port][/path]". Returns 0, or -1 when the text has no
    // "://" or no host (the fields are then cleared). Percent-escapes in user and password are
    // decoded.
    int ParseStreamAddress(std::string const& address);

    // The port to connect to: the port text as a number, 'defaultPort' when it is empty, "0" or not
    // a number in 1..65535.
    uint16_t PortNumber(uint16_t defaultPort = 554) const;

    std::string scheme;
    std::string host;
    std::string user;
    std::string password;
    std::string port;
    std::string path;
};

// Percent-encodes every byte outside RFC 3986's unreserved set (for user info in URLs).
std::string PercentEncode(std::string const& text);
std::string PercentDecode(std::string const& text);
// A host as it stands in a URL: IPv6 addresses in brackets.
std::string UrlHost(std::string const& host);

} // namespace transport
