/*
 * Runs RTP audio payloads through the packet handlers and checks the bytes they leave in the
 * shared buffer. A unit is copied to the start of the buffer, HandleFrame rewrites it there and
 * returns the delivered length, with 0 for a dropped unit, and the test then reads the result back
 * through GetData. That pointer has to be fetched after the call, since a handler may make the
 * buffer grow. The first tests use hand-made bytes with known answers; the fixture tests encode a
 * signal with ffmpeg, pass it through a handler and decode the outcome, and they are skipped where
 * ffmpeg is absent.
 */
#include "media/AudioPacketHandlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "media/G711.h"
#include "media/MediaBuffer.h"
#include "tests/media/CodecFixtures.h"

using namespace codec_fixtures;

namespace {

// The session's audio buffer.
std::unique_ptr<MediaBuffer> MakeAudioBuffer()
{
    return std::make_unique<MediaBuffer>("   Audio Buffer", 1024u, 65536u, 1.05f);
}

// Writes a unit at the start of the buffer the way the RTP layer does (the buffer grows first),
// with a sentinel pattern behind it, and returns the handler's answer.
uint32_t Feed(MediaSessionPacketHandler& handler, YXRTSP::IMediaBuffer& buffer, const uint8_t* unit, uint32_t size,
              uint32_t sentinelBytes = 0)
{
    uint32_t granted = 0;
    uint8_t* data = buffer.GetBuffer(size + sentinelBytes, &granted);
    // UINT32_MAX reports that the buffer could not take the unit, which keeps it apart from 0, the
    // answer for a unit the handler dropped.
    if (!data || granted < size + sentinelBytes)
        return UINT32_MAX;
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (size)
        std::memcpy(data, unit, size);
    // The pattern goes in before HandleFrame runs, so a handler that writes past the end of its
    // unit changes it and the caller can see that.
    std::memset(data + size, 0xA5, sentinelBytes);
    return handler.HandleFrame(size, 0);
}

// Feeds a whole stream in units of `unitSize` bytes and collects what the handler delivers.
Bytes FeedStream(MediaSessionPacketHandler& handler, YXRTSP::IMediaBuffer& buffer, const Bytes& stream,
                 uint32_t unitSize)
{
    Bytes out;
    for (size_t at = 0; at < stream.size(); at += unitSize) {
        const uint32_t size = static_cast<uint32_t>(std::min<size_t>(unitSize, stream.size() - at));
        const uint32_t result = Feed(handler, buffer, stream.data() + at, size);
        // The length check comes before the read below, which would otherwise run past the buffer.
        // An empty result makes the callers' size or content checks fail, whereas a dropped unit
        // merely leaves the output short.
        if (result == UINT32_MAX || result > buffer.GetCapacity())
            return {};
        Append(out, buffer.GetData(), result);
    }
    return out;
}

// The getters must already answer before any unit arrives. The handlers expected to report a
// nonzero subtype start with the format flagged as changed; L16 and both G.711 variants start
// unflagged with subtype 0, which fits their common µ-law output.
TEST(AudioHandlersTest, ConstructionNamesTheDeliveredForm)
{
    auto buffer = MakeAudioBuffer();
    struct Case {
        std::unique_ptr<AudioMediaSessionPacketHandler> Handler;
        const char* Description;
        uint32_t Subtype;
        uint8_t FormatChanged;
    };
    // The unique_ptr makes Case movable but not copyable, so the cases sit in a plain array; a
    // vector's initializer list would have to copy them.
    Case cases[] = {
        {std::make_unique<G726_16AudioPacketHandler>(buffer.get()), "Generic G726-16 audio", 5, 1},
        {std::make_unique<G726_24AudioPacketHandler>(buffer.get()), "G726-24", 5, 1},
        {std::make_unique<G726_32AudioPacketHandler>(buffer.get()), "G726-32", 5, 1},
        {std::make_unique<G726_40AudioPacketHandler>(buffer.get()), "G726-40", 5, 1},
        {std::make_unique<L16AudioPacketHandler>(buffer.get()), "L16", 0, 0},
        {std::make_unique<PcmMuLawAudioPacketHandler>(buffer.get(), 0), "PCM-MuLaw", 0, 0},
        {std::make_unique<PcmMuLawAudioPacketHandler>(buffer.get(), 1), "PCM-MuLaw", 0, 0},
        {std::make_unique<AACAudioPacketHandler>(buffer.get()), "AAC", 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Description);
        EXPECT_EQ(c.Handler->GetCodecId(), 9u);
        EXPECT_EQ(c.Handler->GetDescription(), c.Description);
        EXPECT_EQ(c.Handler->GetAudioSubtype(), c.Subtype);
        EXPECT_EQ(c.Handler->GetFormatChanged(), c.FormatChanged);
        EXPECT_EQ(c.Handler->GetCodecName(), "");
        EXPECT_EQ(c.Handler->GetBitRate(), 0u);
        EXPECT_EQ(c.Handler->GetSampleRate(), 8000u);
        EXPECT_EQ(c.Handler->GetSamplesPerPacket(), 1024u);
        EXPECT_EQ(c.Handler->GetChannelCount(), 1u);
    }
}

// Incoming G.726 packs its codes from the top bit of each byte down, and the handler must deliver
// them from the bottom bit up. Codes may straddle bytes at 3 and 5 bits, so those rates are
// repacked in groups of 3 and 5 bytes, eight codes each.
TEST(AudioHandlersTest, G726RepacksEachRateAndLeavesBytesPastTheUnit)
{
    struct Case {
        uint32_t Bits;
        Bytes In, Out;
        uint32_t BitRate;
    };
    // The 2-bit row reads 0xE4 as codes 3, 2, 1, 0 and expects them from the low end, 0x1B. The
    // first rows at 3 and 5 bits hold codes 0 to 7 in order, so a misplaced code shows at once: at
    // 3 bits, code 1 lands at bit 3 and the low bits of code 2 at bit 6, giving 0x88.
    const Case cases[] = {
        {2, {0xE4, 0x1B}, {0x1B, 0xE4}, 16000},
        {4, {0x12, 0xAB}, {0x21, 0xBA}, 32000},
        {3, {0x05, 0x39, 0x77, 0x05, 0x39, 0x77}, {0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA}, 24000},
        {5, {0x00, 0x44, 0x32, 0x14, 0xC7}, {0x20, 0x88, 0x41, 0x8A, 0x39}, 40000},
        // A partial last group keeps its bytes.
        {3, {0x05, 0x39, 0x77, 0x12, 0x34}, {0x88, 0xC6, 0xFA, 0x12, 0x34}, 24000},
        {5,
         {0x00, 0x44, 0x32, 0x14, 0xC7, 0xDE, 0xAD, 0xBE, 0xEF},
         {0x20, 0x88, 0x41, 0x8A, 0x39, 0xDE, 0xAD, 0xBE, 0xEF},
         40000},
        {5, {0x12, 0x34}, {0x12, 0x34}, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Bits);
        auto buffer = MakeAudioBuffer();
        std::unique_ptr<G726AudioPacketHandler> handler;
        switch (c.Bits) {
        case 2:
            handler = std::make_unique<G726_16AudioPacketHandler>(buffer.get());
            break;
        case 3:
            handler = std::make_unique<G726_24AudioPacketHandler>(buffer.get());
            break;
        case 4:
            handler = std::make_unique<G726_32AudioPacketHandler>(buffer.get());
            break;
        default:
            handler = std::make_unique<G726_40AudioPacketHandler>(buffer.get());
            break;
        }
        const uint32_t size = static_cast<uint32_t>(c.In.size());
        ASSERT_EQ(Feed(*handler, *buffer, c.In.data(), size, 8), size);
        EXPECT_EQ(Bytes(buffer->GetData(), buffer->GetData() + size), c.Out);
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(buffer->GetData()[size + i], 0xA5) << "byte past the unit " << i;
        EXPECT_EQ(handler->GetBitRate(), c.BitRate);
        // The division rounds down and counts the bytes of a partial group too: 5 bytes at 3 bits
        // are 40 / 3 = 13 samples, and 2 bytes at 5 bits are 3.
        EXPECT_EQ(handler->GetSamplesPerPacket(), size * 8 / c.Bits);
    }
}

// A change in samples per packet raises the format flag when it exceeds eight, so small size
// jitter goes unreported. The stored count still follows each unit, flagged or not.
TEST(AudioHandlersTest, SamplesPerPacketFlagsOnlyChangesAboveEight)
{
    auto buffer = MakeAudioBuffer();
    G726_32AudioPacketHandler handler(buffer.get());
    const Bytes unit(1020, 0x12);
    struct Step {
        uint32_t Size, Samples;
        uint8_t Flagged;
    };
    // The handler starts at 1024 samples, so 320 is flagged. 328 is 8 away and is not, 340 is 12
    // further and is, the repeat changes nothing, and 332 is again just 8 away.
    const Step steps[] = {{160, 320, 1}, {164, 328, 0}, {170, 340, 1}, {170, 340, 0}, {166, 332, 0}};
    for (const Step& s : steps) {
        // This handler starts with the flag set, so it is cleared before each feed to show what
        // that one unit did.
        handler.ClearFormatChanged();
        EXPECT_EQ(Feed(handler, *buffer, unit.data(), s.Size), s.Size);
        EXPECT_EQ(handler.GetSamplesPerPacket(), s.Samples) << s.Size;
        EXPECT_EQ(handler.GetFormatChanged(), s.Flagged) << s.Size;
    }

    L16AudioPacketHandler l16(buffer.get());
    // Each 16-bit sample becomes one µ-law byte, so 160 bytes in give 80 out. The flag below comes
    // from the fall from 1024 to 160.
    EXPECT_EQ(Feed(l16, *buffer, unit.data(), 160), 80u);
    EXPECT_EQ(l16.GetSamplesPerPacket(), 160u); // counted in input bytes
    EXPECT_EQ(l16.GetFormatChanged(), 1);

    PcmMuLawAudioPacketHandler pcmu(buffer.get(), 0);
    EXPECT_EQ(Feed(pcmu, *buffer, unit.data(), 1020), 1020u);
    EXPECT_EQ(pcmu.GetSamplesPerPacket(), 1020u);
    EXPECT_EQ(pcmu.GetFormatChanged(), 0); // 4 off the start value
}

// Output takes half the room of the input and is written over it, so each sample must be read
// before its bytes are overwritten. Sizes 1 and 0 hold no whole sample and deliver nothing.
TEST(AudioHandlersTest, L16ConvertsInPlaceAtAnyLength)
{
    // 20000 bytes: longer than any fixed scratch area; also an odd length, which drops the last byte.
    for (uint32_t size : {320u, 20000u, 20001u, 1u, 0u}) {
        SCOPED_TRACE(size);
        auto buffer = MakeAudioBuffer();
        L16AudioPacketHandler handler(buffer.get());
        Bytes unit(size);
        std::vector<int16_t> samples(size / 2);
        for (uint32_t i = 0; i < size / 2; ++i) {
            // The product wraps at 32 bits and its upper half becomes the sample, spreading values
            // over both signs. Index 1 gives 0x9E37, a negative sample stored high byte first as
            // 0x9E, 0x37.
            samples[i] = static_cast<int16_t>(i * 2654435761u >> 16);
            unit[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
            unit[2 * i + 1] = static_cast<uint8_t>(samples[i]);
        }
        if (size % 2)
            unit[size - 1] = 0x77;
        ASSERT_EQ(Feed(handler, *buffer, unit.data(), size, 4), size / 2);
        const uint8_t* out = buffer->GetData();
        for (uint32_t i = 0; i < size / 2; ++i)
            ASSERT_EQ(out[i], LinearToMuLaw(samples[i])) << "sample " << i;
        // The bytes behind the input are checked, not those behind the shorter output, because the
        // handler may leave anything in the second half of the unit.
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(out[size + i], 0xA5);
    }
}

// One unit holds all 256 code values, so the whole conversion table is covered. The constructor's
// second argument picks the input law: 1 converts from A-law, 0 passes µ-law through.
TEST(AudioHandlersTest, G711ALawBecomesMuLawAndMuLawStays)
{
    Bytes unit(256);
    for (int i = 0; i < 256; ++i)
        unit[i] = static_cast<uint8_t>(i);
    auto buffer = MakeAudioBuffer();
    PcmMuLawAudioPacketHandler pcma(buffer.get(), 1);
    ASSERT_EQ(Feed(pcma, *buffer, unit.data(), 256, 4), 256u);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(buffer->GetData()[i], ALawToMuLaw(static_cast<uint8_t>(i)));
    EXPECT_EQ(buffer->GetData()[256], 0xA5);

    // The buffer still holds the converted bytes, but Feed writes the full unit again, so the
    // earlier result cannot leak into this check.
    PcmMuLawAudioPacketHandler pcmu(buffer.get(), 0);
    ASSERT_EQ(Feed(pcmu, *buffer, unit.data(), 256), 256u);
    EXPECT_EQ(Bytes(buffer->GetData(), buffer->GetData() + 256), unit);
}

// Four bytes go in front of the unit: the AU headers' length in bits, 16, then one header with a
// 13-bit size and a 3-bit index of 0. For 100 bytes, 100 << 3 is 0x0320; for 8191 it is 0xFFF8.
TEST(AudioHandlersTest, AacGetsItsAuHeaderSection)
{
    auto buffer = MakeAudioBuffer();
    AACAudioPacketHandler handler(buffer.get());
    Bytes unit(100);
    for (size_t i = 0; i < unit.size(); ++i)
        unit[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(Feed(handler, *buffer, unit.data(), 100), 104u);
    const uint8_t* out = buffer->GetData();
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x00, 0x10, 0x03, 0x20}));
    EXPECT_EQ(Bytes(out + 4, out + 104), unit);
    EXPECT_EQ(handler.GetSamplesPerPacket(), 1024u);
    EXPECT_EQ(handler.GetBitRate(), 0u);

    // The largest size the 13-bit field holds.
    Bytes big(8191, 0x5A);
    ASSERT_EQ(Feed(handler, *buffer, big.data(), 8191), 8195u);
    EXPECT_EQ(Bytes(buffer->GetData(), buffer->GetData() + 4), (Bytes{0x00, 0x10, 0xFF, 0xF8}));
    EXPECT_EQ(Bytes(buffer->GetData() + 4, buffer->GetData() + 8195), big);
}

TEST(AudioHandlersTest, AacKeepsTheUnitWhenTheBufferGrows)
{
    // The unit fills the buffer, so the 4 extra bytes need a larger block.
    MediaBuffer buffer("   Audio Buffer", 1024u, 65536u, 1.05f);
    AACAudioPacketHandler handler(&buffer);
    Bytes unit(1024);
    // Mixing in the high part of the index makes the four 256-byte blocks differ, so a block
    // copied to the wrong place during growth is noticed.
    for (size_t i = 0; i < unit.size(); ++i)
        unit[i] = static_cast<uint8_t>(i ^ (i >> 8));
    ASSERT_EQ(Feed(handler, buffer, unit.data(), 1024), 1028u);
    EXPECT_GE(buffer.GetCapacity(), 1028u);
    EXPECT_EQ(Bytes(buffer.GetData() + 4, buffer.GetData() + 1028), unit);
    // 1024 << 3 is 0x2000, which puts 0x20 and 0x00 in the size bytes.
    EXPECT_EQ(buffer.GetData()[2], 0x20);
    EXPECT_EQ(buffer.GetData()[3], 0x00);

    // A buffer that cannot grow far enough: the unit is dropped rather than delivered half-made.
    MediaBuffer small("small", 600u, 600u, 1.05f);
    AACAudioPacketHandler capped(&small);
    Bytes unit600(600, 0x33);
    EXPECT_EQ(Feed(capped, small, unit600.data(), 600), 0u);
}

// These checks call HandleFrame directly where the unit must not be there, because Feed would
// first grow the buffer to fit it. Each group gets new handlers, so nothing carries over except
// the buffer.
TEST(AudioHandlersTest, MalformedUnitsAreDropped)
{
    const Bytes unit(9000, 0x42);
    auto make = [](YXRTSP::IMediaBuffer* b) {
        std::vector<std::unique_ptr<MediaSessionPacketHandler>> all;
        all.push_back(std::make_unique<G726_16AudioPacketHandler>(b));
        all.push_back(std::make_unique<G726_24AudioPacketHandler>(b));
        all.push_back(std::make_unique<G726_32AudioPacketHandler>(b));
        all.push_back(std::make_unique<G726_40AudioPacketHandler>(b));
        all.push_back(std::make_unique<L16AudioPacketHandler>(b));
        all.push_back(std::make_unique<PcmMuLawAudioPacketHandler>(b, 0));
        all.push_back(std::make_unique<PcmMuLawAudioPacketHandler>(b, 1));
        all.push_back(std::make_unique<AACAudioPacketHandler>(b));
        return all;
    };

    // A buffer that never got storage.
    MediaBuffer empty("   Audio Buffer", 1024u, 65536u, 1.05f);
    for (auto& h : make(&empty)) {
        EXPECT_EQ(h->HandleFrame(160, 0), 0u);
        EXPECT_EQ(empty.GetCapacity(), 0u) << "no storage is made up for a unit that never arrived";
    }

    // A size larger than the buffer holds (the unit cannot be there): nothing is delivered.
    auto buffer = MakeAudioBuffer();
    // This feed gives the shared buffer its storage. Without it the loops below would just repeat
    // the case of an empty buffer.
    ASSERT_EQ(Feed(*make(buffer.get())[0], *buffer, unit.data(), 10), 10u);
    for (auto& h : make(buffer.get()))
        EXPECT_EQ(h->HandleFrame(buffer->GetCapacity() + 1, 0), 0u);
    // Adding the 4 header bytes to this size would wrap round to 3, so a bounds check done on the
    // sum would let it pass.
    for (auto& h : make(buffer.get()))
        EXPECT_EQ(h->HandleFrame(UINT32_MAX, 0), 0u);

    // Empty units are never delivered.
    for (auto& h : make(buffer.get()))
        EXPECT_EQ(h->HandleFrame(0, 0), 0u);

    // AAC units too large for the 13-bit size are dropped.
    AACAudioPacketHandler aac(buffer.get());
    // 8192 is the first size that needs 14 bits; shifted left by 3 it no longer fits the two
    // header bytes.
    EXPECT_EQ(Feed(aac, *buffer, unit.data(), 8192), 0u);
    EXPECT_EQ(Feed(aac, *buffer, unit.data(), 9000), 0u);
}

// ---- Real data: ffmpeg encodes a signal, the handlers deliver it, ffmpeg decodes what they give. ----

class AudioFixtureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a fatal failure here keeps the test body from running, so the tests can rely
        // on ffmpeg, the directory and the reference samples.
        if (!HaveFfmpeg())
            GTEST_SKIP() << "ffmpeg not installed";
        ASSERT_TRUE(m_dir.Ok());
        // The source signal as little-endian samples, the reference for every decode.
        Encode("-f s16le -c:a pcm_s16le", "source.raw");
        m_source = SamplesLE(ReadFile(m_dir.File("source.raw")));
        ASSERT_EQ(m_source.size(), 16000u);
    }

    // Each call encodes the same tone source, which is what lets the outputs of different codecs
    // be compared with each other and with m_source. A failed run is recorded but does not stop
    // the test.
    Bytes Encode(const std::string& output, const std::string& name)
    {
        int status = 0;
        const std::string log = RunCommand(
            "ffmpeg -nostdin -v error -y " + ToneSource() + " -ac 1 " + output + " " + m_dir.File(name), &status);
        EXPECT_EQ(status, 0) << log;
        return ReadFile(m_dir.File(name));
    }

    // Decodes a raw stream with ffmpeg; any message from the decoder counts as a failure.
    std::vector<int16_t> Decode(const Bytes& data, const std::string& input, const std::string& name)
    {
        EXPECT_TRUE(WriteFile(m_dir.File(name), data));
        int status = 0;
        const std::string log = RunCommand("ffmpeg -nostdin -v error -y " + input + " -i " + m_dir.File(name) +
                                               " -f s16le -ac 1 -ar 8000 " + m_dir.File(name + ".raw"),
                                           &status);
        EXPECT_EQ(status, 0) << log;
        // ffmpeg can recover from damaged input and still exit with 0, so its error output has to
        // be empty as well.
        EXPECT_EQ(log, "");
        return SamplesLE(ReadFile(m_dir.File(name + ".raw")));
    }

    TempDir m_dir;
    std::vector<int16_t> m_source;
};

// ffmpeg's g726 encoder supplies the incoming bit order and g726le the wanted one, both from the
// same signal, so the repacked stream must match byte for byte. The decode afterwards confirms
// that the result is also usable audio.
TEST_F(AudioFixtureTest, G726MatchesFfmpegsRfc3551PackingAtEveryRate)
{
    struct Rate {
        uint32_t Kbps, Bits, UnitBytes;
        double MinSnr;
    };
    // Units of 20 ms, whole groups each.
    const Rate rates[] = {{16, 2, 40, 12}, {24, 3, 60, 18}, {32, 4, 80, 25}, {40, 5, 100, 30}};
    // 20 ms is 160 samples, so 3 bits each take 60 bytes, or 20 groups of 3. Units that cut a
    // group would leave its bytes unconverted and break the comparison. The required
    // signal-to-noise ratio rises with the bits per sample.
    for (const Rate& r : rates) {
        SCOPED_TRACE(r.Kbps);
        const std::string kbps = std::to_string(r.Kbps);
        const Bytes incoming = Encode("-c:a g726 -b:a " + kbps + "k -f g726", "in" + kbps + ".g726");
        const Bytes expected = Encode("-c:a g726le -b:a " + kbps + "k -f g726le", "ref" + kbps + ".g726le");
        ASSERT_EQ(incoming.size(), 16000u * r.Bits / 8);
        ASSERT_EQ(expected.size(), incoming.size());
        // Were both orders equal for this signal, a handler that did nothing would pass.
        ASSERT_NE(incoming, expected);

        auto buffer = MakeAudioBuffer();
        std::unique_ptr<G726AudioPacketHandler> handler;
        switch (r.Bits) {
        case 2:
            handler = std::make_unique<G726_16AudioPacketHandler>(buffer.get());
            break;
        case 3:
            handler = std::make_unique<G726_24AudioPacketHandler>(buffer.get());
            break;
        case 4:
            handler = std::make_unique<G726_32AudioPacketHandler>(buffer.get());
            break;
        default:
            handler = std::make_unique<G726_40AudioPacketHandler>(buffer.get());
            break;
        }
        const Bytes delivered = FeedStream(*handler, *buffer, incoming, r.UnitBytes);
        EXPECT_TRUE(delivered == expected) << "delivered packing differs from ffmpeg's little-endian G.726";
        EXPECT_EQ(handler->GetSamplesPerPacket(), 160u);

        // The raw stream has no header, so the decoder must be told how many bits each code takes.
        const auto decoded =
            Decode(delivered, "-f g726le -code_size " + std::to_string(r.Bits) + " -ar 8000", "out" + kbps + ".g726le");
        EXPECT_EQ(decoded.size(), m_source.size());
        EXPECT_GT(SnrDb(m_source, decoded, 400), r.MinSnr);
    }
}

// L16 is lossless, so its µ-law output can be checked exactly against the source samples. A-law
// has already been rounded once on its own scale, so its result is held to a tolerance instead.
TEST_F(AudioFixtureTest, L16AndG711DecodeAsTheSourceSignal)
{
    const Bytes l16 = Encode("-f s16be -c:a pcm_s16be", "in.s16be");
    const Bytes pcmu = Encode("-f mulaw -c:a pcm_mulaw", "in.pcmu");
    const Bytes pcma = Encode("-f alaw -c:a pcm_alaw", "in.pcma");
    auto buffer = MakeAudioBuffer();

    L16AudioPacketHandler l16Handler(buffer.get());
    const Bytes fromL16 = FeedStream(l16Handler, *buffer, l16, 320);
    ASSERT_EQ(fromL16.size(), 16000u);
    // The µ-law of the very same samples, sample for sample.
    for (size_t i = 0; i < m_source.size(); ++i)
        ASSERT_EQ(fromL16[i], LinearToMuLaw(m_source[i])) << "sample " << i;
    EXPECT_GT(SnrDb(m_source, Decode(fromL16, "-f mulaw -ar 8000", "l16.ulaw")), 30);

    PcmMuLawAudioPacketHandler pcmuHandler(buffer.get(), 0);
    const Bytes fromPcmu = FeedStream(pcmuHandler, *buffer, pcmu, 160);
    EXPECT_TRUE(fromPcmu == pcmu);

    PcmMuLawAudioPacketHandler pcmaHandler(buffer.get(), 1);
    const Bytes fromPcma = FeedStream(pcmaHandler, *buffer, pcma, 160);
    ASSERT_EQ(fromPcma.size(), pcma.size());
    const auto viaALaw = Decode(fromPcma, "-f mulaw -ar 8000", "pcma.ulaw");
    EXPECT_GT(SnrDb(m_source, viaALaw), 30);
    // Converted codes sit within one µ-law interval of ffmpeg's direct µ-law encoding of the signal.
    auto level = [](uint8_t mu) {
        // µ-law codes are stored inverted, so this puts them on one rising scale: 0xFF becomes 0,
        // 0x80 becomes 127, 0x7F becomes -1 and 0x00 becomes -128. Neighbouring intervals then
        // differ by 1, across zero too.
        const int interval = 0x7F - (mu & 0x7F);
        return (mu & 0x80) ? interval : -interval - 1;
    };
    size_t far = 0;
    for (size_t i = 0; i < pcmu.size(); ++i)
        far += std::abs(level(fromPcma[i]) - level(pcmu[i])) > 1;
    EXPECT_EQ(far, 0u);
}

// ADTS frames of an ffmpeg AAC stream: the header and the raw access unit behind it.
struct AdtsFrame {
    // Holds the first seven bytes even when a checksum follows them; the checksum is not kept.
    Bytes Header;
    Bytes Unit;
};

std::vector<AdtsFrame> SplitAdts(const Bytes& stream)
{
    std::vector<AdtsFrame> frames;
    size_t at = 0;
    while (at + 7 <= stream.size()) {
        const uint8_t* h = stream.data() + at;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
            return {};
        const size_t headerSize = (h[1] & 1) ? 7 : 9;
        // The 13-bit length spans three bytes and includes the header. Low bits 0 in h[3] with
        // h[4] = 0x20 and h[5] = 0xBF give 256 + 5 = 261, a unit of 254 bytes behind a 7-byte
        // header.
        const size_t frameLength = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        // A length below the header size would give a reversed range, and 0 would keep the loop in
        // place for good. Damaged input returns no frames, which the caller's count check reports.
        if (frameLength < headerSize || at + frameLength > stream.size())
            return {};
        frames.push_back({Bytes(h, h + 7), Bytes(h + headerSize, h + frameLength)});
        at += frameLength;
    }
    return frames;
}

// Each raw unit goes through the handler and gets a new ADTS header whose length comes from the
// delivered AU header. A wrong size there would misplace the following frames, so equal decodes
// show that the section can be read back correctly.
TEST_F(AudioFixtureTest, AacUnitsDecodeFromTheirAuHeaders)
{
    const Bytes adts = Encode("-c:a aac -b:a 32k -f adts", "in.aac");
    const auto frames = SplitAdts(adts);
    ASSERT_GT(frames.size(), 10u);

    auto buffer = MakeAudioBuffer();
    AACAudioPacketHandler handler(buffer.get());
    Bytes rebuilt;
    for (const AdtsFrame& f : frames) {
        const uint32_t size = static_cast<uint32_t>(f.Unit.size());
        ASSERT_EQ(Feed(handler, *buffer, f.Unit.data(), size), size + 4);
        const uint8_t* out = buffer->GetData();
        ASSERT_EQ(out[0], 0x00);
        ASSERT_EQ(out[1], 0x10);
        // What a receiver reads from the section: the AU's size and index 0.
        const uint32_t auSize = (out[2] << 5) | (out[3] >> 3);
        ASSERT_EQ(auSize, size);
        ASSERT_EQ(out[3] & 7, 0);
        // An ADTS header for the unit, its length taken from the AU header section.
        Bytes header = f.Header;
        // The rebuilt frame has no checksum bytes, so the header must say so or the decoder would
        // take two bytes of audio for one.
        header[1] |= 1; // no CRC
        const uint32_t frameLength = 7 + auSize;
        header[3] = static_cast<uint8_t>((header[3] & 0xFC) | (frameLength >> 11));
        header[4] = static_cast<uint8_t>(frameLength >> 3);
        header[5] = static_cast<uint8_t>((header[5] & 0x1F) | ((frameLength & 7) << 5));
        Append(rebuilt, header.data(), header.size());
        Append(rebuilt, out + 4, auSize);
    }
    EXPECT_EQ(rebuilt.size(), adts.size());
    const auto fromHandler = Decode(rebuilt, "-f aac", "out.aac");
    const auto direct = Decode(adts, "-f aac", "direct.aac");
    // Two failed decodes would both be empty and compare equal, so the direct one must first yield
    // a plausible amount of audio.
    ASSERT_GT(direct.size(), 15000u);
    EXPECT_TRUE(fromHandler == direct);
}

} // namespace
