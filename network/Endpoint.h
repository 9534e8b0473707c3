#pragma once
// A device's address as the host configures it: HTTP mode, host, port and the per-device options that
// travel behind the host name, with their XML attribute form; and the endpoint of one connection.

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>

class TiXmlElement;
namespace tinyxml2 {
class XMLElement;
}

// Named string options, optionally restricted to a table of allowed names and values. Text form:
// "#name=value" per usable entry (entries are written in name order, so equal maps give equal texts).
class OptionMap {
public:
    // The value stored for a known option whose given value is not allowed.
    static const char* const kInvalid;

    // Results of the operations below.
    enum : int {
        ParseOk = 0,
        ParseUnknownName = 1,
        ParseValueRefused = 2,
        TryGetInvalid = 1,
        TryGetMissing = 2,
        TryGetFound = 3,
        SetAdded = 4,
        SetReplaced = 5,
        EraseNone = 0,
        EraseRemoved = 6,
    };

    // descriptors == null (or its first entry null): unrestricted. Otherwise restricted to the
    // "name:value,value" descriptors ("*" accepts any value).
    OptionMap(const char* const* descriptors = nullptr, uint32_t count = 0);

    int Parse(const std::string& text);
    std::string ToString() const;

    std::string Get(const std::string& name) const;
    int TryGet(const std::string& name, std::string& out) const;
    int Set(const std::string& name, const std::string& value);
    int Erase(const std::string& name);

    bool IsRestricted() const { return m_restricted; }
    bool IsInvalid() const { return m_invalid; }
    const std::map<std::string, std::string>& Values() const { return m_values; }

private:
    std::map<std::string, std::string> m_values;
    bool m_restricted = false;
    bool m_invalid = false;
    std::map<std::string, std::set<std::string>> m_allowed;
};

namespace ipcam {

// The HttpConfig values.
enum HttpConfigMode : uint32_t {
    HttpConfigHttp = 1,          // HTTP on the configured port
    HttpConfigHttpsFallback = 2, // HTTPS first on the default port, HTTP after a connect failure
    HttpConfigHttps = 3,         // HTTPS on the configured port
};

// The scheme passed between channels, observers and status documents.
enum HttpScheme : uint32_t {
    HttpSchemeHttp = 1,
    HttpSchemeHttps = 2,
};

struct SHostAddress {
    SHostAddress() = default;
    SHostAddress(uint32_t mode, const std::string& host, uint16_t port)
        : httpMode(mode),
          host(host),
          port(port)
    {
    }

    uint32_t httpMode = HttpConfigHttp;
    std::string host;
    uint16_t port = 80;
};

struct SDeviceAddress : SHostAddress {
    SDeviceAddress(uint32_t mode, const std::string& host, uint16_t port, const char* const* descriptors,
                   uint32_t count);
    // Options restricted to "transport:udp,tcp".
    SDeviceAddress(uint32_t mode, const std::string& host, uint16_t port);

    // Masks of Compare.
    enum : uint32_t { DiffMode = 0x1, DiffHost = 0x10, DiffPort = 0x100, DiffOptions = 0x1000 };

    int ParseOptions(const std::string& text) { return options.Parse(text); }
    std::string OptionsText() const { return options.ToString(); }
    uint32_t Compare(const SDeviceAddress& other) const;
    bool Equals(const SDeviceAddress& other) const { return Compare(other) == 0; }

    OptionMap options;
};

// "Port", "ipAddress" (host, then the option text after the first '#') and "HttpConfig"; absent or
// unreadable attributes leave their fields as they are.
void ReadAddressXml(SDeviceAddress& address, const TiXmlElement* element);
void WriteAddressXml(const SDeviceAddress& address, TiXmlElement* element);
// The same without option text.
void ReadAddressXml(SHostAddress& address, const TiXmlElement* element);
void WriteAddressXml(const SHostAddress& address, TiXmlElement* element);

// The address of one connection, with its scheme fixed and its port resolved.
struct SEndpoint {
    // scheme 1 is HTTP, anything else HTTPS; in HTTP mode 2 the port is the scheme's default.
    SEndpoint(const std::string& host, uint32_t scheme, uint32_t httpMode, uint16_t port);
    SEndpoint(const std::string& host, uint32_t secure, uint16_t port);

    // The base URL: scheme, host, ":port" (not in mode 2, not for port 0), "/".
    std::string ToString() const;

    uint32_t secure = 0;
    uint32_t httpMode = 0;
    std::string host;
    uint16_t port = 0;
};

std::ostream& operator<<(std::ostream& out, const SEndpoint& endpoint);

} // namespace ipcam

// Small readers of TinyXML-2 attributes.
uint8_t GetByteAttribute(const tinyxml2::XMLElement* element, const char* name, uint8_t fallback);
bool GetBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool fallback);
