// Whole streams from GStreamer's RTSP server over UDP and over TCP interleaving, received by the
// RTP sources the subsessions make, framed as elementary streams and decoded by ffmpeg.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"
#include "RtspClientFixture.h"
#include "RtpTestSupport.h"
#include "tests/support/TempFolder.h"

namespace {

// Streams a pair of video and audio from a Python RTSP server to the client, collects what arrives
// and lets ffmpeg judge it: the test passes when the decoder reports no errors. One client goes
// through DESCRIBE, SETUP for both subsessions, PLAY and TEARDOWN, and the collectors are started
// before PLAY. The codec name taken from the session selects, through codecInfo, both the framing
// used while collecting and the input options used while decoding, so the two have to agree.
// Streams with a launch line go to a second server script, the others to the shared one.
struct Scenario {
    const char* video;
    const char* audio;
    bool udp;
    // When set, a run ends only after both streams have also delivered a synchronized unit;
    // otherwise the unit counts alone are enough.
    bool waitForRtcp;
};

// Streams the shared test server does not offer in a form this GStreamer can send: served from a
// launch line of our own. MPEG-4 comes from a clip made by ffmpeg, since avenc_mpeg4 here gives
// its pictures no timestamps and a synchronised server never sends them.
std::string customLaunch(const std::string& video, const std::string& clipDir)
{
    // Both launch lines continue this audio branch after its trailing "! ". Its 8000 Hz mono has
    // to match the "-ar 8000 -ac 1" that codecInfo gives for L16 and G726-32.
    const std::string audio = "audiotestsrc is-live=1 wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! ";
    if (video == "jpeg-custom")
        return "( videotestsrc is-live=1 ! video/x-raw,width=320,height=240,framerate=25/1,format=I420 ! "
               "jpegenc ! rtpjpegpay name=pay0 pt=26 " +
               audio + "audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay name=pay1 pt=97 )";
    // The pipeline reads clip.avi from clipDir, so the clip must be complete before the server is
    // started.
    if (video == "mpeg4-custom")
        return "( filesrc location=" + clipDir +
               "/clip.avi ! avidemux ! mpeg4videoparse config-interval=-1 ! "
               "rtpmp4vpay name=pay0 pt=96 max-ptime=1 " +
               audio + "audioconvert ! avenc_g726 bitrate=32000 ! rtpg726pay name=pay1 pt=98 force-aal2=false )";
    // An empty line tells the test to use the shared server instead.
    return "";
}

struct CodecInfo {
    Framing framing;
    // Raw streams such as PCM carry no header that states rate or channels, so these options have
    // to supply them.
    const char* ffmpegInput;
};

CodecInfo codecInfo(const std::string& codec)
{
    if (codec == "H264")
        return {Framing::AnnexB, "-f h264"};
    if (codec == "H265")
        return {Framing::AnnexB, "-f hevc"};
    if (codec == "JPEG")
        return {Framing::Concat, "-f mjpeg"};
    if (codec == "MP4V-ES")
        return {Framing::Concat, "-f m4v"};
    if (codec == "PCMU")
        return {Framing::Concat, "-f mulaw -ar 8000 -ac 1"};
    if (codec == "PCMA")
        return {Framing::Concat, "-f alaw -ar 8000 -ac 1"};
    // L16 samples travel in network byte order, hence the big-endian input format.
    if (codec == "L16")
        return {Framing::Concat, "-f s16be -ar 8000 -ac 1"};
    // 32000 bit/s over 8000 samples/s makes 4 bits a sample, hence code_size 4.
    if (codec == "G726-32")
        return {Framing::Concat, "-f g726le -code_size 4 -ar 8000 -ac 1"};
    // AAC frames arrive without headers of their own; the ADTS framing supplies the ones ffmpeg's
    // aac input looks for.
    if (codec == "MPEG4-GENERIC")
        return {Framing::Adts, "-f aac"};
    return {Framing::Concat, ""};
}

// Returns an empty string on success. A decoder can end quietly without output, so fewer than one
// decoded frame counts as an error as well; the count is text, and atoi turns an empty one into 0.
std::string decodeErrors(const Bytes& stream, const char* input)
{
    DecodeReport report = decodeStream(stream, input);
    std::string errors = report.errors;
    if (atoi(report.frames.c_str()) < 1)
        errors += "no frames decoded: " + report.frames;
    // Bounds the failure message: 900 characters are cut to 600, shorter texts stay whole.
    if (errors.size() > 600)
        errors.resize(600);
    return errors;
}

class RtspStreams : public RtspClientFixture, public ::testing::WithParamInterface<Scenario> { };

TEST_P(RtspStreams, DecodeAfterReception)
{
    const Scenario s = GetParam();
    // Declared before the server, so it is destroyed after it and the folder object outlives the
    // process that reads the clip.
    testsupport::TempFolder clips("rtp_clip");
    ASSERT_TRUE(clips.Ok());
    const std::string clipDir = clips.Path();
    std::string launch = customLaunch(s.video, clipDir);
    if (std::string(s.video) == "mpeg4-custom") {
        std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 8 "
                                       "-c:v mpeg4 -g 25 -f avi ") +
                           clipDir + "/clip.avi";
        // system() returns once ffmpeg has ended, so the file is finished when the server opens
        // it. Eight seconds at 25 pictures a second give 200 pictures, well above the 50 units
        // awaited below.
        ASSERT_EQ(system(make.c_str()), 0);
    }
    std::vector<std::string> argv =
        launch.empty() ? std::vector<std::string>{"/usr/bin/python3",
                                                  std::string(TORVANE_SOURCE_DIR) + "/tools/rtspserver/serve.py",
                                                  "--video",
                                                  s.video,
                                                  "--audio",
                                                  s.audio}
                       : std::vector<std::string>{"/usr/bin/python3",
                                                  std::string(TORVANE_SOURCE_DIR) + "/tests/compat/data/rtp_serve.py",
                                                  "--launch", launch};
    PeerProcess server(argv);
    ASSERT_GT(server.port(), 0);
    makeClient(server.port(), "test", s.udp);
    client->sendDescribeCommand(onResponse);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    ASSERT_EQ(responses()[0].code, 0) << responses()[0].text;
    // The text of the DESCRIBE response is the SDP from which the subsessions are made.
    session = transport::TransportMediaSession::createNew(*env, transport, responses()[0].text.c_str());
    ASSERT_NE(session, nullptr);

    MediaSubsessionIterator it(*session);
    std::vector<MediaSubsession*> subs;
    while (MediaSubsession* sub = it.next())
        subs.push_back(sub);
    ASSERT_EQ(subs.size(), 2u);
    // A running total, not a number of further responses: 1 after DESCRIBE, 2 and 3 after the two
    // SETUPs, 4 after PLAY and 5 after TEARDOWN.
    std::size_t expected = 1;
    for (MediaSubsession* sub : subs) {
        ASSERT_TRUE(sub->initiate()) << sub->codecName() << ": " << env->getResultMsg();
        // The last argument asks for TCP interleaving and is taken from the transport, so SETUP
        // matches the connection made by makeClient.
        client->sendSetupCommand(*sub, onResponse, False, transport->IsStreamTcp());
        ASSERT_TRUE(awaitResponses(++expected));
        ASSERT_EQ(responses().back().code, 0) << responses().back().text;
        ASSERT_TRUE(static_cast<transport::TransportMediaSubsession*>(sub)->Register());
    }
    std::vector<std::unique_ptr<UnitCollector>> collectors;
    for (MediaSubsession* sub : subs) {
        ASSERT_NE(sub->readSource(), nullptr);
        collectors.emplace_back(
            new UnitCollector(sub->readSource(), codecInfo(sub->codecName()).framing, sub->rtpTimestampFrequency()));
        // Started before PLAY is sent, so a reader is already waiting when the first packets
        // arrive.
        collectors.back()->start();
    }
    client->sendPlayCommand(*session, onResponse);
    ASSERT_TRUE(awaitResponses(++expected));
    ASSERT_EQ(responses().back().code, 0) << responses().back().text;

    // Relies on the SDP listing video before audio, since the collectors follow the order of subs.
    UnitCollector& video = *collectors[0];
    UnitCollector& audio = *collectors[1];
    // About two seconds of media; with RTCP the first sender report (a few seconds in) must arrive.
    bool done = runUntil(
        [&] {
            bool enough = video.units >= 50 && audio.units >= 10;
            if (!s.waitForRtcp)
                return enough;
            return enough && video.synchronized > 0 && audio.synchronized > 0;
        },
        20000);
    // Used only for the failure text; if the cast gives null, the message shows zeros.
    auto* rtpVideo = dynamic_cast<MultiFramedRTPSource*>(subs[0]->rtpSource());
    EXPECT_TRUE(done) << "packets " << (rtpVideo ? rtpVideo->packetsAccepted() : 0) << " malformed "
                      << (rtpVideo ? rtpVideo->packetsMalformed() : 0) << " video " << video.units << " (synchronized "
                      << video.synchronized << "), audio " << audio.units << " (synchronized " << audio.synchronized
                      << ")";
    if (s.waitForRtcp) {
        EXPECT_TRUE(subs[0]->rtpSource()->hasBeenSynchronizedUsingRTCP());
    }
    client->sendTeardownCommand(*session, onResponse);
    // The result is not checked, because the media to be judged has already been collected.
    awaitResponses(++expected);

    for (std::size_t i = 0; i < subs.size(); ++i) {
        SCOPED_TRACE(subs[i]->codecName());
        // Packets are taken as they come: a few buffers serve the whole stream.
        auto* rtp = dynamic_cast<MultiFramedRTPSource*>(subs[i]->rtpSource());
        ASSERT_NE(rtp, nullptr);
        EXPECT_LE(rtp->reorderQueue().buffersMade(), 4u);
        if (std::string(subs[i]->codecName()) == "MP4V-ES") {
            // The stream's configuration travels in the SDP; a receiver puts it first.
            std::string hex = subs[i]->fmtp_config();
            Bytes config;
            // Two hex digits make one byte, so "000001b0" becomes 00 00 01 b0. The bound k + 1
            // leaves out a single digit at the end and copes with an empty string.
            for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
                config.push_back(uint8_t(std::stoi(hex.substr(k, 2), nullptr, 16)));
            EXPECT_FALSE(config.empty());
            collectors[i]->stream.insert(collectors[i]->stream.begin(), config.begin(), config.end());
        }
        EXPECT_EQ(collectors[i]->truncated, 0u);
        // Loopback loses nothing; over TCP nothing can be lost at all.
        EXPECT_EQ(collectors[i]->discontinuities, 0u);
        EXPECT_EQ(decodeErrors(collectors[i]->stream, codecInfo(subs[i]->codecName()).ffmpegInput), "");
    }
}

// Seven stream pairs, each run over UDP and over TCP. Only the h264 and aac pair waits for RTCP,
// which keeps the other runs short.
INSTANTIATE_TEST_SUITE_P(
    Peers, RtspStreams,
    ::testing::Values(Scenario{"h264", "aac", true, true}, Scenario{"h264", "aac", false, true},
                      Scenario{"h265", "pcma", true, false}, Scenario{"h265", "pcma", false, false},
                      Scenario{"h264", "l16", true, false}, Scenario{"h264", "l16", false, false},
                      Scenario{"h265", "g726", true, false}, Scenario{"h265", "g726", false, false},
                      Scenario{"h264", "pcmu", true, false}, Scenario{"h264", "pcmu", false, false},
                      Scenario{"jpeg-custom", "l16", true, false}, Scenario{"jpeg-custom", "l16", false, false},
                      Scenario{"mpeg4-custom", "g726", true, false}, Scenario{"mpeg4-custom", "g726", false, false}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
        // GoogleTest wants unique names of letters, digits and underscores: "jpeg-custom" with
        // "l16" over UDP becomes jpeg_custom_l16_Udp. The transport suffix keeps the two runs of a
        // pair apart.
        std::string n = std::string(info.param.video) + "_" + info.param.audio + (info.param.udp ? "_Udp" : "_Tcp");
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

} // namespace
