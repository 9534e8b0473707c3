#include <gtest/gtest.h>

#include "rtsp/StreamUri.h"

using transport::ContentStreamFragmentUri;
using transport::YxContentStreamUri;

namespace {

ContentStreamFragmentUri makeUri(char const* scheme, char const* host, char const* port, char const* path)
{
    ContentStreamFragmentUri uri;
    uri.scheme = scheme;
    uri.host = host;
    uri.port = port;
    uri.path = path;
    return uri;
}

} // namespace

TEST(StreamUriScheme, TextsAndValues)
{
    YxContentStreamUri uri;
    struct Case {
        int value;
        char const* written;
    };
    Case const cases[] = {{0, "rtsphs"}, {1, "rtsp"},  {2, "rtspu"},  {3, "rtspt"},  {4, "http"},
                          {5, "rtsphs"}, {6, "rtsph"}, {7, "rtsphs"}, {42, "rtsphs"}};
    for (auto const& c : cases) {
        EXPECT_EQ(uri.SchemeToString(static_cast<EStreamScheme>(c.value)), c.written) << c.value;
    }
    struct Read {
        char const* text;
        int value;
    };
    Read const reads[] = {{"rtsp", 1},  {"rtspu", 2},  {"udp", 2},  {"rtspt", 3}, {"tcp", 3}, {"http", 4},
                          {"rtsph", 6}, {"rtsphs", 7}, {"RTSP", 0}, {"TCP", 0},   {"", 0},    {"https", 0}};
    for (auto const& r : reads)
        EXPECT_EQ(uri.StringToScheme(r.text), r.value) << r.text;
}

TEST(StreamUriScheme, Predicates)
{
    YxContentStreamUri uri;
    struct Case {
        EStreamScheme s;
        bool secure, tunnel, tcp;
    };
    Case const cases[] = {{StreamSchemeNone, false, false, false},    {StreamSchemeRtsp, false, false, false},
                          {StreamSchemeRtspUdp, false, false, false}, {StreamSchemeRtspTcp, false, false, true},
                          {StreamSchemeHttp, false, false, false},    {StreamSchemeRtspHttp, false, true, true},
                          {StreamSchemeRtspHttps, true, true, true}};
    for (auto const& c : cases) {
        uri.streamScheme = c.s;
        EXPECT_EQ(uri.IsSecure(), c.secure) << c.s;
        EXPECT_EQ(uri.IsHttpTunnel(), c.tunnel) << c.s;
        EXPECT_EQ(uri.IsStreamTcp(), c.tcp) << c.s;
    }
}

TEST(StreamUriFragment, TransportAndTunnelPort)
{
    ContentStreamFragmentUri uri;
    EXPECT_EQ(uri.ParseFragment("transport=TCP&#tunnelport=8080"), 0);
    EXPECT_EQ(uri.streamScheme, StreamSchemeRtspTcp);
    EXPECT_TRUE(uri.IsTransportExplicit());
    EXPECT_EQ(uri.tunnelPort, 8080);
    ASSERT_EQ(uri.Parameters().size(), 2u);
    EXPECT_EQ(uri.Parameters().at("transport"), "TCP");
    EXPECT_EQ(uri.Parameters().at("tunnelport"), "8080");
}

TEST(StreamUriFragment, MalformedPiecesAreSkipped)
{
    ContentStreamFragmentUri uri;
    uri.ParseFragment("a=b=c&#x&#=v&#k=");
    ASSERT_EQ(uri.Parameters().size(), 2u);
    EXPECT_EQ(uri.Parameters().at(""), "v");
    EXPECT_EQ(uri.Parameters().at("k"), "");
}

TEST(StreamUriFragment, LaterOptionWinsAndEmptyFragmentKeepsScheme)
{
    ContentStreamFragmentUri uri;
    uri.ParseFragment("transport=rtsp&transport=udp");
    EXPECT_EQ(uri.streamScheme, StreamSchemeRtspUdp);
    EXPECT_EQ(uri.Parameters().at("transport"), "udp");

    uri.tunnelPort = 99;
    uri.ParseFragment("");
    EXPECT_TRUE(uri.Parameters().empty());
    EXPECT_EQ(uri.streamScheme, StreamSchemeRtspUdp);
    EXPECT_EQ(uri.tunnelPort, 99);
}

TEST(StreamUriFragment, UnknownTransportAndOddTunnelPorts)
{
    ContentStreamFragmentUri uri;
    uri.streamScheme = StreamSchemeRtsp;
    uri.ParseFragment("transport=carrier-pigeon");
    EXPECT_EQ(uri.streamScheme, StreamSchemeNone);
    EXPECT_TRUE(uri.IsTransportExplicit());

    struct Case {
        char const* value;
        uint16_t port;
    };
    Case const cases[] = {{"abc", 0}, {"65536", 0}, {"65537", 1}, {"443x", 443}, {"", 0}};
    for (auto const& c : cases) {
        uri.ParseFragment(std::string("tunnelport=") + c.value);
        EXPECT_EQ(uri.tunnelPort, c.port) << c.value;
    }
    // Keys other than transport and tunnelport are exact: TunnelPort sets nothing.
    uri.tunnelPort = 7;
    uri.ParseFragment("bc_AUDIO=supported");
    EXPECT_EQ(uri.tunnelPort, 7);
    std::string v;
    EXPECT_FALSE(uri.GetParameter("bc_audio", v));
}

TEST(StreamUriFragment, WrittenFormReadsBack)
{
    ContentStreamFragmentUri uri = makeUri("rtsp", "10.0.0.5", "554", "Streaming/Channels/101");
    uri.ParseFragment("timestamp=rtcp&#bc_audio=supported&#a=1");
    std::string text = uri.ToString();
    EXPECT_EQ(text, "rtsp://10.0.0.5/Streaming/Channels/101#a=1&#bc_audio=supported&#timestamp=rtcp");
    ContentStreamFragmentUri again;
    again.ParseFragment(text.substr(text.find('#') + 1));
    EXPECT_EQ(again.Parameters(), uri.Parameters());
}

TEST(StreamUriFragment, ClearKeepsOptions)
{
    ContentStreamFragmentUri uri = makeUri("rtsp", "h", "1234", "p");
    uri.ParseFragment("stream=2");
    uri.tunnelPort = 5;
    uri.embedPort = 1;
    uri.embedCredentials = 1;
    uri.Clear();
    EXPECT_TRUE(uri.host.empty());
    EXPECT_TRUE(uri.port.empty());
    EXPECT_EQ(uri.tunnelPort, 0);
    EXPECT_FALSE(uri.embedPort);
    EXPECT_FALSE(uri.embedCredentials);
    EXPECT_EQ(uri.Parameters().size(), 1u);
}

TEST(StreamUriText, ToStringPorts)
{
    struct Case {
        char const* port;
        EStreamScheme scheme;
        char const* expected;
    };
    Case const cases[] = {
        {"554", StreamSchemeRtspTcp, "rtsp://cam/live"},   {"80", StreamSchemeRtspTcp, "rtsp://cam/live"},
        {"0", StreamSchemeRtspTcp, "rtsp://cam/live"},     {"8554", StreamSchemeRtspTcp, "rtsp://cam:8554/live"},
        {"8554", StreamSchemeRtspHttp, "rtsp://cam/live"}, {"8554", StreamSchemeRtspHttps, "rtsp://cam/live"},
    };
    for (auto const& c : cases) {
        ContentStreamFragmentUri uri = makeUri("rtsp", "cam", c.port, "live");
        uri.streamScheme = c.scheme;
        EXPECT_EQ(uri.ToString(), c.expected) << c.port << " " << c.scheme;
    }
    ContentStreamFragmentUri withCredentials = makeUri("rtsp", "cam", "554", "");
    withCredentials.user = "admin";
    withCredentials.password = "secret";
    withCredentials.embedCredentials = 1;
    EXPECT_EQ(withCredentials.ToString(), "rtsp://cam");
}

TEST(StreamUriText, BuildUriString)
{
    struct Case {
        EStreamScheme scheme;
        char const* port;
        uint16_t tunnel;
        bool embedPort;
        char const* expected;
    };
    Case const cases[] = {
        {StreamSchemeRtspHttps, "0", 0, true, "rtsp://cam:554/p"},
        {StreamSchemeRtspHttps, "0", 0, false, "rtsp://cam/p"},
        {StreamSchemeRtspHttp, "8554", 8080, true, "rtsp://cam:8080/p"},
        {StreamSchemeRtspTcp, "0", 0, true, "rtsp://cam:554/p"},
        {StreamSchemeRtspTcp, "0", 0, false, "rtsp://cam/p"},
        {StreamSchemeRtspTcp, "554", 0, true, "rtsp://cam/p"},
        {StreamSchemeRtspTcp, "80", 0, false, "rtsp://cam/p"},
        {StreamSchemeRtspTcp, "8554", 0, false, "rtsp://cam:8554/p"},
    };
    for (auto const& c : cases) {
        ContentStreamFragmentUri uri = makeUri("rtsp", "cam", c.port, "p");
        uri.streamScheme = c.scheme;
        uri.tunnelPort = c.tunnel;
        uri.embedPort = c.embedPort;
        uri.ParseFragment("x=1");
        EXPECT_EQ(uri.BuildUriString(), c.expected) << c.scheme << " " << c.port;
    }
}

TEST(StreamUriText, EmbeddedCredentialsArePercentEncoded)
{
    ContentStreamFragmentUri uri = makeUri("rtsp", "cam", "554", "p");
    uri.user = "ad min";
    uri.password = "p@ss:w/rd";
    uri.embedCredentials = 1;
    EXPECT_EQ(uri.BuildUriString(), "rtsp://ad%20min:p%40ss%3Aw%2Frd@cam/p");
}

TEST(StreamUriText, TunnelPortDefaults)
{
    YxContentStreamUri uri;
    uri.streamScheme = StreamSchemeRtspHttps;
    EXPECT_EQ(uri.GetTunnelPort(0), 443);
    uri.streamScheme = StreamSchemeRtspHttp;
    EXPECT_EQ(uri.GetTunnelPort(0), 80);
    uri.streamScheme = StreamSchemeRtspTcp;
    EXPECT_EQ(uri.GetTunnelPort(0), 80);
    EXPECT_EQ(uri.GetTunnelPort(8000), 8000);
    uri.tunnelPort = 1234;
    EXPECT_EQ(uri.GetTunnelPort(8000), 1234);
}

TEST(StreamUriText, ParseStreamAddressAndCopies)
{
    ContentStreamFragmentUri uri;
    ASSERT_EQ(uri.ParseStreamAddress("rtsp://user:p%40ss@192.168.1.2:8554/a/b#transport=udp&#x=y"), 0);
    EXPECT_EQ(uri.host, "192.168.1.2");
    EXPECT_EQ(uri.port, "8554");
    EXPECT_EQ(uri.path, "a/b");
    EXPECT_EQ(uri.user, "user");
    EXPECT_EQ(uri.password, "p@ss");
    EXPECT_EQ(uri.streamScheme, StreamSchemeRtspUdp);
    std::unique_ptr<transport::ContentStreamUri> copy = uri.Clone();
    auto* fragment = dynamic_cast<ContentStreamFragmentUri*>(copy.get());
    ASSERT_NE(fragment, nullptr);
    EXPECT_EQ(fragment->Parameters(), uri.Parameters());
    EXPECT_EQ(copy->BuildUriString(), uri.BuildUriString());
    std::string k, v;
    EXPECT_TRUE(uri.GetParameterAt(1, k, v));
    EXPECT_EQ(k, "x");
    EXPECT_FALSE(uri.GetParameterAt(2, k, v));
    EXPECT_NE(uri.ParseStreamAddress("no scheme here"), 0);
}

TEST(StreamUriOptions, BooleansAndWords)
{
    EXPECT_TRUE(transport::FragmentOptionIsTrue("1"));
    EXPECT_TRUE(transport::FragmentOptionIsTrue("TrUe"));
    EXPECT_FALSE(transport::FragmentOptionIsTrue("yes"));
    EXPECT_FALSE(transport::FragmentOptionIsTrue("0"));
    EXPECT_EQ(transport::FragmentOptionWord("  OPTIONS extra"), "OPTIONS");
    EXPECT_EQ(transport::FragmentOptionWord(""), "");
}
