// An RTP packet costs at most one read of the clock, whichever way the transport hands it over; the
// packets of one connection read handed over where they lie share the transport's one read.
// Counted by replacing the C library's clock functions in this program, so it runs on its own.

#include "H264VideoRTPSource.hh"
#include "RtpTestSupport.h"
#include "compat/transport/InterleavedChannelMap.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

namespace {
bool gCounting = false;
unsigned long gClockReads = 0;

template <typename Fn> Fn Next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept
{
    static const auto real = Next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    if (gCounting)
        ++gClockReads;
    return real(id, ts);
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) noexcept
{
    static const auto real = Next<int (*)(struct timeval*, void*)>("gettimeofday");
    if (gCounting)
        ++gClockReads;
    return real(tv, tz);
}

extern "C" time_t time(time_t* t) noexcept
{
    static const auto real = Next<time_t (*)(time_t*)>("time");
    if (gCounting)
        ++gClockReads;
    return real(t);
}

namespace {

enum class Handover { InPlace, CopiedByTransport };

struct Case {
    const char* name;
    Handover handover;
    bool consumerAsks;
};

class ClockReads : public WithEnvironment<::testing::TestWithParam<Case>> {
protected:
    void SetUp() override
    {
        WithEnvironment::SetUp();
        gClockReads = 0;
    }
};

TEST_P(ClockReads, AtMostOnePerPacketAndOnePerConnectionReadInPlace)
{
    const Case& c = GetParam();
    H264VideoRTPSource* src = H264VideoRTPSource::createNew(*env, nullptr, 96);
    transport::InterleavedChannelMap channels;
    auto record = std::make_shared<transport::ChannelRecord>();
    record->rtpSource = src;
    channels.Register(record);
    UnitCounter sink(src); // or a consumer that stopped asking: packets are kept in buffers
    if (c.consumerAsks)
        sink.request();

    // Pictures of parameter sets (STAP-A), a slice in eight fragments (FU-A) and a small slice
    // that ends the picture.
    Bytes p;
    const Bytes fragment(1200, 0x5a);
    uint16_t seq = 0;
    unsigned long packets = 0;
    timeval readTime = {0, 0};
    auto send = [&]() {
        if (gCounting)
            ++packets;
        if (c.handover == Handover::InPlace) {
            channels.DeliverRtpInPlace(0, p.data(), static_cast<unsigned>(p.size()), readTime);
            if (c.consumerAsks) { // the packet was read at once, stamped with the time of its read
                EXPECT_EQ(src->curPacketArrivalTime().tv_sec, readTime.tv_sec);
                EXPECT_EQ(src->curPacketArrivalTime().tv_usec, readTime.tv_usec);
            }
        } else {
            channels.DeliverRtp(0, p.data(), static_cast<unsigned>(p.size()));
        }
    };
    for (uint32_t picture = 0; picture < 60; ++picture) {
        gCounting = picture >= 10; // once buffers and parameter sets are in place
        // Each picture comes in one read of the connection, which reads the clock once.
        if (c.handover == Handover::InPlace)
            readTime = transport::StreamArrivalNow();
        const uint32_t ts = picture * 3600;
        rtpHeader(p, seq++, ts, false, 96);
        p.insert(p.end(), {0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 2});
        send();
        for (int i = 0; i < 8; ++i) {
            rtpHeader(p, seq++, ts, false, 96);
            p.push_back(0x7c);
            p.push_back(uint8_t((i == 0 ? 0x80 : 0) | (i == 7 ? 0x40 : 0) | 5));
            p.insert(p.end(), fragment.begin(), fragment.end());
            send();
        }
        rtpHeader(p, seq++, ts, true, 96);
        p.insert(p.end(), {0x41, 0x9a, 0x11, 0x22});
        send();
    }
    gCounting = false;
    ASSERT_EQ(packets, 50u * 10);
    EXPECT_GT(gClockReads, 0u); // the counter sees the reads
    EXPECT_LE(gClockReads, packets);
    if (c.handover == Handover::InPlace) {
        EXPECT_LE(gClockReads, 50u) << "packets read in place read no clock of their own";
    }
    if (c.consumerAsks) {
        EXPECT_EQ(sink.units, 60u * 4);
    }
    Medium::close(src);
}

INSTANTIATE_TEST_SUITE_P(Handovers, ClockReads,
                         ::testing::Values(Case{"InPlace", Handover::InPlace, true},
                                           Case{"InPlaceToAnIdleConsumer", Handover::InPlace, false},
                                           Case{"CopiedByTheTransport", Handover::CopiedByTransport, true}),
                         caseName<Case>);

} // namespace
