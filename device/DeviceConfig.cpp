#include "device/DeviceConfig.h"

#include "core/Utilities.h"
#include "core/ipPlugin.h"

#include <tinyxml.h>

#include <cstdlib>
#include <exception>

namespace {

std::vector<std::string> SplitAt(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t begin = 0;
    for (;;) {
        size_t end = text.find(separator, begin);
        pieces.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
            return pieces;
        begin = end + 1;
    }
}

// An integer attribute: true with the value when it reads as one; a present attribute that does not
// is logged.
bool ReadIntegerAttribute(const TiXmlElement& element, const char* name, long long low, long long high,
                          long long& value, const std::string& logName)
{
    const char* text = element.Attribute(name);
    if (text == nullptr)
        return false;
    long long number = 0;
    if (!TryConvert(number, text) || number < low || number > high) {
        ipPlugin::Log(LogWarning, "%s - Ignoring the Device attribute %s=\"%s\": not a usable number.", logName.c_str(),
                      name, text);
        return false;
    }
    value = number;
    return true;
}

// "Port" is read by the address reader, which quietly keeps the old port when the text is no port;
// here such a text is only reported.
void CheckPortAttribute(const TiXmlElement& element, const std::string& logName)
{
    const char* text = element.Attribute("Port");
    if (text == nullptr)
        return;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    long long number = 0;
    if (*p < '0' || *p > '9' || !TryConvert(number, p) || number > 65535)
        ipPlugin::Log(LogWarning, "%s - Ignoring the Device attribute Port=\"%s\": not a port number.", logName.c_str(),
                      text);
}

// A host name, an IPv4 address or a bracketed IPv6 address (with a zone): nothing that could end
// the host part of a URL and send the device's requests and credentials elsewhere.
bool IsHostText(const std::string& host)
{
    for (char c : host) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']' && c != '%')
            return false;
    }
    return true;
}

bool IsHttpMode(long long mode)
{
    return mode == ipcam::HttpConfigHttp || mode == ipcam::HttpConfigHttpsFallback || mode == ipcam::HttpConfigHttps;
}

} // namespace

SDeviceOptions EvaluateDeviceOptions(const std::string& optionsText,
                                     std::vector<std::pair<std::string, std::string>>* entries)
{
    SDeviceOptions options;
    for (const std::string& piece : SplitAt(optionsText, '#')) {
        std::vector<std::string> parts = SplitAt(piece, '=');
        if (parts.size() != 2)
            continue;
        const std::string& name = parts[0];
        const std::string& value = parts[1];
        if (entries != nullptr)
            entries->emplace_back(name, value);
        if (name == "support") {
            if (value == "legacy")
                options.apiOverride = 1;
            else if (value == "isapi")
                options.apiOverride = 2;
        } else if (name == "bank") {
            options.bank = std::atoi(value.c_str());
        } else if (name == "osd_override") {
            if (value == "on")
                options.keepOsd = false;
        } else if (name == "timezone") {
            if (value == "camera")
                options.timeZoneMode = 1;
            else if (value == "server")
                options.timeZoneMode = 2;
        }
    }
    return options;
}

uint32_t ReadHttpConfig(const TiXmlElement* element)
{
    if (element == nullptr)
        return 0;
    const char* text = element->Attribute("HttpConfig");
    if (text == nullptr)
        return 0;
    long long mode = 0;
    if (!TryConvert(mode, text) || !IsHttpMode(mode))
        return 0;
    return uint32_t(mode);
}

void WriteHttpConfig(uint32_t mode, TiXmlElement* element)
{
    if (element != nullptr)
        element->SetAttribute("HttpConfig", std::to_string(mode));
}

SDeviceConfigUpdate ReadDeviceConfig(const TiXmlElement& element, const SDeviceConnection& current,
                                     const std::string& logName)
{
    SDeviceConfigUpdate update(current);
    SDeviceConnection& next = update.connection;

    // Enabled. Disabling keeps the HTTP mode: a device reachable only over HTTPS stays so.
    long long enabled = 0;
    if (ReadIntegerAttribute(element, "Enabled", -2147483648LL, 2147483647LL, enabled, logName)) {
        update.enabledChanged = (enabled != 0) != current.enabled;
        next.enabled = enabled != 0;
    }

    // HttpConfig, also the address's HTTP mode; a text that is no mode leaves both as they are.
    update.httpConfig = ReadHttpConfig(&element);
    if (const char* text = element.Attribute("HttpConfig")) {
        long long mode = 0;
        if (update.httpConfig == 0 && !(TryConvert(mode, text) && mode == 0))
            ipPlugin::Log(LogWarning, "%s - Ignoring the Device attribute HttpConfig=\"%s\": not an HTTP mode.",
                          logName.c_str(), text);
    }

    // Address and options.
    CheckPortAttribute(element, logName);
    ipcam::SDeviceAddress address = current.address;
    ipcam::ReadAddressXml(address, &element);
    if (update.httpConfig == 0)
        address.httpMode = current.address.httpMode;
    if (!IsHostText(address.host)) {
        ipPlugin::Log(LogWarning, "%s - Ignoring the Device attribute ipAddress=\"%s\": not a host name or address.",
                      logName.c_str(), element.Attribute("ipAddress"));
        address.host = current.address.host;
        address.options = current.address.options;
    }
    update.addressDiff = address.Compare(current.address);
    if (update.addressDiff != 0) {
        next.address = address;
        update.options = EvaluateDeviceOptions(address.OptionsText(), &update.optionEntries);
    }

    // Credentials.
    try {
        ipcam::SCredentials credentials = current.credentials;
        credentials.Load(&element);
        if (!credentials.Equals(current.credentials)) {
            next.credentials = credentials;
            update.credentialsChanged = true;
        }
    } catch (const std::exception& error) {
        ipPlugin::Log(LogWarning, "%s - Ignoring the Device credentials: %s.", logName.c_str(), error.what());
    }
    update.changed = update.credentialsChanged || update.enabledChanged;

    // HTTP mode: only a different mode rebuilds the connection. The host repeats the whole Device
    // element with every change of the device; rebuilding for the mode it already has would drop the
    // device's streams for each stream or image setting, and leave the new setting unsent (a device
    // that is starting only stores it).
    if (update.httpConfig != 0)
        next.httpMode = update.httpConfig;
    update.rebuild = update.enabledChanged || update.addressDiff != 0 || update.credentialsChanged ||
                     (update.httpConfig != 0 && update.httpConfig != current.httpMode);
    if (update.rebuild)
        update.changed = true;

    if (const char* oem = element.Attribute("OEM")) {
        update.oemPresent = true;
        update.oem = oem;
    }
    return update;
}
