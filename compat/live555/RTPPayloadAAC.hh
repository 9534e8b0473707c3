#pragma once
// RFC 3640 (mpeg4-generic) payloads: the AU header section gives the size of every access unit
// in the packet; each access unit is delivered alone, without its header. One access unit may
// also be fragmented over several packets (its header then gives the whole size).

#include "RTPPayloadReader.hh"

struct MPEG4GenericConfig {
    unsigned sizeLength = 13;
    unsigned indexLength = 3;
    unsigned indexDeltaLength = 3;
    unsigned ctsDeltaLength = 0;
    unsigned dtsDeltaLength = 0;
    bool randomAccessIndication = false;
    unsigned streamStateIndication = 0;
    unsigned auxiliaryDataSizeLength = 0;
};

class MPEG4GenericPayloadReader : public RTPPayloadReader {
public:
    static constexpr unsigned kMaxAUsPerPacket = 128;
    static constexpr unsigned kMaxFieldBits = 32;

    explicit MPEG4GenericPayloadReader(const MPEG4GenericConfig& config);

    void beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss) override;
    RTPPiece nextPiece(RTPUnitWriter& w) override;
    void resetUnit() override { fInFragment = false; }

    // Access units of the current packet (for tests and timing).
    unsigned auCount() const { return fCount; }
    unsigned auIndex() const { return fNext; }

private:
    bool parseHeaders(const uint8_t* payload, unsigned size);

    MPEG4GenericConfig fConfig;
    bool fValid;
    bool fBad = true;
    unsigned fCount = 0;
    unsigned fNext = 0;
    uint32_t fSizes[kMaxAUsPerPacket] = {};
    bool fInFragment = false;
    unsigned fFragmentTotal = 0;
    unsigned fFragmentHave = 0;
    bool fDone = false;
};
