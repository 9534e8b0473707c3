/*
 * Delivers payload bytes unchanged, either one packet per unit or joined up to the marker; fSynced
 * tells whether a unit's beginning has been seen since the last loss.
 */
#include "RTPPayloadReader.hh"

void SimplePayloadReader::beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss)
{
    RTPPayloadReader::beginPacket(payload, size, marker, afterLoss);
    fDone = false;
    fDropThisPacket = false;
    if (!fUseMarker)
        return;
    if (!fSynced) {
        if (fStartCodeSync && size >= 3 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1) {
            fSynced = true;
        } else {
            // The rest of a unit whose beginning was lost.
            fDropThisPacket = true;
            // The marker ends the damaged unit, so this packet is dropped but the next one starts
            // clean.
            if (marker)
                fSynced = true;
        }
    }
}

RTPPiece SimplePayloadReader::nextPiece(RTPUnitWriter& w)
{
    if (fDone || fDropThisPacket) {
        fDone = true;
        return RTPPiece::PacketDone;
    }
    fDone = true;
    w.append(fCur, left());
    fCur = fEnd;
    // total() includes truncated bytes, so only a truly empty unit is dropped.
    if (!fUseMarker || fMarker)
        return w.total() == 0 ? RTPPiece::DropUnit : RTPPiece::UnitComplete;
    return RTPPiece::PacketDone;
}
