#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transport {

// Bounds of what is accepted from a peer.
struct RtspLimits {
    static constexpr std::size_t kMaxFirstLine = 8192;
    static constexpr std::size_t kMaxHeaderBytes = 64 * 1024; // start line and headers
    static constexpr std::size_t kMaxHeaderLines = 128;
    static constexpr std::size_t kMaxBodyBytes = 256 * 1024;
};

// One RTSP request or response (RFC 2326 / 7826 message syntax).
struct RtspMessage {
    bool isResponse = false;
    std::string method; // requests
    std::string uri;
    std::string version; // "RTSP/1.0"
    int statusCode = 0;  // responses
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as written
    std::string body;

    // The first header of that name (compared without regard to case), or null.
    std::string const* Header(char const* name) const;
    std::vector<std::string const*> Headers(char const* name) const;
    // The CSeq header as a number, -1 when absent or not a number.
    long CSeq() const;
};

enum class RtspParseResult { Complete, Incomplete, Invalid };

// Reads the message at the start of [data, data + size). Complete: 'out' holds it and 'consumed'
// its length. Incomplete: more bytes are needed. Invalid: not a message within the bounds ('error'
// says why); 'consumed' is 0, except when only the body was refused (its Content-Length is bad or
// above the bound): then 'out' holds the head and 'consumed' is the head's length.
RtspParseResult ParseRtspMessage(uint8_t const* data, std::size_t size, RtspMessage& out, std::size_t& consumed,
                                 std::string* error = nullptr);

// Whether the bytes at 'data' can begin a message: a status line "RTSP/x.y NNN" or a request line
// "METHOD uri RTSP/x.y". Incomplete when too few bytes are there to tell.
RtspParseResult LooksLikeRtspStart(uint8_t const* data, std::size_t size);

// A request text: start line, CSeq, the given header lines, a Content-Length when there is a body,
// the blank line and the body. URL bytes that cannot stand in a request line are percent-encoded,
// and CR/LF are dropped from header names and values, so that peer-supplied text (SDP control
// paths, session ids) can never add a line.
std::string BuildRtspRequest(std::string const& method, std::string const& url, unsigned cseq,
                             std::vector<std::pair<std::string, std::string>> const& headers,
                             std::string const& body = std::string());
std::string BuildRtspResponse(int statusCode, std::string const& reason, long cseq,
                              std::vector<std::pair<std::string, std::string>> const& headers = {});

// Text helpers shared by the client.
std::string TrimText(std::string const& s);
bool EqualsNoCase(std::string const& a, char const* b);

} // namespace transport
