// An interleaved packet reaches the subsession registered under its channel and no other: RTP to
// the RTP source, RTCP to the RTCP instance, nothing for a channel no subsession holds, the latest
// registration of a channel in force, and channel numbers beyond one byte never taken for the
// byte they end in.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "compat/transport/InterleavedChannelMap.h"

namespace {

class CountingSource : public transport::IPacketReceiver {
public:
    transport::TransportBufferedPacket* GetPacketBuffer() override { return nullptr; }
    void DeliverPacket(transport::TransportBufferedPacket*) override { }
    void DeliverPacketInPlace(uint8_t* data, unsigned size, timeval const&) override
    {
        ++packets;
        lastSize = size;
        lastFirst = size > 0 ? data[0] : 0;
    }

    int packets = 0;
    unsigned lastSize = 0;
    uint8_t lastFirst = 0;
};

class CountingReports : public transport::IReportReceiver {
public:
    void injectReport(uint8_t const*, unsigned, transport::AddrInfo const&) override { ++reports; }

    int reports = 0;
};

struct Subsession {
    CountingSource source;
    CountingReports reports;
    std::shared_ptr<transport::ChannelRecord> record = std::make_shared<transport::ChannelRecord>();

    Subsession(uint16_t rtp, uint16_t rtcp)
    {
        record->rtpChannel = rtp;
        record->rtcpChannel = rtcp;
        record->rtpSource = &source;
        record->rtcpInstance = &reports;
    }
};

class InterleavedChannels : public ::testing::Test {
protected:
    void Rtp(uint8_t channel, uint8_t first = 0x80)
    {
        packet.assign(12, 0);
        packet[0] = first;
        channels.DeliverRtpInPlace(channel, packet.data(), static_cast<unsigned>(packet.size()),
                                   transport::StreamArrivalNow());
    }
    void Rtcp(uint8_t channel)
    {
        packet.assign(8, 0);
        channels.DeliverRtcp(channel, packet.data(), static_cast<unsigned>(packet.size()));
    }

    transport::InterleavedChannelMap channels;
    std::vector<uint8_t> packet;
};

TEST_F(InterleavedChannels, EachPacketReachesTheSubsessionOfItsChannel)
{
    Subsession video(0, 1), audio(2, 3);
    ASSERT_TRUE(channels.Register(video.record));
    ASSERT_TRUE(channels.Register(audio.record));

    Rtp(0, 0x81);
    Rtp(2);
    Rtp(2);
    Rtcp(1);
    Rtcp(3);
    Rtcp(3);
    EXPECT_EQ(video.source.packets, 1);
    EXPECT_EQ(video.source.lastFirst, 0x81); // the packet itself, where it lies
    EXPECT_EQ(video.source.lastSize, 12u);
    EXPECT_EQ(audio.source.packets, 2);
    EXPECT_EQ(video.reports.reports, 1);
    EXPECT_EQ(audio.reports.reports, 2);

    // Channels no subsession holds: dropped, nobody called.
    Rtp(4);
    Rtp(255);
    Rtcp(5);
    EXPECT_EQ(video.source.packets + audio.source.packets, 3);
    EXPECT_EQ(video.reports.reports + audio.reports.reports, 3);
}

TEST_F(InterleavedChannels, TheLatestRegistrationOfAChannelHoldsAndClearEndsAll)
{
    Subsession first(0, 1), second(0, 5);
    ASSERT_TRUE(channels.Register(first.record));
    ASSERT_TRUE(channels.Register(second.record));
    EXPECT_FALSE(channels.Register(nullptr));

    Rtp(0);
    Rtcp(5);
    Rtcp(1); // the first's RTCP channel was not taken over
    EXPECT_EQ(first.source.packets, 0);
    EXPECT_EQ(second.source.packets, 1);
    EXPECT_EQ(second.reports.reports, 1);
    EXPECT_EQ(first.reports.reports, 1);

    channels.Clear();
    Rtp(0);
    Rtcp(1);
    Rtcp(5);
    EXPECT_EQ(second.source.packets, 1);
    EXPECT_EQ(first.reports.reports + second.reports.reports, 2);
}

TEST_F(InterleavedChannels, AChannelBeyondOneByteIsNotTakenForItsLowByte)
{
    // A set-up reply may name channels the one-byte framing cannot carry.
    Subsession wide(256, 257);
    ASSERT_TRUE(channels.Register(wide.record));
    Rtp(0);
    Rtcp(1);
    EXPECT_EQ(wide.source.packets, 0);
    EXPECT_EQ(wide.reports.reports, 0);
}

TEST_F(InterleavedChannels, ASubsessionWithoutItsReceiverDropsThatKind)
{
    Subsession video(0, 1);
    video.record->rtcpInstance = nullptr;
    ASSERT_TRUE(channels.Register(video.record));
    Rtcp(1);
    Rtp(0);
    EXPECT_EQ(video.source.packets, 1);
    video.record->rtpSource = nullptr;
    Rtp(0);
    EXPECT_EQ(video.source.packets, 1);
}

} // namespace
