/*
 * Rebuilds whole JPEG files from RFC 2435 fragments, which carry only scan data and a short
 * description of the picture. beginPacket checks and reads that description; nextPiece writes the
 * JPEG headers when the offset is 0, appends the data of each fragment in sequence and completes
 * the picture at the marker. Between packets the reader keeps the open picture, the offset it
 * expects next, the last two bytes written and the quantization tables received in-band.
 */
#include "RTPPayloadJPEG.hh"

namespace {

// ITU-T T.81 annex K.1 tables in natural (row by row) order.
const uint8_t kLumaQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// ITU-T T.81 annex K.3 Huffman tables: code counts per length 1..16, then the symbols.
const uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Natural position of each zigzag index, walked along the anti-diagonals.
struct ZigZag {
    uint8_t natural[64];
    // s is row plus column. Even diagonals are walked upwards and odd ones downwards, so the
    // sequence starts 0, 1, 8, 16, 9, 2.
    ZigZag()
    {
        unsigned k = 0;
        for (int s = 0; s < 15; ++s) {
            if (s % 2 == 0) {
                for (int r = s < 8 ? s : 7; r >= 0 && s - r < 8; --r)
                    natural[k++] = uint8_t(r * 8 + (s - r));
            } else {
                for (int c = s < 8 ? s : 7; c >= 0 && s - c < 8; --c)
                    natural[k++] = uint8_t((s - c) * 8 + c);
            }
        }
    }
};
const ZigZag kZigZag;

// Counts bytes past the capacity without storing them, so header code can write unchecked and find
// an overflow once at the end, when result() returns 0.
class Out {
public:
    Out(uint8_t* p, unsigned cap)
        : fP(p),
          fCap(cap)
    {
    }
    void b(uint8_t v)
    {
        if (fN < fCap)
            fP[fN] = v;
        ++fN;
    }
    void w(unsigned v)
    {
        b(uint8_t(v >> 8));
        b(uint8_t(v));
    }
    void bytes(const uint8_t* p, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            b(p[i]);
    }
    unsigned result() const { return fN <= fCap ? fN : 0; }

private:
    uint8_t* fP;
    unsigned fCap;
    unsigned fN = 0;
};

// count must equal the sum of the 16 length counts, because a decoder finds the end of the symbols
// from them. For kDcLumaBits that is 1 + 5 + 6 = 12.
void huffman(Out& o, uint8_t cls, const uint8_t bits[16], const uint8_t* values, unsigned count)
{
    o.b(cls);
    o.bytes(bits, 16);
    o.bytes(values, count);
}

// Enough for the largest header written here: 2 SOI, 18 APP0, 520 for four 16-bit tables, 19 SOF0,
// 420 DHT, 6 DRI and 14 SOS make 999 bytes.
constexpr unsigned kMaxHeaderSize = 1024;

} // namespace

// Scales the base tables by the quality and stores them in zigzag order, as a DQT segment needs
// them. Q 75 gives scale 50, so a base value of 16 becomes (800 + 50) / 100 = 8; Q 50 leaves the
// tables unchanged.
void JPEGPayloadReader::makeQuantizationTables(unsigned q, uint8_t luma[64], uint8_t chroma[64])
{
    // The clamp also keeps the division below away from zero.
    unsigned factor = q < 1 ? 1 : (q > 99 ? 99 : q);
    unsigned scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
    for (unsigned i = 0; i < 64; ++i) {
        unsigned n = kZigZag.natural[i];
        unsigned l = (kLumaQuant[n] * scale + 50) / 100;
        unsigned c = (kChromaQuant[n] * scale + 50) / 100;
        // Entries must fit one byte and may not be zero: at Q 1 the scale is 5000, and 16 becomes
        // 800, stored as 255.
        luma[i] = uint8_t(l < 1 ? 1 : (l > 255 ? 255 : l));
        chroma[i] = uint8_t(c < 1 ? 1 : (c > 255 ? 255 : c));
    }
}

// Writes everything that precedes the scan data. tables must hold tableCount tables back to back,
// each 128 bytes if its precision bit is set and 64 otherwise. Returns 0 for a table count outside
// 1 to 4 or when the headers do not fit.
unsigned JPEGPayloadReader::writeHeaders(uint8_t* out, unsigned capacity, unsigned type, unsigned width,
                                         unsigned height, const uint8_t* tables, unsigned tableCount, uint8_t precision,
                                         unsigned restartInterval)
{
    if (tableCount == 0 || tableCount > 4)
        return 0;
    Out o(out, capacity);
    o.w(0xFFD8);
    // APP0 JFIF 1.01, no density, no thumbnail.
    static const uint8_t app0[] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                   0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    o.bytes(app0, sizeof app0);

    // Two tables at least: a single one serves luma and chroma alike.
    unsigned writeCount = tableCount < 2 ? 2 : tableCount;
    // The segment length includes its own 2 bytes and one id byte per table: two 8-bit tables give
    // 2 + 65 + 65 = 132.
    unsigned dqtLength = 2;
    for (unsigned i = 0; i < writeCount; ++i) {
        unsigned src = i < tableCount ? i : tableCount - 1;
        dqtLength += 1 + (((precision >> src) & 1) ? 128 : 64);
    }
    o.w(0xFFDB);
    o.w(dqtLength);
    const uint8_t* t = tables;
    // Widths may be mixed, so the starts have to be summed up. With precision 2, table 0 starts at
    // 0, table 1 at 64 and a third at 192.
    const uint8_t* tableStart[4] = {nullptr, nullptr, nullptr, nullptr};
    for (unsigned i = 0; i < tableCount; ++i) {
        tableStart[i] = t;
        t += ((precision >> i) & 1) ? 128 : 64;
    }
    for (unsigned i = 0; i < writeCount; ++i) {
        unsigned src = i < tableCount ? i : tableCount - 1;
        bool wide = ((precision >> src) & 1) != 0;
        // The id comes from i, not src, so a repeated single table still gets id 1, which the
        // chroma components refer to.
        o.b(uint8_t((wide ? 0x10 : 0x00) | i));
        o.bytes(tableStart[src], wide ? 128 : 64);
    }

    // Baseline frame header: 17 is 8 fixed bytes plus 3 for each of the three components. Height
    // comes before width.
    o.w(0xFFC0);
    o.w(17);
    o.b(8);
    o.w(height);
    o.w(width);
    o.b(3);
    o.b(1);
    // Luma is sampled 2x1 for type 0 and 2x2 for type 1, against 1x1 for both chroma components.
    o.b(type == 0 ? 0x21 : 0x22);
    o.b(0);
    o.b(2);
    o.b(0x11);
    o.b(1);
    o.b(3);
    o.b(0x11);
    o.b(1);

    o.w(0xFFC4);
    // One segment carries all four tables, each with a class byte and 16 counts: 2 + 68 + 24 + 324
    // = 418.
    o.w(2 + 4 * 17 + 12 + 12 + 162 + 162);
    huffman(o, 0x00, kDcLumaBits, kDcValues, 12);
    huffman(o, 0x10, kAcLumaBits, kAcLumaValues, 162);
    huffman(o, 0x01, kDcChromaBits, kDcValues, 12);
    huffman(o, 0x11, kAcChromaBits, kAcChromaValues, 162);

    if (restartInterval != 0) {
        o.w(0xFFDD);
        o.w(4);
        o.w(restartInterval);
    }

    // The scan header has to be last, since the fragment data is appended directly behind it.
    static const uint8_t sos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    o.bytes(sos, sizeof sos);
    return o.result();
}

void JPEGPayloadReader::beginPacket(const uint8_t* payload, unsigned size, bool marker, bool afterLoss)
{
    RTPPayloadReader::beginPacket(payload, size, marker, afterLoss);
    fDone = false;
    // Stays true until every check has passed, so any early return below leaves the packet marked
    // bad for nextPiece.
    fBad = true;
    fInbandTables = nullptr;
    fInbandLength = 0;
    if (size < 8)
        return;
    const uint8_t* p = payload;
    fOffset = (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    unsigned type = p[4];
    fQ = p[5];
    // Dimensions are sent in units of 8 pixels: 80 means 640, and 255 limits a side to 2040.
    fWidth = p[6] * 8u;
    fHeight = p[7] * 8u;
    p += 8;
    fRestartInterval = 0;
    // Types 64 to 127 are the base types plus a 4-byte restart header, so 65 becomes type 1 with
    // restart intervals. Only the interval is used from that header.
    if (type >= 64 && type < 128) {
        if (static_cast<unsigned>(fEnd - p) < 4)
            return;
        fRestartInterval = (unsigned(p[0]) << 8) | p[1];
        p += 4;
        type -= 64;
    }
    if (type > 1 || fWidth == 0 || fHeight == 0)
        return; // only the two baseline layouts of RFC 2435
    if (fQ == 0 || (fQ >= 100 && fQ < 128))
        return; // reserved values
    fType = type;
    // The table header exists only in the first fragment of a picture, and only for Q 128 and
    // above.
    if (fQ >= 128 && fOffset == 0) {
        if (static_cast<unsigned>(fEnd - p) < 4)
            return;
        fInbandPrecision = p[1];
        fInbandLength = (unsigned(p[2]) << 8) | p[3];
        p += 4;
        // nextPiece copies this many bytes into fSavedTables without another check, so both limits
        // must hold here.
        if (fInbandLength > sizeof fSavedTables || fInbandLength > static_cast<unsigned>(fEnd - p))
            return;
        fInbandTables = p;
        p += fInbandLength;
    }
    fCur = p;
    fBad = false;
}

RTPPiece JPEGPayloadReader::nextPiece(RTPUnitWriter& w)
{
    if (fDone)
        return RTPPiece::PacketDone;
    if (fBad) {
        fDone = true;
        // An unreadable packet leaves a hole in the open picture, so that picture is given up.
        if (fInFrame) {
            fInFrame = false;
            return RTPPiece::DropUnit;
        }
        return RTPPiece::PacketDone;
    }
    if (fOffset == 0) {
        if (fInFrame) {
            // The previous picture never got its last fragment.
            fInFrame = false;
            // fDone stays false, so the next call sees the same packet again and starts the new
            // picture from it.
            return RTPPiece::DropUnit;
        }
        uint8_t tables[4 * 128];
        const uint8_t* use = nullptr;
        unsigned count = 0;
        uint8_t precision = 0;
        if (fQ < 128) {
            makeQuantizationTables(fQ, tables, tables + 64);
            use = tables;
            count = 2;
        } else {
            if (fInbandLength != 0) {
                // Kept beyond this packet because later pictures with the same Q may omit their
                // tables.
                memcpy(fSavedTables, fInbandTables, fInbandLength);
                fSavedLength = fInbandLength;
                fSavedPrecision = fInbandPrecision;
                fSavedQ = fQ;
            } else if (fQ == 255 || fSavedQ != fQ) {
                // Q 255 must carry its tables; other Q values may only leave out tables sent before.
                fSavedLength = 0;
            }
            unsigned len = fQ == 255 && fInbandLength == 0 ? 0 : fSavedLength;
            precision = fSavedPrecision;
            unsigned n = 0;
            // Derives the number of tables from the byte length: 192 bytes with precision 1 are
            // one table of 128 and one of 64. An incomplete table at the end is not counted.
            while (count < 4 && n < len) {
                unsigned t = ((precision >> count) & 1) ? 128 : 64;
                if (len - n < t)
                    break;
                n += t;
                ++count;
            }
            use = fSavedTables;
        }
        // Without tables no header can be written. fInFrame stays false, so the later fragments of
        // this picture are skipped too.
        if (count == 0) {
            fDone = true;
            return RTPPiece::PacketDone;
        }
        uint8_t header[kMaxHeaderSize];
        unsigned n =
            writeHeaders(header, sizeof header, fType, fWidth, fHeight, use, count, precision, fRestartInterval);
        if (n == 0) {
            fDone = true;
            return RTPPiece::PacketDone;
        }
        w.append(header, n);
        // Forgets the end of the previous picture, so its EOI cannot be mistaken for one in this
        // picture.
        fLastWritten[0] = fLastWritten[1] = 0;
        fInFrame = true;
        // Offsets count the scan data only; the generated header is not part of them.
        fExpectedOffset = 0;
    } else if (!fInFrame) {
        fDone = true; // a fragment of a picture whose start was lost
        return RTPPiece::PacketDone;
    } else if (fOffset != fExpectedOffset) {
        // A lost or reordered fragment: if 1400 is expected and 2800 arrives, the bytes between
        // are missing and the picture cannot be completed.
        fInFrame = false;
        fDone = true;
        return RTPPiece::DropUnit;
    }
    fDone = true;
    unsigned n = left();
    w.append(fCur, n);
    fExpectedOffset += n;
    if (n >= 2) {
        fLastWritten[0] = fCur[n - 2];
        fLastWritten[1] = fCur[n - 1];
    } else if (n == 1) {
        // A one-byte fragment shifts the pair, so an EOI split over two packets, FF then D9, is
        // still recognised.
        fLastWritten[0] = fLastWritten[1];
        fLastWritten[1] = fCur[0];
    }
    fCur = fEnd;
    if (!fMarker)
        return RTPPiece::PacketDone;
    fInFrame = false;
    // Some senders include the EOI in their data; it is added only when the picture does not
    // already end with it.
    if (!(fLastWritten[0] == 0xFF && fLastWritten[1] == 0xD9)) {
        static const uint8_t eoi[2] = {0xFF, 0xD9};
        w.append(eoi, 2);
    }
    return RTPPiece::UnitComplete;
}
