// RTP header parsing, sequence ordering and loss, presentation times, reception statistics.

#include "RTPSourceClock.hh"
#include "RTPSourcePacket.hh"
#include "RTPSourceReorder.hh"
#include "RTPSourceStats.hh"
#include "RtpTestSupport.h"

#include <gtest/gtest.h>

#include <string>

#include <vector>

namespace {

// Checks the receiving steps that come before any payload format is looked at, each on its own and
// without sockets. Packets are built in memory with one fixed SSRC; the header tests parse them
// directly, while the reorder tests put them through the same parser into a queue. Time is always
// passed in as a number, so waits, clock wraps and late arrivals are exact and nothing sleeps. The
// clock and statistics tests skip packets altogether and feed in sequence numbers, timestamps and
// sender reports.
Bytes rtp(uint16_t seq, uint32_t ts, Bytes payload, uint8_t first = 0x80, uint8_t pt = 96)
{
    return rtpPacket(first, pt, seq, ts, 0x11223344, payload);
}

// For a packet that must be refused, the offset and size are placeholders and are not compared.
struct HeaderCase {
    const char* name;
    Bytes packet;
    bool ok;
    unsigned payloadOffset;
    unsigned payloadSize;
};

class HeaderCases : public ::testing::TestWithParam<HeaderCase> { };

TEST_P(HeaderCases, Parses)
{
    const HeaderCase& c = GetParam();
    RTPPacketHeader h;
    ASSERT_EQ(parseRTPPacketHeader(c.packet.data(), static_cast<unsigned>(c.packet.size()), h), c.ok) << c.name;
    if (!c.ok)
        return;
    EXPECT_EQ(h.payloadOffset, c.payloadOffset) << c.name;
    EXPECT_EQ(h.payloadSize, c.payloadSize) << c.name;
    EXPECT_EQ(h.ssrc, 0x11223344u);
}

// The first byte selects the layout: 0x82 announces two CSRCs, 0x90 an extension, 0xa0 padding,
// 0x40 version 1. Two CSRCs put the payload at 12 + 2 * 4 = 20 and leave 1 of the 9 bytes. A
// one-word extension also ends at 12 + 4 + 4 = 20. The padding count includes itself: a last byte
// of 3 in a 5-byte payload leaves 2, a count of 0 is invalid, and 9 exceeds the 2 bytes present.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderCases,
    ::testing::Values(HeaderCase{"plain", rtp(1, 2, {1, 2, 3}), true, 12, 3},
                      HeaderCase{"two CSRC", rtp(1, 2, {0, 0, 0, 1, 0, 0, 0, 2, 9}, 0x82), true, 20, 1},
                      HeaderCase{"CSRC past the end", rtp(1, 2, {0, 0, 0, 1}, 0x82), false, 0, 0},
                      HeaderCase{"extension of one word", rtp(1, 2, {0xbe, 0xde, 0, 1, 1, 2, 3, 4, 7, 8}, 0x90), true,
                                 20, 2},
                      HeaderCase{"extension past the end", rtp(1, 2, {0xbe, 0xde, 0, 9, 1, 2}, 0x90), false, 0, 0},
                      HeaderCase{"padding", rtp(1, 2, {5, 6, 0, 0, 3}, 0xa0), true, 12, 2},
                      HeaderCase{"padding count zero", rtp(1, 2, {5, 0}, 0xa0), false, 0, 0},
                      HeaderCase{"padding larger than the payload", rtp(1, 2, {5, 9}, 0xa0), false, 0, 0},
                      HeaderCase{"version 1", rtp(1, 2, {1}, 0x40), false, 0, 0},
                      HeaderCase{"shorter than a header", Bytes{0x80, 96, 0, 1}, false, 0, 0},
                      HeaderCase{"empty payload", rtp(1, 2, {}), true, 12, 0}),
    caseName<HeaderCase>);

TEST(RTPPacketHeader, ReadsFieldsAndExtension)
{
    // The last argument sets the marker bit on top of type 97, so the two must be separated again.
    // The sequence number and timestamp have their high bits set, which would expose a sign
    // extension or swapped bytes.
    Bytes p = rtp(0xfffe, 0xdeadbeef, {0x10, 0x00, 0, 1, 1, 2, 3, 4, 0x55}, 0x90, 0x80 | 97);
    RTPPacketHeader h;
    ASSERT_TRUE(parseRTPPacketHeader(p.data(), static_cast<unsigned>(p.size()), h));
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payloadType, 97);
    EXPECT_EQ(h.seqNum, 0xfffe);
    EXPECT_EQ(h.timestamp, 0xdeadbeefu);
    EXPECT_EQ(h.extProfile, 0x1000);
    // The length field counts 32-bit words: 1 in the packet becomes 4 bytes here, and 0x55 stays
    // outside as payload.
    ASSERT_EQ(h.extSize, 4u);
    EXPECT_EQ(h.extData[3], 4);
}

// ---- Reordering ----

class ReorderTest : public ::testing::Test {
protected:
    // Takes the path of a received packet: borrow a buffer, fill it, parse the header, stamp the
    // arrival and queue it. The header must be parsed before enqueue, because the queue orders by
    // its sequence number. A failed ASSERT leaves only this helper, not the calling test.
    void push(uint16_t seq, int64_t atUs)
    {
        RTPQueuedPacket* p = q.getFreePacket();
        ASSERT_NE(p, nullptr);
        Bytes b = rtp(seq, 0, {1});
        ASSERT_TRUE(p->buffer->appendData(b.data(), static_cast<unsigned>(b.size())));
        ASSERT_TRUE(parseRTPPacketHeader(p->bytes(), p->size(), p->header));
        p->arrivalUs = atUs;
        q.enqueue(p);
    }
    // Takes out whatever is due at 'now': (sequence number, gap flag) pairs.
    std::vector<std::pair<int, bool>> drain(int64_t now)
    {
        std::vector<std::pair<int, bool>> out;
        for (;;) {
            bool gap;
            unsigned lost;
            // Null means that nothing is due at this time, either because the queue is empty or
            // because it is still waiting for a missing packet.
            RTPQueuedPacket* p = q.ready(now, gap, lost);
            if (p == nullptr)
                break;
            // Copied out before release, after which the packet may be used again.
            out.push_back({p->header.seqNum, gap});
            q.release(p);
        }
        return out;
    }
    // The pool holds at most 8 buffers, a limit the full-pool test below depends on.
    RTPReorderQueue q{8, 2048};
};

using SeqList = std::vector<std::pair<int, bool>>;

// 12 is held back while 11 is missing. Once 11 arrives both come out, and without a gap flag,
// since nothing was lost.
TEST_F(ReorderTest, PutsSwappedPacketsBackInOrder)
{
    push(10, 0);
    push(12, 0);
    EXPECT_EQ(drain(0), (SeqList{{10, false}}));
    push(11, 0);
    EXPECT_EQ(drain(0), (SeqList{{11, false}, {12, false}}));
}

TEST_F(ReorderTest, GivesUpOnAMissingPacketAfterTheWaitAndReportsTheGap)
{
    q.setReorderWindow(5, 100000);
    push(1, 0);
    push(3, 1000);
    EXPECT_EQ(drain(1000), (SeqList{{1, false}}));
    // The wait runs from the arrival of packet 3 at 1000 and ends at 101000. Asked at 1000, the
    // full 100000 remain; at 50000 packet 3 is still held, and at 101000 it comes out with the gap
    // flag.
    EXPECT_EQ(q.waitRemainingUs(1000), 100000 - 1000 + 1000);
    EXPECT_TRUE(drain(50000).empty());
    EXPECT_EQ(drain(101000), (SeqList{{3, true}}));
    // The late packet is refused now.
    push(2, 102000);
    EXPECT_TRUE(drain(102000).empty());
    EXPECT_EQ(q.droppedLateOrDuplicate(), 1u);
}

// Two waiting packets equal the window and are still held; the third exceeds it and packet 2 is
// given up. Just the first packet after the hole carries the flag. All times are 0, so the time
// limit plays no part.
TEST_F(ReorderTest, GivesUpWhenMorePacketsWaitThanTheWindow)
{
    q.setReorderWindow(2, 1000000);
    push(1, 0);
    EXPECT_EQ(drain(0).size(), 1u);
    push(3, 0);
    push(4, 0);
    EXPECT_TRUE(drain(0).empty());
    push(5, 0);
    EXPECT_EQ(drain(0), (SeqList{{3, true}, {4, false}, {5, false}}));
}

TEST_F(ReorderTest, StreamModeReportsGapsAtOnce)
{
    // With no window and no wait, a hole is reported as soon as the next packet is there.
    q.setReorderWindow(0, 0);
    push(7, 0);
    push(9, 0);
    EXPECT_EQ(drain(0), (SeqList{{7, false}, {9, true}}));
}

// Everything is queued before the first drain, so the order must come from 16-bit wrapping
// distance: 0 follows 65535 although it is the smallest number. The second 0 is refused as a
// duplicate.
TEST_F(ReorderTest, WrapsAroundAndDropsDuplicates)
{
    push(65534, 0);
    push(0, 0);
    push(65535, 0);
    push(0, 0);
    EXPECT_EQ(drain(0), (SeqList{{65534, false}, {65535, false}, {0, false}}));
    EXPECT_EQ(q.droppedLateOrDuplicate(), 1u);
}

TEST_F(ReorderTest, RestartedSenderIsFollowed)
{
    push(30000, 0);
    EXPECT_EQ(drain(0).size(), 1u);
    // 5 lies 29995 behind 30000, too far back for a late packet, so it is taken as a new start and
    // is delivered at once with no gap flag.
    push(5, 0);
    EXPECT_EQ(drain(0), (SeqList{{5, false}}));
}

TEST_F(ReorderTest, FullPoolGivesUpTheOldestPacketButNotTheOneBeingRead)
{
    // The wait of 1000 s never expires here, so packets are given up for want of room or because
    // of the window.
    q.setReorderWindow(5, 1000000000);
    push(1, 0);
    bool gap;
    unsigned lost;
    RTPQueuedPacket* reading = q.ready(0, gap, lost);
    ASSERT_NE(reading, nullptr);
    // Pinning marks the packet as being read, so its buffer is not taken when the pool runs out.
    q.pin(reading);
    for (uint16_t s = 3; s < 3 + 8; ++s)
        push(s, 0); // 8 buffers, one busy: packet 3 is given up
    EXPECT_EQ(reading->header.seqNum, 1);
    EXPECT_EQ(q.droppedForRoom(), 1u);
    q.release(reading);
    // The seven packets 4 to 10 are more than the window of 5, so the queue stops waiting for the
    // hole and starts at 4 with the gap flag.
    SeqList got = drain(0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().first, 4);
    EXPECT_TRUE(got.front().second);
    EXPECT_LE(q.buffersMade(), 8u);
}

// ---- Presentation times ----

TEST(RTPPresentationClock, FollowsArrivalOfTheFirstPacketThenTheSenderReport)
{
    RTPPresentationClock c;
    c.setFrequency(90000);
    struct timeval arrival = {1000, 500000};
    // With no report yet, the first timestamp is tied to its arrival time. Later times follow from
    // timestamp differences alone: the arrival of 1001 s passed below has no effect.
    struct timeval t = c.presentationTime(0xfffff000u, arrival);
    EXPECT_EQ(t.tv_sec, 1000);
    EXPECT_EQ(t.tv_usec, 500000);
    EXPECT_FALSE(c.hasBeenSynchronized());
    EXPECT_EQ(c.synchronisationStepUs(), 0);
    // Across the 32-bit wrap: 0x1000 + 0x1000 ticks later = 8192 / 90000 s.
    t = c.presentationTime(0x00001000u, {1001, 0});
    EXPECT_EQ(t.tv_sec, 1000);
    EXPECT_EQ(t.tv_usec, 500000 + 91022);
    // A report: NTP 2208988800 + 5000 s corresponds to timestamp 0x1000.
    c.noteSenderReport(2208988800u + 5000, 0x80000000u, 0x00001000u);
    // 2208988800 s separate the NTP epoch of 1900 from the Unix epoch, and the fraction 0x80000000
    // is half a second, so 0x1000 stands for 5000.5 s. 90000 ticks later is 5001.5 s.
    t = c.presentationTime(0x00001000u + 90000, {1002, 0});
    EXPECT_TRUE(c.hasBeenSynchronized());
    EXPECT_EQ(t.tv_sec, 5001);
    EXPECT_EQ(t.tv_usec, 500000);
    // The report moved every time by the same step from the arrival-anchored one (1001.591022 s
    // for this timestamp), which a consumer takes back to stay on one clock.
    EXPECT_EQ(c.synchronisationStepUs(), 5001500000LL - 1001591022LL);
    // Earlier timestamps (B pictures) go back in time.
    t = c.presentationTime(0x00001000u - 9000, {1002, 0});
    // 9000 ticks are 0.1 s, so 5000.5 s goes back to 5000.4 s.
    EXPECT_EQ(t.tv_sec, 5000);
    EXPECT_EQ(t.tv_usec, 400000);
}

TEST(RTPPresentationClock, ReportBeforeAnyPacketAppliesToTheFirst)
{
    RTPPresentationClock c;
    c.setFrequency(8000);
    c.noteSenderReport(2208988800u + 100, 0, 500);
    // 8500 - 500 = 8000 ticks is one second after the reported 100 s. Arrival alone would have
    // given 7 s, so the step is 94 s.
    struct timeval t = c.presentationTime(8500, {7, 0});
    EXPECT_TRUE(c.hasBeenSynchronized());
    EXPECT_EQ(t.tv_sec, 101);
    EXPECT_EQ(t.tv_usec, 0);
    EXPECT_EQ(c.synchronisationStepUs(), 94000000);
}

// ---- Statistics ----

TEST(RTPReceptionStats, CountsLossAcrossTheSequenceWrap)
{
    RTPReceptionStats s;
    s.setFrequency(90000);
    uint16_t seqs[] = {65533, 65534, 1, 2}; // 65535 and 0 lost
    for (uint16_t q : seqs)
        s.notePacket(7, q, 0, 0);
    // The wrap adds one cycle of 65536. From 65533 to 65538 six packets were expected and four
    // came, so two are lost.
    EXPECT_EQ(s.extendedHighestSeq(), 65536u + 2);
    EXPECT_EQ(s.cumulativeLost(), 2);
    RTCPReportBlock b;
    s.noteSenderReport(0x00012345, 0x67890000, 1000000);
    s.makeReportBlock(b, 3000000);
    EXPECT_EQ(b.ssrc, 7u);
    EXPECT_EQ(b.cumulativeLost, 2);
    // Loss is a fraction of 256: 2 * 256 / 6 = 85 in whole numbers.
    EXPECT_EQ(b.fractionLost, 2 * 256 / 6);
    // The middle 32 bits of the NTP time: the low half of the seconds, 0x2345, then the high half
    // of the fraction, 0x6789.
    EXPECT_EQ(b.lastSR, 0x23456789u);
    // In units of 1/65536 s: the report came at 1 s and the block is made at 3 s.
    EXPECT_EQ(b.delaySinceLastSR, 2u * 65536);
    // Next interval without losses.
    s.notePacket(7, 3, 0, 0);
    s.makeReportBlock(b, 3000000);
    // The fraction covers just the interval since the previous block, in which one packet was
    // expected and one came.
    EXPECT_EQ(b.fractionLost, 0);
}

TEST(RTPReceptionStats, JitterGrowsWithUnevenArrival)
{
    RTPReceptionStats s;
    // At 1000 Hz one tick is a millisecond, which makes the timestamps below easy to compare with
    // the arrival times.
    s.setFrequency(1000);
    s.notePacket(1, 1, 0, 0);
    s.notePacket(1, 2, 20, 20000);
    EXPECT_EQ(s.jitterTicks(), 0.0);
    s.notePacket(1, 3, 40, 56000); // 16 ms late
    // Packet 3 comes 36 ms after packet 2 where its timestamp says 20. The estimate moves by a
    // sixteenth of that difference: 16 / 16 = 1.
    EXPECT_DOUBLE_EQ(s.jitterTicks(), 1.0);
}

TEST(RTPReceptionStats, ArrivalClockWrapIsAStepLikeAnyOther)
{
    // Arrival times come in microseconds modulo 2^32 (the clock wraps every 71 minutes): evenly
    // paced packets across the wrap show no jitter, and one late packet after it shows its delay.
    RTPReceptionStats s;
    s.setFrequency(1000);
    // The base lies 25000 us before the largest value: base + 20000 still fits, base + 40000 wraps
    // to 14999. Unsigned subtraction still gives a step of 20000 between them.
    const uint32_t base = 0xFFFFFFFFu - 25000u;
    s.notePacket(1, 1, 0, base);
    s.notePacket(1, 2, 20, base + 20000u);
    s.notePacket(1, 3, 40, base + 40000u); // past the wrap
    EXPECT_EQ(s.jitterTicks(), 0.0);
    s.notePacket(1, 4, 60, base + 76000u); // 16 ms late
    EXPECT_DOUBLE_EQ(s.jitterTicks(), 1.0);
}

} // namespace
