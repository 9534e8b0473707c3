#pragma once
// What the host's Device element asks of a device's connection: its enabled state, address with the
// per-device options carried after the host name, credentials and HTTP mode, read against the device's
// current settings, so that the device controller only has to take the result over.

#include "network/Credentials.h"
#include "network/Endpoint.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class TiXmlElement;

// The options a device accepts after its address ("name:value,value" each); defined with the device
// controller, which builds its address with them.
extern const char* const DeviceOptionTable[7];
const uint32_t kDeviceOptionCount = 7;

// What the options decide about a device.
struct SDeviceOptions {
    int apiOverride = 0;  // 0 ISAPI first, 1 always legacy, 2 always ISAPI
    int bank = 1;         // channel bank 1 to 4
    bool keepOsd = true;  // false with osd_override=on
    int timeZoneMode = 0; // 0 not set, 1 camera, 2 server
};

// The options of an address's option text ("#name=value..."): a piece with exactly one "=" is an
// option; other pieces are skipped. Options not evaluated here (transport, timestamp, ...) count only
// as entries of the list.
SDeviceOptions EvaluateDeviceOptions(const std::string& optionsText,
                                     std::vector<std::pair<std::string, std::string>>* entries = nullptr);

// The element's "HttpConfig" (1 HTTP, 2 HTTPS falling back to HTTP, 3 HTTPS); 0 when absent or not
// one of these.
uint32_t ReadHttpConfig(const TiXmlElement* element);
void WriteHttpConfig(uint32_t mode, TiXmlElement* element);

// A device's connection settings as they stand.
struct SDeviceConnection {
    bool enabled = false;
    ipcam::SDeviceAddress address{ipcam::HttpConfigHttp, std::string(), 80, DeviceOptionTable, kDeviceOptionCount};
    ipcam::SCredentials credentials;
    uint32_t httpMode = ipcam::HttpConfigHttp;
};

// The settings after one Device element, and what the element changed.
struct SDeviceConfigUpdate {
    explicit SDeviceConfigUpdate(const SDeviceConnection& current)
        : connection(current)
    {
    }

    SDeviceConnection connection; // the settings to take over
    bool enabledChanged = false;
    uint32_t addressDiff = 0; // SDeviceAddress::Compare of old and new address; 0 unchanged
    // Evaluated only when the address changed (otherwise the device keeps what it has).
    SDeviceOptions options;
    std::vector<std::pair<std::string, std::string>> optionEntries;
    bool credentialsChanged = false;
    uint32_t httpConfig = 0; // the element's HttpConfig; 0 when it carries none
    bool rebuild = false;    // the connection must be torn down and built again
    bool changed = false;    // what these settings add to ApplyConfig's result
    bool oemPresent = false;
    std::string oem;
};

// Reads the element's "Enabled", address ("ipAddress" with its options, "Port", "HttpConfig"),
// credentials ("username", "password", "encrypt") and "OEM". An attribute that is present but
// unusable is logged with the device's log name and leaves its setting as it is; the rest of the
// element still applies. "Enabled" 0 leaves the HTTP mode alone.
SDeviceConfigUpdate ReadDeviceConfig(const TiXmlElement& element, const SDeviceConnection& current,
                                     const std::string& logName);
