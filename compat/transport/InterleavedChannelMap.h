#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "InterleavedChannel.hh"

namespace transport {

// The set-up subsessions of an interleaving transport by channel number (each record under both its
// RTP and its RTCP number), and the hand-over of one received packet to its RTP source or RTCP
// instance. Packets of unknown channels, of closed subsessions, or too large for the source's
// buffer are dropped.
class InterleavedChannelMap {
public:
    bool Register(std::shared_ptr<ChannelRecord> record);
    void Clear();
    void DeliverRtp(uint8_t channel, uint8_t* data, unsigned size) const;
    // The same, read where the connection received it at 'arrival' (the packet must stay valid
    // during the call).
    void DeliverRtpInPlace(uint8_t channel, uint8_t* data, unsigned size, timeval const& arrival) const;
    void DeliverRtcp(uint8_t channel, uint8_t* data, unsigned size) const;

private:
    ChannelRecord* Find(uint8_t channel) const;

    std::map<uint16_t, std::shared_ptr<ChannelRecord>> fChannels;
    // What fChannels holds, by the one-byte channel of the framing: a packet finds its record
    // without a search. Channels above 255 cannot arrive interleaved and have no entry.
    ChannelRecord* fByChannel[256] = {};
};

} // namespace transport
