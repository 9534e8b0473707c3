/*
 * Keeps two views of the registered records in step: a map that shares ownership of them, and a
 * table of plain pointers indexed by the one-byte channel. Register and Clear rewrite both, while
 * the three delivery functions only read the table, through Find, and pass the packet on.
 */
#include "InterleavedChannelMap.h"

namespace transport {

bool InterleavedChannelMap::Register(std::shared_ptr<ChannelRecord> record)
{
    if (!record)
        return false;
    fChannels[record->rtpChannel] = record;
    fChannels[record->rtcpChannel] = record;
    // Overwriting the map entries above may have released the last owner of an earlier record, so
    // the table is rebuilt from the map and keeps no pointer to it.
    for (ChannelRecord*& entry : fByChannel)
        entry = nullptr;
    for (const auto& channel : fChannels) {
        if (channel.first < 256)
            fByChannel[channel.first] = channel.second.get();
    }
    return true;
}

void InterleavedChannelMap::Clear()
{
    fChannels.clear();
    for (ChannelRecord*& entry : fByChannel)
        entry = nullptr;
}

ChannelRecord* InterleavedChannelMap::Find(uint8_t channel) const
{
    return fByChannel[channel];
}

void InterleavedChannelMap::DeliverRtp(uint8_t channel, uint8_t* data, unsigned size) const
{
    ChannelRecord* record = Find(channel);
    if (record == nullptr || record->rtpSource == nullptr)
        return;
    // The source stamps the packet's arrival itself: its one clock read per packet.
    record->rtpSource->DeliverPacketCopy(data, size);
}

void InterleavedChannelMap::DeliverRtpInPlace(uint8_t channel, uint8_t* data, unsigned size,
                                              timeval const& arrival) const
{
    ChannelRecord* record = Find(channel);
    if (record == nullptr || record->rtpSource == nullptr)
        return;
    record->rtpSource->DeliverPacketInPlace(data, size, arrival);
}

void InterleavedChannelMap::DeliverRtcp(uint8_t channel, uint8_t* data, unsigned size) const
{
    ChannelRecord* record = Find(channel);
    if (record == nullptr || record->rtcpInstance == nullptr)
        return;
    record->rtcpInstance->injectReport(data, size, AddrInfo());
}

} // namespace transport
