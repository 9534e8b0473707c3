// Payload readers against crafted packets: aggregation, fragmentation, loss, bounds.

#include "RTPPayloadAAC.hh"
#include "RTPPayloadJPEG.hh"
#include "RTPPayloadNAL.hh"
#include "RTPPayloadReader.hh"
#include "RtpTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Feeds hand-written payloads to the readers that turn RTP payloads into whole units, and compares
// what comes out byte for byte. The helper run() plays the receiving engine: it announces a
// packet, asks for pieces until the packet is done, and collects each completed unit from one
// shared buffer. A unit may span packets, so the writer keeps its contents between them unless a
// loss or a drop clears it. The tables for H.264, H.265, AAC and JPEG mix valid layouts with cut,
// reserved and incomplete ones; the last test sends random bytes through every reader to check the
// buffer bounds.
struct Packet {
    Bytes payload;
    bool marker = false;
    bool afterLoss = false;
};

// One delivered unit: the bytes that fitted into the buffer and the number of bytes that did not.
struct Unit {
    Bytes data;
    unsigned truncated = 0;
};

// Drives a reader the way the receiving engine does, one consumer buffer per unit.
std::vector<Unit> run(RTPPayloadReader& reader, const std::vector<Packet>& packets, unsigned bufferSize = 65536)
{
    std::vector<Unit> units;
    Bytes buffer(bufferSize);
    RTPUnitWriter w;
    w.attach(buffer.data(), bufferSize);
    for (const Packet& p : packets) {
        // Bytes collected before a loss can't be completed any more, so they go before the reader
        // sees the next packet. The reader is told of the loss too, since it keeps its own
        // fragment state.
        if (p.afterLoss)
            w.clear();
        reader.beginPacket(p.payload.data(), static_cast<unsigned>(p.payload.size()), p.marker, p.afterLoss);
        // The limit ends the loop even if a reader never reports the packet as done.
        for (int guard = 0; guard < 1000; ++guard) {
            RTPPiece r = reader.nextPiece(w);
            // The writer is left alone here: a fragment collected so far must still be there when
            // the next packet continues it.
            if (r == RTPPiece::PacketDone)
                break;
            // A drop discards the partial unit, not the packet, which may still hold complete
            // units. So the reader is asked again.
            if (r == RTPPiece::DropUnit) {
                w.clear();
                continue;
            }
            // The bytes are copied out first, because attaching the buffer again lets the next
            // unit overwrite them.
            units.push_back({Bytes(buffer.begin(), buffer.begin() + w.size), w.truncated});
            w.attach(buffer.data(), bufferSize);
        }
    }
    return units;
}

// Keeps the bytes alone, for tests in which truncation is not the subject.
std::vector<Bytes> datas(const std::vector<Unit>& units)
{
    std::vector<Bytes> out;
    for (const Unit& u : units)
        out.push_back(u.data);
    return out;
}

// ---- H.264 ----

const Bytes kSps = {0x67, 0x42, 0x00, 0x1e, 0xab};
// Four bytes, and the SPS above has five; the aggregation rows below state these sizes in front of
// the units.
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};

// The reader gets the packets in order and must deliver exactly the expected units, no more and in
// the same order.
struct NalCase {
    const char* name;
    std::vector<Packet> packets;
    std::vector<Bytes> expected;
};

class H264Cases : public ::testing::TestWithParam<NalCase> { };

TEST_P(H264Cases, DeliversUnits)
{
    // A new reader per row, so that a fragment left open in one case can't leak into the next.
    NALUnitPayloadReader reader(NALUnitPayloadReader::Codec::H264);
    EXPECT_EQ(datas(run(reader, GetParam().packets)), GetParam().expected) << GetParam().name;
}

// FU-A of kIdr: indicator keeps F and NRI (0x60) with type 28, header holds S/E and type 5.
const Bytes kFuStart = {0x7c, 0x85, 0x88, 0x84};
// Neither start nor end bit is set, leaving just type 5 in the FU header.
const Bytes kFuMiddle = {0x7c, 0x05, 0x00};
// 0x45 is the end bit 0x40 plus type 5. The three fragments carry 88 84, 00 and 33 ff; the first
// byte 0x65 is put together again from 0x60 and 5.
const Bytes kFuEnd = {0x7c, 0x45, 0x33, 0xff};

// The two flags after the bytes are marker and afterLoss. 0x78 to 0x7a are the aggregation types
// 24 to 26, 0x7d is FU-B; in its row 0xc5 sets start and end together, so one packet holds a whole
// unit. Aggregated units follow their 16-bit size: a size of 40 with 4 bytes left ends the packet,
// but units already read remain valid. In the row cut short by a new start, the first 88 84 must
// not appear twice.
INSTANTIATE_TEST_SUITE_P(
    Table, H264Cases,
    ::testing::Values(
        NalCase{"single NAL unit", {{kIdr, true, false}}, {kIdr}},
        NalCase{"STAP-A with SPS and PPS", {{cat({{0x78}, be16(5), kSps, be16(4), kPps}), false, false}}, {kSps, kPps}},
        NalCase{"STAP-A size past the end keeps the units before it",
                {{cat({{0x78}, be16(5), kSps, be16(40), kPps}), false, false}},
                {kSps}},
        NalCase{
            "STAP-A with a zero-size unit skips it", {{cat({{0x78}, be16(0), be16(4), kPps}), false, false}}, {kPps}},
        NalCase{
            "STAP-B skips the decoding order number", {{cat({{0x79}, be16(7), be16(4), kPps}), false, false}}, {kPps}},
        NalCase{"MTAP16 skips DOND and timestamp offset",
                {{cat({{0x7a}, be16(1), be16(4), {9, 0, 0}, kPps}), false, false}},
                {kPps}},
        NalCase{"FU-A rebuilt from three fragments",
                {{kFuStart, false, false}, {kFuMiddle, false, false}, {kFuEnd, true, false}},
                {{0x65, 0x88, 0x84, 0x00, 0x33, 0xff}}},
        NalCase{"FU-A with a lost middle fragment is dropped",
                {{kFuStart, false, false}, {kFuEnd, true, true}, {kSps, false, false}},
                {kSps}},
        NalCase{"FU-A without its start is dropped",
                {{kFuMiddle, false, false}, {kFuEnd, true, false}, {kPps, false, false}},
                {kPps}},
        NalCase{"FU-A cut short by a new start keeps only the new unit",
                {{kFuStart, false, false}, {kFuStart, false, false}, {kFuEnd, true, false}},
                {{0x65, 0x88, 0x84, 0x33, 0xff}}},
        NalCase{"FU-A interrupted by a single unit drops the fragment",
                {{kFuStart, false, false}, {kPps, false, false}},
                {kPps}},
        NalCase{"FU-B start carries a decoding order number",
                {{{0x7d, 0xc5, 0x00, 0x01, 0x88}, true, false}},
                {{0x65, 0x88}}},
        NalCase{"reserved types and empty or cut packets are dropped",
                {{{0x00, 1, 2}, false, false},
                 {{0x1e, 1}, false, false},
                 {{}, false, false},
                 {{0x7c}, false, false},
                 {{0x78, 0x00}, false, false},
                 {kPps, false, false}},
                {kPps}}),
    caseName<NalCase>);

// ---- H.265 ----

// NAL unit header: type in bits 1..6 of the first byte, layer 0, temporal id 1.
Bytes h265(unsigned type, Bytes body)
{
    // The type sits above the lowest bit: 19 becomes 0x26.
    Bytes out = {uint8_t(type << 1), 0x01};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The reader has to be told whether decoding order numbers are present, because the payload itself
// doesn't show it. Misjudged, they would be read as unit data or sizes.
struct H265Case {
    const char* name;
    bool don;
    std::vector<Packet> packets;
    std::vector<Bytes> expected;
};

class H265Cases : public ::testing::TestWithParam<H265Case> { };

TEST_P(H265Cases, DeliversUnits)
{
    // The same reader class as for H.264; the codec decides on the header layout and the second
    // argument on the order numbers.
    NALUnitPayloadReader reader(NALUnitPayloadReader::Codec::H265, GetParam().don);
    EXPECT_EQ(datas(run(reader, GetParam().packets)), GetParam().expected) << GetParam().name;
}

// Two header bytes and two of body, hence the size 4 in the aggregation rows; the SPS below takes
// 5.
const Bytes kVps = h265(32, {0x0c, 0x01});
const Bytes kHSps = h265(33, {0x01, 0x02, 0x03});
const Bytes kIdrW = h265(19, {0xaf, 0x01, 0x02, 0x03});

// Type 48 aggregates and 49 fragments. The byte after a type 49 header holds start 0x80, end 0x40
// and the real type, here 19, from which the unit header is rebuilt. With order numbers on, the
// first unit of an aggregate has a 16-bit number in front and later ones a single byte; a
// fragmented unit has it in the start fragment alone, so the end fragment's 02 03 is all data.
INSTANTIATE_TEST_SUITE_P(
    Table, H265Cases,
    ::testing::Values(H265Case{"single NAL unit", false, {{kIdrW, true, false}}, {kIdrW}},
                      H265Case{"single NAL unit with DONL",
                               true,
                               {{h265(19, {0x00, 0x07, 0xaf, 0x01}), true, false}},
                               {h265(19, {0xaf, 0x01})}},
                      H265Case{"aggregation packet",
                               false,
                               {{cat({h265(48, {}), be16(4), kVps, be16(5), kHSps}), false, false}},
                               {kVps, kHSps}},
                      H265Case{"aggregation packet with DONL and DOND",
                               true,
                               {{cat({h265(48, {}), be16(0x10), be16(4), kVps, {0x01}, be16(5), kHSps}), false, false}},
                               {kVps, kHSps}},
                      H265Case{"aggregation packet with a size past the end",
                               false,
                               {{cat({h265(48, {}), be16(4), kVps, be16(99), kHSps}), false, false}},
                               {kVps}},
                      H265Case{"fragmentation unit",
                               false,
                               {{h265(49, {0x80 | 19, 0xaf, 0x01}), false, false},
                                {h265(49, {19, 0x02}), false, false},
                                {h265(49, {0x40 | 19, 0x03}), true, false}},
                               {kIdrW}},
                      H265Case{"fragmentation unit with DONL on the start only",
                               true,
                               {{h265(49, {0x80 | 19, 0x00, 0x05, 0xaf, 0x01}), false, false},
                                {h265(49, {0x40 | 19, 0x02, 0x03}), true, false}},
                               {kIdrW}},
                      H265Case{"fragmentation unit after a loss is dropped",
                               false,
                               {{h265(49, {0x80 | 19, 0xaf, 0x01}), false, false},
                                {h265(49, {0x40 | 19, 0x03}), true, true},
                                {kVps, false, false}},
                               {kVps}},
                      H265Case{"PACI and reserved types are dropped",
                               false,
                               {{h265(50, {1, 2, 3}), false, false},
                                {h265(55, {1}), false, false},
                                {{0x40}, false, false},
                                {kVps, false, false}},
                               {kVps}}),
    caseName<H265Case>);

// ---- Truncation ----

TEST(RTPUnitWriter, CountsBytesThatDoNotFitInsteadOfWritingThem)
{
    // The rebuilt unit has 6 bytes and the buffer 4, so 2 are counted. The unit is still
    // delivered; it is up to the consumer to look at the count.
    NALUnitPayloadReader reader(NALUnitPayloadReader::Codec::H264);
    std::vector<Unit> units =
        run(reader, {{kFuStart, false, false}, {kFuMiddle, false, false}, {kFuEnd, true, false}}, 4);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].data, (Bytes{0x65, 0x88, 0x84, 0x00}));
    EXPECT_EQ(units[0].truncated, 2u);
}

// ---- Simple formats ----

TEST(SimplePayloadReader, OneUnitPerPacketForAudio)
{
    // Without the marker rule a packet is complete by itself, so neither the marker nor a loss
    // before it matters. An empty packet gives no unit rather than an empty one.
    SimplePayloadReader reader(false);
    auto units = datas(run(reader, {{{1, 2, 3}, false, false}, {{4}, true, true}, {{}, false, false}}));
    EXPECT_EQ(units, (std::vector<Bytes>{{1, 2, 3}, {4}}));
}

TEST(SimplePayloadReader, MarkerRuleJoinsPacketsAndResyncsAfterLoss)
{
    // 1, 2 and 3 are joined because the marker comes with 3. The loss discards 4, and 5 and 6 are
    // skipped since the start of their unit may be missing; the marker on 6 shows that 7 begins a
    // new one.
    SimplePayloadReader reader(true);
    auto units = datas(run(reader, {{{1, 2}, false, false},
                                    {{3}, true, false},
                                    {{4}, false, false},
                                    {{5}, false, true}, // loss: rest of this unit is useless
                                    {{6}, true, false},
                                    {{7}, true, false}}));
    EXPECT_EQ(units, (std::vector<Bytes>{{1, 2, 3}, {7}}));
}

TEST(SimplePayloadReader, StartCodeSyncTakesAUnitThatBeginsAfterLoss)
{
    // The second flag lets a packet that begins with 00 00 01 count as the start of a unit.
    // Reading resumes at once after the loss instead of waiting for the next marker; the partial
    // unit from the first packet is discarded.
    SimplePayloadReader reader(true, true);
    auto units =
        datas(run(reader, {{{0, 0, 1, 0xb6, 1}, false, false}, {{0, 0, 1, 0xb6, 2}, false, true}, {{3}, true, false}}));
    EXPECT_EQ(units, (std::vector<Bytes>{{0, 0, 1, 0xb6, 2, 3}}));
}

// ---- RFC 3640 ----

Bytes auHeaders(std::initializer_list<unsigned> sizes)
{
    // 13-bit size, 3-bit index (delta) per header.
    Bytes out = be16(16 * static_cast<unsigned>(sizes.size()));
    for (unsigned s : sizes) {
        // The size takes the upper 13 bits and the index stays 0, so a size of 5 is written as
        // 0x0028. The length in front counts bits, not bytes: three headers give 48.
        Bytes h = be16(s << 3);
        out.insert(out.end(), h.begin(), h.end());
    }
    return out;
}

TEST(MPEG4GenericPayloadReader, SeveralAccessUnitsPerPacket)
{
    // The default configuration has to match the 13 and 3 bits written by auHeaders.
    MPEG4GenericPayloadReader reader{MPEG4GenericConfig()};
    // All headers come first and the data follows without separators, so the 6 data bytes are
    // divided by size alone: 3, 1 and 2.
    Bytes pkt = cat({auHeaders({3, 1, 2}), {0xa1, 0xa2, 0xa3, 0xb1, 0xc1, 0xc2}});
    EXPECT_EQ(datas(run(reader, {{pkt, true, false}})), (std::vector<Bytes>{{0xa1, 0xa2, 0xa3}, {0xb1}, {0xc1, 0xc2}}));
}

TEST(MPEG4GenericPayloadReader, FragmentedAccessUnit)
{
    MPEG4GenericPayloadReader reader{MPEG4GenericConfig()};
    // Both fragments state the full size 5. The first holds just 2 bytes, which marks it as a
    // fragment, and the 3 bytes of the second complete the unit.
    EXPECT_EQ(datas(run(reader, {{cat({auHeaders({5}), {1, 2}}), false, false},
                                 {cat({auHeaders({5}), {3, 4, 5}}), true, false}})),
              (std::vector<Bytes>{{1, 2, 3, 4, 5}}));
    // The end went missing: nothing is delivered, the next packet is read normally.
    EXPECT_EQ(
        datas(run(reader, {{cat({auHeaders({5}), {1, 2}}), false, false}, {cat({auHeaders({1}), {9}}), true, true}})),
        (std::vector<Bytes>{{9}}));
}

// One packet per case, sent with the marker set; an empty expected list means that nothing may be
// delivered.
struct AacBadCase {
    const char* name;
    Bytes payload;
    std::vector<Bytes> expected;
};

class AacBounds : public ::testing::TestWithParam<AacBadCase> { };

TEST_P(AacBounds, StaysInsideThePacket)
{
    MPEG4GenericPayloadReader reader{MPEG4GenericConfig()};
    EXPECT_EQ(datas(run(reader, {{GetParam().payload, true, false}})), GetParam().expected) << GetParam().name;
}

// 0x40 announces 64 bits of headers where only 2 bytes follow. With sizes 1 and 9 and two data
// bytes, the first unit is 7, and the second has one byte left instead of 9.
INSTANTIATE_TEST_SUITE_P(Table, AacBounds,
                         ::testing::Values(AacBadCase{"header length past the packet", {0x00, 0x40, 0x00, 0x18}, {}},
                                           AacBadCase{"AU size past the data keeps the ones before",
                                                      cat({auHeaders({1, 9}), {7, 8}}),
                                                      {{7}}},
                                           AacBadCase{"one byte only", {0x00}, {}},
                                           AacBadCase{"empty AU is skipped", cat({auHeaders({0, 1}), {5}}), {{5}}}),
                         caseName<AacBadCase>);

// ---- RFC 2435 ----

Bytes jpegMain(unsigned offset, unsigned type, unsigned q, unsigned w8, unsigned h8)
{
    // Width and height are in units of 8 pixels, so 80 and 60 mean 640x480. The fragment offset
    // takes 24 bits, high byte first.
    return {0,          uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), uint8_t(type),
            uint8_t(q), uint8_t(w8),           uint8_t(h8)};
}

// A plain byte search that does not follow segment lengths and returns the first match, or npos if
// there is none. Test data placed before the wanted marker must therefore not contain the same two
// bytes.
size_t findMarker(const Bytes& b, uint8_t m)
{
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == m)
            return i;
    return std::string::npos;
}

TEST(JPEGPayloadReader, RebuildsHeadersFromQBelow128)
{
    JPEGPayloadReader reader;
    Bytes scan1 = {0x11, 0x22, 0x33};
    Bytes scan2 = {0x44, 0x55};
    // The second offset is 3, the number of scan bytes already sent; another value would be a hole
    // in the picture.
    auto units = datas(run(reader, {{cat({jpegMain(0, 1, 50, 80, 60), scan1}), false, false},
                                    {cat({jpegMain(3, 1, 50, 80, 60), scan2}), true, false}}));
    ASSERT_EQ(units.size(), 1u);
    const Bytes& j = units[0];
    ASSERT_GT(j.size(), 20u);
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    // Start of image, the APP0 marker and its length take 2 bytes each, so the identifier starts
    // at 6, closed by the zero at 10.
    EXPECT_EQ(std::string(j.begin() + 6, j.begin() + 10), "JFIF");
    EXPECT_EQ(j[10], 0);
    // After the marker come 2 bytes of length and 1 of precision, then height and width with 2
    // bytes each. The sampling factors of the first component are at 11.
    size_t sof = findMarker(j, 0xC0);
    ASSERT_NE(sof, std::string::npos);
    EXPECT_EQ((j[sof + 5] << 8) | j[sof + 6], 480); // height
    EXPECT_EQ((j[sof + 7] << 8) | j[sof + 8], 640); // width
    EXPECT_EQ(j[sof + 11], 0x22);                   // type 1: 4:2:0
    size_t dqt = findMarker(j, 0xDB);
    ASSERT_NE(dqt, std::string::npos);
    // Q 50 is the standard tables unscaled: luma starts 16 11 12 in zigzag order.
    EXPECT_EQ(j[dqt + 5], 16);
    EXPECT_EQ(j[dqt + 6], 11);
    EXPECT_EQ(j[dqt + 7], 12);
    EXPECT_NE(findMarker(j, 0xC4), std::string::npos);
    EXPECT_EQ(findMarker(j, 0xDD), std::string::npos); // no restart interval
    size_t sos = findMarker(j, 0xDA);
    ASSERT_NE(sos, std::string::npos);
    // The scan header takes 14 bytes: the marker and a segment of 12. What follows must be both
    // fragments joined, plus the end marker that the packets did not carry.
    Bytes tail(j.begin() + sos + 14, j.end());
    EXPECT_EQ(tail, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0xFF, 0xD9}));
}

TEST(JPEGPayloadReader, QuantizationTablesScaleLikeTheStandardFormula)
{
    uint8_t l[64], c[64];
    // Below 50 the scale is 5000 / Q, here 500 %. The largest value no longer fits a byte and
    // stops at 255.
    JPEGPayloadReader::makeQuantizationTables(10, l, c);
    EXPECT_EQ(l[0], 80);   // 16 * 500%
    EXPECT_EQ(c[63], 255); // clamped
    JPEGPayloadReader::makeQuantizationTables(99, l, c);
    // A divisor of 0 can't be used for dequantization, hence the lower limit of 1.
    EXPECT_EQ(l[0], 1); // (16 * 2 + 50) / 100 = 0, raised to 1
    JPEGPayloadReader::makeQuantizationTables(75, l, c);
    // From 50 on the scale is 200 - 2 * Q, here 50 %: (16 * 50 + 50) / 100 = 8 in whole numbers.
    EXPECT_EQ(l[0], 8);
}

TEST(JPEGPayloadReader, InBandTablesAndRestartMarkers)
{
    JPEGPayloadReader reader;
    Bytes tables(128);
    // Values 1 to 128 show where the tables are split: the first begins with 1, the second with
    // 65. None is 0xFF, so the marker search can't stop inside them.
    for (unsigned i = 0; i < 128; ++i)
        tables[i] = uint8_t(i + 1);
    // Type 64 is type 0 with restart markers, so 4 bytes of restart header follow, beginning with
    // the interval 16. Q 255 then requires a table header whose last two bytes give the length
    // 128.
    Bytes first = cat({jpegMain(0, 64, 255, 2, 2), {0x00, 0x10, 0xff, 0xff}, {0, 0, 0, 128}, tables, {0xAB}});
    auto units = datas(run(reader, {{first, true, false}}));
    ASSERT_EQ(units.size(), 1u);
    const Bytes& j = units[0];
    size_t dqt = findMarker(j, 0xDB);
    ASSERT_NE(dqt, std::string::npos);
    // One segment holds both tables: 2 bytes of length plus, for each, an id byte and 64 values,
    // 132 in total. The second id is therefore 65 bytes after the first.
    EXPECT_EQ((j[dqt + 2] << 8) | j[dqt + 3], 2 + 2 * 65);
    EXPECT_EQ(j[dqt + 4], 0x00);
    EXPECT_EQ(j[dqt + 5], 1);
    EXPECT_EQ(j[dqt + 4 + 65], 0x01);
    EXPECT_EQ(j[dqt + 5 + 65], 65);
    size_t dri = findMarker(j, 0xDD);
    ASSERT_NE(dri, std::string::npos);
    EXPECT_EQ((j[dri + 4] << 8) | j[dri + 5], 16);
    size_t sof = findMarker(j, 0xC0);
    EXPECT_EQ(j[sof + 11], 0x21); // type 0: 4:2:2
    EXPECT_EQ(Bytes(j.end() - 3, j.end()), (Bytes{0xAB, 0xFF, 0xD9}));

    // Q 200 may leave out tables it sent before; Q 255 may not.
    Bytes withTables = cat({jpegMain(0, 1, 200, 2, 2), {0, 0, 0, 128}, tables, {0x01}});
    Bytes without = cat({jpegMain(0, 1, 200, 2, 2), {0, 0, 0, 0}, {0x02}});
    Bytes q255without = cat({jpegMain(0, 1, 255, 2, 2), {0, 0, 0, 0}, {0x03}});
    // All three go through the same reader, since what is tested is its memory of earlier tables.
    // The second picture uses those stored for Q 200; the third has none to use and is dropped, so
    // 2 units come out.
    units = datas(run(reader, {{withTables, true, false}, {without, true, false}, {q255without, true, false}}));
    ASSERT_EQ(units.size(), 2u);
    // The tables begin with 1 again although this packet brought none.
    EXPECT_EQ(units[1][findMarker(units[1], 0xDB) + 5], 1);
}

// Just the number of units is compared; the bytes of an accepted picture are covered by the tests
// above.
struct JpegBadCase {
    const char* name;
    std::vector<Packet> packets;
    size_t expectedUnits;
};

class JpegRejects : public ::testing::TestWithParam<JpegBadCase> { };

TEST_P(JpegRejects, DropsWhatCannotBeAWholePicture)
{
    JPEGPayloadReader reader;
    EXPECT_EQ(run(reader, GetParam().packets).size(), GetParam().expectedUnits) << GetParam().name;
}

// A picture needs a start at offset 0, fragments that join without a hole and no loss in between.
// With 2 bytes received, the next offset must be 2, so 5 drops the picture. An offset of 0 starts
// afresh, which is why the picture after a lost last fragment is delivered. Q values from 100 to
// 127 are reserved in RFC 2435, and a table length of 0x0100 asks for 256 bytes where 3 are left.
INSTANTIATE_TEST_SUITE_P(
    Table, JpegRejects,
    ::testing::Values(JpegBadCase{"short main header", {{{0, 0, 0}, true, false}}, 0},
                      JpegBadCase{"zero width", {{cat({jpegMain(0, 1, 50, 0, 2), {1}}), true, false}}, 0},
                      JpegBadCase{"unknown type", {{cat({jpegMain(0, 5, 50, 2, 2), {1}}), true, false}}, 0},
                      JpegBadCase{"reserved Q", {{cat({jpegMain(0, 1, 110, 2, 2), {1}}), true, false}}, 0},
                      JpegBadCase{"table length past the packet",
                                  {{cat({jpegMain(0, 1, 255, 2, 2), {0, 0, 0x01, 0x00}, {1, 2, 3}}), true, false}},
                                  0},
                      JpegBadCase{"fragment offset gap",
                                  {{cat({jpegMain(0, 1, 50, 2, 2), {1, 2}}), false, false},
                                   {cat({jpegMain(5, 1, 50, 2, 2), {3}}), true, false}},
                                  0},
                      JpegBadCase{"fragment without start", {{cat({jpegMain(2, 1, 50, 2, 2), {3}}), true, false}}, 0},
                      JpegBadCase{"lost last fragment, next picture whole",
                                  {{cat({jpegMain(0, 1, 50, 2, 2), {1, 2}}), false, false},
                                   {cat({jpegMain(0, 1, 50, 2, 2), {1, 2}}), true, false}},
                                  1},
                      JpegBadCase{"loss inside a picture",
                                  {{cat({jpegMain(0, 1, 50, 2, 2), {1, 2}}), false, false},
                                   {cat({jpegMain(2, 1, 50, 2, 2), {3}}), true, true}},
                                  0}),
    caseName<JpegBadCase>);

// ---- Hostile input ----

// Random payloads (with real headers mixed in) never make a reader write past the consumer's
// buffer or read past the packet; run under a sanitizer to see the reads.
TEST(PayloadReaders, SurviveRandomPackets)
{
    // A fixed seed makes a failing sequence repeat on the next run.
    XorShift32 next(12345);
    NALUnitPayloadReader h264(NALUnitPayloadReader::Codec::H264);
    // Order numbers are switched on here, and two optional fields in the AAC configuration below,
    // so that more header fields are parsed from random bytes.
    NALUnitPayloadReader h265(NALUnitPayloadReader::Codec::H265, true);
    JPEGPayloadReader jpeg;
    MPEG4GenericConfig cfg;
    cfg.ctsDeltaLength = 4;
    cfg.auxiliaryDataSizeLength = 8;
    MPEG4GenericPayloadReader aac(cfg);
    SimplePayloadReader simple(true, true);
    RTPPayloadReader* readers[] = {&h264, &h265, &jpeg, &aac, &simple};
    // Purely random first bytes would seldom choose the interesting paths. 0x7c and 0x78 are FU-A
    // and STAP-A for H.264; 0x62 and 0x60 are the fragmentation and aggregation types 49 and 48
    // for H.265.
    const uint8_t firsts[] = {0x7c, 0x78, 0x62, 0x60, 0x00, 0x40, 0x41};
    // A reader keeps its state through all 20000 packets, so fragments left open by one packet
    // meet whatever comes next.
    for (RTPPayloadReader* r : readers) {
        // The writer is given 300 bytes; the 16 behind them keep the value 0xEE unless something
        // writes too far.
        Bytes buffer(300 + 16, 0xEE);
        for (int i = 0; i < 20000; ++i) {
            // Each packet in a heap block of its own size, so a sanitizer sees any read past it.
            unsigned n = next() % 200;
            // An empty packet still gets one byte of memory, so the pointer is valid while the
            // length passed on is 0.
            std::unique_ptr<uint8_t[]> pkt(new uint8_t[n == 0 ? 1 : n]);
            for (unsigned k = 0; k < n; ++k)
                pkt[k] = uint8_t(next());
            if (n > 0 && (next() & 1))
                pkt[0] = firsts[next() % sizeof firsts];
            if (n > 4 && (next() & 3) == 0)
                pkt[1] = pkt[2] = pkt[3] = 0; // JPEG offset 0
            RTPUnitWriter w;
            w.attach(buffer.data(), 300);
            // About one packet in four has the marker and one in sixteen follows a loss, so units
            // are completed, continued and abandoned in turn.
            r->beginPacket(pkt.get(), n, (next() & 3) == 0, (next() & 15) == 0);
            for (int guard = 0; guard < 1000; ++guard) {
                RTPPiece piece = r->nextPiece(w);
                if (piece == RTPPiece::PacketDone)
                    break;
                // Checked for completed and dropped pieces alike, before the writer starts again
                // at the front of the buffer.
                ASSERT_LE(w.size, 300u);
                w.attach(buffer.data(), 300);
            }
            // Checked after each packet, so a failure points to the packet that caused it.
            for (unsigned k = 300; k < buffer.size(); ++k)
                ASSERT_EQ(buffer[k], 0xEE);
        }
    }
}

} // namespace
