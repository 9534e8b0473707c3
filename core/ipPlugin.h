#pragma once
// The host packet and the senders through which everything reaches the host callback.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class TiXmlDocument;

struct HostPacket;

// The host's packet function. The packet and its data live only for the duration of the call.
typedef int32_t (*HostCallback)(HostPacket* packet, int32_t reserved);

enum HostPacketType : uint32_t {
    HostPacketVideoFrame = 1,
    HostPacketAudioFrame = 2,
    HostPacketStatus = 4,
    HostPacketLog = 0x40,
    HostPacketDescription = 0x100,
    HostPacketBufferRelease = 0x200,
    HostPacketCipher = 0x8000,
};

enum HostPacketCode : uint32_t {
    HostCodeNone = 0,                 // buffer release
    HostCodeMediaBase = 0x1000000,    // OR the media code of a frame
    HostCodeLogThreshold = 0x1000001, // log threshold query
    HostCodeLogMessage = 0x1000002,   // log message
    HostCodeEncrypt = 0x1000002,      // encrypt request (type HostPacketCipher)
    HostCodeXmlDocument = 0x1000010,  // status, description and modules documents
    HostCodeDecrypt = 0x1000400,      // decrypt request (type HostPacketCipher)
};

enum LogLevel : int32_t {
    LogInfo = 0, // information and statistics
    LogDetail = 25,
    LogWarning = 50,
    LogError = 75,
    LogSevere = 100,
};

// Every packet handed to the host: a 32-byte header and a 152-byte type-specific block.
// The layout is fixed by the host (little-endian, 32-bit pointers).
struct HostPacket {
    uint32_t headerSize; // 184
    uint32_t version;    // 1
    uint32_t dataLength; // cipher requests: buffer capacity
    void* data;
    uint32_t source;       // plug-in id, or the MediaAddress of a frame
    uint32_t reserved;     // 0
    uint32_t type;         // HostPacketType
    uint32_t code;         // HostPacketCode
    uint32_t blockSize;    // 152 for media, cipher and filtered log packets, else 0
    uint32_t blockVersion; // 1 where blockSize is 152
    uint32_t param;        // log level; cipher text length (in: input, out: output)
    uint32_t time;         // frames: low 32 bits of the Unix time
    uint16_t milliseconds;
    uint8_t frameType;
    uint8_t frameFlags;
    uint32_t extraLength; // 0..128
    uint8_t extra[128];
};

static_assert(sizeof(void*) == 4, "the host ABI has 32-bit pointers: build for i386");
static_assert(sizeof(HostPacket) == 184, "HostPacket is 184 bytes");
static_assert(offsetof(HostPacket, headerSize) == 0, "HostPacket layout");
static_assert(offsetof(HostPacket, version) == 4, "HostPacket layout");
static_assert(offsetof(HostPacket, dataLength) == 8, "HostPacket layout");
static_assert(offsetof(HostPacket, data) == 12, "HostPacket layout");
static_assert(offsetof(HostPacket, source) == 16, "HostPacket layout");
static_assert(offsetof(HostPacket, reserved) == 20, "HostPacket layout");
static_assert(offsetof(HostPacket, type) == 24, "HostPacket layout");
static_assert(offsetof(HostPacket, code) == 28, "HostPacket layout");
static_assert(offsetof(HostPacket, blockSize) == 32, "HostPacket layout");
static_assert(offsetof(HostPacket, blockVersion) == 36, "HostPacket layout");
static_assert(offsetof(HostPacket, param) == 40, "HostPacket layout");
static_assert(offsetof(HostPacket, time) == 44, "HostPacket layout");
static_assert(offsetof(HostPacket, milliseconds) == 48, "HostPacket layout");
static_assert(offsetof(HostPacket, frameType) == 50, "HostPacket layout");
static_assert(offsetof(HostPacket, frameFlags) == 51, "HostPacket layout");
static_assert(offsetof(HostPacket, extraLength) == 52, "HostPacket layout");
static_assert(offsetof(HostPacket, extra) == 56, "HostPacket layout");

const uint32_t kHostPacketSize = 184;
const uint32_t kHostPacketBlockSize = 152;
const uint32_t kMaxFrameExtra = 128;

// MediaAddress: channel in bits 0-7, device number in 8-15, the plug-in id's byte in 16-23,
// video context in 28-31.
typedef uint32_t MediaAddress;

const uint8_t kAudioChannelBase = 16; // audio input n is channel 16 + n
const uint8_t kTalkBackChannel = 24;  // talk-back audio sent by the host

// Only devices 1..255 fit the device byte of a MediaAddress; device 256 keeps its slot and its
// configuration but must not address media (masked, its number would read as device 0).
inline bool DeviceHasMediaAddress(int number)
{
    return number >= 1 && number <= 255;
}

inline MediaAddress MakeMediaAddress(uint32_t pluginId, uint32_t device, uint32_t channel, uint32_t context = 0)
{
    return (pluginId & 0xFF0000u) | ((device & 0xFFu) << 8) | (channel & 0xFFu) | ((context & 0xFu) << 28);
}
inline uint8_t MediaAddressChannel(MediaAddress a)
{
    return uint8_t(a & 0xFFu);
}
inline uint8_t MediaAddressDevice(MediaAddress a)
{
    return uint8_t((a >> 8) & 0xFFu);
}
inline uint32_t MediaAddressPlugin(MediaAddress a)
{
    return a & 0xFF0000u;
}
inline uint8_t MediaAddressContext(MediaAddress a)
{
    return uint8_t((a >> 28) & 0xFu);
}

namespace ipPlugin {

// The callback stored by Load; null before it. Safe to read from any thread.
void SetHostCallback(HostCallback callback);
HostCallback GetHostCallback();

// Calls the host callback (0 when there is none).
int32_t SendToHost(HostPacket* packet);

// A log line, cut to 511 characters; the host filters by level.
void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogV(int32_t level, const char* format, va_list args);

// A ready text logged verbatim at level 75 (never treated as a format).
void LogTextAtErrorLevel(const char* text);

// Asks the callback for its threshold first and sends only messages at or above it.
int32_t LogFiltered(uint32_t source, HostCallback callback, int32_t level, const char* format, va_list args);
int32_t LogFiltered(uint32_t source, HostCallback callback, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The plug-in id and the stored callback.
int32_t LogFiltered(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// type is HostPacketVideoFrame or HostPacketAudioFrame; extra data only for video (max 128 bytes).
int32_t SendMediaPacket(uint32_t type, const void* data, uint32_t length, MediaAddress address, int64_t unixSeconds,
                        uint16_t milliseconds, uint32_t mediaCode, uint8_t frameType, uint8_t flags,
                        uint32_t extraLength, const void* extraData);
int32_t SendVideoPacket(const void* data, uint32_t length, MediaAddress address, int64_t unixSeconds,
                        uint16_t milliseconds, uint32_t mediaCode, uint8_t frameType, uint8_t flags,
                        uint32_t extraLength, const void* extraData);
int32_t SendAudioPacket(const void* data, uint32_t length, MediaAddress address, int64_t unixSeconds,
                        uint16_t milliseconds, uint32_t mediaCode);

// Gives a taken host buffer back; the host may reuse it once this returns.
int32_t ReleaseHostBuffer(const void* buffer);

// Prints the document without indentation or line breaks and sends it (type 4 or 0x100).
void SendXmlDocument(const TiXmlDocument& document, uint32_t type);

} // namespace ipPlugin
