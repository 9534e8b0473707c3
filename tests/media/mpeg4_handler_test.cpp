#include "media/Mpeg4PacketHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "media/MediaBuffer.h"
#include "tests/media/CodecFixtures.h"

using namespace codec_fixtures;

namespace {

std::unique_ptr<MediaBuffer> MakeVideoBuffer()
{
    return std::make_unique<MediaBuffer>("   Video Buffer", 262144u, 4194304u, 1.05f);
}

// Writes a unit at the start of the buffer as the RTP layer does and asks the handler.
uint32_t Feed(Mpeg4PacketHandler& handler, YXRTSP::IMediaBuffer& buffer, const Bytes& unit, uint64_t timestamp = 0)
{
    uint32_t granted = 0;
    uint8_t* data = buffer.GetBuffer(static_cast<uint32_t>(unit.size()), &granted);
    if (!data || granted < unit.size())
        return UINT32_MAX;
    if (!unit.empty())
        std::memcpy(data, unit.data(), unit.size());
    return handler.HandleFrame(static_cast<uint32_t>(unit.size()), timestamp);
}

Bytes Out(YXRTSP::IMediaBuffer& buffer, uint32_t size)
{
    return Bytes(buffer.GetData(), buffer.GetData() + size);
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class BitWriter {
public:
    void Put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_bit % 8 == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1)
                m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bit % 8));
            ++m_bit;
        }
    }
    Bytes Take() { return m_bytes; }

private:
    Bytes m_bytes;
    unsigned m_bit = 0;
};

// A rectangular VOL header; `increment` 0 means no fixed VOP rate.
Bytes Vol(uint32_t width, uint32_t height, uint32_t resolution, uint32_t increment, bool controlParameters = false)
{
    BitWriter w;
    w.Put(0x00000120, 32);
    w.Put(0, 1); // random_accessible_vol
    w.Put(1, 8); // simple object
    w.Put(1, 1); // is_object_layer_identifier
    w.Put(2, 4); // verid
    w.Put(1, 3); // priority
    w.Put(1, 4); // square pixels
    w.Put(controlParameters, 1);
    if (controlParameters) {
        w.Put(1, 2);
        w.Put(1, 1);
        w.Put(1, 1); // vbv_parameters
        for (int i = 0; i < 79; ++i)
            w.Put(1, 1);
    }
    w.Put(0, 2); // rectangular
    w.Put(1, 1);
    w.Put(resolution, 16);
    w.Put(1, 1);
    int bits = 0;
    for (uint32_t v = resolution - 1; v; v >>= 1)
        ++bits;
    w.Put(increment != 0, 1);
    if (increment)
        w.Put(increment, bits < 1 ? 1 : bits);
    w.Put(1, 1);
    w.Put(width, 13);
    w.Put(1, 1);
    w.Put(height, 13);
    w.Put(1, 1);
    w.Put(0, 1); // interlaced
    w.Put(1, 1); // obmc_disable
    w.Put(0, 7);
    return w.Take();
}

const Bytes kVos = {0x00, 0x00, 0x01, 0xB0, 0x01};
const Bytes kVo = {0x00, 0x00, 0x01, 0xB5, 0x09, 0x00, 0x00, 0x01, 0x00};
const Bytes kGov = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x10, 0x07};
Bytes Vop(uint8_t header, size_t payload = 12)
{
    Bytes b = {0x00, 0x00, 0x01, 0xB6, header};
    for (size_t i = 0; i < payload; ++i)
        b.push_back(static_cast<uint8_t>(0x40 + i));
    return b;
}

std::string Hex(const Bytes& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST(Mpeg4HandlerTest, NewHandlerAndSizes)
{
    auto buffer = MakeVideoBuffer();
    Mpeg4PacketHandler handler(buffer.get());
    EXPECT_EQ(handler.GetCodecId(), 6u);
    EXPECT_EQ(handler.GetFormatChanged(), 0);
    EXPECT_EQ(handler.GetWidth(), -1);
    EXPECT_EQ(handler.GetFrameRate(), -1);
    EXPECT_EQ(handler.GetConfigLength(), 0u);
    EXPECT_EQ(handler.GetInitialBufferSize(1920, 1080), 777600u);
    EXPECT_EQ(handler.GetInitialBufferSize(320, 240), 76800u);
    const std::pair<uint8_t, uint8_t> types[] = {{0x10, 1}, {0x50, 2}, {0x90, 3}, {0xD0, 4}, {0x3F, 1}};
    for (const auto& t : types)
        EXPECT_EQ(handler.SliceTypeToFrameType(t.first), t.second);
}

TEST(Mpeg4HandlerTest, SdpConfigurationText)
{
    auto buffer = MakeVideoBuffer();
    Mpeg4PacketHandler handler(buffer.get());
    struct Case {
        std::string Text;
        Bytes Config;
    };
    const Case cases[] = {
        {"000001B0F5", {0x00, 0x00, 0x01, 0xB0, 0xF5}},
        {"000001b0f5", {0x00, 0x00, 0x01, 0xB0, 0xF5}},
        {"0G", {0x30}},
        {"ABC", {0xAB}},
        {"7", {}},
        {"", {}},
        {std::string(8192, 'F'), Bytes(4096, 0xFF)},
        {std::string(8194, 'F'), {}}, // longer than any stream's headers: not taken
    };
    for (const Case& c : cases) {
        handler.SetConfig(c.Text.c_str(), static_cast<uint32_t>(c.Text.size()));
        ASSERT_EQ(handler.GetConfigLength(), c.Config.size()) << c.Text.substr(0, 16);
        if (!c.Config.empty()) {
            EXPECT_EQ(Bytes(handler.GetConfig(), handler.GetConfig() + c.Config.size()), c.Config);
        }
    }
    handler.SetConfig(nullptr, 10);
    EXPECT_EQ(handler.GetConfigLength(), 0u);
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), 48);
    EXPECT_EQ(HexDigitValue(' '), 48);
}

TEST(Mpeg4HandlerTest, IntraPicturesGetTheConfigurationInFront)
{
    auto buffer = MakeVideoBuffer();
    Mpeg4PacketHandler handler(buffer.get());
    const Bytes config = Cat({kVos, kVo, Vol(352, 288, 25, 1)});
    handler.SetConfig(Hex(config).c_str(), static_cast<uint32_t>(Hex(config).size()));
    StreamTime st;
    st.Value = 9;
    handler.SetStreamTime(st);

    // A P picture before any key frame: offered as it is, no key frame yet.
    const Bytes p = Vop(0x50);
    EXPECT_EQ(Feed(handler, *buffer, p, 10), p.size());
    EXPECT_EQ(Out(*buffer, p.size()), p);
    EXPECT_EQ(handler.GetFrameType(), 2);
    EXPECT_EQ(handler.IsKeyFrameSeen(), 0);

    const Bytes i = Vop(0x10);
    ASSERT_EQ(Feed(handler, *buffer, i, 20), config.size() + i.size());
    EXPECT_EQ(Out(*buffer, config.size() + i.size()), Cat({config, i}));
    EXPECT_EQ(handler.GetFrameType(), 1);
    EXPECT_EQ(handler.IsKeyFrameSeen(), 1);
    EXPECT_EQ(handler.GetTimestamp(), 20u);
    EXPECT_EQ(handler.GetStreamTime().Value, 9u);
    EXPECT_EQ(handler.GetWidth(), 352);
    EXPECT_EQ(handler.GetHeight(), 288);
    EXPECT_EQ(handler.GetFrameRate(), 25);
    EXPECT_EQ(handler.GetFormatChanged(), 1);

    // GOV units: intra pictures behind the configuration, others dropped.
    const Bytes govI = Cat({kGov, Vop(0x10)});
    ASSERT_EQ(Feed(handler, *buffer, govI), config.size() + govI.size());
    EXPECT_EQ(Out(*buffer, config.size() + govI.size()), Cat({config, govI}));
    EXPECT_EQ(Feed(handler, *buffer, Cat({kGov, Vop(0x50)})), 0u);
    EXPECT_EQ(Feed(handler, *buffer, Cat({kGov, Vop(0x90)})), 0u);

    // B and S pictures pass unchanged with their types.
    EXPECT_EQ(Feed(handler, *buffer, Vop(0x90)), Vop(0x90).size());
    EXPECT_EQ(handler.GetFrameType(), 3);
    EXPECT_EQ(Feed(handler, *buffer, Vop(0xD0)), Vop(0xD0).size());
    EXPECT_EQ(handler.GetFrameType(), 4);

    // Without any configuration, a GOV unit is dropped and a bare I-VOP is offered without a key frame.
    Mpeg4PacketHandler bare(buffer.get());
    EXPECT_EQ(Feed(bare, *buffer, govI), 0u);
    EXPECT_EQ(Feed(bare, *buffer, i), i.size());
    EXPECT_EQ(bare.IsKeyFrameSeen(), 0);
    EXPECT_EQ(bare.GetWidth(), 640);
    EXPECT_EQ(bare.GetHeight(), 480);
    EXPECT_EQ(bare.GetFrameRate(), 30);
}

TEST(Mpeg4HandlerTest, HeadersInTheStreamBecomeTheConfiguration)
{
    auto buffer = MakeVideoBuffer();
    Mpeg4PacketHandler handler(buffer.get());
    const Bytes vol = Vol(704, 576, 30000, 1001, true);

    // VOL first with an I-VOP: stored, and the headers appear twice.
    const Bytes volI = Cat({vol, Vop(0x10)});
    ASSERT_EQ(Feed(handler, *buffer, volI), vol.size() + volI.size());
    EXPECT_EQ(Out(*buffer, vol.size() + volI.size()), Cat({vol, volI}));
    EXPECT_EQ(Bytes(handler.GetConfig(), handler.GetConfig() + handler.GetConfigLength()), vol);
    EXPECT_EQ(handler.IsKeyFrameSeen(), 1);
    EXPECT_EQ(handler.GetWidth(), 704);
    EXPECT_EQ(handler.GetHeight(), 576);
    EXPECT_EQ(handler.GetFrameRate(), 29);
    // The same headers again keep the copy already held (no allocation per intra picture).
    const uint8_t* held = handler.GetConfig();
    ASSERT_EQ(Feed(handler, *buffer, volI), vol.size() + volI.size());
    EXPECT_EQ(handler.GetConfig(), held);

    // A VOL alone is dropped and leaves the configuration.
    EXPECT_EQ(Feed(handler, *buffer, Vol(100, 100, 25, 1)), 0u);
    EXPECT_EQ(handler.GetConfigLength(), vol.size());

    // Without a fixed VOP rate the frame rate stays.
    const Bytes other = Cat({Vol(320, 240, 25, 0), Vop(0x10)});
    ASSERT_GT(Feed(handler, *buffer, other), 0u);
    EXPECT_EQ(handler.GetWidth(), 320);
    EXPECT_EQ(handler.GetFrameRate(), 29);

    // A sequence start without a picture is the whole configuration; with one it is a key frame.
    const Bytes sequence = Cat({kVos, kVo, vol});
    EXPECT_EQ(Feed(handler, *buffer, sequence), 0u);
    EXPECT_EQ(handler.GetConfigLength(), sequence.size());
    handler.Reset();
    const Bytes sequenceP = Cat({sequence, Vop(0x50)});
    EXPECT_EQ(Feed(handler, *buffer, sequenceP), sequenceP.size());
    EXPECT_EQ(Out(*buffer, sequenceP.size()), sequenceP);
    EXPECT_EQ(handler.IsKeyFrameSeen(), 1); // any picture type behind a sequence start
    EXPECT_EQ(handler.GetFrameType(), 2);

    // Video object first: a VOL before the picture delivers the unit unchanged.
    handler.Reset();
    const Bytes voVolI = Cat({Bytes(kVo.begin() + 5, kVo.end()), vol, Vop(0x10)});
    EXPECT_EQ(Feed(handler, *buffer, voVolI), voVolI.size());
    EXPECT_EQ(Out(*buffer, voVolI.size()), voVolI);
    EXPECT_EQ(handler.IsKeyFrameSeen(), 1);
    // ... a picture straight behind the video object makes what is in front the configuration.
    const Bytes voI = Cat({Bytes(kVo.begin() + 5, kVo.end()), Bytes{0, 0, 1, 0xB2, 'x'}, Vop(0x10)});
    EXPECT_EQ(Feed(handler, *buffer, voI), 0u);
    EXPECT_EQ(handler.GetConfigLength(), 9u);

    // Other start codes are not pictures.
    for (uint8_t code : {0x30, 0xAF, 0xB1, 0xB4, 0xB5, 0xB7, 0xFF})
        EXPECT_EQ(Feed(handler, *buffer, Cat({Bytes{0, 0, 1, code, 0}, Vop(0x10)})), 0u) << int(code);
    EXPECT_EQ(Feed(handler, *buffer, Cat({Bytes{0, 1, 0xB6}, Vop(0x10)})), 0u);
}

TEST(Mpeg4HandlerTest, UserDataGoesToTheUserDataBuffer)
{
    auto buffer = MakeVideoBuffer();
    MediaBuffer userData("Userdata Buffer", 256u, 65536u, 256u);
    Mpeg4PacketHandler handler(buffer.get());
    const Bytes unit = {0x00, 0x00, 0x01, 0xB2, 'L', 'a', 'v', 'c'};
    EXPECT_EQ(Feed(handler, *buffer, unit), 0u);
    EXPECT_EQ(handler.IsUserDataReady(), 0); // no user-data buffer yet

    handler.SetUserDataBuffer(&userData);
    EXPECT_EQ(Feed(handler, *buffer, unit), 0u);
    EXPECT_EQ(handler.IsUserDataReady(), 1);
    EXPECT_EQ(Out(userData, 8), unit);
    EXPECT_EQ(Feed(handler, *buffer, Vop(0x50)), Vop(0x50).size());
    EXPECT_EQ(handler.IsUserDataReady(), 0);
}

TEST(Mpeg4HandlerTest, ShortUnitsAreNeverSearchedPastTheirEnd)
{
    // Each unit is followed by bytes that would complete a picture if read.
    const Bytes behindVop = {0xB6, 0x10, 0x20, 0x30};
    const Bytes config = Cat({kVos, kVo, Vol(352, 288, 25, 1)});
    struct Case {
        Bytes Unit;
        Bytes Behind;
        uint32_t Result;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x01}, behindVop, 0},
        {{0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x01, 0xB6}, {0x10}, 0},
        {{0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x01}, behindVop, 0},
        {{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x01}, behindVop, 0},
        {{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xB6}, {0x10}, 0},
        {{0x00, 0x00, 0x01, 0xB6}, {0x10}, 0},
        {{0x00, 0x00, 0x01}, {0xB6, 0x10}, 0},
        {{0x00, 0x00}, {0x01, 0xB6, 0x10}, 0},
        {{}, {0x00, 0x00, 0x01, 0xB6, 0x10}, 0},
        {{0x00, 0x00, 0x01, 0xB0}, {0x00, 0x00, 0x01, 0xB6, 0x10}, 0},
        {{0x00, 0x00, 0x01, 0xB2}, {0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.Unit));
        ExactBuffer buffer;
        buffer.Load(c.Unit, c.Behind);
        Mpeg4PacketHandler handler(&buffer);
        handler.SetConfig(Hex(config).c_str(), static_cast<uint32_t>(Hex(config).size()));
        EXPECT_EQ(handler.HandleFrame(static_cast<uint32_t>(c.Unit.size()), 0), c.Result);
        EXPECT_EQ(handler.IsKeyFrameSeen(), 0);
    }

    // Every cut of a real intra unit: no crash, no read beyond the cut, nothing larger than allowed.
    const Bytes full = Cat({kVos, kVo, Vol(352, 288, 25, 1), kGov, Vop(0x10, 40)});
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        for (const bool withConfig : {false, true}) {
            ExactBuffer buffer;
            buffer.Load(Bytes(full.begin(), full.begin() + cut), Bytes(8, 0x00));
            Mpeg4PacketHandler handler(&buffer);
            if (withConfig)
                handler.SetConfig(Hex(config).c_str(), static_cast<uint32_t>(Hex(config).size()));
            const uint32_t result = handler.HandleFrame(static_cast<uint32_t>(cut), 0);
            EXPECT_LE(result, cut + (withConfig ? config.size() : 0)) << cut;
        }
    }

    // A size the buffer does not hold.
    auto buffer = MakeVideoBuffer();
    Mpeg4PacketHandler handler(buffer.get());
    ASSERT_EQ(Feed(handler, *buffer, Vop(0x50)), Vop(0x50).size());
    EXPECT_EQ(handler.HandleFrame(buffer->GetCapacity() + 1, 0), 0u);
    MediaBuffer empty("   Video Buffer", 262144u, 4194304u, 1.05f);
    Mpeg4PacketHandler fresh(&empty);
    EXPECT_EQ(fresh.HandleFrame(16, 0), 0u);
}

TEST(Mpeg4HandlerTest, PrependingGrowsTheBufferWithoutLosingTheUnit)
{
    const Bytes config = Cat({kVos, kVo, Vol(352, 288, 25, 1)});
    const Bytes unit = Vop(0x10, 59); // 64 bytes: fills the first block exactly
    MediaBuffer buffer("   Video Buffer", 64u, 4096u, 1.05f);
    Mpeg4PacketHandler handler(&buffer);
    handler.SetConfig(Hex(config).c_str(), static_cast<uint32_t>(Hex(config).size()));
    ASSERT_EQ(Feed(handler, buffer, unit), config.size() + unit.size());
    EXPECT_EQ(Out(buffer, config.size() + unit.size()), Cat({config, unit}));
    EXPECT_EQ(handler.IsKeyFrameSeen(), 1);

    // A buffer already at its largest: the picture goes out as it came, without the headers.
    MediaBuffer full("   Video Buffer", 64u, 64u, 1.05f);
    Mpeg4PacketHandler capped(&full);
    capped.SetConfig(Hex(config).c_str(), static_cast<uint32_t>(Hex(config).size()));
    ASSERT_EQ(Feed(capped, full, unit), unit.size());
    EXPECT_EQ(Out(full, unit.size()), unit);
    EXPECT_EQ(capped.IsKeyFrameSeen(), 0);
    EXPECT_EQ(Feed(capped, full, Cat({kGov, Vop(0x10, 52)})), 0u);

    // A buffer that can grow, but not far enough: the unit survives the new block.
    MediaBuffer partial("   Video Buffer", 64u, 80u, 1.05f);
    Mpeg4PacketHandler tight(&partial);
    tight.SetConfig(Hex(config).c_str(), static_cast<uint32_t>(Hex(config).size()));
    ASSERT_EQ(Feed(tight, partial, unit), unit.size());
    EXPECT_EQ(Out(partial, unit.size()), unit);
}

// ---- Real data: an ffmpeg MPEG-4 Part 2 stream in the shapes cameras send it. ----

// The pieces of a unit, one per start code.
std::vector<Bytes> Segments(const Bytes& data)
{
    std::vector<size_t> starts;
    for (size_t at = 0; at + 3 < data.size(); ++at)
        if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
            starts.push_back(at);
            at += 2;
        }
    std::vector<Bytes> segments;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
        segments.emplace_back(data.begin() + starts[k], data.begin() + end);
    }
    return segments;
}

// One unit per picture: each VOP with the headers in front of it.
std::vector<Bytes> Pictures(const Bytes& stream)
{
    std::vector<Bytes> pictures;
    Bytes current;
    for (const Bytes& s : Segments(stream)) {
        current.insert(current.end(), s.begin(), s.end());
        if (s[3] == 0xB6) {
            pictures.push_back(current);
            current.clear();
        }
    }
    return pictures;
}

// The unit without its leading segments whose codes `drop` accepts.
template <typename Drop> Bytes DropLeading(const Bytes& unit, Drop drop)
{
    Bytes out;
    bool leading = true;
    for (const Bytes& s : Segments(unit)) {
        if (leading && drop(s[3]))
            continue;
        leading = false;
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

class Mpeg4FixtureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveFfmpeg())
            GTEST_SKIP() << "ffmpeg not installed";
        ASSERT_TRUE(m_dir.Ok());
        int status = 0;
        const std::string log =
            RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=352x288:rate=25:duration=2"
                       " -c:v mpeg4 -g 12 -bf 2 -f m4v " +
                           m_dir.File("source.m4v"),
                       &status);
        ASSERT_EQ(status, 0) << log;
        m_source = ReadFile(m_dir.File("source.m4v"));
        m_pictures = Pictures(m_source);
        ASSERT_EQ(m_pictures.size(), 50u);
        m_sourceHashes = DecodeFrameHashes("-f m4v -i " + m_dir.File("source.m4v"));
        ASSERT_EQ(m_sourceHashes.size(), 50u);
        // The stream's headers as an SDP would carry them: sequence, object and layer.
        for (const Bytes& s : Segments(m_pictures[0]))
            if (s[3] == 0xB0 || s[3] == 0xB5 || s[3] <= 0x2F)
                m_config.insert(m_config.end(), s.begin(), s.end());
    }

    // Feeds the units the way the session does and checks the stream the host receives.
    void Check(const std::vector<Bytes>& units, const std::string& sdpConfig, const std::string& name)
    {
        auto buffer = MakeVideoBuffer();
        Mpeg4PacketHandler handler(buffer.get());
        if (!sdpConfig.empty())
            handler.SetConfig(sdpConfig.c_str(), static_cast<uint32_t>(sdpConfig.size()));
        Bytes delivered;
        std::vector<Bytes> keyFrames;
        int counts[5] = {};
        for (size_t k = 0; k < units.size(); ++k) {
            const uint32_t result = Feed(handler, *buffer, units[k], 1000 + 40 * k);
            ASSERT_NE(result, UINT32_MAX);
            ASSERT_NE(result, 0u) << "unit " << k;
            ASSERT_EQ(handler.IsKeyFrameSeen(), 1) << "unit " << k;
            ASSERT_LT(handler.GetFrameType(), 5);
            ++counts[handler.GetFrameType()];
            const Bytes frame = Out(*buffer, result);
            if (handler.GetFrameType() == FrameTypeI)
                keyFrames.push_back(frame);
            delivered.insert(delivered.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(counts[1], 5);
        EXPECT_EQ(counts[1] + counts[2] + counts[3], 50);
        EXPECT_GT(counts[3], 0);
        EXPECT_EQ(handler.GetWidth(), 352);
        EXPECT_EQ(handler.GetHeight(), 288);
        EXPECT_EQ(handler.GetFrameRate(), -1); // ffmpeg's layer header gives no fixed VOP rate

        // The whole stream decodes silently into the source's pictures.
        ASSERT_TRUE(WriteFile(m_dir.File(name), delivered));
        std::string errors;
        EXPECT_EQ(DecodeFrameHashes("-f m4v -i " + m_dir.File(name), &errors), m_sourceHashes);
        EXPECT_EQ(errors, "");

        // Each key frame decodes on its own, into its picture of the source.
        ASSERT_EQ(keyFrames.size(), 5u);
        for (size_t k = 1; k < keyFrames.size(); ++k) {
            ASSERT_TRUE(WriteFile(m_dir.File(name + ".key"), keyFrames[k]));
            const auto alone = DecodeFrameHashes("-f m4v -i " + m_dir.File(name + ".key"), &errors);
            EXPECT_EQ(errors, "") << "key frame " << k;
            ASSERT_EQ(alone.size(), 1u) << "key frame " << k;
            EXPECT_EQ(alone[0], m_sourceHashes[12 * k]) << "key frame " << k;
        }
    }

    TempDir m_dir;
    Bytes m_source;
    std::vector<Bytes> m_pictures;
    std::vector<std::string> m_sourceHashes;
    Bytes m_config;
};

TEST_F(Mpeg4FixtureTest, HeadersInBandBeforeEveryIntraPicture)
{
    // Units as the encoder makes them: the sequence start before every intra picture.
    Check(m_pictures, "", "inband.m4v");
}

TEST_F(Mpeg4FixtureTest, ConfigurationFromTheSdpOnly)
{
    const auto header = [](uint8_t code) { return code == 0xB0 || code == 0xB5 || code <= 0x2F || code == 0xB2; };
    // Intra pictures behind a GOV header ...
    std::vector<Bytes> withGov;
    for (const Bytes& p : m_pictures)
        withGov.push_back(DropLeading(p, header));
    ASSERT_EQ(withGov[0][3], 0xB3);
    Check(withGov, Hex(m_config), "gov.m4v");

    // ... or bare VOPs.
    std::vector<Bytes> bare;
    for (const Bytes& p : m_pictures)
        bare.push_back(DropLeading(p, [&](uint8_t code) { return header(code) || code == 0xB3; }));
    ASSERT_EQ(bare[0][3], 0xB6);
    Check(bare, Hex(m_config), "bare.m4v");
}

TEST_F(Mpeg4FixtureTest, LayerOrObjectFirstUnits)
{
    std::vector<Bytes> volFirst, voFirst;
    for (const Bytes& p : m_pictures) {
        volFirst.push_back(DropLeading(p, [](uint8_t code) { return code == 0xB0 || code == 0xB5 || code <= 0x1F; }));
        voFirst.push_back(DropLeading(p, [](uint8_t code) { return code == 0xB0 || code == 0xB5; }));
    }
    ASSERT_EQ(volFirst[0][3], 0x20);
    ASSERT_EQ(voFirst[0][3], 0x00);
    Check(volFirst, "", "vol.m4v");
    Check(voFirst, "", "vo.m4v");
}

} // namespace
