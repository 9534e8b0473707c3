#pragma once
// Built-in values that are secrets or defaults of the device family. They live here, in one
// place, and are never logged.

struct PluginSettings {
    // Factory default password of the devices, offered to the host as DefaultPassword.
    const char* defaultDevicePassword;
    // Five characters put in front of every clear text before the host encrypts it and expected
    // at the start of every decrypted text. Changing it makes stored passwords unreadable.
    const char* cipherPassphrase;
};

const PluginSettings& GetPluginSettings();
