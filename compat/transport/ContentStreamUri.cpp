/*
 * Splits a stream address into scheme, credentials, host, port and path, and builds an address
 * back from them. Parsing stores the host without IPv6 brackets and the credentials
 * percent-decoded, while the path stays as written, without its leading slash. The builder
 * restores the brackets through UrlHost() and leaves the credentials out.
 */
#include "ContentStreamUri.h"

#include <cctype>
#include <cstdlib>

namespace transport {

ContentStreamUri::~ContentStreamUri() = default;

std::string ContentStreamUri::SchemeToString(EStreamScheme const& s) const
{
    switch (s) {
    case StreamSchemeRtsp:
        return "rtsp";
    case StreamSchemeRtspUdp:
        return "rtspu";
    case StreamSchemeRtspTcp:
        return "rtspt";
    case StreamSchemeHttp:
        return "http";
    case StreamSchemeRtspHttp:
        return "rtsph";
    default:
        return "rtsphs";
    }
}

EStreamScheme ContentStreamUri::StringToScheme(std::string const& text) const
{
    // The match is case-sensitive. "udp" and "tcp" are accepted as aliases, but SchemeToString()
    // writes them back as "rtspu" and "rtspt".
    if (text == "rtsp")
        return StreamSchemeRtsp;
    if (text == "rtspu" || text == "udp")
        return StreamSchemeRtspUdp;
    if (text == "rtspt" || text == "tcp")
        return StreamSchemeRtspTcp;
    if (text == "http")
        return StreamSchemeHttp;
    if (text == "rtsph")
        return StreamSchemeRtspHttp;
    if (text == "rtsphs")
        return StreamSchemeRtspHttps;
    return StreamSchemeNone;
}

std::string ContentStreamUri::BuildUriString() const
{
    std::string out = (scheme.empty() ? std::string("rtsp") : scheme) + "://" + UrlHost(host);
    if (!port.empty() && port != "0" && port != "554")
        out += ":" + port;
    if (!path.empty())
        out += "/" + path;
    return out;
}

bool ContentStreamUri::IsTransportExplicit() const
{
    return false;
}
bool ContentStreamUri::IsSecure() const
{
    return false;
}
bool ContentStreamUri::IsHttpTunnel() const
{
    return false;
}
bool ContentStreamUri::IsStreamTcp() const
{
    return true;
}

void ContentStreamUri::Clear()
{
    scheme.clear();
    host.clear();
    user.clear();
    password.clear();
    port.clear();
    path.clear();
}

std::unique_ptr<ContentStreamUri> ContentStreamUri::Clone() const
{
    return std::make_unique<ContentStreamUri>(*this);
}

int ContentStreamUri::ParseStreamAddress(std::string const& address)
{
    // Cleared first and assigned only after the last check, so a failed parse leaves all the
    // fields empty rather than half filled.
    Clear();
    std::size_t sep = address.find("://");
    if (sep == std::string::npos || sep == 0)
        return -1;
    std::string s = address.substr(0, sep);
    std::string rest = address.substr(sep + 3);
    std::size_t slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes the whole rest as the authority.
    std::string authority = rest.substr(0, slash);
    std::string p = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // The last '@' ends the credentials, so "user:p@ss@cam" gives the password "p@ss" and the host
    // "cam".
    std::size_t at = authority.rfind('@');
    std::string u, pw;
    if (at != std::string::npos) {
        std::string userInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // Splitting at the first colon lets the password contain colons. It happens before
        // decoding, so an encoded "%3A" in the user name does not count as the separator.
        std::size_t colon = userInfo.find(':');
        u = PercentDecode(userInfo.substr(0, colon));
        if (colon != std::string::npos)
            pw = PercentDecode(userInfo.substr(colon + 1));
    }
    std::string h = authority, portText;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return -1;
        // In "[::1]:8554" the bracket closes at index 4, giving the host "::1" and the port
        // "8554". The colons inside the brackets are never taken for a port separator.
        h = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            portText = authority.substr(close + 2);
    } else {
        std::size_t colon = authority.rfind(':');
        if (colon != std::string::npos) {
            h = authority.substr(0, colon);
            portText = authority.substr(colon + 1);
        }
    }
    if (h.empty())
        return -1;
    scheme = s;
    host = h;
    user = u;
    password = pw;
    port = portText;
    path = p;
    return 0;
}

uint16_t ContentStreamUri::PortNumber(uint16_t defaultPort) const
{
    // At most five digits reach strtol, so it cannot overflow; values such as "0" or "65536" are
    // then caught by the range check and also give the default.
    if (port.empty() || port.size() > 5)
        return defaultPort;
    for (char c : port) {
        if (!isdigit(static_cast<unsigned char>(c)))
            return defaultPort;
    }
    long n = strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : defaultPort;
}

std::string UrlHost(std::string const& host)
{
    // host[0] is read only after a colon was found, so the host is not empty. A host already in
    // brackets is returned unchanged.
    return host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
}

std::string PercentEncode(std::string const& text)
{
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up give a table index of 0 to 15 and a valid
    // isalnum argument. A '/' (0x2F) becomes "%2F".
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string PercentDecode(std::string const& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits are checked first, so stoi cannot throw. A '%' without two of them is
        // copied as it stands, so "100%" comes back unchanged.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace transport
