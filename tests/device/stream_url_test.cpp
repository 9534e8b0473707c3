// The RTSP URL of a device's stream: paths of both APIs, the transport options, tunnel ports, the
// default timestamp option, and that no credentials reach the text shown in logs.

#include "device/CDevice.h"
#include "device/StreamUrl.h"
#include "device/protocol/HikProtocol.h"
#include "rtsp/VideoCodecId.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The default port 8080 differs from the usual 80 and 443, so a tunnel that takes its port from
// the address can be told from one that uses a default.
ipcam::SDeviceAddress Address(const std::string& options, uint32_t httpMode = ipcam::HttpConfigHttp,
                              uint16_t port = 8080, const std::string& host = "10.1.2.3")
{
    ipcam::SDeviceAddress address(httpMode, host, port, DeviceOptionTable, 7);
    address.ParseOptions(options);
    return address;
}

// Inputs and stream types count from 0, banks from 1.
SStreamUrlParams Isapi(uint32_t input = 0, uint32_t streamType = 0, uint32_t bank = 1)
{
    SStreamUrlParams p;
    p.apiKind = hik::ApiKindIsapi;
    p.input = input;
    p.streamType = streamType;
    p.bank = bank;
    p.codec = VideoCodecH264;
    return p;
}

// One row of the table below: the device's options and ports on one side, the expected URI on the
// other.
struct UrlCase {
    const char* name;
    std::string options;
    // In the tunnel rows, mode 1 leads to the address's own port 8080, and mode 2 to the default
    // port of the tunnel's scheme.
    uint32_t httpMode;
    // 0 stands for a port that isn't known yet; like 554, it is not printed in the URL.
    uint32_t rtspPort;
    SStreamUrlParams params;
    const char* url;  // ToString
    // Checked apart from the URL because the text doesn't always show it: a tunnel row has port
    // 8080 here and no port in its URL.
    const char* port; // the URI's port text
    EStreamScheme scheme;
    bool tunnel;
};

class StreamUrlCases : public ::testing::TestWithParam<UrlCase> { };

TEST_P(StreamUrlCases, BuildsTheDevicesUrl)
{
    const UrlCase& c = GetParam();
    transport::ContentStreamFragmentUri uri;
    // The result tells whether the stream is tunnelled through HTTP or HTTPS, in which case the
    // RTSP port is not used.
    const bool tunnel = BuildStreamUri(uri, Address(c.options, c.httpMode), c.rtspPort, c.params);
    EXPECT_EQ(uri.ToString(), c.url);
    EXPECT_EQ(uri.port, c.port);
    EXPECT_EQ(uri.streamScheme, c.scheme);
    EXPECT_EQ(uri.scheme, "rtsp") << "the scheme value alone names the transport";
    EXPECT_EQ(tunnel, c.tunnel);
    // TCP is also the default, so the scheme alone can't tell whether the options asked for it;
    // this flag does.
    EXPECT_EQ(uri.IsTransportExplicit(), !c.options.empty() && c.options.find("transport=") != std::string::npos);
}

// The bank keeps its default because the legacy paths have no place for it.
SStreamUrlParams Legacy(int32_t kind, uint32_t input, uint32_t streamType, int32_t codec)
{
    SStreamUrlParams p;
    p.apiKind = kind;
    p.input = input;
    p.streamType = streamType;
    p.codec = codec;
    return p;
}

// ISAPI paths join the channel and a two-digit stream number: input 0, main stream gives 101, the
// sub-stream 102. Input 1 of bank 2 gives 602, which fits four channels per bank: 4 + 1 + 1 = 6.
// Legacy paths use the input plus one, so input 3 is ch4, and name the codec. The transportmode
// query appears only for ISAPI over TCP. Options print in name order, with timestamp=rtcp added
// when none was given.
const UrlCase kCases[] = {
    {"IsapiMainDefaultPort", "", 1, 554, Isapi(),
     "rtsp://10.1.2.3/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp", "554", StreamSchemeRtspTcp, false},
    {"IsapiPortNotYetKnown", "", 1, 0, Isapi(),
     "rtsp://10.1.2.3/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp", "0", StreamSchemeRtspTcp, false},
    {"IsapiOtherPort", "", 1, 8554, Isapi(),
     "rtsp://10.1.2.3:8554/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp", "8554", StreamSchemeRtspTcp,
     false},
    {"IsapiSubStream", "", 1, 554, Isapi(0, 1),
     "rtsp://10.1.2.3/Streaming/Channels/102?transportmode=unicast#timestamp=rtcp", "554", StreamSchemeRtspTcp, false},
    {"IsapiSecondInputOfBankTwo", "#bank=2", 1, 554, Isapi(1, 1, 2),
     "rtsp://10.1.2.3/Streaming/Channels/602?transportmode=unicast#bank=2&#timestamp=rtcp", "554", StreamSchemeRtspTcp,
     false},
    {"IsapiTcpKeepsTheQuery", "#transport=tcp", 1, 554, Isapi(),
     "rtsp://10.1.2.3/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp&#transport=tcp", "554",
     StreamSchemeRtspTcp, false},
    {"IsapiUdpDropsTheQuery", "#transport=udp", 1, 554, Isapi(),
     "rtsp://10.1.2.3/Streaming/Channels/101#timestamp=rtcp&#transport=udp", "554", StreamSchemeRtspUdp, false},
    {"IsapiTunnelThroughHttpPort", "#transport=rtsph", 1, 554, Isapi(),
     "rtsp://10.1.2.3/Streaming/Channels/101#timestamp=rtcp&#transport=rtsph", "8080", StreamSchemeRtspHttp, true},
    {"IsapiTunnelDefaultHttpPortInFallbackMode", "#transport=rtsph", 2, 554, Isapi(),
     "rtsp://10.1.2.3/Streaming/Channels/101#timestamp=rtcp&#transport=rtsph", "80", StreamSchemeRtspHttp, true},
    {"IsapiSecureTunnelDefaultPortInFallbackMode", "#transport=rtsphs", 2, 554, Isapi(),
     "rtsp://10.1.2.3/Streaming/Channels/101#timestamp=rtcp&#transport=rtsphs", "443", StreamSchemeRtspHttps, true},
    {"TimestampOptionIsKept", "#timestamp=server", 1, 554, Isapi(),
     "rtsp://10.1.2.3/Streaming/Channels/101?transportmode=unicast#timestamp=server", "554", StreamSchemeRtspTcp,
     false},
    {"LegacyCameraSubStreamMpeg4", "", 1, 554, Legacy(hik::ApiKindLegacyCamera, 1, 1, VideoCodecMpeg4),
     "rtsp://10.1.2.3/mpeg4/ch2/sub/av_stream#timestamp=rtcp", "554", StreamSchemeRtspTcp, false},
    {"LegacyEncoderMainH264", "", 1, 554, Legacy(hik::ApiKindLegacyEncoder, 3, 0, VideoCodecH264),
     "rtsp://10.1.2.3/h.264/ch4/main/av_stream#timestamp=rtcp", "554", StreamSchemeRtspTcp, false},
    {"LegacyDomeH265", "", 1, 554, Legacy(hik::ApiKindLegacyDome, 0, 0, VideoCodecH265),
     "rtsp://10.1.2.3/h.265/ch1/main/av_stream#timestamp=rtcp", "554", StreamSchemeRtspTcp, false},
    {"LegacyMjpegForAnyOtherCodec", "", 1, 554, Legacy(hik::ApiKindLegacyCamera, 0, 0, VideoCodecJpeg),
     "rtsp://10.1.2.3/mjpeg/ch1/main/av_stream#timestamp=rtcp", "554", StreamSchemeRtspTcp, false},
    {"LegacyUdpHasNoQueryEither", "#transport=udp", 1, 554, Legacy(hik::ApiKindLegacyCamera, 0, 0, VideoCodecH264),
     "rtsp://10.1.2.3/h.264/ch1/main/av_stream#timestamp=rtcp&#transport=udp", "554", StreamSchemeRtspUdp, false},
};

// Each row's name becomes part of the test's name, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Device, StreamUrlCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(StreamUrl, EveryDeviceOptionTravelsInTheUri)
{
    transport::ContentStreamFragmentUri uri;
    BuildStreamUri(uri, Address("#osd_override=on#support=isapi#timezone=server#getparameter_override=true"), 554,
                   Isapi());
    std::string value;
    ASSERT_TRUE(uri.GetParameter("getparameter_override", value));
    EXPECT_EQ(value, "true");
    EXPECT_TRUE(uri.GetParameter("osd_override", value));
    EXPECT_TRUE(uri.GetParameter("support", value));
    EXPECT_TRUE(uri.GetParameter("timezone", value));
    // Four options come from the device; the fifth is the timestamp default that the build adds.
    EXPECT_EQ(uri.Parameters().size(), 5u);
}

TEST(StreamUrl, RebuildingForgetsAnEarlierTransportAndOptions)
{
    transport::ContentStreamFragmentUri uri;
    BuildStreamUri(uri, Address("#transport=udp#timestamp=server"), 554, Isapi());
    ASSERT_EQ(uri.streamScheme, StreamSchemeRtspUdp);
    // The same URI object is used again, so the UDP scheme, the explicit flag and timestamp=server
    // would all show below if the second build didn't reset them.
    BuildStreamUri(uri, Address(""), 554, Isapi());
    EXPECT_EQ(uri.streamScheme, StreamSchemeRtspTcp);
    EXPECT_FALSE(uri.IsTransportExplicit());
    EXPECT_EQ(uri.ToString(), "rtsp://10.1.2.3/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp");
}

TEST(StreamUrl, AnExplicitTunnelPortWinsOverTheHttpPort)
{
    // No device option names a tunnel port; one the URI already holds (from the session's own
    // options) still decides where the tunnel goes.
    transport::ContentStreamFragmentUri uri;
    // Set before the build and must outlast it; otherwise the address's port 8080 would be used.
    uri.tunnelPort = 8443;
    EXPECT_TRUE(BuildStreamUri(uri, Address("#transport=rtsphs"), 554, Isapi()));
    EXPECT_EQ(uri.port, "8443");
}

TEST(StreamUrl, CredentialsNeverReachTheText)
{
    transport::ContentStreamFragmentUri uri;
    // The credentials are put in before the build, which has to leave them in their fields and
    // keep them out of the printed text.
    uri.user = "admin";
    uri.password = "pa:ss@word";
    BuildStreamUri(uri, Address("#transport=rtsph"), 554, Isapi());
    EXPECT_EQ(uri.user, "admin") << "the session still authenticates";
    EXPECT_EQ(uri.password, "pa:ss@word");
    EXPECT_EQ(uri.ToString().find("pa:ss"), std::string::npos);
    EXPECT_EQ(StreamUrlForLog(uri).find("admin"), std::string::npos);

    // A host text that itself carries credentials (typed into the host's address field).
    transport::ContentStreamFragmentUri typed;
    // The password part contains '/' and '#', which normally end the host. The host therefore has
    // to be found after the '@', not by cutting at the first separator.
    BuildStreamUri(typed, Address("", 1, 80, "admin:se/cr#et@10.9.8.7"), 554, Isapi());
    EXPECT_EQ(StreamUrlForLog(typed), "rtsp://10.9.8.7/Streaming/Channels/101?transportmode=unicast#timestamp=rtcp");
}

// Everything between "://" and the last '@' is removed in the third case, where the password
// itself contains '@', '/', '?' and '#'; stopping at the first '@' would leave "ss/w?o#rd"
// visible. Text without a scheme is returned unchanged.
TEST(StreamUrl, RedactsUserInformation)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtsp://user:pw@host/x", "rtsp://host/x"},
        {"rtsp://user@host:554/x?y=1#a=b", "rtsp://host:554/x?y=1#a=b"},
        {"rtsp://us:p@ss/w?o#rd@host/path", "rtsp://host/path"},
        {"rtsp://host/path#a=b", "rtsp://host/path#a=b"},
        {"http://[::1]:80/", "http://[::1]:80/"},
        {"no scheme user:pw@host", "no scheme user:pw@host"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactUrlCredentials(c.in), c.out) << c.in;
}

TEST(StreamUrl, RedactsEveryUrlInAText)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"DESCRIBE rtsp://u:p@h/x failed", "DESCRIBE rtsp://h/x failed"},
        {"from rtsp://a:b@h1/x to 'http://c:d@h2:80/y' <rtsp://e@h3>",
         "from rtsp://h1/x to 'http://h2:80/y' <rtsp://h3>"},
        {"mail user@example.com at rtsp://host/x", "mail user@example.com at rtsp://host/x"},
        {"rtsp://u:p@", "rtsp://"},
        {"no url here", "no url here"},
        {"://@", "://"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactUrlsInText(c.in), c.out) << c.in;
}

} // namespace
