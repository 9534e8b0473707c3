#pragma once
// The credential cipher, performed by the host on a buffer the plug-in lends it.

#include <cstdint>
#include <functional>
#include <string>

#include "core/ipPlugin.h"

struct CipherResult {
    std::string text; // empty on failure
    bool ok = false;
};

namespace ipPlugin {

// Receives each failure message as a ready text.
typedef std::function<void(const std::string&)> CipherLogger;

// The largest buffer the host may ask for; a larger request fails the call.
const uint32_t kMaxCipherBuffer = 1024 * 1024;

// Through the stored callback with the plug-in id; failures are logged at level 75.
CipherResult Encrypt(const std::string& clearText);
CipherResult Decrypt(const std::string& cipherText);

CipherResult HostEncrypt(const std::string& clearText, uint32_t source, HostCallback callback,
                         const CipherLogger& logger);
CipherResult HostDecrypt(const std::string& cipherText, uint32_t source, HostCallback callback,
                         const CipherLogger& logger);

} // namespace ipPlugin
