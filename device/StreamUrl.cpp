/*
 * Builds the RTSP address of one stream and takes the credentials out of URL text meant for logs.
 * BuildStreamUri writes its defaults into the URI, lets the device's option text change them, asks
 * StreamUrlPath for the path that fits the resulting scheme, and settles the port last because
 * only then is it known whether the stream is tunnelled. The redaction functions work on plain
 * text, and no function here keeps state between calls.
 */
#include "device/StreamUrl.h"

#include "device/protocol/HikProtocol.h"
#include "device/protocol/HikProtocolCommon.h"
#include "rtsp/VideoCodecId.h"

namespace {

const char* LegacyCodecWord(int32_t codec)
{
    switch (codec) {
    case VideoCodecH265:
        return "h.265";
    case VideoCodecH264:
        return "h.264";
    case VideoCodecMpeg4:
        return "mpeg4";
    // A codec without a case of its own, including the default 0 if no case matches it, still
    // yields a usable word, so the legacy path never lacks its first segment.
    default:
        return "mjpeg";
    }
}

} // namespace

void SetUriPort(transport::ContentStreamUri& uri, uint32_t port)
{
    uri.port = std::to_string(port);
}

std::string StreamUrlPath(const SStreamUrlParams& params, EStreamScheme scheme)
{
    if (params.apiKind == hik::ApiKindIsapi) {
        // Input 0 in bank 1 with stream type 1 gives channel text "1", then "0" and "2":
        // "Streaming/Channels/102". In bank 2 the same stream is 502.
        std::string path = "Streaming/Channels/" +
                           hik::CHikProtocolCommon::ChannelNumberText(int32_t(params.input), int32_t(params.bank)) +
                           "0" + std::to_string(params.streamType + 1);
        // Asking for unicast only makes sense while the media shares the RTSP connection; an
        // explicit transport lets the session negotiate its own.
        if (scheme == StreamSchemeRtspTcp)
            path += "?transportmode=unicast";
        return path;
    }
    return std::string(LegacyCodecWord(params.codec)) + "/ch" + std::to_string(params.input + 1) + "/" +
           (params.streamType == 0 ? "main" : "sub") + "/av_stream";
}

bool BuildStreamUri(transport::ContentStreamFragmentUri& uri, const ipcam::SDeviceAddress& address, uint32_t rtspPort,
                    const SStreamUrlParams& params)
{
    SetUriPort(uri, rtspPort);
    uri.scheme = "rtsp";
    uri.streamScheme = StreamSchemeRtspTcp;
    uri.transportExplicit = 0;
    uri.host = address.host;

    // Every device option travels in the URI; the RTSP side reads the ones it knows.
    uri.ParseFragment(address.OptionsText());

    // Must follow ParseFragment: the options may have changed streamScheme, and the scheme decides
    // whether the path gets its query.
    const std::string path = StreamUrlPath(params, uri.streamScheme);

    std::string ignored;
    if (!uri.GetParameter("timestamp", ignored))
        uri.SetParameter("timestamp", "rtcp");

    uri.path = path;

    if (!uri.IsHttpTunnel())
        return false;
    uint16_t tunnelPort;
    if (address.httpMode == ipcam::HttpConfigHttpsFallback)
        tunnelPort = uri.GetTunnelPort(0);
    else
        tunnelPort = uri.tunnelPort != 0 ? uri.tunnelPort : address.port;
    SetUriPort(uri, tunnelPort);
    return true;
}

std::string RedactUrlCredentials(const std::string& url)
{
    const std::string::size_type separator = url.find("://");
    if (separator == std::string::npos)
        return url;
    const std::string::size_type start = separator + 3;
    // The last "@" counts: a password written unescaped may hold "@", "/", "?" or "#" itself, and a
    // stream URL carries no "@" of its own behind the host.
    const std::string::size_type at = url.rfind('@');
    // An "@" in front of the authority is not user information, so such text stays whole.
    if (at == std::string::npos || at < start)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

std::string RedactUrlsInText(const std::string& text)
{
    static const char kEnds[] = " \t\r\n\"'<>";
    std::string out;
    std::string::size_type done = 0;
    for (;;) {
        const std::string::size_type separator = text.find("://", done);
        if (separator == std::string::npos)
            break;
        const std::string::size_type start = separator + 3;
        std::string::size_type end = text.find_first_of(kEnds, start);
        if (end == std::string::npos)
            end = text.size();
        const std::string::size_type at = text.rfind('@', end == 0 ? 0 : end - 1);
        out.append(text, done, start - done);
        if (at != std::string::npos && at >= start && at < end)
            out.append(text, at + 1, end - at - 1);
        else
            out.append(text, start, end - start);
        done = end;
    }
    out.append(text, done, std::string::npos);
    return out;
}

std::string StreamUrlForLog(const transport::ContentStreamFragmentUri& uri)
{
    return RedactUrlCredentials(uri.ToString());
}
