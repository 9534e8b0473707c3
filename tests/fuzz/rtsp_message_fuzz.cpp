// RTSP replies and requests from a peer: messages read back to back from the stream as the client
// does, with the headers the client looks at.

#include "RtspMessage.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        (void)transport::LooksLikeRtspStart(data + at, size - at);
        transport::RtspMessage message;
        size_t consumed = 0;
        std::string error;
        const auto result = transport::ParseRtspMessage(data + at, size - at, message, consumed, &error);
        if (result != transport::RtspParseResult::Complete)
            break;
        if (consumed == 0 || consumed > size - at)
            __builtin_trap();
        at += consumed;
        (void)message.CSeq();
        for (const char* name : {"Session", "Transport", "WWW-Authenticate", "Content-Base", "Content-Location",
                                 "RTP-Info", "Range", "Public", "Content-Type", "Location"}) {
            (void)message.Header(name);
            for (const std::string* value : message.Headers(name))
                (void)transport::TrimText(*value);
        }
    }
    return 0;
}
