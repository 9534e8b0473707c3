#pragma once
// Built-in values that are secrets or defaults of the device family. They live here, in one
// place, and are never logged. Also the trust store of HTTPS, which the operator chooses.

#include <string>

struct PluginSettings {
    // Factory default password of the devices, offered to the host as DefaultPassword.
    const char* defaultDevicePassword;
    // Five characters put in front of every clear text before the host encrypts it and expected
    // at the start of every decrypted text. Changing it makes stored passwords unreadable.
    const char* cipherPassphrase;
};

const PluginSettings& GetPluginSettings();

namespace ipcam {

// The environment variable that names the PEM bundle of certificate authorities HTTPS trusts.
extern const char* const kHttpsCaFileVariable; // "TORVANE_CA_FILE"
// The bundle's name beside the configuration file when the variable is not set.
extern const char* const kHttpsCaFileName; // "Torvane-ca.pem"

// Where HTTPS verification finds the certificate authorities it trusts: the file the variable
// names (environmentValue, null or empty when unset), else the bundle beside the configuration
// file when it exists, else empty for the system store.
std::string LocateHttpsCaFile(const char* environmentValue, const std::string& configFileName);

// The bundle every HTTPS channel trusts (device requests, alert stream, talk-back, tunnel legs),
// empty for the system store. Set when the plug-in opens; read when a channel is made.
// Verification itself is always on.
void SetHttpsCaFile(const std::string& path);
std::string GetHttpsCaFile();

} // namespace ipcam
