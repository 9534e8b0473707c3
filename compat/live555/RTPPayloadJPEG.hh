#pragma once
// RFC 2435 JPEG payloads: the fragments of one picture are joined and the JPEG headers that
// the payload format leaves out are written in front (SOI, APP0 "JFIF", DQT from the in-band
// tables or derived from Q, SOF0, DHT with the standard tables, DRI, SOS), EOI at the end.

#include "RTPPayloadReader.hh"

class JPEGPayloadReader : public RTPPayloadReader {
public:
    void beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss) override;
    RTPPiece nextPiece(RTPUnitWriter& w) override;
    void resetUnit() override { fInFrame = false; }
    void rebase(const uint8_t* from, const uint8_t* to) override
    {
        if (fInbandTables != nullptr)
            fInbandTables = to + (fInbandTables - from);
        RTPPayloadReader::rebase(from, to);
    }

    // The 64-byte luma and chroma tables (zigzag order) that Q 1 to 99 stands for.
    static void makeQuantizationTables(unsigned q, uint8_t luma[64], uint8_t chroma[64]);
    // Writes the JPEG headers for a picture; returns the bytes written (0 when it does not fit).
    static unsigned writeHeaders(uint8_t* out, unsigned capacity, unsigned type, unsigned width, unsigned height,
                                 const uint8_t* tables, unsigned tableCount, uint8_t precision,
                                 unsigned restartInterval);

private:
    bool fBad = true;
    bool fDone = false;
    bool fInFrame = false;
    unsigned fOffset = 0;
    unsigned fExpectedOffset = 0;
    unsigned fType = 0;
    unsigned fQ = 0;
    unsigned fWidth = 0;
    unsigned fHeight = 0;
    unsigned fRestartInterval = 0;
    const uint8_t* fInbandTables = nullptr;
    unsigned fInbandLength = 0;
    uint8_t fInbandPrecision = 0;

    // In-band tables of the last picture, reused when a later picture with the same Q (128
    // to 254) leaves them out.
    uint8_t fSavedTables[4 * 128] = {};
    unsigned fSavedLength = 0;
    uint8_t fSavedPrecision = 0;
    unsigned fSavedQ = 0;
    uint8_t fLastWritten[2] = {0, 0};
};
