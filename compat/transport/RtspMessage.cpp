/*
 * Reads RTSP messages from a byte buffer that may hold only part of one, and builds request and
 * response texts. ParseRtspMessage first has LooksLikeRtspStart judge the first line, then finds
 * the blank line, splits the head into start line and headers, and takes the body by its
 * Content-Length. No state is kept between calls: after Incomplete the caller passes the same
 * bytes again, with more behind them. The builders clean header text and URLs before joining them.
 */
#include "RtspMessage.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace transport {

namespace {

// Lower-case letters are refused, so ordinary text in the stream is less likely to pass for a
// method name.
bool isToken(unsigned char c)
{
    return isupper(c) || c == '_' || c == '-';
}

// The end of the header block: offset just past the blank line, 0 when not found within 'limit'.
std::size_t findHeaderEnd(uint8_t const* data, std::size_t size, std::size_t limit)
{
    std::size_t n = size < limit ? size : limit;
    // Both bare LF and CRLF line ends are accepted. In "A\r\n\r\n" the LF at index 2 is followed
    // by CR and LF, so the result is 5.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (data[i] != '\n')
            continue;
        if (data[i + 1] == '\n')
            return i + 2;
        if (data[i + 1] == '\r' && i + 2 < n && data[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

std::string cleanHeaderText(std::string const& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    }
    return out;
}

std::string cleanUrl(std::string const& s)
{
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // A '%' passes through unchanged, so text that is already escaped is not escaped twice: "a
        // b%20c" becomes "a%20b%20c".
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

std::string TrimText(std::string const& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

bool EqualsNoCase(std::string const& a, char const* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string const* RtspMessage::Header(char const* name) const
{
    for (auto const& h : headers) {
        if (strcasecmp(h.first.c_str(), name) == 0)
            return &h.second;
    }
    return nullptr;
}

std::vector<std::string const*> RtspMessage::Headers(char const* name) const
{
    std::vector<std::string const*> out;
    for (auto const& h : headers) {
        if (strcasecmp(h.first.c_str(), name) == 0)
            out.push_back(&h.second);
    }
    return out;
}

long RtspMessage::CSeq() const
{
    std::string const* v = Header("CSeq");
    if (v == nullptr || v->empty())
        return -1;
    char* end = nullptr;
    // Digits are read up to the first other character, so "12;x" gives 12. When no digit was read,
    // end stays at the start of the text.
    long n = strtol(v->c_str(), &end, 10);
    if (end == v->c_str() || n < 0)
        return -1;
    return n;
}

RtspParseResult LooksLikeRtspStart(uint8_t const* data, std::size_t size)
{
    static char const kStatus[] = "RTSP/";
    // The first line, as far as it is there.
    std::size_t lineEnd = 0;
    while (lineEnd < size && lineEnd < RtspLimits::kMaxFirstLine && data[lineEnd] != '\n')
        ++lineEnd;
    bool lineComplete = lineEnd < size && data[lineEnd] == '\n';
    // Without this bound, a peer that sends no newline would be answered Incomplete for as long as
    // it keeps sending.
    if (!lineComplete && lineEnd >= RtspLimits::kMaxFirstLine)
        return RtspParseResult::Invalid;

    // Only the bytes present are compared, so "RT" counts as the beginning of a status line and
    // gives Incomplete. An empty buffer does too.
    std::size_t cmp = size < 5 ? size : 5;
    if (memcmp(data, kStatus, cmp) == 0) {
        if (!lineComplete)
            return RtspParseResult::Incomplete;
        // "RTSP/d.d NNN"
        if (lineEnd < 12 || !isdigit(data[5]) || data[6] != '.' || !isdigit(data[7]) || data[8] != ' ' ||
            !isdigit(data[9]) || !isdigit(data[10]) || !isdigit(data[11])) {
            return RtspParseResult::Invalid;
        }
        return RtspParseResult::Complete;
    }
    // "METHOD uri RTSP/d.d"
    std::size_t i = 0;
    while (i < size && i < 32 && isToken(data[i]))
        ++i;
    // All the bytes so far could belong to a method name, as in "DESCR", so more are needed unless
    // 32 of them have come without a space.
    if (i == size)
        return i < 32 ? RtspParseResult::Incomplete : RtspParseResult::Invalid;
    if (i < 3 || data[i] != ' ')
        return RtspParseResult::Invalid;
    if (!lineComplete)
        return RtspParseResult::Incomplete;
    std::string line(reinterpret_cast<char const*>(data), lineEnd);
    std::size_t lastSpace = line.rfind(' ');
    // The first and the last space are the same one, so the line has two parts and lacks either
    // the URI or the version.
    if (lastSpace == i)
        return RtspParseResult::Invalid;
    if (line.compare(lastSpace + 1, 5, "RTSP/") != 0)
        return RtspParseResult::Invalid;
    return RtspParseResult::Complete;
}

RtspParseResult ParseRtspMessage(uint8_t const* data, std::size_t size, RtspMessage& out, std::size_t& consumed,
                                 std::string* error)
{
    consumed = 0;
    auto fail = [&](char const* why) {
        if (error)
            *error = why;
        return RtspParseResult::Invalid;
    };
    RtspParseResult start = LooksLikeRtspStart(data, size);
    if (start == RtspParseResult::Invalid)
        return fail("not an RTSP start line");
    std::size_t headerEnd = findHeaderEnd(data, size, RtspLimits::kMaxHeaderBytes);
    if (headerEnd == 0) {
        // The search covered the whole permitted head, so further bytes could not complete it and
        // waiting would not end.
        if (size >= RtspLimits::kMaxHeaderBytes)
            return fail("RTSP header block too large");
        return RtspParseResult::Incomplete;
    }
    if (start != RtspParseResult::Complete)
        return fail("not an RTSP start line");

    // The message is gathered in a local object, so 'out' stays untouched unless the message is
    // complete or only its body is refused.
    RtspMessage msg;
    std::string block(reinterpret_cast<char const*>(data), headerEnd);
    std::size_t pos = 0;
    bool first = true;
    std::size_t lines = 0;
    while (pos < block.size()) {
        std::size_t nl = block.find('\n', pos);
        if (nl == std::string::npos)
            nl = block.size();
        std::string line = block.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        if (first) {
            first = false;
            if (line.compare(0, 5, "RTSP/") == 0) {
                msg.isResponse = true;
                // LooksLikeRtspStart has checked the space at index 8 and the three digits after
                // it, so this find succeeds and atoi has a number to read.
                std::size_t sp = line.find(' ');
                msg.version = line.substr(0, sp);
                msg.statusCode = atoi(line.c_str() + sp + 1);
                // The reason may be missing: "RTSP/1.0 200" has no second space and leaves it
                // empty.
                std::size_t sp2 = line.find(' ', sp + 1);
                msg.reason = sp2 == std::string::npos ? std::string() : TrimText(line.substr(sp2 + 1));
                if (msg.statusCode < 100 || msg.statusCode > 999)
                    return fail("bad RTSP status code");
            } else {
                std::size_t sp = line.find(' ');
                std::size_t sp2 = line.rfind(' ');
                msg.method = line.substr(0, sp);
                msg.uri = line.substr(sp + 1, sp2 - sp - 1);
                msg.version = line.substr(sp2 + 1);
            }
            continue;
        }
        // Continuation lines and lines without a colon count too, so the bound covers the lines
        // scanned, not just the headers stored.
        if (++lines > RtspLimits::kMaxHeaderLines)
            return fail("too many RTSP header lines");
        if ((line[0] == ' ' || line[0] == '\t') && !msg.headers.empty()) {
            msg.headers.back().second += " " + TrimText(line); // folded continuation
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue; // not a header: ignored
        msg.headers.emplace_back(TrimText(line.substr(0, colon)), TrimText(line.substr(colon + 1)));
    }

    std::size_t bodyLength = 0;
    if (std::string const* cl = msg.Header("Content-Length")) {
        // The head itself was read: a refused body leaves it to the caller, so that the reply can
        // still answer (and fail) the request it belongs to.
        auto refuse = [&](std::string const& why) {
            if (error)
                *error = why;
            consumed = headerEnd;
            out = std::move(msg);
            return RtspParseResult::Invalid;
        };
        char* end = nullptr;
        // strtoll sets errno on overflow but does not reset it on success, so an ERANGE left by an
        // earlier call would otherwise refuse a good length.
        errno = 0;
        long long n = strtoll(cl->c_str(), &end, 10);
        if (end == cl->c_str() || n < 0)
            return refuse("bad Content-Length \"" + cl->substr(0, 32) + "\"");
        if (static_cast<unsigned long long>(n) > RtspLimits::kMaxBodyBytes || errno == ERANGE) {
            return refuse("a body of " + cl->substr(0, 32) + " bytes (Content-Length) is above the limit of " +
                          std::to_string(RtspLimits::kMaxBodyBytes));
        }
        bodyLength = static_cast<std::size_t>(n);
    }
    // headerEnd is at most size, so the subtraction cannot wrap. 'consumed' is still 0 here, which
    // leaves the head in the buffer to be parsed again together with its body.
    if (size - headerEnd < bodyLength)
        return RtspParseResult::Incomplete;
    msg.body.assign(reinterpret_cast<char const*>(data) + headerEnd, bodyLength);
    // Bytes beyond this belong to whatever follows: a head of 60 bytes with a body of 20 gives 80,
    // even when 200 are in the buffer.
    consumed = headerEnd + bodyLength;
    out = std::move(msg);
    return RtspParseResult::Complete;
}

std::string BuildRtspRequest(std::string const& method, std::string const& url, unsigned cseq,
                             std::vector<std::pair<std::string, std::string>> const& headers, std::string const& body)
{
    std::string out =
        cleanHeaderText(method) + " " + cleanUrl(url) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    for (auto const& h : headers)
        out += cleanHeaderText(h.first) + ": " + cleanHeaderText(h.second) + "\r\n";
    // The length counts the bytes of the body, which is appended unchanged, unlike the header
    // texts.
    if (!body.empty())
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string BuildRtspResponse(int statusCode, std::string const& reason, long cseq,
                              std::vector<std::pair<std::string, std::string>> const& headers)
{
    std::string out = "RTSP/1.0 " + std::to_string(statusCode) + " " + cleanHeaderText(reason) + "\r\n";
    // A negative number leaves the header out, which fits the -1 that RtspMessage::CSeq returns
    // for a request without a usable one.
    if (cseq >= 0)
        out += "CSeq: " + std::to_string(cseq) + "\r\n";
    for (auto const& h : headers)
        out += cleanHeaderText(h.first) + ": " + cleanHeaderText(h.second) + "\r\n";
    out += "\r\n";
    return out;
}

} // namespace transport
