/*
 * Enciphers and deciphers credentials by lending the host a buffer through its callback, which
 * works on the text in place. HostEncrypt puts the configured passphrase in front of the clear
 * text, and HostDecrypt demands and strips that same prefix, so text enciphered under another
 * passphrase is refused. Both run through Exchange, which differs by direction in its request code
 * and messages and grows the buffer once if the host asks. Encrypt and Decrypt supply the
 * plug-in's id, the stored callback and the logger.
 */
#include "core/HostCipher.h"

#include <algorithm>
#include <cstring>
#include <string.h>
#include <vector>

#include "core/PluginSettings.h"
#include "core/ipPluginInstance.h"

namespace ipPlugin {

namespace {

const uint32_t kFirstBuffer = 512;
// The first try plus one retry with the size the host asked for.
const int kAttempts = 2;

struct Direction {
    uint32_t code;
    const char* errorText;
    const char* resizeText;
    const char* attemptsText;
};

const Direction kEncrypt{
    HostCodeEncrypt, "encryption error: ", "Resizing encryption buffer: ", "Encryption Failure, reached max attempts"};
const Direction kDecrypt{
    HostCodeDecrypt, "decyrption error: ", "Resizing decryption buffer: ", "Decryption Failure, reached max attempts"};

// An empty std::function throws when called, so a caller may pass no logger and simply get no
// messages.
void Report(const CipherLogger& logger, const std::string& text)
{
    if (logger)
        logger(text);
}

// One exchange with the host, with at most one resize. Returns false on failure.
bool Exchange(const Direction& direction, const std::string& input, uint32_t source, HostCallback callback,
              const CipherLogger& logger, std::string& output)
{
    // Fails without a message, unlike the failures further down.
    if (!callback)
        return false;
    const uint32_t inputLength = uint32_t(input.size());
    // Checked on the full size. Staying below 524288 bytes keeps the doubled starting capacity
    // under kMaxCipherBuffer.
    if (input.size() >= kMaxCipherBuffer / 2) {
        Report(logger, direction.errorText + std::string("text too long"));
        return false;
    }
    // Leaves room for output longer than the input: 100 bytes get a buffer of 512, 600 bytes get
    // 1200.
    uint32_t capacity = inputLength < kFirstBuffer ? kFirstBuffer : 2 * inputLength;
    std::vector<uint8_t> buffer(capacity, 0);
    // The buffer holds a clear password: wipe it before it is freed, whatever the outcome.
    struct Wipe {
        // A reference, so the destructor wipes whichever storage the vector holds at return,
        // including a larger one swapped in below. Declared after the buffer, it is destroyed
        // before it.
        std::vector<uint8_t>& b;
        ~Wipe() { explicit_bzero(b.data(), b.size()); }
    } wipe{buffer};
    std::memcpy(buffer.data(), input.data(), inputLength);

    for (int attemptsLeft = kAttempts; attemptsLeft > 0; --attemptsLeft) {
        // Rebuilt for each try, since the host may have changed fields and the capacity and data
        // pointer differ after a resize.
        HostPacket packet;
        std::memset(&packet, 0, sizeof packet);
        packet.headerSize = kHostPacketSize;
        packet.version = 1;
        packet.dataLength = capacity;
        packet.data = buffer.data();
        packet.source = source;
        packet.type = HostPacketCipher;
        packet.code = direction.code;
        packet.blockSize = kHostPacketBlockSize;
        packet.blockVersion = 1;
        // Carries the input length to the host and, on success, the output length back.
        packet.param = inputLength;

        // Zero means done, a negative result is an error, and a positive one is the buffer size
        // the host wants.
        int32_t result = callback(&packet, 0);
        if (result == 0) {
            if (packet.param > capacity) {
                // The host wrote past what it was lent, or claims it did: nothing of it is used.
                Report(logger, direction.errorText + std::string("output length ") + std::to_string(packet.param) +
                                   " exceeds the buffer of " + std::to_string(capacity) + " bytes");
                return false;
            }
            output.assign(reinterpret_cast<const char*>(buffer.data()), packet.param);
            return true;
        }
        if (result < 0) {
            Report(logger, direction.errorText + std::to_string(result));
            return false;
        }
        Report(logger, direction.resizeText + std::to_string(result));
        if (uint32_t(result) > kMaxCipherBuffer) {
            Report(logger, direction.errorText + std::string("requested buffer too large"));
            return false;
        }
        // Another resize request on the last try ends the call, so a host that keeps asking cannot
        // hold it in the loop.
        if (attemptsLeft == 1) {
            Report(logger, direction.attemptsText);
            return false;
        }
        // The input stays at the start; never shrink below it.
        capacity = std::max(uint32_t(result), inputLength);
        std::vector<uint8_t> larger(capacity, 0);
        std::memcpy(larger.data(), buffer.data(), std::min<size_t>(buffer.size(), capacity));
        // The scope guard will see the new storage after the swap, so the old bytes must be wiped
        // here before they are freed.
        explicit_bzero(buffer.data(), buffer.size());
        buffer.swap(larger);
    }
    return false;
}

void LogAtErrorLevel(const std::string& text)
{
    LogTextAtErrorLevel(text.c_str());
}

} // namespace

CipherResult HostEncrypt(const std::string& clearText, uint32_t source, HostCallback callback,
                         const CipherLogger& logger)
{
    CipherResult result;
    std::string output;
    const std::string input = GetPluginSettings().cipherPassphrase + clearText;
    if (Exchange(kEncrypt, input, source, callback, logger, output)) {
        result.text = output;
        result.ok = true;
    }
    return result;
}

CipherResult HostDecrypt(const std::string& cipherText, uint32_t source, HostCallback callback,
                         const CipherLogger& logger)
{
    CipherResult result;
    std::string output;
    if (!Exchange(kDecrypt, cipherText, source, callback, logger, output))
        return result;
    const std::string passphrase = GetPluginSettings().cipherPassphrase;
    // The length test comes first; a result shorter than the passphrase cannot hold it. With an
    // 8-character passphrase, 20 characters of output leave 12 of clear text.
    if (output.size() < passphrase.size() || output.compare(0, passphrase.size(), passphrase) != 0) {
        Report(logger, "decryption failure");
        return result;
    }
    result.text = output.substr(passphrase.size());
    result.ok = true;
    return result;
}

// With no host callback stored, the result is not ok and nothing is logged.
CipherResult Encrypt(const std::string& clearText)
{
    return HostEncrypt(clearText, GetPluginInstance()->GetId(), GetHostCallback(), LogAtErrorLevel);
}

CipherResult Decrypt(const std::string& cipherText)
{
    return HostDecrypt(cipherText, GetPluginInstance()->GetId(), GetHostCallback(), LogAtErrorLevel);
}

} // namespace ipPlugin
