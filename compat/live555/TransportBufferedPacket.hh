#pragma once

#include <cstdint>
#include <sys/time.h>

#include "Boolean.hh"
#include "NetAddress.hh"

namespace transport {

// One received packet: a fixed buffer with a head (the first byte not yet consumed) and an end (one
// past the last byte held). Readers consume headers from the head; padding is cut from the end.
class TransportBufferedPacket {
public:
    static constexpr unsigned kDefaultSize = 65536;

    explicit TransportBufferedPacket(unsigned totalBufferSize = kDefaultSize);
    virtual ~TransportBufferedPacket();
    TransportBufferedPacket(TransportBufferedPacket const&) = delete;
    TransportBufferedPacket& operator=(TransportBufferedPacket const&) = delete;

    // Empties the packet (head and end at 0, no sender, no time).
    void reset();
    // Appends 'size' bytes at the end; False (and nothing appended) when they do not fit.
    Boolean appendData(uint8_t const* data, unsigned size);

    uint8_t* data() { return fBuf + fHead; } // the unconsumed bytes
    uint8_t const* data() const { return fBuf + fHead; }
    unsigned dataSize() const { return fEnd - fHead; }
    unsigned totalBufferSize() const { return fTotalSize; }
    unsigned end() const { return fEnd; }

    // For reading straight from a socket: the free room at the end, then how much was written.
    uint8_t* endPointer() { return fBuf + fEnd; }
    unsigned freeRoom() const { return fTotalSize - fEnd; }
    void advanceEnd(unsigned n) { fEnd += n <= freeRoom() ? n : freeRoom(); }

    // Consumes 'n' bytes at the head / drops 'n' at the end; False when there are fewer.
    Boolean skip(unsigned n);
    Boolean removePadding(unsigned n);

    AddrInfo& from() { return fFrom; }
    AddrInfo const& from() const { return fFrom; }
    struct timeval const& receptionTime() const { return fReceptionTime; }
    void setReceptionTime(struct timeval const& t) { fReceptionTime = t; }

private:
    uint8_t* fBuf;
    unsigned fTotalSize;
    unsigned fHead = 0;
    unsigned fEnd = 0;
    AddrInfo fFrom;
    struct timeval fReceptionTime = {0, 0};
};

} // namespace transport
