// H.264 with audio through the RTSP-over-HTTP tunnel of the GStreamer server, with Digest: over
// rtsph straight to the server, and over rtsphs through a TLS front whose certificate a test CA
// signed (verification on, host checked). The host's frames decode cleanly and carry the tone.

#include <gtest/gtest.h>

#include "tests/support/PeerProcess.h"
#include "TunnelTestSupport.h"

namespace {

using rtsptest::PacketsFor;

class TunnelGstreamer : public tunneltest::HostTest<::testing::Test> {
protected:
    // Receives until enough frames came, then checks what the host got.
    void ReceiveAndCheck(EStreamScheme scheme, int port)
    {
        ZelmarRTSPInput input(nullptr, 5, 0, 0, true);
        input.SetName(scheme == StreamSchemeRtspHttps ? "rtsphs" : "rtsph");
        // The server reads only a Content-Length POST body, which the HTTP/1.0 form gives.
        rtsptest::ConfigureInput(input, port, "h264_pcmu", scheme, user, password, "#http=true");
        std::vector<ZelmarRTSPInput*> inputs{&input};
        auto video = [&] { return PacketsFor(host.Packets(), 1, rtsptest::VideoAddress(5, 0)); };
        auto audio = [&] { return PacketsFor(host.Packets(), 2, rtsptest::AudioAddress(5, 0)); };
        bool complete = loop.RunUntil(inputs, 300, 30.0, [&] { return video().size() >= 25 && audio().size() >= 60; });
        EXPECT_TRUE(complete) << video().size() << " video, " << audio().size() << " audio frames";
        EXPECT_EQ(input.GetTransport() ? std::string(input.GetTransport()->GetName()) : "", "CurlTransport");
        input.Stop();

        auto frames = video();
        if (frames.empty()) {
            for (const auto& line : host.LogLines())
                printf("LOG %s\n", line.c_str());
        }
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().Byte(50), FrameTypeI);
        EXPECT_EQ(rtsptest::DecodeErrors(rtsptest::Concatenate(frames), "h264"), "");
        std::string errors;
        std::vector<int16_t> samples =
            rtsptest::DecodeAudio(rtsptest::Concatenate(audio()), "-f mulaw -ar 8000 -ac 1", &errors);
        EXPECT_EQ(errors, "");
        if (samples.size() > 4000)
            samples.erase(samples.begin(), samples.begin() + 2000);
        EXPECT_GT(rtsptest::ToneShare(samples, 440.0, 8000.0), 0.5);
        if (HasFailure()) {
            for (const auto& line : host.LogLines())
                printf("LOG %s\n", line.c_str());
        }
        for (const auto& line : host.LogLines())
            EXPECT_EQ(line.find(password), std::string::npos) << line;
    }

    rtsptest::ServerProcess server;
    const std::string user = "viewer";
    const std::string password = "tun:nel@pw";
};

TEST_F(TunnelGstreamer, RtsphWithDigest)
{
    ASSERT_TRUE(server.Start({"--auth", "digest", "--user", user, "--password", password}));
    ReceiveAndCheck(StreamSchemeRtspHttp, server.Port());
}

TEST_F(TunnelGstreamer, RtsphsThroughTlsWithTestCa)
{
    tunneltest::TestCertificates tls;
    ASSERT_TRUE(tls.Make());
    ASSERT_TRUE(server.Start({"--auth", "digest", "--user", user, "--password", password}));
    PeerProcess front({"/usr/bin/python3", std::string(TORVANE_SOURCE_DIR) + "/tools/rtspserver/tls_front.py", tls.cert,
                       tls.key, std::to_string(server.Port())});
    ASSERT_GT(front.port(), 0);
    ipcam::SetHttpsCaFile(tls.ca);
    ReceiveAndCheck(StreamSchemeRtspHttps, front.port());
}

} // namespace
