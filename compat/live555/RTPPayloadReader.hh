#pragma once
// Payload readers turn the payloads of in-order RTP packets into the units a consumer asks for
// (NAL units, JPEG pictures, access units, audio frames). They copy each byte once, straight
// into the consumer's buffer, and never read outside the packet they are given.

#include <cstdint>
#include <cstring>

// The consumer's buffer for one unit. Bytes that do not fit are counted, not written.
struct RTPUnitWriter {
    uint8_t* to = nullptr;
    unsigned maxSize = 0;
    unsigned size = 0;
    unsigned truncated = 0;

    void attach(uint8_t* buffer, unsigned capacity)
    {
        to = buffer;
        maxSize = buffer == nullptr ? 0 : capacity;
        size = 0;
        truncated = 0;
    }
    void clear()
    {
        size = 0;
        truncated = 0;
    }
    unsigned total() const { return size + truncated; }
    void append(const uint8_t* p, unsigned n)
    {
        unsigned room = maxSize > size ? maxSize - size : 0;
        unsigned c = n < room ? n : room;
        if (c != 0)
            memcpy(to + size, p, c);
        size += c;
        truncated += n - c;
    }
    void appendByte(uint8_t b) { append(&b, 1); }
};

enum class RTPPiece {
    PacketDone,   // the packet is used up; a unit in progress continues in the next packet
    UnitComplete, // the writer holds a whole unit; the packet may hold more
    DropUnit,     // what the writer holds is not usable; the reader has moved on
};

class RTPPayloadReader {
public:
    virtual ~RTPPayloadReader() = default;

    // Starts the next packet in sequence order. afterLoss: packets before it went missing, so a
    // unit in progress cannot be completed (the caller has already cleared the writer).
    virtual void beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss)
    {
        fCur = payload;
        fEnd = payload + size;
        fMarker = marker;
        if (afterLoss)
            resetUnit();
    }
    // Moves the next piece of the current packet into the writer.
    virtual RTPPiece nextPiece(RTPUnitWriter& w) = 0;
    // Forgets a unit in progress.
    virtual void resetUnit() { }
    // The current packet's bytes moved from 'from' to 'to' (a packet read where the transport
    // received it, kept when the consumer stopped asking halfway through).
    virtual void rebase(const uint8_t* from, const uint8_t* to)
    {
        fCur = to + (fCur - from);
        fEnd = to + (fEnd - from);
    }

protected:
    unsigned left() const { return static_cast<unsigned>(fEnd - fCur); }

    const uint8_t* fCur = nullptr;
    const uint8_t* fEnd = nullptr;
    bool fMarker = false;
};

// One packet is one unit (G.711, L16, G.726); with useMarker the units run up to the packet
// whose marker bit is set (RFC 3016 MPEG-4 visual, metadata). After a loss, packets up to the
// next marker are dropped unless the packet begins a unit by itself (startCodeSync: MPEG-4
// visual units begin with 00 00 01).
class SimplePayloadReader : public RTPPayloadReader {
public:
    explicit SimplePayloadReader(bool useMarker, bool startCodeSync = false)
        : fUseMarker(useMarker),
          fStartCodeSync(startCodeSync)
    {
    }
    void beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss) override;
    RTPPiece nextPiece(RTPUnitWriter& w) override;
    void resetUnit() override { fSynced = false; }

private:
    bool fUseMarker;
    bool fStartCodeSync;
    bool fSynced = true;
    bool fDropThisPacket = false;
    bool fDone = false;
};
