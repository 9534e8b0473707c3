#pragma once
// NAL unit payloads: H.264 (RFC 6184: single NAL unit, STAP-A/B, MTAP16/24, FU-A/B) and
// H.265 (RFC 7798: single NAL unit, aggregation packet, fragmentation unit, optional DONL and
// DOND fields). Units are delivered one at a time, without start code, header included.

#include "RTPPayloadReader.hh"

class NALUnitPayloadReader : public RTPPayloadReader {
public:
    enum class Codec { H264, H265 };
    // expectDON: the H.265 stream carries decoding order numbers (sprop-max-don-diff above 0).
    explicit NALUnitPayloadReader(Codec codec, bool expectDON = false)
        : fCodec(codec),
          fDON(expectDON)
    {
    }

    void beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss) override;
    RTPPiece nextPiece(RTPUnitWriter& w) override;
    void resetUnit() override { fInFragment = false; }

    bool inFragment() const { return fInFragment; }
    // NAL unit type of the packet's payload header (STAP, FU, ... or the single unit's type).
    unsigned packetType() const { return fPacketType; }

private:
    enum class Mode { Drop, Single, Aggregate, Fragment };

    RTPPiece dropPending();

    Codec fCodec;
    bool fDON;
    Mode fMode = Mode::Drop;
    unsigned fPacketType = 0;
    bool fInFragment = false;
    bool fDone = false;
    // Aggregation: bytes to skip before each unit's size field (H.265 DOND) and after it
    // (H.264 MTAP DOND and timestamp offset); whether the next unit is the first one.
    unsigned fSkipBeforeSize = 0;
    unsigned fSkipAfterSize = 0;
    bool fFirstAggregated = true;
    // Fragmentation: header and payload of this fragment.
    bool fStart = false;
    bool fEndBit = false;
    uint8_t fHeader[2] = {0, 0};
};
