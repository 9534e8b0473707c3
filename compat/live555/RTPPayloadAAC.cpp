/*
 * Splits mpeg4-generic RTP payloads into access units. beginPacket turns the AU header section
 * into a list of sizes and places the cursor on the first data byte; repeated nextPiece calls then
 * append one unit each until they return PacketDone. The list and cursors belong to one packet,
 * while the fragment state survives from packet to packet so that a large unit can be joined.
 */
#include "RTPPayloadAAC.hh"

namespace {

class BitReader {
public:
    BitReader(const uint8_t* p, unsigned bits)
        : fP(p),
          fBits(bits)
    {
    }
    bool read(unsigned n, uint32_t& v)
    {
        v = 0;
        // fPos never passes fBits, so the difference cannot wrap, and a refused read leaves the
        // position unchanged.
        if (n > fBits - fPos)
            return false;
        for (unsigned i = 0; i < n; ++i, ++fPos)
            v = (v << 1) | ((fP[fPos >> 3] >> (7 - (fPos & 7))) & 1);
        return true;
    }
    bool skip(unsigned n)
    {
        if (n > fBits - fPos)
            return false;
        fPos += n;
        return true;
    }
    unsigned left() const { return fBits - fPos; }

private:
    const uint8_t* fP;
    unsigned fBits;
    unsigned fPos = 0;
};

} // namespace

MPEG4GenericPayloadReader::MPEG4GenericPayloadReader(const MPEG4GenericConfig& config)
    : fConfig(config)
{
    // A field must fit the 32-bit value that BitReader returns. A configuration that breaks this
    // makes beginPacket mark every packet bad.
    fValid = config.sizeLength <= kMaxFieldBits && config.indexLength <= kMaxFieldBits &&
             config.indexDeltaLength <= kMaxFieldBits && config.ctsDeltaLength <= kMaxFieldBits &&
             config.dtsDeltaLength <= kMaxFieldBits && config.streamStateIndication <= kMaxFieldBits &&
             config.auxiliaryDataSizeLength <= kMaxFieldBits;
}

bool MPEG4GenericPayloadReader::parseHeaders(const uint8_t* payload, unsigned size)
{
    const MPEG4GenericConfig& c = fConfig;
    fCount = 0;
    fNext = 0;
    // When no header field is configured, the section is absent altogether, including its 2-byte
    // length.
    unsigned firstBits = c.sizeLength + c.indexLength + (c.ctsDeltaLength ? 1 : 0) + (c.dtsDeltaLength ? 1 : 0) +
                         (c.randomAccessIndication ? 1 : 0) + c.streamStateIndication;
    const uint8_t* p = payload;
    unsigned n = size;
    if (firstBits != 0) {
        if (n < 2)
            return false;
        // The section length is in bits and rounds up to whole bytes: 17 bits occupy 3 bytes.
        unsigned headerBits = (unsigned(p[0]) << 8) | p[1];
        unsigned headerBytes = (headerBits + 7) / 8;
        if (headerBytes > n - 2)
            return false;
        BitReader br(p + 2, headerBits);
        bool first = true;
        while (br.left() > 0) {
            uint32_t v = 0;
            // Too few bits left for a size end the list quietly, while a header cut off after its
            // size rejects the packet. With the default 13 + 3 bits, the bytes 0A 00 give a size
            // of 320.
            if (!br.read(c.sizeLength, v))
                break;
            uint32_t sizeValue = v;
            if (!br.skip(first ? c.indexLength : c.indexDeltaLength))
                return false;
            if (c.ctsDeltaLength) {
                uint32_t flag;
                if (!br.read(1, flag))
                    return false;
                // The first header of a packet carries no CTS delta.
                if (flag && !br.skip(c.ctsDeltaLength))
                    return false;
            }
            if (c.dtsDeltaLength) {
                uint32_t flag;
                if (!br.read(1, flag))
                    return false;
                if (flag && !br.skip(c.dtsDeltaLength))
                    return false;
            }
            if (c.randomAccessIndication && !br.skip(1))
                return false;
            if (!br.skip(c.streamStateIndication))
                return false;
            if (fCount == kMaxAUsPerPacket)
                return false;
            fSizes[fCount++] = sizeValue;
            first = false;
            // Without a size field only one header is read, and the whole payload is taken as one
            // unit below.
            if (c.sizeLength == 0)
                break;
        }
        p += 2 + headerBytes;
        n -= 2 + headerBytes;
    }
    if (c.auxiliaryDataSizeLength != 0) {
        if (n < (c.auxiliaryDataSizeLength + 7) / 8)
            return false;
        BitReader br(p, n * 8);
        uint32_t auxBits = 0;
        if (!br.read(c.auxiliaryDataSizeLength, auxBits))
            return false;
        // The auxiliary section is its size field plus that many bits, rounded up: an 8-bit field
        // holding 12 takes (8 + 12 + 7) / 8 = 3 bytes. The 64-bit sum cannot overflow for a 32-bit
        // size.
        uint64_t auxBytes = (uint64_t(c.auxiliaryDataSizeLength) + auxBits + 7) / 8;
        if (auxBytes > n)
            return false;
        p += auxBytes;
        n -= static_cast<unsigned>(auxBytes);
    }
    if (fCount == 0 || c.sizeLength == 0) {
        // No sizes: the payload is one access unit.
        fCount = 1;
        fSizes[0] = n;
    }
    fCur = p;
    fEnd = p + n;
    return true;
}

void MPEG4GenericPayloadReader::beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss)
{
    RTPPayloadReader::beginPacket(payload, size, marker, afterLoss);
    fDone = false;
    // A parse failure is only noted here, because nextPiece must still report an open fragment as
    // dropped.
    fBad = !fValid || !parseHeaders(payload, size);
}

RTPPiece MPEG4GenericPayloadReader::nextPiece(RTPUnitWriter& w)
{
    if (fDone)
        return RTPPiece::PacketDone;
    if (fBad) {
        fDone = true;
        if (fInFragment) {
            fInFragment = false;
            return RTPPiece::DropUnit;
        }
        return RTPPiece::PacketDone;
    }
    if (fInFragment) {
        // Continuation of an access unit that did not fit into one packet.
        fDone = true;
        // Takes no more than the unit still lacks. With a total of 3000 and 1400 collected, a
        // 1400-byte packet brings it to 2800 and the next one supplies 200.
        unsigned want = fFragmentTotal - fFragmentHave;
        unsigned n = left() < want ? left() : want;
        w.append(fCur, n);
        fCur += n;
        fFragmentHave += n;
        if (fFragmentHave == fFragmentTotal) {
            fInFragment = false;
            return RTPPiece::UnitComplete;
        }
        // The marker says the unit ends here, so bytes still missing were lost.
        if (fMarker) {
            fInFragment = false;
            return RTPPiece::DropUnit;
        }
        return RTPPiece::PacketDone;
    }
    while (fNext < fCount) {
        uint32_t auSize = fSizes[fNext++];
        // Returns after each unit; fNext and fCur hold the place for the next call. Empty units
        // are passed over.
        if (auSize <= left()) {
            if (auSize == 0)
                continue;
            w.append(fCur, auSize);
            fCur += auSize;
            return RTPPiece::UnitComplete;
        }
        // A lone size larger than the payload, without the marker, means that more packets follow
        // with the rest.
        if (fCount == 1 && !fMarker) {
            // The first fragment of a large access unit.
            fInFragment = true;
            fFragmentTotal = auSize;
            fFragmentHave = left();
            w.append(fCur, left());
            fCur = fEnd;
            fDone = true;
            return RTPPiece::PacketDone;
        }
        break; // a size running past the packet
    }
    fDone = true;
    return RTPPiece::PacketDone;
}
