/*
 * Fills fixed-layout host packets and hands them to the host callback: log lines, media frames,
 * released buffers and XML documents. A sender builds its packet on the stack with InitPacket,
 * adds its own fields and ends in SendToHost, which calls the stored callback. LogFiltered is the
 * exception, since it calls the callback it was given directly and does so twice, first for the
 * threshold and then with the message. Before SetHostCallback has stored a callback, SendToHost
 * returns 0 and the packet is dropped.
 */
#include "core/ipPlugin.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include <tinyxml.h>

#include "core/ipPluginInstance.h"

namespace ipPlugin {

namespace {

std::atomic<HostCallback> storedCallback{nullptr};

// Includes the terminating NUL, so 511 characters of text fit.
const size_t kLogBufferSize = 512;
const size_t kFilteredLogBufferSize = 2048;

// Zeroes the whole packet first, so a field that the sender leaves alone, blockSize for example,
// reaches the host as 0. It must run before any other field is set, because it wipes them all.
void InitPacket(HostPacket& packet, uint32_t source, uint32_t type, uint32_t code)
{
    std::memset(&packet, 0, sizeof packet);
    packet.headerSize = kHostPacketSize;
    packet.version = 1;
    packet.source = source;
    packet.type = type;
    packet.code = code;
}

void SendLogText(const char* text, size_t length, int32_t level)
{
    HostPacket packet;
    InitPacket(packet, GetPluginInstance()->GetId(), HostPacketLog, HostCodeLogMessage);
    packet.data = const_cast<char*>(text);
    packet.dataLength = uint32_t(length + 1); // the host counts the terminating NUL
    packet.param = uint32_t(level);
    SendToHost(&packet);
}

} // namespace

void SetHostCallback(HostCallback callback)
{
    storedCallback.store(callback);
}

HostCallback GetHostCallback()
{
    return storedCallback.load();
}

int32_t SendToHost(HostPacket* packet)
{
    // Loaded once into a local, so the pointer that was tested is the one that gets called even if
    // another thread stores a new one in between.
    HostCallback callback = storedCallback.load();
    if (!callback || !packet)
        return 0;
    return callback(packet, 0);
}

void LogV(int32_t level, const char* format, va_list args)
{
    // Spares the formatting when nobody listens. SendToHost loads the callback again, so one
    // cleared meanwhile only loses the line.
    if (!storedCallback.load())
        return;
    char text[kLogBufferSize];
    int n = format ? std::vsnprintf(text, sizeof text, format, args) : -1;
    // A null format and a formatting error both send an empty line instead of an unset buffer.
    if (n < 0) {
        text[0] = '\0';
        n = 0;
    }
    // vsnprintf returns the length the full text would have had: for 600 characters n is 600 while
    // the buffer holds 511, so the length is cut to match.
    size_t length = std::min<size_t>(size_t(n), sizeof text - 1);
    SendLogText(text, length, level);
}

void Log(int32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(level, format, args);
    va_end(args);
}

void LogTextAtErrorLevel(const char* text)
{
    if (!storedCallback.load())
        return;
    const char* t = text ? text : "";
    size_t length = std::strlen(t);
    // A text of 511 characters still goes out without a copy; from 512 on a shortened copy is
    // needed, because the caller's text cannot be terminated in place.
    if (length >= kLogBufferSize) {
        // Same cut as formatted lines: at most 511 characters reach the host.
        std::string cut(t, kLogBufferSize - 1);
        SendLogText(cut.c_str(), cut.size(), LogError);
        return;
    }
    SendLogText(t, length, LogError);
}

int32_t LogFiltered(uint32_t source, HostCallback callback, int32_t level, const char* format, va_list args)
{
    if (!callback || !format)
        return 0;
    HostPacket query;
    InitPacket(query, source, HostPacketLog, HostCodeLogThreshold);
    // The callback's result is the threshold itself: with 50, a message of level 25 stops here and
    // one of level 50 goes on. Nothing is formatted before this test.
    if (level < callback(&query, 0))
        return 0;
    char text[kFilteredLogBufferSize];
    int n = std::vsnprintf(text, sizeof text, format, args);
    // An empty text is dropped here as well as a failed one, whereas LogV sends an empty line.
    if (n < 1)
        return 0;
    // The terminating NUL is not counted here, unlike in SendLogText: five characters give 5, not
    // 6.
    uint32_t length = uint32_t(std::min<size_t>(size_t(n), sizeof text - 1));
    HostPacket packet;
    InitPacket(packet, source, HostPacketLog, HostCodeLogMessage);
    packet.data = text;
    packet.dataLength = length;
    packet.blockSize = kHostPacketBlockSize;
    packet.blockVersion = 1;
    packet.param = uint32_t(level);
    return callback(&packet, 0);
}

int32_t LogFiltered(uint32_t source, HostCallback callback, int32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Overload resolution prefers the va_list parameter to the ellipsis, so this reaches the
    // formatting overload and does not call itself.
    int32_t result = LogFiltered(source, callback, level, format, args);
    va_end(args);
    return result;
}

int32_t LogFiltered(int32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t result = LogFiltered(GetPluginInstance()->GetId(), storedCallback.load(), level, format, args);
    va_end(args);
    return result;
}

int32_t SendMediaPacket(uint32_t type, const void* data, uint32_t length, MediaAddress address, int64_t unixSeconds,
                        uint16_t milliseconds, uint32_t mediaCode, uint8_t frameType, uint8_t flags,
                        uint32_t extraLength, const void* extraData)
{
    HostPacket packet;
    InitPacket(packet, address, type, mediaCode | HostCodeMediaBase);
    packet.data = const_cast<void*>(data);
    packet.dataLength = length;
    packet.blockSize = kHostPacketBlockSize;
    packet.blockVersion = 1;
    // Keeps the low 32 bits, so 4294967301 seconds would be sent as 5.
    packet.time = uint32_t(uint64_t(unixSeconds) & 0xFFFFFFFFu);
    packet.milliseconds = milliseconds;
    // For any other type these fields stay 0, whatever the caller passed.
    if (type == HostPacketVideoFrame) {
        packet.frameType = frameType;
        packet.frameFlags = flags;
        // A null pointer counts as no extra data, and 200 bytes are cut to 128, the size of
        // packet.extra, so the copy below stays inside the packet.
        uint32_t extra = extraData ? std::min(extraLength, kMaxFrameExtra) : 0;
        packet.extraLength = extra;
        if (extra)
            std::memcpy(packet.extra, extraData, extra);
    }
    return SendToHost(&packet);
}

int32_t SendVideoPacket(const void* data, uint32_t length, MediaAddress address, int64_t unixSeconds,
                        uint16_t milliseconds, uint32_t mediaCode, uint8_t frameType, uint8_t flags,
                        uint32_t extraLength, const void* extraData)
{
    return SendMediaPacket(HostPacketVideoFrame, data, length, address, unixSeconds, milliseconds, mediaCode, frameType,
                           flags, extraLength, extraData);
}

int32_t SendAudioPacket(const void* data, uint32_t length, MediaAddress address, int64_t unixSeconds,
                        uint16_t milliseconds, uint32_t mediaCode)
{
    return SendMediaPacket(HostPacketAudioFrame, data, length, address, unixSeconds, milliseconds, mediaCode, 0, 0, 0,
                           nullptr);
}

int32_t ReleaseHostBuffer(const void* buffer)
{
    HostPacket packet;
    InitPacket(packet, GetPluginInstance()->GetId(), HostPacketBufferRelease, HostCodeNone);
    // The host gets the same pointer back, with length 0; the contents are not sent.
    packet.data = const_cast<void*>(buffer);
    packet.dataLength = 0;
    return SendToHost(&packet);
}

void SendXmlDocument(const TiXmlDocument& document, uint32_t type)
{
    std::ostringstream stream;
    stream << document; // TinyXML's stream printing: no indentation, no line breaks
    std::string text = stream.str();
    HostPacket packet;
    InitPacket(packet, GetPluginInstance()->GetId(), type, HostCodeXmlDocument);
    // Points into the local string, which has to outlive the call. The length leaves out the
    // terminating NUL.
    packet.data = &text[0];
    packet.dataLength = uint32_t(text.size());
    SendToHost(&packet);
}

} // namespace ipPlugin
