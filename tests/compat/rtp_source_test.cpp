// RTP sources, RTCP instance and the back-channel sink on real loopback sockets and on the
// interleaved path, driven through the scheduler.

#include "BasicUsageEnvironment.hh"
#include "H264VideoRTPSource.hh"
#include "MediaSession.hh"
#include "RTCP.hh"
#include "RTPSink.hh"
#include "RTPSourceFactory.hh"
#include "RtpTestSupport.h"
#include "SimpleRTPSource.hh"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds RTP and RTCP packets by hand, passes them to the sources, the RTCP instance and a sink,
// and checks the units, flags and counters that result. Packets come in by two routes: as
// datagrams from Peer, which are read only while runUntil turns the scheduler, or handed directly
// to a source, whose consumer has been called by the time the delivery returns. Consumer asks
// again inside its callback and so keeps a request open, while LazyConsumer asks only when told
// and can leave a packet half read. Media made by a test are closed in that test, before TearDown
// takes away the environment they use.
Bytes rtp(uint16_t seq, uint32_t ts, Bytes payload, bool marker = false, uint32_t ssrc = 0x5eed, uint8_t pt = 96)
{
    // 0x80 is version 2 without padding, extension or contributing sources. The marker is the top
    // bit of the second byte, so type 96 with a marker gives 0x80 | 0x60 = 0xe0.
    return rtpPacket(0x80, uint8_t((marker ? 0x80 : 0) | pt), seq, ts, ssrc, payload);
}

// The length field counts 32-bit words minus one: 4 header bytes and six words make 28 bytes, or 7
// words, hence 6. The last two words are the packet and octet counts.
Bytes senderReport(uint32_t ssrc, uint32_t ntpSec, uint32_t ntpFrac, uint32_t ts)
{
    Bytes b = {0x80, 200, 0, 6};
    put32(b, ssrc);
    put32(b, ntpSec);
    put32(b, ntpFrac);
    put32(b, ts);
    put32(b, 1);
    put32(b, 1);
    return b;
}

// The low bits of 0x81 give a count of one source; 8 bytes are two words, hence length 1.
Bytes byePacket(uint32_t ssrc)
{
    Bytes b = {0x81, 203, 0, 1};
    put32(b, ssrc);
    return b;
}

// A plain UDP socket on loopback for the far end.
class Peer {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back for
    // those who send here. The socket does not block, which lets receive() be polled.
    Peer()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~Peer() { close(fd); }
    void sendTo(uint16_t port, const Bytes& b)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Returns false at once when nothing is waiting and leaves 'out' as it was, so a caller that
    // reuses its buffer still sees the older packet. 70000 bytes exceed the largest UDP datagram,
    // so nothing is cut.
    bool receive(Bytes& out)
    {
        uint8_t buf[70000];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            return false;
        out.assign(buf, buf + n);
        return true;
    }
    int fd;
    sockaddr_in addr{};
};

struct Delivered {
    Bytes data;
    unsigned truncated;
    struct timeval pts;
    // Zero seconds on a frame that came before a sender report, and the same second as pts on one
    // that came after.
    struct timeval second;
    ext::FrameFlags flags;
};

// Asks for units again and again, as the session does.
class Consumer {
public:
    // The buffer size is the limit for a unit; the truncation tests pass 4 and 8 to go beyond it.
    Consumer(FramedSource* s, unsigned bufferSize)
        : source(s),
          buffer(bufferSize)
    {
    }
    void start() { request(); }
    void request()
    {
        source->getNextFrame(buffer.data(), static_cast<unsigned>(buffer.size()), &Consumer::after, this, nullptr,
                             nullptr);
    }
    // Copies the bytes before asking again, because the next unit is written into the same buffer.
    // As the request is made inside the callback, the source can go on to deliver further units
    // from packets it already holds.
    static void after(void* cd, unsigned size, unsigned truncated, struct timeval pts, unsigned, struct timeval second,
                      ext::FrameFlags flags)
    {
        auto* self = static_cast<Consumer*>(cd);
        self->got.push_back({Bytes(self->buffer.begin(), self->buffer.begin() + size), truncated, pts, second, flags});
        self->request();
    }
    FramedSource* source;
    Bytes buffer;
    std::vector<Delivered> got;
};

class RTPSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scheduler = BasicTaskScheduler::createNew();
        env = BasicUsageEnvironment::createNew(*scheduler);
        // Port 0 lets the system choose, so the tests read the actual number back from the socket.
        rtpGs = std::make_unique<Groupsock>(*env, Port(0));
        rtcpGs = std::make_unique<Groupsock>(*env, Port(0));
        ASSERT_GE(rtpGs->socketNum(), 0);
        sockaddr_storage dest{};
        memcpy(&dest, &peer.addr, sizeof peer.addr);
        // Reports sent by an RTCP instance on this socket go to the peer, where a test can read
        // them.
        rtcpGs->changeDestinationParameters(dest, sizeof peer.addr);
    }
    void TearDown() override
    {
        // Taken down in reverse order of construction: the sockets were built on the environment
        // and the environment on the scheduler. Resetting rtpGs does nothing if a test has already
        // emptied it.
        rtpGs.reset();
        rtcpGs.reset();
        env->reclaim();
        delete scheduler;
    }
    // Runs scheduler passes until 'done' or a bounded number of passes went by.
    template <class F> void runUntil(F done)
    {
        // At most 200 passes of up to 20000 microseconds, so an idle wait ends after about four
        // seconds. Running out is not reported, so callers check their condition again afterwards.
        for (int i = 0; i < 200 && !done(); ++i)
            scheduler->SingleStep(20000);
    }

    BasicTaskScheduler* scheduler = nullptr;
    BasicUsageEnvironment* env = nullptr;
    std::unique_ptr<Groupsock> rtpGs;
    std::unique_ptr<Groupsock> rtcpGs;
    // Constructed with the fixture, so its address is known when SetUp points the RTCP socket at
    // it.
    Peer peer;
};

// The low five bits of the first byte are the NAL unit type: 0x67 gives 7, a sequence parameter
// set, and 0x68 gives 8, a picture parameter set.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1e};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};

TEST_F(RTPSourceTest, ReordersAndDepacketizesFromTheSocket)
{
    H264VideoRTPSource* src = H264VideoRTPSource::createNew(*env, rtpGs.get(), 96);
    Consumer c(src, 1000);
    c.start();
    uint16_t port = rtpGs->port().hostOrder();
    // STAP-A, then FU-A in three packets with the middle one sent last.
    Bytes stap = {0x78, 0, 4};
    // In a STAP-A (0x78 & 0x1f = 24) a two-byte size stands before each unit, here 0 4 for the
    // four bytes of kSps.
    stap.insert(stap.end(), kSps.begin(), kSps.end());
    stap.insert(stap.end(), {0, 4});
    stap.insert(stap.end(), kPps.begin(), kPps.end());
    peer.sendTo(port, rtp(100, 9000, stap));
    // 0x7c is the FU-A indicator (type 28); in the second byte 0x80 marks the start, 0x40 the end,
    // and the low bits hold type 5. The unit's own header is put together from both: (0x7c & 0xe0)
    // | (0x85 & 0x1f) = 0x65.
    peer.sendTo(port, rtp(101, 9000, {0x7c, 0x85, 1, 2}));
    peer.sendTo(port, rtp(103, 9000, {0x7c, 0x45, 5, 6}, true));
    peer.sendTo(port, rtp(102, 9000, {0x7c, 0x05, 3, 4}));
    runUntil([&] { return c.got.size() >= 3; });
    ASSERT_EQ(c.got.size(), 3u);
    EXPECT_EQ(c.got[0].data, kSps);
    EXPECT_EQ(c.got[1].data, kPps);
    EXPECT_EQ(c.got[2].data, (Bytes{0x65, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(c.got[2].flags & ext::FrameFlagKeyFrame);
    EXPECT_TRUE(c.got[2].flags & ext::FrameFlagMarker);
    // Packet 102 came late but still filled its place, so no gap may show.
    EXPECT_FALSE(c.got[2].flags & ext::FrameFlagDiscontinuity);
    EXPECT_FALSE(src->hasBeenSynchronizedUsingRTCP());
    // Counts packets, not units: four packets made three units.
    EXPECT_EQ(src->packetsAccepted(), 4u);
    Medium::close(src);
}

TEST_F(RTPSourceTest, LossDropsThePartialUnitAndFlagsTheNextOne)
{
    H264VideoRTPSource* src = H264VideoRTPSource::createNew(*env, rtpGs.get(), 96);
    Consumer c(src, 1000);
    c.start();
    uint16_t port = rtpGs->port().hostOrder();
    // The start of a fragmented unit whose middle is lost. Neither this part nor the end in packet
    // 3 may reach the consumer.
    peer.sendTo(port, rtp(1, 0, {0x7c, 0x85, 1}));
    peer.sendTo(port, rtp(3, 0, {0x7c, 0x45, 3}, true)); // 2 never comes
    // Packets 4 to 9 hold one complete unit each, which gives the six deliveries awaited. They
    // also give the source later packets to go by while 2 is missing.
    for (uint16_t s = 4; s < 10; ++s)
        peer.sendTo(port, rtp(s, 3000, {0x41, uint8_t(s)}));
    runUntil([&] { return c.got.size() >= 6; });
    ASSERT_EQ(c.got.size(), 6u);
    EXPECT_EQ(c.got[0].data, (Bytes{0x41, 4}));
    // The gap is flagged once, on the first unit after it, and not on the units that follow.
    EXPECT_TRUE(c.got[0].flags & ext::FrameFlagDiscontinuity);
    EXPECT_FALSE(c.got[1].flags & ext::FrameFlagDiscontinuity);
    EXPECT_EQ(src->packetsLost(), 1u);
    Medium::close(src);
}

TEST_F(RTPSourceTest, MalformedPacketsAreDroppedAndTruncationIsReported)
{
    SimpleRTPSource* src = SimpleRTPSource::createNew(*env, rtpGs.get(), 0, 8000, "audio/PCMU", 0, False);
    Consumer c(src, 4);
    c.start();
    uint16_t port = rtpGs->port().hostOrder();
    peer.sendTo(port, Bytes{0x80, 0, 0}); // too short
    // With the padding bit set, the last byte tells how many bytes to strip: 9, although the
    // payload has three.
    Bytes badPad = rtp(1, 0, {1, 2, 9});
    badPad[0] |= 0x20;
    peer.sendTo(port, badPad); // padding larger than the payload
    peer.sendTo(port, rtp(2, 160, {1, 2, 3, 4, 5, 6}, false, 0x5eed, 0));
    runUntil([&] { return !c.got.empty(); });
    ASSERT_EQ(c.got.size(), 1u);
    // Six bytes meet a buffer of four: four are delivered and 6 - 4 = 2 are reported as truncated.
    EXPECT_EQ(c.got[0].data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(c.got[0].truncated, 2u);
    EXPECT_EQ(src->packetsMalformed(), 2u);
    Medium::close(src);
}

TEST_F(RTPSourceTest, SenderReportSynchronizesAndReceiverReportsGoBack)
{
    SimpleRTPSource* src = SimpleRTPSource::createNew(*env, rtpGs.get(), 0, 8000, "audio/PCMU", 0, False);
    // Built with a source and no sink, so what it sends are receiver reports about that source.
    RTCPInstance* rtcp = RTCPInstance::createNew(*env, rtcpGs.get(), 64,
                                                 reinterpret_cast<unsigned char const*>("me@host"), nullptr, src);
    bool byeSeen = false;
    // The handler gets byeSeen by address, so the flag has to live until the instance is closed.
    rtcp->setByeHandler([](void* cd) { *static_cast<bool*>(cd) = true; }, &byeSeen);
    Consumer c(src, 2000);
    c.start();
    uint16_t port = rtpGs->port().hostOrder();
    peer.sendTo(port, rtp(1, 8000, {1}));
    runUntil([&] { return c.got.size() >= 1; });
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_FALSE(c.got[0].flags & ext::FrameFlagRtcpSynchronized);
    EXPECT_EQ(c.got[0].second.tv_sec, 0);

    // NTP 2208988800 + 1000000 s (unix 1000000) at timestamp 8000.
    peer.sendTo(rtcpGs->port().hostOrder(), senderReport(0x5eed, 2208988800u + 1000000, 0, 8000));
    // RTP and RTCP use separate sockets with no order between them. The report must have been
    // handled before the next packet is sent, or that packet could be delivered unsynchronized.
    runUntil([&] { return rtcp->reportsReceived() >= 1; });
    peer.sendTo(port, rtp(2, 16000, {2}));
    runUntil([&] { return c.got.size() >= 2; });
    ASSERT_EQ(c.got.size(), 2u);
    EXPECT_TRUE(c.got[1].flags & ext::FrameFlagRtcpSynchronized);
    EXPECT_TRUE(src->hasBeenSynchronizedUsingRTCP());
    // The timestamp moved from 8000 to 16000, which is 8000 ticks at 8000 Hz or one second after
    // the reported time 1000000.
    EXPECT_EQ(c.got[1].pts.tv_sec, 1000001);
    EXPECT_EQ(c.got[1].pts.tv_usec, 0);
    EXPECT_EQ(c.got[1].second.tv_sec, 1000001);

    rtcp->sendReport();
    Bytes rr;
    runUntil([&] { return peer.receive(rr); });
    RTCPCompoundInfo info;
    ASSERT_TRUE(parseRTCPCompound(rr.data(), static_cast<unsigned>(rr.size()), info));
    // 201 is the packet type of a receiver report; the low five bits of the first byte count its
    // blocks.
    EXPECT_EQ(rr[1], 201);
    EXPECT_EQ(rr[0] & 0x1f, 1); // one report block
    // The first block starts at byte 8, after the 4-byte header and the reporter's own SSRC, and
    // opens with the SSRC it describes in network byte order.
    uint32_t reported = (uint32_t(rr[8]) << 24) | (uint32_t(rr[9]) << 16) | (uint32_t(rr[10]) << 8) | rr[11];
    EXPECT_EQ(reported, 0x5eedu);
    std::string text(rr.begin(), rr.end());
    EXPECT_NE(text.find("me@host"), std::string::npos);

    // Without the report flag the report carries no block.
    src->enableRTCPReports() = False;
    rtcp->sendReport();
    runUntil([&] { return peer.receive(rr); });
    // If no new report came, rr would still hold the previous one with a count of 1, and this
    // check would fail.
    EXPECT_EQ(rr[0] & 0x1f, 0);

    // Malformed RTCP is ignored, BYE of our sender reaches the handler.
    peer.sendTo(rtcpGs->port().hostOrder(), Bytes{0x80, 200, 0, 40});
    peer.sendTo(rtcpGs->port().hostOrder(), byePacket(0x5eed));
    runUntil([&] { return byeSeen; });
    EXPECT_TRUE(byeSeen);
    EXPECT_EQ(rtcp->malformedReports(), 1u);
    // Closed before src, because the instance was built with that source.
    Medium::close(rtcp);
    // Closing sends a BYE.
    runUntil([&] { return peer.receive(rr); });
    RTCPCompoundInfo byeInfo;
    ASSERT_TRUE(parseRTCPCompound(rr.data(), static_cast<unsigned>(rr.size()), byeInfo));
    EXPECT_EQ(byeInfo.byeCount, 1u);
    Medium::close(src);
}

TEST_F(RTPSourceTest, InterleavedPacketsAndReports)
{
    // No socket is given: packets are handed in by feed below, and the scheduler is not needed.
    SimpleRTPSource* src = SimpleRTPSource::createNew(*env, nullptr, 96, 90000, "application/METADATA", 0, True);
    RTCPInstance* rtcp = RTCPInstance::createNew(*env, nullptr, 64, nullptr, nullptr, src);
    std::vector<std::pair<uint8_t, Bytes>> sent;
    // Takes the place of a socket for outgoing reports; the 3 comes back as the channel of what is
    // sent. The function writes to 'sent' by reference, so rtcp is closed while that vector still
    // exists.
    rtcp->setInterleavedOutput(
        [&](uint8_t const* d, unsigned n, uint8_t ch) {
            sent.push_back({ch, Bytes(d, d + n)});
            return true;
        },
        3);
    Consumer c(src, 100);
    c.start();
    transport::IPacketReceiver* rx = src;
    // The transport's part of the exchange: take a buffer from the source, fill it and hand it
    // back. A failed ASSERT leaves only this lambda, not the test.
    auto feed = [&](const Bytes& p) {
        transport::TransportBufferedPacket* b = rx->GetPacketBuffer();
        ASSERT_NE(b, nullptr);
        b->reset();
        ASSERT_TRUE(b->appendData(p.data(), static_cast<unsigned>(p.size())));
        rx->DeliverPacket(b);
    };
    // This source joins payloads until a marker, so packets 10 and 11 become the one unit checked
    // below.
    feed(rtp(10, 0, {'<', 'a'}));
    feed(rtp(11, 0, {'/', '>'}, true));
    feed(rtp(13, 900, {'x'}, true)); // 12 lost (seen at once on a stream): 13 may be a tail
    feed(rtp(14, 1800, {'y'}, true));
    ASSERT_EQ(c.got.size(), 2u);
    EXPECT_EQ(c.got[0].data, (Bytes{'<', 'a', '/', '>'}));
    // Packet 13 is left out since its beginning may have been in 12, but its marker closes that
    // unit. So 14 is known to start a new one, and it carries the gap flag.
    EXPECT_EQ(c.got[1].data, (Bytes{'y'}));
    EXPECT_TRUE(c.got[1].flags & ext::FrameFlagDiscontinuity);

    transport::IReportReceiver* reports = rtcp;
    Bytes s = senderReport(0x5eed, 2208988800u + 50, 0, 900);
    reports->injectReport(s.data(), static_cast<unsigned>(s.size()), transport::AddrInfo());
    EXPECT_EQ(rtcp->reportsReceived(), 1u);
    // The sender report has no report blocks, so nothing in it is about us.
    EXPECT_EQ(rtcp->reportsAboutUs(), 0u);
    // The peer's receiver report about what we send (our SSRC is the source's).
    RTCPReportBlock aboutUs;
    // A block counts as being about us when it names our SSRC.
    aboutUs.ssrc = src->SSRC();
    uint8_t rr[128];
    unsigned rrSize = buildRTCPReceiverReport(rr, sizeof rr, 0x5eed, &aboutUs, 1, "peer");
    reports->injectReport(rr, rrSize, transport::AddrInfo());
    EXPECT_EQ(rtcp->reportsAboutUs(), 1u);
    rtcp->sendReport();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 3);
    EXPECT_EQ(sent[0].second[1], 201);
    Medium::close(rtcp);
    Medium::close(src);
}

// A source that hands out queued audio buffers with a duration.
class QueueSource : public FramedSource {
public:
    explicit QueueSource(UsageEnvironment& env)
        : FramedSource(env)
    {
    }
    std::vector<Bytes> queue;

protected:
    // With an empty queue the request simply stays open, and later additions to the queue do not
    // wake it. The queue must therefore be filled before the sink starts to play.
    void doGetNextFrame() override
    {
        if (queue.empty())
            return;
        Bytes b = queue.front();
        queue.erase(queue.begin());
        // Never writes more than the reader's buffer holds.
        fFrameSize = std::min<unsigned>(static_cast<unsigned>(b.size()), fMaxSize);
        memcpy(fTo, b.data(), fFrameSize);
        gettimeofday(&fPresentationTime, nullptr);
        // Tells the sink that the buffer covers one millisecond, which keeps the wait before the
        // next packet short.
        fDurationInMicroseconds = 1000;
        // Comes last, since the reader may ask for the next buffer from inside this call.
        afterGetting(this);
    }
};

TEST_F(RTPSourceTest, BackChannelSinkSendsRTPPackets)
{
    sockaddr_storage dest{};
    memcpy(&dest, &peer.addr, sizeof peer.addr);
    // Aims the RTP socket at the peer before the sink begins to send.
    rtpGs->changeDestinationParameters(dest, sizeof peer.addr);
    SimpleRTPSink* sink = SimpleRTPSink::createNew(*env, rtpGs.get(), 0, 8000, "audio", "PCMU");
    auto* source = new QueueSource(*env);
    source->queue = {Bytes(160, 0xff), Bytes(80, 0x7f)};
    ASSERT_TRUE(sink->startPlaying(*source, nullptr, nullptr));
    std::vector<Bytes> got;
    runUntil([&] {
        Bytes b;
        // Empties the peer's socket on every pass, as both packets may have arrived in one.
        while (peer.receive(b))
            got.push_back(b);
        return got.size() >= 2;
    });
    ASSERT_EQ(got.size(), 2u);
    RTPPacketHeader h1, h2;
    ASSERT_TRUE(parseRTPPacketHeader(got[0].data(), static_cast<unsigned>(got[0].size()), h1));
    ASSERT_TRUE(parseRTPPacketHeader(got[1].data(), static_cast<unsigned>(got[1].size()), h2));
    EXPECT_EQ(h1.payloadType, 0);
    // The marker shows the start of the audio and belongs on the first packet alone.
    EXPECT_TRUE(h1.marker);
    EXPECT_FALSE(h2.marker);
    // The sum is an int, so without the cast a first number of 65535 would give 65536 and not
    // match the wrapped 0.
    EXPECT_EQ(static_cast<uint16_t>(h1.seqNum + 1), h2.seqNum);
    EXPECT_EQ(h1.ssrc, sink->SSRC());
    EXPECT_EQ(h1.payloadSize, 160u);
    EXPECT_EQ(h2.payloadSize, 80u);
    // A signed difference copes with a timestamp that wraps between the two packets; equal
    // timestamps are accepted too.
    EXPECT_GE(rtpTimestampDiff(h2.timestamp, h1.timestamp), 0);
    // Stops reading before either object is closed, since the sink still holds the source.
    sink->stopPlaying();
    Medium::close(sink);
    Medium::close(source);
}

TEST_F(RTPSourceTest, FactoryPicksTheReaderByCodec)
{
    // Payload types 26 and 0 have no rtpmap here, so JPEG and PCMU must be recognised by their
    // static numbers. The last section is marked sendonly, which is the case for the back channel.
    const char* sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
                      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
                      "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\na=fmtp:97 sprop-max-don-diff=2\r\n"
                      "m=video 0 RTP/AVP 26\r\n"
                      "m=video 0 RTP/AVP 98\r\na=rtpmap:98 MP4V-ES/90000\r\n"
                      "m=audio 0 RTP/AVP 99\r\na=rtpmap:99 MPEG4-GENERIC/16000\r\n"
                      "a=fmtp:99 streamtype=5; mode=AAC-hbr; sizelength=13; indexlength=3; indexdeltalength=3\r\n"
                      "m=audio 0 RTP/AVP 0\r\n"
                      "m=application 0 RTP/AVP 107\r\na=rtpmap:107 VND.ONVIF.METADATA/90000\r\n"
                      "m=audio 0 RTP/AVP 0\r\na=sendonly\r\n";
    MediaSession* session = MediaSession::createNew(*env, sdp);
    ASSERT_NE(session, nullptr);
    MediaSubsessionIterator it(*session);
    std::vector<std::string> kinds;
    while (MediaSubsession* s = it.next()) {
        ASSERT_TRUE(createSourceObjects(*s, nullptr, nullptr, -1)) << s->codecName();
        // The direction decides what was made: the sendonly section gets a sink and an RTCP
        // instance, the others a source that can also take packets from a transport.
        if (s->sink() != nullptr) {
            kinds.push_back(std::string("sink ") + static_cast<RTPSink*>(s->sink())->rtpPayloadFormatName());
            EXPECT_NE(s->rtcpInstance(), nullptr);
        } else {
            ASSERT_NE(s->readSource(), nullptr);
            kinds.push_back(s->readSource()->MIMEtype());
            EXPECT_NE(dynamic_cast<transport::IPacketReceiver*>(s->readSource()), nullptr);
        }
    }
    // The kinds follow the order of the SDP, so a wrong choice shows at the position of its
    // section.
    EXPECT_EQ(kinds, (std::vector<std::string>{"video/H264", "video/H265", "video/JPEG", "video/MP4V-ES",
                                               "audio/MPEG4-GENERIC", "audio/PCMU", "application/VND.ONVIF.METADATA",
                                               "sink PCMU"}));
    Medium::close(session);
}

// The owner may close the source and delete its socket from inside the frame callback, as a
// session that tears down on an error does.
TEST_F(RTPSourceTest, ClosingInsideTheFrameCallbackIsSafe)
{
    struct Closer {
        SimpleRTPSource* src;
        // Points at the fixture's own pointer, so resetting it inside the callback leaves rtpGs
        // empty for the rest of the test.
        std::unique_ptr<Groupsock>* socket;
        unsigned char buffer[100];
        unsigned calls = 0;
        static void after(void* cd, unsigned, unsigned, struct timeval, unsigned)
        {
            auto* self = static_cast<Closer*>(cd);
            ++self->calls;
            Medium::close(self->src); // deferred: the source is delivering
            self->socket->reset();    // the subsession deletes the sockets right after
            // The source still exists during its own callback, but as it is closed, this request
            // must not lead to a second call.
            self->src->getNextFrame(self->buffer, sizeof self->buffer, after, self, nullptr, nullptr);
        }
    };
    // Read now, because the socket is gone by the time packet 3 is sent to this port.
    uint16_t port = rtpGs->port().hostOrder();
    Closer closer{SimpleRTPSource::createNew(*env, rtpGs.get(), 0, 8000, "audio/PCMU", 0, False), &rtpGs, {}};
    closer.src->getNextFrame(closer.buffer, sizeof closer.buffer, Closer::after, &closer, nullptr, nullptr);
    peer.sendTo(port, rtp(1, 0, {1}));
    peer.sendTo(port, rtp(2, 160, {2}));
    runUntil([&] { return closer.calls > 0; });
    EXPECT_EQ(closer.calls, 1u);
    peer.sendTo(port, rtp(3, 320, {3}));
    // Runs a fixed number of passes: the test waits for something that must not happen, so there
    // is no condition to stop on.
    for (int i = 0; i < 5; ++i)
        scheduler->SingleStep(10000);
    EXPECT_EQ(closer.calls, 1u);
}

// A header extension goes to the registered function before the payload is read.
TEST_F(RTPSourceTest, HeaderExtensionReachesTheRegisteredFunction)
{
    SimpleRTPSource* src = SimpleRTPSource::createNew(*env, nullptr, 96, 90000, "application/X", 0, True);
    struct Seen {
        std::vector<std::pair<uint16_t, Bytes>> calls;
    } seen;
    // Receives 'seen' by address, so that object must outlive the source's deliveries.
    src->setExtensionDataFunc(
        [](void* cd, unsigned char const* data, unsigned size, uint16_t profile) -> unsigned {
            static_cast<Seen*>(cd)->calls.push_back({profile, Bytes(data, data + size)});
            return size;
        },
        &seen);
    Consumer c(src, 100);
    c.start();
    // After the RTP header come the profile 0xabac, the length 0 1 in 32-bit words, so four bytes,
    // then the extension data 1 2 3 4 and last the real payload 'm'.
    Bytes p = rtp(1, 0, {0xab, 0xac, 0, 1, 1, 2, 3, 4, 'm'}, true);
    // rtp() leaves this bit clear; without it all nine bytes would count as payload.
    p[0] |= 0x10; // extension bit
    transport::TransportBufferedPacket* b = src->GetPacketBuffer();
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->appendData(p.data(), static_cast<unsigned>(p.size())));
    src->DeliverPacket(b);
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].first, 0xabac);
    EXPECT_EQ(seen.calls[0].second, (Bytes{1, 2, 3, 4}));
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].data, (Bytes{'m'}));
    Medium::close(src);
}

// A NAL unit cut short by the consumer's buffer is reported as such; the rest of its picture is
// left out and the next picture starts after a gap.
TEST_F(RTPSourceTest, TruncatedUnitDropsTheRestOfItsPicture)
{
    H264VideoRTPSource* src = H264VideoRTPSource::createNew(*env, nullptr, 96);
    Consumer c(src, 8);
    c.start();
    auto feed = [&](const Bytes& p) {
        transport::TransportBufferedPacket* b = src->GetPacketBuffer();
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->appendData(p.data(), static_cast<unsigned>(p.size())));
        src->DeliverPacket(b);
    };
    feed(rtp(1, 3000, {0x65, 0x88, 1}));                         // first slice
    feed(rtp(2, 3000, {0x65, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9})); // does not fit
    feed(rtp(3, 3000, {0x65, 0x00, 9}, true));                   // rest of that picture
    feed(rtp(4, 6000, {0x41, 0x88, 2}, true));                   // next picture
    // Four packets give three units: packet 3 has the same timestamp, 3000, as the truncated unit
    // and is left out with its picture.
    ASSERT_EQ(c.got.size(), 3u);
    EXPECT_EQ(c.got[0].truncated, 0u);
    // The second slice has 11 bytes and the buffer holds 8, so 11 - 8 = 3 are missing.
    EXPECT_EQ(c.got[1].truncated, 3u);
    EXPECT_EQ(c.got[1].data.size(), 8u);
    EXPECT_EQ(c.got[2].data, (Bytes{0x41, 0x88, 2}));
    EXPECT_TRUE(c.got[2].flags & ext::FrameFlagDiscontinuity);
    Medium::close(src);
}

} // namespace

namespace {

// Asks for one unit at a time, only when told to: a consumer that stops halfway through a packet.
class LazyConsumer {
public:
    explicit LazyConsumer(FramedSource* s)
        : source(s),
          buffer(256)
    {
    }
    // Must be called once for each unit wanted. With a packet already queued the answer comes
    // during this call; otherwise the request stays open until one is delivered.
    void request()
    {
        source->getNextFrame(buffer.data(), static_cast<unsigned>(buffer.size()), &LazyConsumer::after, this, nullptr,
                             nullptr);
    }
    static void after(void* cd, unsigned size, unsigned, struct timeval, unsigned, struct timeval,
                      ext::FrameFlags flags)
    {
        auto* self = static_cast<LazyConsumer*>(cd);
        // Keeps only the bytes and the flags; truncation and both times are stored as zero and say
        // nothing about the unit.
        self->got.push_back({Bytes(self->buffer.begin(), self->buffer.begin() + size), 0, {}, {}, flags});
    }
    FramedSource* source;
    Bytes buffer;
    std::vector<Delivered> got;
};

} // namespace

TEST_F(RTPSourceTest, InPlacePacketsLeftHalfReadAreKeptWhenTheTransportReusesItsBuffer)
{
    H264VideoRTPSource* src = H264VideoRTPSource::createNew(*env, nullptr, 96);
    LazyConsumer c(src);
    // This request is open when the packet arrives, so the first unit is delivered within
    // DeliverPacketInPlace and the other two stay unread.
    c.request();
    // STAP-A with three units, read where the "connection" received it.
    Bytes wire = rtp(100, 0, {24, 0, 2, 0x67, 1, 0, 2, 0x68, 2, 0, 3, 0x65, 3, 3}, true);
    src->DeliverPacketInPlace(wire.data(), static_cast<unsigned>(wire.size()), transport::StreamArrivalNow());
    ASSERT_EQ(c.got.size(), 1u);
    // Overwrites the memory the packet was read from. The next two units can only come out right
    // if the source made its own copy before the delivery returned.
    std::fill(wire.begin(), wire.end(), 0xEE); // the transport moves on in its buffer
    c.request();
    c.request();
    ASSERT_EQ(c.got.size(), 3u);
    EXPECT_EQ(c.got[0].data, (Bytes{0x67, 1}));
    EXPECT_EQ(c.got[1].data, (Bytes{0x68, 2}));
    EXPECT_EQ(c.got[2].data, (Bytes{0x65, 3, 3}));
    // Packets that came meanwhile queue behind, in order; a gap still shows.
    Bytes next = rtp(101, 3000, {0x41, 7}, true);
    Bytes late = rtp(101, 3000, {0x41, 8}, true);
    Bytes after = rtp(103, 6000, {0x41, 9}, true);
    // No request is open at this point, so these packets have to be kept until asked for, and the
    // local vectors are not the source's to hold on to.
    src->DeliverPacketInPlace(next.data(), static_cast<unsigned>(next.size()), transport::StreamArrivalNow());
    src->DeliverPacketInPlace(late.data(), static_cast<unsigned>(late.size()),
                              transport::StreamArrivalNow()); // a duplicate
    src->DeliverPacketInPlace(after.data(), static_cast<unsigned>(after.size()), transport::StreamArrivalNow());
    // Three requests for two remaining units: the third stays open, and a total of five rather
    // than six shows that the duplicate was dropped.
    c.request();
    c.request();
    c.request();
    ASSERT_EQ(c.got.size(), 5u);
    EXPECT_EQ(c.got[3].data, (Bytes{0x41, 7}));
    EXPECT_FALSE(c.got[3].flags & ext::FrameFlagDiscontinuity);
    EXPECT_EQ(c.got[4].data, (Bytes{0x41, 9}));
    // Packet 102 was never delivered, so the unit from 103 carries the gap flag.
    EXPECT_TRUE(c.got[4].flags & ext::FrameFlagDiscontinuity);
    EXPECT_TRUE(c.got[4].flags & ext::FrameFlagMarker);
    Medium::close(src);
}

TEST_F(RTPSourceTest, InPlacePacketsOfAnEagerConsumerNeedNoBuffer)
{
    H264VideoRTPSource* src = H264VideoRTPSource::createNew(*env, nullptr, 96);
    Consumer c(src, 256);
    c.start();
    for (uint16_t seq = 0; seq < 50; ++seq) {
        // The vector lives for one turn of the loop only, so the source has to be done with the
        // bytes when the delivery returns.
        Bytes wire = rtp(seq, seq * 3000u, {0x41, static_cast<uint8_t>(seq)}, true);
        src->DeliverPacketInPlace(wire.data(), static_cast<unsigned>(wire.size()), transport::StreamArrivalNow());
    }
    ASSERT_EQ(c.got.size(), 50u);
    // Consumer has a request open whenever a packet arrives and each packet holds one whole unit,
    // so nothing is left over that would need a copy.
    EXPECT_EQ(src->reorderQueue().buffersMade(), 0u) << "every packet was read where it lay";
    EXPECT_EQ(src->packetsLost(), 0u);
    Medium::close(src);
}
