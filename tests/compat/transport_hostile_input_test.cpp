/*
 * Feeds pseudo-random streams, sprinkled with fragments of RTSP, interleaved frames and SDP, to
 * the de-interleaver, the message parser and the live555 session parser. The tests check bounds
 * and survival rather than particular results, since the input has no known meaning. Fixed seeds
 * make a failing round repeatable with the same standard library. The last test drives the packet
 * buffer to its limits by hand.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "RtpDeInterleave.h"
#include "RtspMessage.h"
#include "liveMedia.hh"

using namespace transport;

namespace {

// Pieces that real streams are made of, to splice into random bytes.
std::vector<std::string> const kPieces = {
    "RTSP/1.0 200 OK\r\n",
    "CSeq: 1\r\n",
    "Content-Length: 10\r\n",
    "Content-Length: 70000\r\n",
    "\r\n",
    "$",
    std::string("$\x00\x00\x04", 4),
    std::string("$\x01\xff\xff", 4),
    "OPTIONS * RTSP/1.0\r\n",
    "\n\n",
    "m=video 0 RTP/AVP 96\r\n",
    "a=rtpmap:96 H264/90000\r\n",
    "a=fmtp:96 a=b;;=;c\r\n",
    "a=control:\r\n",
    "a=range:npt=",
    "m=",
    "c=IN IP4 ",
    "a=sendonly\r\n",
    "a=rtpmap:",
    "b=AS:",
};

// About one step in four appends a whole piece, the others one random byte, so syntax starts and
// breaks off at odd places. The last step may overshoot: the result has at least size bytes, not
// exactly size.
std::string randomStream(std::mt19937& rng, std::size_t size)
{
    std::string out;
    std::uniform_int_distribution<int> byte(0, 255), pick(0, static_cast<int>(kPieces.size()) - 1), coin(0, 3);
    while (out.size() < size) {
        if (coin(rng) == 0)
            out += kPieces[static_cast<std::size_t>(pick(rng))];
        else
            out += static_cast<char>(byte(rng));
    }
    return out;
}

} // namespace

TEST(HostileInput, DeInterleaverNeverReadsPastItsInput)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        std::string stream = randomStream(rng, 4096);
        // Each piece is copied to a buffer of exactly its size, so that a read past the end is caught
        // by the address sanitizer.
        std::vector<uint8_t> exact(stream.begin(), stream.end());
        std::size_t delivered = 0;
        uint8_t* end = exact.data() + exact.size();
        uint8_t* rest = RtpDeInterleave(
            exact.data(), end,
            [&](uint8_t* d, unsigned s) {
                delivered += s;
                // ASSERT_LE returns from the lambda only, so the de-interleaver runs on after a
                // failure. d + s may equal end, for a piece that reaches the last byte.
                ASSERT_LE(d + s, end);
            },
            [&](uint8_t, uint8_t* d, unsigned s) {
                delivered += s;
                ASSERT_LE(d + s, end);
            },
            [&](uint8_t, uint8_t* d, unsigned s) {
                delivered += s;
                ASSERT_LE(d + s, end);
            });
        ASSERT_GE(rest, exact.data());
        ASSERT_LE(rest, end);
        EXPECT_LE(delivered, exact.size());
    }
}

TEST(HostileInput, MessageParserAndSdpSurviveRandomText)
{
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    std::mt19937 rng(777);
    for (int round = 0; round < 300; ++round) {
        std::string text = randomStream(rng, 2048);
        std::vector<uint8_t> exact(text.begin(), text.end());
        RtspMessage msg;
        std::size_t consumed = 0;
        if (ParseRtspMessage(exact.data(), exact.size(), msg, consumed) == RtspParseResult::Complete) {
            EXPECT_LE(consumed, exact.size());
        }
        // The session parser gets this as a C string, so for it the text ends at the first random
        // zero byte.
        std::string sdp = "v=0\r\n" + text;
        MediaSession* session = MediaSession::createNew(*env, sdp.c_str());
        if (session) {
            MediaSubsessionIterator it(*session);
            while (MediaSubsession* sub = it.next()) {
                (void)sub->attrVal_str("sprop-parameter-sets");
                (void)sub->fmtp_config();
            }
            Medium::close(session);
        }
    }
    // live555 reclaims the environment only when no medium is left registered with it, so this
    // also shows that the sessions were closed. The scheduler goes last because the environment
    // refers to it.
    EXPECT_TRUE(env->reclaim());
    delete scheduler;
}

TEST(HostileInput, PacketBufferKeepsItsBounds)
{
    TransportBufferedPacket packet(16);
    uint8_t data[32] = {};
    EXPECT_TRUE(packet.appendData(data, 10));
    EXPECT_FALSE(packet.appendData(data, 7)); // 10 + 7 > 16: nothing appended
    EXPECT_EQ(packet.dataSize(), 10u);
    // Skipping 4 of 10 bytes leaves 6: skip(7) is refused, while removePadding(6) takes exactly
    // the rest.
    EXPECT_TRUE(packet.skip(4));
    EXPECT_FALSE(packet.skip(7));
    EXPECT_TRUE(packet.removePadding(6));
    EXPECT_EQ(packet.dataSize(), 0u);
    EXPECT_FALSE(packet.removePadding(1));
    // However far it is asked to go, the end stops at the capacity of 16.
    packet.advanceEnd(1000);
    EXPECT_EQ(packet.end(), 16u);
    packet.reset();
    EXPECT_EQ(packet.end(), 0u);
    EXPECT_EQ(packet.freeRoom(), 16u);
}
