// Real packets from GStreamer's payloaders, received by our RTP sources over UDP, written out as
// elementary streams and decoded by ffmpeg: any decoder complaint is a framing fault.

#include "BasicUsageEnvironment.hh"
#include "GroupsockHelper.hh"
#include "RTPPayloadJPEG.hh"
#include "H264VideoRTPSource.hh"
#include "H265VideoRTPSource.hh"
#include "JPEGVideoRTPSource.hh"
#include "MPEG4ESVideoRTPSource.hh"
#include "MPEG4GenericRTPSource.hh"
#include "SimpleRTPSource.hh"
#include "RtpTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs real GStreamer senders against the receiving code and lets ffmpeg judge the result. In the
// first test a table row names a pipeline, a source factory and an output framing; packets travel
// over loopback UDP into the source, a collector strings the units together, and the stream is
// decoded once the sender has exited. The second test uses no network: it cuts the scan out of an
// encoded JPEG, feeds it to the payload reader in hand-made packets and compares the decoded
// pictures. Both skip when gst-launch-1.0 or ffmpeg is not installed.
bool haveTool(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// The pipeline leads its own process group, so that a kill reaches every process of it.
bool spawnShell(testsupport::ChildProcess& child, const std::string& command)
{
    testsupport::ChildOptions options;
    options.pipeInput = false;
    options.captureOutput = false;
    options.quietOutput = true;
    options.quietErrors = true;
    options.ownProcessGroup = true;
    return child.Start({"/bin/sh", "-c", command}, options);
}

// One row of the table. The factory, the payload type in the pipeline, the output framing and the
// ffmpeg demuxer must agree with each other, or the decode at the end fails for reasons that have
// nothing to do with framing.
struct Case {
    const char* name;
    const char* pipeline; // up to the payloader; "! udpsink" is added
    std::function<MultiFramedRTPSource*(UsageEnvironment&, Groupsock*)> make;
    Framing out;
    const char* ffmpegInput; // demuxer options for ffmpeg
    unsigned minUnits;
    unsigned expectedBytes; // for audio: exact payload total, 0 = not checked
};

class GStreamerPeer : public ::testing::TestWithParam<Case> { };

TEST_P(GStreamerPeer, UnitsDecodeCleanly)
{
    const Case& c = GetParam();
    if (!haveTool("gst-launch-1.0") || !haveTool("ffmpeg"))
        GTEST_SKIP() << "gst-launch-1.0 or ffmpeg missing";

    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    // Port 0 lets the system pick a free port, so tests can run side by side. The number is read
    // back below for the sender's command line, hence the socket must exist before the pipeline is
    // started.
    auto gs = std::make_unique<Groupsock>(*env, Port(0));
    ASSERT_GE(gs->socketNum(), 0);
    // As the subsessions do: room for bursts while other tests load the machine.
    increaseReceiveBufferTo(*env, gs->socketNum(), 2 * 1024 * 1024);
    MultiFramedRTPSource* src = c.make(*env, gs.get());
    // AAC is encoded at 16 kHz below.
    UnitCollector collector(src, c.out, 16000);
    collector.start();

    // With exec the shell is replaced by gst-launch-1.0, so the pid and the exit status seen below
    // are the tool's own. sync=false sends buffers as they arrive; the live test sources already
    // set the pace.
    std::string cmd = std::string("exec gst-launch-1.0 -q ") + c.pipeline +
                      " ! udpsink sync=false host=127.0.0.1 port=" + std::to_string(gs->port().hostOrder());
    testsupport::ChildProcess peer;
    ASSERT_TRUE(spawnShell(peer, cmd));
    const pid_t child = peer.Pid();
    int status = 0;
    bool exited = false;
    // Bounded: the pipelines send about a second of media; 30 s covers a slow machine.
    for (int pass = 0; pass < 1500 && !exited; ++pass) {
        // One thread does both jobs: a step waits at most 20 ms for network events, then the child
        // is polled. 1500 steps of 20 ms give the 30 s ceiling.
        scheduler->SingleStep(20000);
        // WNOHANG returns 0 while the pipeline is still running, so only a reaped child ends the
        // loop.
        exited = waitpid(child, &status, WNOHANG) == child;
    }
    // The waitpid above has already collected the child, and its pid may be reused by the system,
    // so the owner object has to let go of it. A pipeline that is still running is left to
    // WaitOrKill instead.
    if (exited)
        peer.Forget();
    else
        peer.WaitOrKill(0);
    // The sender's exit does not mean that its last packets were read: some can still sit in the
    // socket buffer. These steps take them in before anything is counted.
    for (int pass = 0; pass < 10; ++pass)
        scheduler->SingleStep(10000);
    // Asserted only now because a failed ASSERT leaves the test at once, and the child must have
    // been dealt with by then.
    ASSERT_TRUE(exited) << "gst-launch-1.0 did not finish: " << cmd;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;

    // A lower bound, since parameter sets and slices are units of their own: 20 pictures can give
    // well over 20 NAL units.
    EXPECT_GE(collector.units, c.minUnits) << c.name;
    EXPECT_EQ(collector.truncated, 0u);
    // A lost packet would spoil the decode as surely as a framing fault, so loss is ruled out
    // separately.
    EXPECT_EQ(collector.discontinuities, 0u);
    EXPECT_EQ(src->packetsMalformed(), 0u);
    if (c.expectedBytes != 0) {
        EXPECT_EQ(collector.stream.size(), c.expectedBytes) << c.name;
    }

    DecodeReport decoded = decodeStream(collector.stream, c.ffmpegInput);
    EXPECT_EQ(decoded.errors, "") << c.name;
    // atoi gives 0 for text without a leading number, so a missing frame count fails here as well.
    EXPECT_GE(atoi(decoded.frames.c_str()), 1) << c.name << ": " << decoded.frames;

    // Teardown runs against the order of creation: the source reads from the groupsock, the
    // groupsock was built on the environment, and the environment on the scheduler.
    Medium::close(src);
    gs.reset();
    env->reclaim();
    delete scheduler;
}

// 20 pictures at 25 per second make 0.8 s of media. The string ends inside the caps, without a
// closing "!", so that the JPEG pipelines can still append a format to it.
const char* kVideo = "videotestsrc is-live=true num-buffers=20 ! video/x-raw,width=320,height=240,framerate=25/1";
std::string v(const char* rest)
{
    return std::string(kVideo) + " ! " + rest;
}

// Payload type 96 has to match pt=96 in the pipelines that use this factory.
MultiFramedRTPSource* h264(UsageEnvironment& e, Groupsock* g)
{
    return H264VideoRTPSource::createNew(e, g, 96);
}
MultiFramedRTPSource* h265(UsageEnvironment& e, Groupsock* g)
{
    return H265VideoRTPSource::createNew(e, g, 96);
}

// Pipelines are kept as static strings: the test table refers to them for the whole run.
const std::string kH264Fu = v("x264enc tune=zerolatency key-int-max=10 bframes=0 ! h264parse config-interval=-1 ! "
                              "rtph264pay pt=96 config-interval=0 mtu=600");
// No small mtu here: aggregate-mode=zero-latency makes the payloader bundle small units such as
// SPS and PPS into one packet, where the pipeline above forces large units apart.
const std::string kH264Stap = v("x264enc tune=zerolatency key-int-max=10 bframes=0 ! h264parse config-interval=-1 ! "
                                "rtph264pay pt=96 config-interval=0 aggregate-mode=zero-latency");
// Slices give several NAL units per picture, B pictures make timestamps run backwards in sending
// order, and mtu=400 splits the larger slices once more.
const std::string kH264Slices = v("x264enc tune=zerolatency key-int-max=10 bframes=2 sliced-threads=true threads=4 ! "
                                  "h264parse config-interval=-1 ! rtph264pay pt=96 config-interval=0 mtu=400");
const std::string kH265 =
    v("x265enc key-int-max=10 ! h265parse config-interval=-1 ! rtph265pay pt=96 config-interval=0 mtu=600");
const std::string kH265Ap = v("x265enc key-int-max=10 ! h265parse config-interval=-1 ! "
                              "rtph265pay pt=96 config-interval=0 aggregate-mode=zero-latency");
// The payloader takes 4:2:0 and 4:2:2 pictures only.
const std::string kJpeg = std::string(kVideo) + ",format=I420 ! jpegenc quality=85 ! rtpjpegpay pt=26 mtu=800";
// YUY2 is a 4:2:2 layout, which RFC 2435 sends as type 0; the I420 pipeline above covers type 1.
const std::string kJpeg422 = std::string(kVideo) + ",format=YUY2 ! jpegenc ! rtpjpegpay pt=26";
// max-ptime counts nanoseconds, so a value of 1 keeps two pictures from sharing a packet and the
// 20 pictures can arrive as 20 units.
const std::string kMp4v =
    v("avenc_mpeg4 ! mpeg4videoparse config-interval=-1 ! rtpmp4vpay pt=96 max-ptime=1 config-interval=-1 mtu=700");
// 160 samples at 8000 Hz are 20 ms, so 25 buffers last half a second.
const char* kAudio = "audiotestsrc is-live=true num-buffers=25 samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1";
std::string a(const char* rest)
{
    return std::string(kAudio) + " ! " + rest;
}
// Both limits are 20000000 ns = 20 ms, which pins one 160-sample buffer to one packet: 25 packets
// for the 25 units the table asks for.
const std::string kPcmu = a("mulawenc ! rtppcmupay pt=0 min-ptime=20000000 max-ptime=20000000");
const std::string kPcma = a("alawenc ! rtppcmapay pt=8 min-ptime=20000000 max-ptime=20000000");
const std::string kL16 =
    a("audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay pt=96 min-ptime=20000000 max-ptime=20000000");
// 32 kbit/s at 8000 Hz is 4 bits per sample, so 160 samples take 80 bytes. force-aal2=false
// selects the RFC 3551 bit order, which ffmpeg reads as g726le. No ptime is set, so packets may
// hold several buffers and the table asks for just 2 units.
const std::string kG726 = a("avenc_g726 bitrate=32000 ! rtpg726pay pt=96 force-aal2=false");
const std::string kAac = "audiotestsrc is-live=true num-buffers=40 ! audio/x-raw,rate=16000,channels=1 ! "
                         "avenc_aac ! rtpmp4gpay pt=96";

// Serves the four formats whose payload is bare samples on an 8000 Hz clock. Offset 0 means no
// payload header to skip, and False turns the marker rule off, so a packet is a unit by itself.
MultiFramedRTPSource* simpleAudio(UsageEnvironment& e, Groupsock* g)
{
    return SimpleRTPSource::createNew(e, g, 0, 8000, "audio/X", 0, False);
}

// The last two columns are the least number of units and the exact byte total. L16 has two bytes
// per sample, hence 25 * 320 = 8000 bytes against 25 * 160 = 4000 for PCMU; encoded video and AAC
// sizes are not predictable and stay 0.
INSTANTIATE_TEST_SUITE_P(
    Table, GStreamerPeer,
    ::testing::Values(Case{"H264 FU-A", kH264Fu.c_str(), h264, Framing::AnnexB, "-f h264", 20, 0},
                      Case{"H264 STAP-A", kH264Stap.c_str(), h264, Framing::AnnexB, "-f h264", 20, 0},
                      Case{"H264 B pictures and slices", kH264Slices.c_str(), h264, Framing::AnnexB, "-f h264", 20, 0},
                      Case{"H265 FU", kH265.c_str(), h265, Framing::AnnexB, "-f hevc", 20, 0},
                      Case{"H265 AP", kH265Ap.c_str(), h265, Framing::AnnexB, "-f hevc", 20, 0},
                      Case{"JPEG in-band tables", kJpeg.c_str(),
                           [](UsageEnvironment& e, Groupsock* g) -> MultiFramedRTPSource* {
                               return JPEGVideoRTPSource::createNew(e, g);
                           },
                           Framing::Concat, "-f mjpeg", 20, 0},
                      Case{"JPEG 4 2 2", kJpeg422.c_str(),
                           [](UsageEnvironment& e, Groupsock* g) -> MultiFramedRTPSource* {
                               return JPEGVideoRTPSource::createNew(e, g);
                           },
                           Framing::Concat, "-f mjpeg", 20, 0},
                      Case{"MPEG-4 visual", kMp4v.c_str(),
                           [](UsageEnvironment& e, Groupsock* g) -> MultiFramedRTPSource* {
                               return MPEG4ESVideoRTPSource::createNew(e, g, 96);
                           },
                           Framing::Concat, "-f m4v", 20, 0},
                      Case{"PCMU", kPcmu.c_str(), simpleAudio, Framing::Concat, "-f mulaw -ar 8000 -ac 1", 25,
                           25 * 160},
                      Case{"PCMA", kPcma.c_str(), simpleAudio, Framing::Concat, "-f alaw -ar 8000 -ac 1", 25, 25 * 160},
                      Case{"L16", kL16.c_str(), simpleAudio, Framing::Concat, "-f s16be -ar 8000 -ac 1", 25, 25 * 320},
                      Case{"G726-32", kG726.c_str(), simpleAudio, Framing::Concat,
                           "-f g726le -code_size 4 -ar 8000 -ac 1", 2, 25 * 80},
                      Case{"AAC", kAac.c_str(),
                           [](UsageEnvironment& e, Groupsock* g) -> MultiFramedRTPSource* {
                               // 13, 3 and 3 are the bit widths of AU size, index and index delta
                               // in AAC-hbr mode: 16 bits per AU header.
                               return MPEG4GenericRTPSource::createNew(e, g, 96, 16000, "audio", "AAC-hbr", 13, 3, 3);
                           },
                           Framing::Adts, "-f aac", 5, 0}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "H264 FU-A"
        // becomes "H264_FU_A".
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// A file that cannot be opened gives an empty result, which the caller's size check catches.
Bytes readFile(const std::string& path)
{
    Bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

void writeFile(const std::string& path, const Bytes& b)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

// Pictures with Q below 128 carry no tables: the receiver derives them from Q and must end up
// with exactly the picture the encoder made (libjpeg scales its tables by the same formula).
class JpegQuality : public ::testing::TestWithParam<int> { };

TEST_P(JpegQuality, RebuiltPictureDecodesLikeTheOriginal)
{
    if (!haveTool("gst-launch-1.0") || !haveTool("ffmpeg"))
        GTEST_SKIP() << "gst-launch-1.0 or ffmpeg missing";
    int q = GetParam();
    testsupport::TempFolder dir("rtp_jpeg");
    ASSERT_TRUE(dir.Ok());
    std::string in = dir.File("in.jpg");
    std::string out = dir.File("out.jpg");
    std::string enc = "gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=smpte ! "
                      "video/x-raw,width=320,height=240,format=I420 ! jpegenc quality=" +
                      std::to_string(q) + " ! filesink location=" + in + " >/dev/null 2>&1";
    ASSERT_EQ(system(enc.c_str()), 0);
    Bytes jpeg = readFile(in);
    ASSERT_GT(jpeg.size(), 100u);
    // The entropy-coded data: after the SOS segment, up to (not including) EOI.
    size_t sos = 0;
    for (size_t i = 2; i + 3 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            // The segment length counts its own two bytes but not the marker. With three
            // components it is 12, so the scan starts 14 bytes after the marker.
            sos = i + 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
            break;
        }
    }
    ASSERT_NE(sos, 0u);
    Bytes scan(jpeg.begin() + sos, jpeg.end() - 2);

    JPEGPayloadReader reader;
    // The reader writes its own headers in front of the scan, so the buffer needs room beyond the
    // size of the input.
    Bytes picture(jpeg.size() + 4096);
    RTPUnitWriter w;
    w.attach(picture.data(), static_cast<unsigned>(picture.size()));
    bool complete = false;
    for (size_t off = 0; off < scan.size(); off += 500) {
        size_t n = std::min<size_t>(500, scan.size() - off);
        // RFC 2435 main header: type-specific byte, 24-bit fragment offset, type, Q, then width
        // and height in units of 8 pixels. The second fragment has offset 500, sent as 0, 1, 244;
        // 320x240 is sent as 40 and 30.
        Bytes pkt = {0, uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off), 1, uint8_t(q), 320 / 8, 240 / 8};
        pkt.insert(pkt.end(), scan.begin() + off, scan.begin() + off + n);
        reader.beginPacket(pkt.data(), static_cast<unsigned>(pkt.size()), off + n == scan.size(), false);
        RTPPiece r;
        while ((r = reader.nextPiece(w)) != RTPPiece::PacketDone) {
            // A dropped unit would also come back as a piece, and it fails here. The writer is not
            // attached again, so its size still describes the picture after the loop.
            ASSERT_EQ(r, RTPPiece::UnitComplete);
            complete = true;
        }
    }
    ASSERT_TRUE(complete);
    ASSERT_EQ(w.truncated, 0u);
    picture.resize(w.size);
    writeFile(out, picture);
    // framemd5 hashes decoded pixels, so differences in the JPEG headers don't count. Error output
    // is merged in to make a decoder complaint break the comparison, and the "#" lines are only
    // descriptive.
    std::string md5In = runCapture("ffmpeg -nostdin -v error -i " + in + " -f framemd5 - 2>&1 | grep -v '^#'");
    std::string md5Out = runCapture("ffmpeg -nostdin -v error -i " + out + " -f framemd5 - 2>&1 | grep -v '^#'");
    // Without this check two failed runs with empty output would compare as equal.
    EXPECT_FALSE(md5In.empty());
    EXPECT_EQ(md5In, md5Out);
}

// The values cover both branches of the scaling formula: 10 gives 5000 / 10 = 500 %, while 50, 75
// and 95 give 200 - 2 * Q = 100, 50 and 10 %.
INSTANTIATE_TEST_SUITE_P(Table, JpegQuality, ::testing::Values(10, 50, 75, 95));

} // namespace
