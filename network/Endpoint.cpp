/*
 * Turns device addresses and their options into text and XML and back. An address is stored as the
 * host followed by options such as "#transport=tcp"; reading splits at the first '#' and hands the
 * rest to OptionMap, which checks it against the allowed names and values, and writing joins the
 * two again. Endpoints build base URLs by the same port rule as the device channel. The address
 * code uses TinyXML, while the two attribute readers at the end use TinyXML-2.
 */
#include "network/Endpoint.h"

#include "core/Utilities.h"

#include <tinyxml.h>
#include <tinyxml2.h>

#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

// Stored in place of a refused value, so that TryGet can tell a refused option from a missing one.
// It is compared by content, so an option whose value is this very text also reads as invalid.
const char* const OptionMap::kInvalid = "_invalid_";

namespace {

// Splits at every separator; adjacent separators give empty pieces.
std::vector<std::string> SplitEvery(const std::string& text, const char* separators)
{
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        // strchr also finds the terminating zero, so a zero byte in the text has to be ruled out
        // separately.
        if (std::strchr(separators, c) != nullptr && c != 0) {
            pieces.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    pieces.push_back(current);
    return pieces;
}

// Splits at runs of the separator (a run counts once; a leading or trailing run gives an empty piece).
std::vector<std::string> SplitMerged(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::string current;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == separator) {
            pieces.push_back(current);
            current.clear();
            while (i < text.size() && text[i] == separator)
                ++i;
            continue;
        }
        current += text[i++];
    }
    pieces.push_back(current);
    return pieces;
}

std::string Lower(std::string text)
{
    // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

const char* const kDefaultDescriptor[] = {"transport:udp,tcp"};

} // namespace

// Each descriptor is a name followed by its allowed values: "transport:udp,tcp" allows udp and tcp
// for transport. Without descriptors the map is unrestricted and takes any name. Parse lowers
// names and values before looking them up, so descriptors must be in lower case to match.
OptionMap::OptionMap(const char* const* descriptors, uint32_t count)
{
    if (descriptors == nullptr || descriptors[0] == nullptr)
        return;
    m_restricted = true;
    for (uint32_t i = 0; i < count; ++i) {
        if (descriptors[i] == nullptr)
            break;
        std::vector<std::string> pieces = SplitEvery(descriptors[i], ":, |");
        if (pieces.size() < 2)
            continue;
        m_allowed[pieces[0]] = std::set<std::string>(pieces.begin() + 1, pieces.end());
    }
}

// Replaces all earlier values. For "#transport=TCP&x=1" under the default descriptor, the leading
// '#' gives an empty entry that is skipped, transport is stored as "tcp", and x is dropped with
// ParseUnknownName. The result tells of the last problem met, and the entries after a problem are
// still read.
int OptionMap::Parse(const std::string& text)
{
    m_values.clear();
    m_invalid = false;
    int result = ParseOk;
    if (text.empty())
        return result;
    for (const std::string& entry : SplitEvery(text, "&#")) {
        std::vector<std::string> pieces = SplitMerged(entry, '=');
        // Entries without exactly one name and one value, such as "a" or "a=b=c", are passed over
        // without changing the result.
        if (pieces.size() != 2 || entry.empty())
            continue;
        std::string name = Lower(pieces[0]);
        std::string value = Lower(pieces[1]);
        if (!m_restricted) {
            m_values[name] = value;
            continue;
        }
        auto allowed = m_allowed.find(name);
        if (allowed == m_allowed.end()) {
            result = ParseUnknownName;
            continue;
        }
        if (allowed->second.count("*") != 0 || allowed->second.count(value) != 0) {
            m_values[name] = value;
        } else {
            m_values[name] = kInvalid;
            m_invalid = true;
            result = ParseValueRefused;
        }
    }
    return result;
}

// Refused values are left out. Each option starts with '#', so the text can be put straight after
// a host and parsed again.
std::string OptionMap::ToString() const
{
    std::string text;
    for (const auto& entry : m_values) {
        if (entry.second == kInvalid)
            continue;
        text += "#" + entry.first + "=" + entry.second;
    }
    return text;
}

std::string OptionMap::Get(const std::string& name) const
{
    auto it = m_values.find(name);
    if (it == m_values.end() || it->second == kInvalid)
        return std::string();
    return it->second;
}

// Writes to out only when the option is found, so a caller's default survives the other two
// results.
int OptionMap::TryGet(const std::string& name, std::string& out) const
{
    auto it = m_values.find(name);
    if (it == m_values.end())
        return TryGetMissing;
    if (it->second == kInvalid)
        return TryGetInvalid;
    out = it->second;
    return TryGetFound;
}

// Stores the name and value as given, with neither the lower-casing nor the allowed-value check
// that Parse applies.
int OptionMap::Set(const std::string& name, const std::string& value)
{
    auto it = m_values.find(name);
    if (it != m_values.end()) {
        it->second = value;
        return SetReplaced;
    }
    m_values.emplace(name, value);
    return SetAdded;
}

int OptionMap::Erase(const std::string& name)
{
    return m_values.erase(name) != 0 ? EraseRemoved : EraseNone;
}

namespace ipcam {

SDeviceAddress::SDeviceAddress(uint32_t mode, const std::string& host, uint16_t port, const char* const* descriptors,
                               uint32_t count)
    : SHostAddress(mode, host, port),
      options(descriptors, count)
{
}

SDeviceAddress::SDeviceAddress(uint32_t mode, const std::string& host, uint16_t port)
    : SHostAddress(mode, host, port),
      options(kDefaultDescriptor, 1)
{
}

// Returns one bit for each part that differs, or 0 for equal addresses. Options are compared in
// the same text form that WriteAddressXml stores.
uint32_t SDeviceAddress::Compare(const SDeviceAddress& other) const
{
    uint32_t mask = 0;
    if (httpMode != other.httpMode)
        mask |= DiffMode;
    if (host != other.host)
        mask |= DiffHost;
    if (port != other.port)
        mask |= DiffPort;
    if (OptionsText() != other.OptionsText())
        mask |= DiffOptions;
    return mask;
}

namespace {

void ReadPortAndMode(SHostAddress& address, const TiXmlElement* element)
{
    if (const char* port = element->Attribute("Port")) {
        // A sign would be wrapped into range by the stream, so only digits after white space count.
        const char* p = port;
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        std::istringstream in(p);
        uint16_t value = 0;
        // A number too large for 16 bits, such as 70000, fails the extraction and the address
        // keeps its old port. Text after the digits is ignored.
        if (*p >= '0' && *p <= '9' && in >> value)
            address.port = value;
    }
}

void ReadMode(SHostAddress& address, const TiXmlElement* element)
{
    int mode = 0;
    // A missing or non-numeric attribute leaves the mode as it was.
    if (element->QueryIntAttribute("HttpConfig", &mode) == TIXML_SUCCESS)
        address.httpMode = uint32_t(mode);
}

void WritePortAndMode(const SHostAddress& address, TiXmlElement* element)
{
    element->SetAttribute("Port", int(address.port));
    element->SetAttribute("HttpConfig", std::to_string(address.httpMode));
}

} // namespace

// Attributes that are absent leave their fields unchanged, so the caller's values act as defaults.
// The result of parsing the options is not reported.
void ReadAddressXml(SDeviceAddress& address, const TiXmlElement* element)
{
    if (element == nullptr)
        return;
    ReadPortAndMode(address, element);
    if (const char* text = element->Attribute("ipAddress")) {
        std::string value(text);
        size_t hash = value.find('#');
        if (hash == std::string::npos) {
            address.host = value;
            // Parsing empty text drops options left from an earlier value of the address.
            address.ParseOptions(std::string());
        } else {
            address.host = value.substr(0, hash);
            address.ParseOptions(value.substr(hash));
        }
    }
    ReadMode(address, element);
}

void WriteAddressXml(const SDeviceAddress& address, TiXmlElement* element)
{
    if (element == nullptr)
        return;
    element->SetAttribute("ipAddress", address.host + address.OptionsText());
    WritePortAndMode(address, element);
}

// Takes the whole attribute as the host, including any '#' part. The overload is picked by static
// type, so a device address passed as SHostAddress is read this way and keeps its old options.
void ReadAddressXml(SHostAddress& address, const TiXmlElement* element)
{
    if (element == nullptr)
        return;
    ReadPortAndMode(address, element);
    if (const char* text = element->Attribute("ipAddress"))
        address.host = text;
    ReadMode(address, element);
}

void WriteAddressXml(const SHostAddress& address, TiXmlElement* element)
{
    if (element == nullptr)
        return;
    element->SetAttribute("ipAddress", address.host);
    WritePortAndMode(address, element);
}

SEndpoint::SEndpoint(const std::string& host, uint32_t scheme, uint32_t httpMode, uint16_t port)
    : secure(scheme != HttpSchemeHttp ? 1 : 0),
      httpMode(httpMode),
      host(host),
      port(port)
{
    // Fallback mode ignores the given port and uses the scheme's default. The parameter hides the
    // member, hence this->.
    if (httpMode == HttpConfigHttpsFallback)
        this->port = scheme == HttpSchemeHttp ? 80 : 443;
}

SEndpoint::SEndpoint(const std::string& host, uint32_t secure, uint16_t port)
    : secure(secure),
      httpMode(0),
      host(host),
      port(port)
{
}

std::string SEndpoint::ToString() const
{
    std::string text = secure ? "https://" : "http://";
    text += host;
    if (httpMode != HttpConfigHttpsFallback && port != 0)
        text += ":" + std::to_string(port);
    text += "/";
    return text;
}

std::ostream& operator<<(std::ostream& out, const SEndpoint& endpoint)
{
    return out << endpoint.ToString();
}

} // namespace ipcam

uint8_t GetByteAttribute(const tinyxml2::XMLElement* element, const char* name, uint8_t fallback)
{
    const char* text = element != nullptr ? element->Attribute(name) : nullptr;
    long long value = 0;
    if (text == nullptr || !TryConvert(value, text))
        return fallback;
    // The unsigned cast turns negative numbers into huge ones, so a single comparison refuses both
    // -1 and 256 while 255 passes.
    return static_cast<unsigned long long>(value) < 256 ? uint8_t(value) : fallback;
}

bool GetBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool fallback)
{
    const char* text = element != nullptr ? element->Attribute(name) : nullptr;
    if (text == nullptr)
        return fallback;
    // Only the first character counts: "1" is true, while "true" and an empty value are false and
    // do not give the fallback.
    return text[0] == '1';
}
