// The tunnel against a scripted tunnel server, for what the GStreamer server cannot show: chunked
// POST bodies, a 401 on the GET with Digest and with Basic, a redirect of the GET, '$' frames and
// replies split across writes and chunks, a GET that closes mid-stream and a POST that fails midway,
// over rtsph and rtsphs. Each case ends in frames that decode cleanly, the failures after a reconnect.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/PeerProcess.h"
#include "TunnelTestSupport.h"

namespace {

using rtsptest::PacketsFor;

struct PeerCase {
    const char* scenario;
    EStreamScheme scheme;
    const char* fragment;
    std::vector<std::string> expected; // lines the peer must have logged
    const char* fault;                 // the peer's line when it broke the tunnel; null when it does not
};

const PeerCase kCases[] = {
    {"chunked", StreamSchemeRtspHttp, "", {"GET /stream HTTP/1.1", "POST /stream chunked", "RTSP PLAY"}, nullptr},
    {"plain", StreamSchemeRtspHttp, "#http=true", {"GET /stream HTTP/1.0", "POST /stream length=32767"}, nullptr},
    // The POST is challenged too: Digest sends an empty probe first, then the whole body again.
    {"digest",
     StreamSchemeRtspHttp,
     "",
     {"AUTH digest ok", "POST /stream length=32767 auth=yes", "RTSP PLAY"},
     nullptr},
    {"basic", StreamSchemeRtspHttp, "", {"AUTH basic ok", "POST /stream length=32767 auth=yes", "RTSP PLAY"}, nullptr},
    {"redirect", StreamSchemeRtspHttp, "", {"GET /moved", "POST /moved", "RTSP PLAY"}, nullptr},
    {"split", StreamSchemeRtspHttp, "", {"POST /stream chunked", "RTSP PLAY"}, nullptr},
    {"getclose", StreamSchemeRtspHttp, "", {"CLOSE GET"}, "CLOSE GET"},
    {"postfail", StreamSchemeRtspHttp, "", {"FAIL POST"}, "FAIL POST"},
    {"chunked", StreamSchemeRtspHttps, "", {"GET /stream HTTP/1.1", "POST /stream chunked", "RTSP PLAY"}, nullptr},
    {"digest", StreamSchemeRtspHttps, "", {"AUTH digest ok", "RTSP PLAY"}, nullptr},
};

class TunnelPeerRefused : public tunneltest::HostTest<::testing::Test> { };

void PrintTo(const PeerCase& c, std::ostream* out)
{
    *out << c.scenario;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class TunnelPeer : public tunneltest::HostTest<::testing::TestWithParam<PeerCase>> {
protected:
};

TEST_P(TunnelPeer, EndsInFrames)
{
    const PeerCase& c = GetParam();
    const bool secure = c.scheme == StreamSchemeRtspHttps;
    tunneltest::TestCertificates tls;
    std::vector<std::string> argv = {"/usr/bin/python3", tunneltest::PeerScript("tunnel_peer.py"),
                                     "--scenario",       c.scenario,
                                     "--user",           "cam",
                                     "--password",       "p@ss:word"};
    std::string log = rtsptest::TempPath(std::string("peer_") + c.scenario + ".log");
    argv.insert(argv.end(), {"--log", log});
    if (secure) {
        ASSERT_TRUE(tls.Make());
        argv.insert(argv.end(), {"--tls", tls.cert, tls.key});
        ipcam::SetHttpsCaFile(tls.ca);
    }
    PeerProcess peer(argv);
    ASSERT_GT(peer.port(), 0);

    ZelmarRTSPInput input(nullptr, 7, 0, 0, true);
    input.SetName(c.scenario);
    rtsptest::ConfigureInput(input, peer.port(), "stream", c.scheme, "cam", "p@ss:word", c.fragment);
    std::vector<ZelmarRTSPInput*> inputs{&input};
    auto video = [&] { return PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(7, 0)); };
    auto audio = [&] { return PacketsFor(host.Packets(), 2, rtsptest::AudioAddress(7, 0)); };

    EXPECT_TRUE(loop.RunUntil(inputs, 1, 20.0, [&] { return video().size() >= 12; })) << video().size();
    if (c.fault) {
        // The fault comes after some frames; the session must build a new tunnel and go on.
        EXPECT_TRUE(loop.RunUntil(inputs, 1, 15.0, [&] { return ReadAll(log).find(c.fault) != std::string::npos; }));
        EXPECT_TRUE(loop.RunUntil(inputs, 1, 30.0, [&] { return Occurrences(ReadAll(log), "GET /stream") >= 2; }))
            << "no new tunnel";
        size_t before = video().size();
        EXPECT_TRUE(loop.RunUntil(inputs, 1, 30.0, [&] { return video().size() >= before + 12; }))
            << "no frames through the new tunnel";
    }
    input.Stop();
    std::string events = ReadAll(log);
    for (const std::string& line : c.expected)
        EXPECT_NE(events.find(line), std::string::npos) << line;
    EXPECT_EQ(events.find("AUTH digest bad"), std::string::npos);
    EXPECT_EQ(events.find("AUTH basic bad"), std::string::npos);

    auto frames = video();
    EXPECT_GE(frames.size(), 12u);
    if (!frames.empty()) {
        EXPECT_EQ(frames.front().Byte(50), FrameTypeI);
        EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(frames), "h264"), "");
    }
    EXPECT_GE(audio().size(), 5u);
    if (HasFailure()) {
        printf("PEER\n%s\n", events.c_str());
        for (const auto& line : host.LogLines())
            printf("LOG %s\n", line.c_str());
    }
    unlink(log.c_str());
}

// Tunnels that must not come up: a secure tunnel redirected to http never goes there, wrong
// credentials are refused. Each attempt fails with a report, and a new attempt follows.
struct RefusedCase {
    const char* scenario;
    EStreamScheme scheme;
    const char* password;
    const char* never;  // what the peer must not log
    const char* report; // what the input's log must show
};

const RefusedCase kRefused[] = {
    {"downgrade", StreamSchemeRtspHttps, "pw", "/moved", "[1]"},
    {"digest", StreamSchemeRtspHttp, "wrong", "AUTH digest ok", "[401]"},
    {"basic", StreamSchemeRtspHttp, "wrong", "AUTH basic ok", "[401]"},
};

TEST_F(TunnelPeerRefused, EachAttemptFailsAndAnotherFollows)
{
    tunneltest::TestCertificates tls;
    ASSERT_TRUE(tls.Make());
    ipcam::SetHttpsCaFile(tls.ca);
    uint32_t device = 20;
    for (const RefusedCase& c : kRefused) {
        SCOPED_TRACE(c.scenario);
        std::string log = rtsptest::TempPath(std::string("refused_") + c.scenario + ".log");
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         tunneltest::PeerScript("tunnel_peer.py"),
                                         "--scenario",
                                         c.scenario,
                                         "--user",
                                         "cam",
                                         "--password",
                                         "right",
                                         "--log",
                                         log};
        if (c.scheme == StreamSchemeRtspHttps)
            argv.insert(argv.end(), {"--tls", tls.cert, tls.key});
        PeerProcess peer(argv);
        ASSERT_GT(peer.port(), 0);
        ZelmarRTSPInput input(nullptr, device, 0, 0, true);
        input.SetName(c.scenario);
        rtsptest::ConfigureInput(input, peer.port(), "stream", c.scheme, "cam", c.password);
        std::vector<ZelmarRTSPInput*> inputs{&input};
        size_t logged = host.LogLines().size();
        EXPECT_TRUE(loop.RunUntil(inputs, 1, 20.0, [&] { return Occurrences(ReadAll(log), "cookie=") >= 3; }));
        input.Stop();
        std::string events = ReadAll(log);
        EXPECT_EQ(events.find(c.never), std::string::npos) << events;
        EXPECT_TRUE(PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(device, 0)).empty());
        bool told = false;
        std::vector<std::string> lines = host.LogLines();
        for (size_t i = logged; i < lines.size(); ++i)
            told |= lines[i].find(c.report) != std::string::npos;
        EXPECT_TRUE(told) << c.report;
        if (!told)
            for (size_t i = logged; i < lines.size(); ++i)
                printf("LOG %s\n", lines[i].c_str());
        if (!told)
            printf("%s\n", events.c_str());
        for (const auto& line : lines)
            EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
        unlink(log.c_str());
        ++device;
    }
}

// A device's input owns its session and only notes transport errors, so a tunnel that the server
// refuses before it came up must end the try by itself, not wait out the session's idle time-out.
// The seconds clock stands still: the try ends without it, and the next comes at the policy's step.
TEST_F(TunnelPeerRefused, ATunnelRefusedBeforeItCameUpEndsTheTryWithoutTheIdleTimeOut)
{
    struct NotingListener : ipcam::IErrorStatus {
        void OnTransportError(int32_t, const std::string&) override { ++errors; }
        void OnTransportStatus(uint32_t, int32_t) override { }
        int errors = 0;
    } listener;
    const std::string log = rtsptest::TempPath("refused_forbidden.log");
    PeerProcess peer(
        {"/usr/bin/python3", tunneltest::PeerScript("tunnel_peer.py"), "--scenario", "forbidden", "--log", log});
    ASSERT_GT(peer.port(), 0);
    ZelmarRTSPInput input(&listener, 30, 0, 0, true);
    input.SetName("forbidden");
    int64_t now = 1700000000;
    input.SetSecondsClock([&now] { return now; });
    rtsptest::ConfigureInput(input, peer.port(), "stream", StreamSchemeRtspHttp, "cam", "pw");
    std::vector<ZelmarRTSPInput*> inputs{&input};
    auto gets = [&] { return Occurrences(ReadAll(log), "GET /stream"); };

    EXPECT_TRUE(loop.RunUntil(inputs, 60, 10.0, [&] { return gets() >= 1 && !input.HasClient(); }))
        << "the refused try still waits";
    EXPECT_GE(listener.errors, 1) << "the refusal was told";
    loop.RunUntil(inputs, 60, 0.3, [] { return false; });
    EXPECT_EQ(gets(), 1u) << "the next try waits for the retry policy";
    now += 15;
    EXPECT_TRUE(loop.RunUntil(inputs, 60, 10.0, [&] { return gets() >= 2; })) << "no try at the policy's step";
    input.Stop();
    unlink(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TunnelPeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) {
                             return std::string(info.param.scenario) +
                                    (info.param.scheme == StreamSchemeRtspHttps ? "_rtsphs" : "_rtsph");
                         });

} // namespace
