#pragma once

#include <cstdint>
#include <functional>

#include "ByteAccumulator.h"
#include "RtpDeInterleave.h"

namespace transport {

// The receive side of an RTSP-over-HTTP tunnel: the body of the GET leg is one byte stream of RTSP
// replies and '$'-framed packets that arrives in chunks of any size. A chunk is split where it lies
// while nothing is held; only an incomplete tail is kept. Nothing of the stream is ever dropped
// silently: when bytes are lost (more held than the bound, a failed allocation, a new stream) the
// next frame is looked for at a plausible '$' header or "RTSP/", and the loss is told once.
class TunnelReceiveBuffer {
public:
    static constexpr uint32_t kInitialCapacity = 64 * 1024;
    // Well above libcurl's receive buffer (120000 bytes) plus one largest frame (65539 bytes).
    static constexpr uint32_t kMaximumCapacity = 1024 * 1024;

    typedef std::function<void(char const* what, uint32_t bytes)> LossFunction;

    TunnelReceiveBuffer(RtspTextFunction text, InterleavedPacketFunction rtcp, InterleavedPacketFunction rtp);

    void Receive(uint8_t* data, unsigned size);
    // The stream starts again (a new GET reply): what is held belongs to the old one.
    void Restart();
    void SetLossFunction(LossFunction loss) { fLoss = std::move(loss); }

    uint32_t Held() const { return fBuffer.Used(); }
    uint32_t Capacity() const { return fBuffer.Capacity(); }
    uint32_t Losses() const { return fLosses; }

    // The first position at or after 'begin' where a frame or a reply plausibly starts; a short tail
    // that may still become one is kept (the result is then inside the last 4 bytes).
    static uint8_t* FindPlausibleStart(uint8_t* begin, uint8_t* end);

private:
    uint8_t* Split(uint8_t* begin, uint8_t* end);
    void Lost(char const* what, uint32_t bytes);

    mem::ByteAccumulator fBuffer;
    RtspTextFunction fText;
    InterleavedPacketFunction fRtcp;
    InterleavedPacketFunction fRtp;
    LossFunction fLoss;
    uint32_t fLosses = 0;
    bool fResync = false; // the next bytes follow a loss
};

} // namespace transport
