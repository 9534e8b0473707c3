#pragma once
// The RTSP URL of one stream of a device: which path the device's API serves the stream on, how the
// device's options choose the transport, and the port a tunnelled stream goes through. Pure functions
// over the stream URI object, so the video input only decides when to build it.

#include "network/Endpoint.h"
#include "rtsp/StreamUri.h"

#include <cstdint>
#include <string>

// What of the stream and its device the URL depends on.
struct SStreamUrlParams {
    int32_t apiKind = 0;     // hik::ApiKind of the device's protocol object
    uint32_t input = 0;      // 0-based video input
    uint32_t bank = 1;       // the device's channel bank (1..4)
    uint32_t streamType = 0; // 0 main stream, 1 sub-stream
    int32_t codec = 0;       // VideoCodecId, names the legacy path
};

// Writes the port as decimal text into the URI ("0" when not yet known: the session's default).
void SetUriPort(transport::ContentStreamUri& uri, uint32_t port);

// The stream's path below the device's root: "Streaming/Channels/101?transportmode=unicast" for the
// ISAPI (the query only while the media stays on the RTSP connection, scheme 3), "h.264/ch1/main/av_stream"
// for the legacy APIs.
std::string StreamUrlPath(const SStreamUrlParams& params, EStreamScheme scheme);

// Sets scheme, host, port, path and options of the URI for the stream on that device: the device's
// option text is taken as the URI's options (its "transport" chooses the scheme), "timestamp" becomes
// "rtcp" unless the options name it, and a tunnelled stream goes through the device's HTTP port (or
// the tunnel port the options name). The URI's user and password stay as they are. Returns true for a
// tunnelled stream, whose session must post no RTCP receiver reports.
bool BuildStreamUri(transport::ContentStreamFragmentUri& uri, const ipcam::SDeviceAddress& address, uint32_t rtspPort,
                    const SStreamUrlParams& params);

// A URL text without the user information of its authority ("rtsp://user:pw@host/x" -> "rtsp://host/x"),
// for log lines and documents. A host text the host configured may itself carry credentials, so every
// URL a log line shows goes through this. Text without "://" is returned unchanged.
std::string RedactUrlCredentials(const std::string& url);

// The same for every URL inside a free text (a message that quotes URLs): each one runs from its
// "://" to the next blank, quote or angle bracket.
std::string RedactUrlsInText(const std::string& text);

// The URI's text (options, never its credentials fields) made safe for a log line.
std::string StreamUrlForLog(const transport::ContentStreamFragmentUri& uri);
