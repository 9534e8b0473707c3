/*
 * Turns stream addresses into URI objects with options and writes them back as text.
 * ParseStreamAddress cuts the address at the first '#', lets the base class parse the front part,
 * and hands the rest to ParseFragment, which fills the option map and takes the scheme value and
 * tunnel port from it. The scheme value then drives the transport questions, such as IsHttpTunnel,
 * and the way ports are written. BuildUriString can include credentials, while ToString never
 * writes them.
 */
#include "rtsp/StreamUri.h"

#include <cctype>
#include <strings.h>

namespace transport {

YxContentStreamUri::YxContentStreamUri()
{
    // Resets the inherited part only; the fields of this class start from the initialisers in
    // their declaration.
    ContentStreamUri::Clear();
}

YxContentStreamUri::~YxContentStreamUri() = default;

std::string YxContentStreamUri::BuildUriString() const
{
    std::string out = scheme + "://";
    if (embedCredentials) {
        // Percent-encoded, so that a password holding '@', ':' or '/' cannot change what the URL
        // names.
        out += PercentEncode(user) + ":" + PercentEncode(password) + "@";
    }
    out += UrlHost(host);
    // A tunnel never writes the port text: it shows a port only on request, and 554 stands in when
    // no tunnel port is set.
    if (IsHttpTunnel()) {
        if (embedPort)
            out += ":" + std::to_string(tunnelPort != 0 ? tunnelPort : 554);
    } else if (port == "0") {
        if (embedPort)
            out += ":554";
    } else if (port != "554" && port != "80" && !port.empty()) {
        // The ports "554" and "80" are left out even when embedPort is set. For example, "8554"
        // gives "host:8554", while "554" gives just "host".
        out += ":" + port;
    }
    if (!path.empty())
        out += "/" + path;
    return out;
}

bool YxContentStreamUri::IsTransportExplicit() const
{
    return transportExplicit != 0;
}

bool YxContentStreamUri::IsSecure() const
{
    return streamScheme == StreamSchemeRtspHttps;
}

bool YxContentStreamUri::IsHttpTunnel() const
{
    return streamScheme == StreamSchemeRtspHttp || streamScheme == StreamSchemeRtspHttps;
}

bool YxContentStreamUri::IsStreamTcp() const
{
    return streamScheme == StreamSchemeRtspTcp || IsHttpTunnel();
}

void YxContentStreamUri::Clear()
{
    ContentStreamUri::Clear();
    tunnelPort = 0;
    embedPort = 0;
    embedCredentials = 0;
}

std::unique_ptr<ContentStreamUri> YxContentStreamUri::Clone() const
{
    return std::make_unique<YxContentStreamUri>(*this);
}

uint16_t YxContentStreamUri::GetTunnelPort(uint16_t defaultPort) const
{
    if (tunnelPort != 0)
        return tunnelPort;
    if (defaultPort != 0)
        return defaultPort;
    return IsSecure() ? 443 : 80;
}

ContentStreamFragmentUri::~ContentStreamFragmentUri() = default;

std::unique_ptr<ContentStreamUri> ContentStreamFragmentUri::Clone() const
{
    // Needs its own override: the inherited Clone would copy only the YxContentStreamUri part and
    // lose the options.
    return std::make_unique<ContentStreamFragmentUri>(*this);
}

namespace {

std::string lowerCase(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The leading decimal number of 'text', keeping only its low 16 bits; 0 when there is none.
uint16_t leadingPort(std::string const& text)
{
    std::size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
        ++i;
    uint16_t value = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // The cast wraps at every digit, so "70000" passes through 7000 and ends as 70000 - 65536
        // = 4464.
        value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(text[i] - '0'));
    }
    return value;
}

} // namespace

int ContentStreamFragmentUri::ParseFragment(StreamUriFragment const& fragment)
{
    fOptions.clear();
    std::size_t start = 0;
    while (start < fragment.size()) {
        // Either character ends a piece, so the usual separator "&#" leaves an empty piece between
        // two options. "transport=tcp&#tunnelport=8080" gives "transport=tcp", "" and
        // "tunnelport=8080"; the empty one is skipped for want of '='.
        std::size_t cut = fragment.find_first_of("&#", start);
        std::string piece = fragment.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        start = cut == std::string::npos ? fragment.size() : cut + 1;
        // Only a piece with exactly one '=' counts: "a=b=c" is dropped whole, as is a bare word.
        std::size_t eq = piece.find('=');
        if (eq == std::string::npos || piece.find('=', eq + 1) != std::string::npos)
            continue;
        std::string key = piece.substr(0, eq);
        std::string value = piece.substr(eq + 1);
        // Stored under the key as written, and a repeated key keeps its last value. Only the two
        // keys tested below ignore letter case; GetParameter needs the exact spelling.
        SetParameter(key, value);
        std::string lowerKey = lowerCase(key);
        if (lowerKey == "transport") {
            streamScheme = StringToScheme(lowerCase(value));
            transportExplicit = 1;
        } else if (lowerKey == "tunnelport") {
            tunnelPort = leadingPort(value);
        }
    }
    return 0;
}

void ContentStreamFragmentUri::SetParameter(std::string const& key, std::string const& value)
{
    fOptions[key] = value;
}

bool ContentStreamFragmentUri::GetParameter(std::string const& key, std::string& value) const
{
    auto found = fOptions.find(key);
    if (found == fOptions.end())
        return false;
    value = found->second;
    return true;
}

bool ContentStreamFragmentUri::GetParameterAt(uint32_t index, std::string& key, std::string& value) const
{
    if (index >= fOptions.size())
        return false;
    // Map iterators step one at a time, so the cost grows with the index, and the index follows
    // key order rather than the order in the URI.
    auto it = fOptions.begin();
    std::advance(it, index);
    key = it->first;
    value = it->second;
    return true;
}

std::string ContentStreamFragmentUri::ToString() const
{
    std::string out = scheme + "://" + host;
    if (!IsHttpTunnel() && !port.empty() && port != "0" && port != "554" && port != "80")
        out += ":" + port;
    if (!path.empty())
        out += "/" + path;
    bool first = true;
    for (auto const& kv : fOptions) {
        // The same separators that ParseFragment cuts at, so the written options can be read back.
        out += first ? "#" : "&#";
        out += kv.first + "=" + kv.second;
        first = false;
    }
    return out;
}

int ContentStreamFragmentUri::ParseStreamAddress(std::string const& address)
{
    std::size_t hash = address.find('#');
    if (hash == std::string::npos) {
        // Without a fragment the options of an earlier parse must go, or a reused object would
        // keep them.
        fOptions.clear();
        return ContentStreamUri::ParseStreamAddress(address);
    }
    int result = ContentStreamUri::ParseStreamAddress(address.substr(0, hash));
    // The fragment is read only after the address part parsed without error; otherwise the base
    // class's error code is returned.
    if (result == 0 && hash + 1 < address.size())
        result = ParseFragment(address.substr(hash + 1));
    return result;
}

bool FragmentOptionIsTrue(std::string const& value)
{
    return value == "1" || strcasecmp(value.c_str(), "true") == 0;
}

std::string FragmentOptionWord(std::string const& value)
{
    std::size_t b = 0;
    while (b < value.size() && isspace(static_cast<unsigned char>(value[b])))
        ++b;
    std::size_t e = b;
    while (e < value.size() && !isspace(static_cast<unsigned char>(value[e])))
        ++e;
    // An empty or all-blank value leaves b and e both at the end, which gives an empty word.
    return value.substr(b, e - b);
}

} // namespace transport
