// Steady reception allocates nothing: every packet buffer, reader state and report buffer is
// made once. Counted with a replaced global operator new, so this program runs on its own.

#include "BasicUsageEnvironment.hh"
#include "H264VideoRTPSource.hh"
#include "JPEGVideoRTPSource.hh"
#include "MPEG4GenericRTPSource.hh"
#include "RTCP.hh"
#include "RtpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
// Atomic because operator new can be called from more than one thread.
std::atomic<unsigned long> gAllocations{0};
}

// The replacements below pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n)
{
    ++gAllocations;
    // malloc(0) may return null, which would look like exhausted memory, so a request for zero
    // bytes asks for one.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n)
{
    // Forwards to the single-object form, which does the counting, so an array is counted once.
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    ++gAllocations;
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept
{
    return operator new(n, t);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

class SteadyState : public WithEnvironment<> {
protected:
    // Plays the transport's part: takes a buffer from the source, fills it with one whole RTP
    // packet and hands it back through DeliverPacket.
    void feed(MultiFramedRTPSource* src, const Bytes& p)
    {
        transport::TransportBufferedPacket* b = src->GetPacketBuffer();
        ASSERT_NE(b, nullptr);
        b->reset();
        ASSERT_TRUE(b->appendData(p.data(), static_cast<unsigned>(p.size())));
        src->DeliverPacket(b);
    }
};

TEST_F(SteadyState, H264FragmentsAndAggregatesWithoutAllocating)
{
    H264VideoRTPSource* src = H264VideoRTPSource::createNew(*env, nullptr, 96);
    RTCPInstance* rtcp = RTCPInstance::createNew(*env, nullptr, 64, nullptr, nullptr, src);
    // Accepts each report and drops it, so sendReport can run without a socket.
    rtcp->setInterleavedOutput([](uint8_t const*, unsigned, uint8_t) { return true; }, 1);
    UnitCounter sink(src);
    sink.request();
    // Declared outside the lambda so that the storage is reused; a new vector for each packet
    // would be counted as an allocation.
    Bytes p;
    Bytes fragment(1200, 0x5a);
    uint16_t seq = 0;
    auto picture = [&](uint32_t ts) {
        rtpHeader(p, seq++, ts, false, 96);
        p.insert(p.end(), {0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 2}); // STAP-A: SPS, PPS
        feed(src, p);
        for (int i = 0; i < 8; ++i) {
            rtpHeader(p, seq++, ts, i == 7, 96);
            p.push_back(0x7c);
            // FU header: the start bit is set on the first fragment, the end bit on the last, and
            // the type is 5. This gives 0x85, then 0x05 six times, then 0x45.
            p.push_back(uint8_t((i == 0 ? 0x80 : 0) | (i == 7 ? 0x40 : 0) | 5));
            p.insert(p.end(), fragment.begin(), fragment.end());
            feed(src, p);
        }
    };
    for (uint32_t f = 0; f < 20; ++f)
        picture(f * 3600); // warm-up
    // Built before the counter is read, because this vector allocates too.
    Bytes report = {0x80, 200, 0, 6, 0, 0, 0, 7, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned long before = gAllocations.load();
    ASSERT_GT(before, 0u); // the counter sees the buffers made while warming up
    unsigned unitsBefore = sink.units;
    for (uint32_t f = 20; f < 220; ++f) {
        picture(f * 3600);
        // True for pictures 50, 100, 150 and 200, so reports are received and sent four times
        // while counting.
        if (f % 50 == 0) {
            rtcp->injectReport(report.data(), static_cast<unsigned>(report.size()), transport::AddrInfo());
            rtcp->sendReport();
        }
    }
    EXPECT_EQ(gAllocations.load() - before, 0u);
    // Each picture gives three units: SPS, PPS and the slice joined from eight fragments.
    EXPECT_EQ(sink.units - unitsBefore, 200u * 3);
    // The RTCP instance was created with src, so it is closed first.
    Medium::close(rtcp);
    Medium::close(src);
}

TEST_F(SteadyState, JpegAndAacWithoutAllocating)
{
    JPEGVideoRTPSource* jpeg = JPEGVideoRTPSource::createNew(*env, nullptr);
    MPEG4GenericRTPSource* aac =
        MPEG4GenericRTPSource::createNew(*env, nullptr, 97, 16000, "audio", "AAC-hbr", 13, 3, 3);
    UnitCounter jsink(jpeg), asink(aac);
    jsink.request();
    asink.request();
    Bytes p;
    uint16_t seq = 0;
    auto round = [&](uint32_t ts) {
        for (unsigned off = 0; off < 3000; off += 1000) {
            // The marker is set only at offset 2000, so three packets make one JPEG frame. Both
            // streams can use the same sequence number because each has its own source.
            rtpHeader(p, seq, ts, off == 2000, 26);
            // The offset is split into three bytes: 1000 becomes 0, 3, 232. Width and height are
            // in units of 8 pixels, so 40 and 30 mean 320 by 240.
            p.insert(p.end(), {0, uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off), 1, 50, 40, 30});
            p.insert(p.end(), 1000, 0x11);
            feed(jpeg, p);
            rtpHeader(p, seq, ts, true, 97);
            // 0x0020 says that 32 bits of AU headers follow. Each is 0x0050: a 13-bit size of 10
            // and a 3-bit index of 0.
            p.insert(p.end(), {0x00, 0x20, 0x00, 0x50, 0x00, 0x50}); // two AUs of 10 bytes
            p.insert(p.end(), 20, 0x22);
            feed(aac, p);
            ++seq;
        }
    };
    for (uint32_t i = 0; i < 10; ++i)
        round(i * 3000);
    unsigned long before = gAllocations.load();
    for (uint32_t i = 10; i < 110; ++i)
        round(i * 3000);
    EXPECT_EQ(gAllocations.load() - before, 0u);
    // The sinks also counted the 10 warm-up rounds, hence 110: one JPEG frame in each, and three
    // AAC packets with two units.
    EXPECT_EQ(jsink.units, 110u);
    EXPECT_EQ(asink.units, 110u * 3 * 2);
    Medium::close(jpeg);
    Medium::close(aac);
}

} // namespace
