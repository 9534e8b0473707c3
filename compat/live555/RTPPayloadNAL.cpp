/*
 * Sorts each H.264 or H.265 RTP payload by its type and hands out the NAL units inside it.
 * beginPacket checks the length, moves fCur past the payload headers and picks a mode; nextPiece
 * then works in that mode until it returns PacketDone. A fragmented unit spans several packets, so
 * fInFragment carries over from one beginPacket to the next, while the mode and the skip counts
 * are set anew. The caller has to keep calling nextPiece, because an aggregate gives one unit per
 * call and DropUnit leaves the current packet still unread.
 */
#include "RTPPayloadNAL.hh"

void NALUnitPayloadReader::beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss)
{
    RTPPayloadReader::beginPacket(payload, size, marker, afterLoss);
    fDone = false;
    // Every early return below leaves this mode in place, so a packet too short for its headers
    // yields no unit.
    fMode = Mode::Drop;
    fFirstAggregated = true;
    fSkipBeforeSize = 0;
    fSkipAfterSize = 0;
    if (fCodec == Codec::H264) {
        if (size < 1)
            return;
        fPacketType = payload[0] & 0x1F;
        switch (fPacketType) {
        case 24: // STAP-A
            fCur += 1;
            fMode = Mode::Aggregate;
            break;
        case 25: // STAP-B: decoding order number first
            if (size < 3)
                return;
            fCur += 3;
            fMode = Mode::Aggregate;
            break;
        case 26: // MTAP16
        case 27: // MTAP24
            if (size < 3)
                return;
            fCur += 3;
            // One DOND byte plus a timestamp offset of 2 bytes (MTAP16) or 3 bytes (MTAP24).
            fSkipAfterSize = fPacketType == 26 ? 3 : 4;
            fMode = Mode::Aggregate;
            break;
        case 28: // FU-A
        case 29: // FU-B
        {
            if (size < 2)
                return;
            uint8_t fu = payload[1];
            fStart = (fu & 0x80) != 0;
            fEndBit = (fu & 0x40) != 0;
            // Rebuilds the NAL header that fragmentation took apart: F and NRI come from the
            // indicator, the type from the FU header. With 0x7C and 0x85 this gives 0x60 | 0x05 =
            // 0x65, an IDR slice.
            fHeader[0] = static_cast<uint8_t>((payload[0] & 0xE0) | (fu & 0x1F));
            unsigned skip = 2;
            if (fPacketType == 29 && fStart)
                skip += 2;
            if (size < skip)
                return;
            fCur += skip;
            fMode = Mode::Fragment;
            break;
        }
        case 0:
        case 30:
        case 31:
            return;
        default:
            fMode = Mode::Single;
            break;
        }
        return;
    }

    if (size < 2)
        return;
    fPacketType = (payload[0] >> 1) & 0x3F;
    if (fPacketType == 48) { // aggregation packet
        unsigned skip = 2 + (fDON ? 2 : 0);
        if (size < skip)
            return;
        fCur += skip;
        fSkipBeforeSize = 0; // DOND only before the second and later units
        fMode = Mode::Aggregate;
    } else if (fPacketType == 49) { // fragmentation unit
        if (size < 3)
            return;
        uint8_t fu = payload[2];
        fStart = (fu & 0x80) != 0;
        fEndBit = (fu & 0x40) != 0;
        // The type sits in bits 1 to 6 here. With 0x62 and FU header 0x93 this gives 0x00 | (0x13
        // << 1) = 0x26, type 19.
        fHeader[0] = static_cast<uint8_t>((payload[0] & 0x81) | ((fu & 0x3F) << 1));
        fHeader[1] = payload[1];
        unsigned skip = 3 + ((fDON && fStart) ? 2 : 0);
        if (size < skip)
            return;
        fCur += skip;
        fMode = Mode::Fragment;
    } else if (fPacketType < 48) {
        // Two header bytes and two DONL bytes must be there, or left() - 4 in nextPiece would wrap
        // around.
        if (fDON && size < 4)
            return;
        fMode = Mode::Single;
    }
    // 50 (PACI) and the unspecified types 51 to 63 are dropped.
}

RTPPiece NALUnitPayloadReader::dropPending()
{
    // A fragmented unit whose end never came: what was gathered of it is useless.
    fInFragment = false;
    // fDone stays false, so the next call handles the same packet again, now with no fragment
    // pending.
    return RTPPiece::DropUnit;
}

RTPPiece NALUnitPayloadReader::nextPiece(RTPUnitWriter& w)
{
    if (fDone)
        return RTPPiece::PacketDone;
    switch (fMode) {
    case Mode::Drop:
        fDone = true;
        return RTPPiece::PacketDone;

    case Mode::Single:
        if (fInFragment)
            return dropPending();
        fDone = true;
        if (fCodec == Codec::H265 && fDON) {
            // Keeps the two header bytes and leaves out the DONL field that follows them.
            w.append(fCur, 2);
            w.append(fCur + 4, left() - 4);
        } else {
            w.append(fCur, left());
        }
        fCur = fEnd;
        return RTPPiece::UnitComplete;

    case Mode::Aggregate:
        if (fInFragment)
            return dropPending();
        for (;;) {
            unsigned before = fFirstAggregated ? 0 : fSkipBeforeSize;
            if (fCodec == Codec::H265 && fDON && !fFirstAggregated)
                before = 1;
            if (left() < before + 2)
                break;
            fCur += before;
            unsigned n = (unsigned(fCur[0]) << 8) | fCur[1];
            fCur += 2;
            fFirstAggregated = false;
            if (left() < fSkipAfterSize)
                break;
            fCur += fSkipAfterSize;
            if (n > left())
                break; // a size running past the packet: the rest is unusable
            const uint8_t* unit = fCur;
            fCur += n;
            // An empty entry gives no unit; the loop goes on to the next size field.
            if (n == 0)
                continue;
            w.append(unit, n);
            return RTPPiece::UnitComplete;
        }
        fCur = fEnd;
        fDone = true;
        return RTPPiece::PacketDone;

    case Mode::Fragment:
        if (fStart) {
            if (fInFragment)
                return dropPending();
            fInFragment = true;
            w.append(fHeader, fCodec == Codec::H264 ? 1 : 2);
        } else if (!fInFragment) {
            // The start of this unit was lost.
            fDone = true;
            return RTPPiece::PacketDone;
        }
        fDone = true;
        w.append(fCur, left());
        fCur = fEnd;
        // Without the end bit the writer keeps its bytes and fInFragment stays set, so the next
        // fragment is appended to them.
        if (fEndBit) {
            fInFragment = false;
            return RTPPiece::UnitComplete;
        }
        return RTPPiece::PacketDone;
    }
    fDone = true;
    return RTPPiece::PacketDone;
}
