// RTCP compound parsing and the receiver reports we build.

#include "RTCPPacket.hh"
#include "RtpTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The length field holds the packet's 32-bit words minus one. The fixed part is 7 words, and a
// report block adds 6: one block gives 12, for 52 bytes. The blocks are filled with zeros.
Bytes sr(uint32_t ssrc, uint32_t ntpSec, uint32_t ntpFrac, uint32_t ts, unsigned blocks = 0)
{
    Bytes b = {uint8_t(0x80 | blocks), 200, 0, uint8_t(6 + 6 * blocks)};
    put32(b, ssrc);
    put32(b, ntpSec);
    put32(b, ntpFrac);
    put32(b, ts);
    put32(b, 10);
    put32(b, 1000);
    for (unsigned i = 0; i < blocks * 6; ++i)
        put32(b, 0);
    return b;
}

// The chunk holds one CNAME item (type 1, length 2, text "ab"). The zeros end the item list and
// fill the packet to 16 bytes, or 4 words, hence the length of 3.
Bytes sdes(uint32_t ssrc)
{
    Bytes b = {0x81, 202, 0, 3};
    put32(b, ssrc);
    Bytes item = {1, 2, 'a', 'b', 0, 0, 0, 0};
    b.insert(b.end(), item.begin(), item.end());
    return b;
}

// Each SSRC is one word, so the length, which leaves out the header word, equals the SSRC count.
Bytes bye(std::initializer_list<uint32_t> ssrcs)
{
    Bytes b = {uint8_t(0x80 | ssrcs.size()), 203, 0, uint8_t(ssrcs.size())};
    for (uint32_t s : ssrcs)
        put32(b, s);
    return b;
}

TEST(RTCPCompound, ReadsSenderReportAndBye)
{
    Bytes c = cat({sr(0xabc, 3900000000u, 0x40000000u, 12345, 1), sdes(0xabc), bye({0xabc, 0xdef})});
    RTCPCompoundInfo info;
    ASSERT_TRUE(parseRTCPCompound(c.data(), static_cast<unsigned>(c.size()), info));
    EXPECT_EQ(info.packetCount, 3u);
    ASSERT_TRUE(info.haveSenderReport);
    EXPECT_EQ(info.senderReport.ssrc, 0xabcu);
    EXPECT_EQ(info.senderReport.ntpSeconds, 3900000000u);
    EXPECT_EQ(info.senderReport.ntpFraction, 0x40000000u);
    EXPECT_EQ(info.senderReport.rtpTimestamp, 12345u);
    ASSERT_EQ(info.byeCount, 2u);
    EXPECT_EQ(info.byeSSRC[1], 0xdefu);
    EXPECT_EQ(info.reportedCount, 1u); // the SR's one (zeroed) report block
}

TEST(RTCPCompound, ListsTheSourcesReportBlocksSpeakOf)
{
    RTCPReportBlock blocks[2];
    blocks[0].ssrc = 0x1111;
    blocks[1].ssrc = 0x2222;
    uint8_t out[256];
    // The builder's output goes straight to the parser, so both must agree on where the report
    // blocks lie.
    unsigned n = buildRTCPReceiverReport(out, sizeof out, 0x42, blocks, 2, "x");
    RTCPCompoundInfo info;
    ASSERT_TRUE(parseRTCPCompound(out, n, info));
    ASSERT_EQ(info.reportedCount, 2u);
    EXPECT_EQ(info.reportedSSRC[0], 0x1111u);
    EXPECT_EQ(info.reportedSSRC[1], 0x2222u);
}

struct BadCase {
    const char* name;
    Bytes data;
};

class RTCPRejects : public ::testing::TestWithParam<BadCase> { };

// One malformed packet refuses the whole compound, even when a well-formed one stands before it,
// as in the trailing garbage case.
TEST_P(RTCPRejects, RefusesTheWholeCompound)
{
    RTCPCompoundInfo info;
    const Bytes& d = GetParam().data;
    EXPECT_FALSE(parseRTCPCompound(d.data(), static_cast<unsigned>(d.size()), info)) << GetParam().name;
    EXPECT_FALSE(info.haveSenderReport && GetParam().data.empty());
}

Bytes truncatedSr()
{
    Bytes b = sr(1, 2, 3, 4);
    // The header still announces 28 bytes, but only 20 remain.
    b.resize(20);
    return b;
}

Bytes srClaimingBlocks()
{
    Bytes b = sr(1, 2, 3, 4);
    // Two blocks would need 28 + 48 = 76 bytes, while the length field still says 28.
    b[0] = 0x82; // two report blocks that are not there
    return b;
}

Bytes wrongVersion()
{
    Bytes b = sr(1, 2, 3, 4);
    // The version is in the top two bits: 0x40 means 1, where RTCP requires 2.
    b[0] = 0x40;
    return b;
}

Bytes paddedNotLast()
{
    Bytes b = sdes(1);
    // Sets the padding bit, which RTCP allows only on the last packet of a compound; a BYE follows
    // here.
    b[0] |= 0x20;
    return cat({b, bye({1})});
}

Bytes byeCountTooLarge()
{
    Bytes b = bye({1});
    // The count becomes 5, which needs 20 bytes of SSRCs, but the packet has room for one.
    b[0] = 0x85;
    return b;
}

INSTANTIATE_TEST_SUITE_P(Table, RTCPRejects,
                         ::testing::Values(BadCase{"empty", {}}, BadCase{"three bytes", {0x80, 200, 0}},
                                           BadCase{"length past the data", truncatedSr()},
                                           BadCase{"report count past the packet", srClaimingBlocks()},
                                           BadCase{"version 1", wrongVersion()},
                                           BadCase{"padding before the last packet", paddedNotLast()},
                                           BadCase{"BYE count past the packet", byeCountTooLarge()},
                                           BadCase{"trailing garbage", cat({sr(1, 2, 3, 4), Bytes{0x80}})}),
                         caseName<BadCase>);

TEST(RTCPReceiverReport, CarriesTheReportBlockAndCname)
{
    RTCPReportBlock block;
    block.ssrc = 0x01020304;
    block.fractionLost = 64;
    block.cumulativeLost = -2;
    block.extendedHighestSeq = 0x00010005;
    block.jitter = 77;
    block.lastSR = 0x11112222;
    block.delaySinceLastSR = 65536;
    uint8_t out[256];
    unsigned n = buildRTCPReceiverReport(out, sizeof out, 0xcafe, &block, 1, "cam-host");
    ASSERT_GT(n, 0u);
    EXPECT_EQ(n % 4, 0u);
    RTCPCompoundInfo info;
    ASSERT_TRUE(parseRTCPCompound(out, n, info));
    EXPECT_EQ(info.packetCount, 2u);
    // 0x81 is version 2 with one report block, and 201 marks a receiver report. Bytes 4 to 7 hold
    // our SSRC and the block starts at byte 8.
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[1], 201);
    EXPECT_EQ(out[7], 0xfe);
    EXPECT_EQ(out[8 + 3], 0x04);
    EXPECT_EQ(out[12], 64);
    EXPECT_EQ(out[13], 0xff); // -2 in 24 bits
    EXPECT_EQ(out[15], 0xfe);
    EXPECT_EQ(out[19], 0x05); // extended highest sequence number
    // SDES chunk: SSRC, CNAME item, text, zero terminated to a word boundary.
    const uint8_t* sd = out + 32;
    // The report takes 8 + 24 = 32 bytes, so the SDES packet starts there. After 4 bytes of header
    // and 4 of SSRC come the item type at 8, its length at 9 and the text at 10 to 17, which puts
    // the first zero at 18.
    EXPECT_EQ(sd[1], 202);
    EXPECT_EQ(sd[8], 1);
    EXPECT_EQ(sd[9], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sd + 10), 8), "cam-host");
    EXPECT_EQ(sd[18], 0);

    // The report needs 32 bytes and the SDES 20, so 40 is too small. The builder then returns 0
    // instead of a shortened compound.
    EXPECT_EQ(buildRTCPReceiverReport(out, 40, 0xcafe, &block, 1, "cam-host"), 0u); // does not fit
}

TEST(RTCPReceiverReport, ByeFollowsAnEmptyReport)
{
    uint8_t out[128];
    // An RTCP compound has to begin with a report, so a receiver report without blocks goes ahead
    // of the BYE.
    unsigned n = buildRTCPBye(out, sizeof out, 0x42, "h");
    ASSERT_GT(n, 0u);
    RTCPCompoundInfo info;
    ASSERT_TRUE(parseRTCPCompound(out, n, info));
    ASSERT_EQ(info.byeCount, 1u);
    EXPECT_EQ(info.byeSSRC[0], 0x42u);
    EXPECT_EQ(out[0], 0x80); // no report blocks
}

// Random compounds (some starting with valid headers) are read inside their bounds; run under a
// sanitizer to see the reads.
TEST(RTCPCompound, SurvivesRandomInput)
{
    // A fixed seed makes each run use the same inputs.
    XorShift32 next(777);
    unsigned accepted = 0;
    for (int i = 0; i < 50000; ++i) {
        unsigned n = next() % 80;
        // The block is exactly as long as the data, so a sanitizer notices a read just one byte
        // past the end.
        std::unique_ptr<uint8_t[]> data(new uint8_t[n == 0 ? 1 : n]);
        for (unsigned k = 0; k < n; ++k)
            data[k] = uint8_t(next());
        // Writes plausible headers at some word offsets: version 2, types 200 to 204 and lengths 0
        // to 7. Plain random bytes would mostly fail at the first header and leave the deeper
        // parsing untried.
        for (unsigned k = 0; k + 4 <= n; k += 4 + 4 * (next() % 4)) {
            if (next() & 1) {
                data[k] = uint8_t(0x80 | (next() & 0x3f));
                data[k + 1] = uint8_t(200 + next() % 5);
                data[k + 2] = 0;
                data[k + 3] = uint8_t(next() % 8);
            }
        }
        RTCPCompoundInfo info;
        if (parseRTCPCompound(data.get(), n, info)) {
            ++accepted;
            EXPECT_LE(info.byeCount, RTCPCompoundInfo::kMaxBye);
        }
    }
    // If every input were refused, the loop would prove little about the parser.
    EXPECT_GT(accepted, 0u);
}

} // namespace
