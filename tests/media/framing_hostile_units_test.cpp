// Random and cut units through every audio, JPEG and MPEG-4 handler: nothing may crash, read or
// write outside the unit's buffer, or claim more bytes than the buffer holds. Run under the
// address sanitizer too, where the exact-size buffers turn any overrun into a report.

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "media/AudioPacketHandlers.h"
#include "media/JpegPacketHandler.h"
#include "media/Mpeg4PacketHandler.h"
#include "tests/media/CodecFixtures.h"

using namespace codec_fixtures;

namespace {

// Units that look like the real thing often enough to reach the deeper paths.
Bytes RandomUnit(std::mt19937& random)
{
    // Units run from 0 to 96 bytes, so empty ones and ones shorter than the start sequences below
    // turn up regularly.
    std::uniform_int_distribution<int> byte(0, 255), length(0, 96), pick(0, 9);
    Bytes unit;
    const int size = length(random);
    static const Bytes starts[] = {{0x00, 0x00, 0x01, 0xB6},
                                   {0x00, 0x00, 0x01, 0xB3},
                                   {0x00, 0x00, 0x01, 0xB0},
                                   {0x00, 0x00, 0x01, 0x20},
                                   {0x00, 0x00, 0x01, 0x00},
                                   {0x00, 0x00, 0x01, 0xB2},
                                   {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00}};
    // Eight units in ten open with one of the starts; the others go straight to the random fill.
    if (pick(random) < 8) {
        const Bytes& start = starts[byte(random) % (sizeof starts / sizeof starts[0])];
        unit.insert(unit.end(), start.begin(), start.end());
    }
    // A start longer than size skips the loop, and a multi-byte insert can overshoot it by up to
    // three bytes. One draw in ten plants another start code and one in ten a JPEG marker, so
    // markers also turn up in mid-unit.
    while (static_cast<int>(unit.size()) < size) {
        const int p = pick(random);
        if (p == 0)
            unit.insert(unit.end(), {0x00, 0x00, 0x01, static_cast<uint8_t>(byte(random) % 2 ? 0xB6 : 0x20)});
        else if (p == 1)
            unit.insert(unit.end(), {0xFF, 0xC0});
        else
            unit.push_back(static_cast<uint8_t>(byte(random)));
    }
    // Cuts the overshoot, which is where units truncated inside a start come from: with size 3, a
    // four-byte start is left as 00 00 01. Size 0 leaves an empty unit.
    unit.resize(size);
    return unit;
}

// Every handler gets the same raw buffer pointer, so the caller has to load the unit again before
// each call and keep both buffers alive as long as the handlers.
std::vector<std::unique_ptr<MediaSessionPacketHandler>> AllHandlers(YXRTSP::IMediaBuffer* buffer,
                                                                    YXRTSP::IMediaBuffer* userData)
{
    std::vector<std::unique_ptr<MediaSessionPacketHandler>> all;
    all.push_back(std::make_unique<G726_16AudioPacketHandler>(buffer));
    all.push_back(std::make_unique<G726_24AudioPacketHandler>(buffer));
    all.push_back(std::make_unique<G726_32AudioPacketHandler>(buffer));
    all.push_back(std::make_unique<G726_40AudioPacketHandler>(buffer));
    all.push_back(std::make_unique<L16AudioPacketHandler>(buffer));
    all.push_back(std::make_unique<PcmMuLawAudioPacketHandler>(buffer, 0));
    all.push_back(std::make_unique<PcmMuLawAudioPacketHandler>(buffer, 1));
    all.push_back(std::make_unique<AACAudioPacketHandler>(buffer));
    all.push_back(std::make_unique<JpegPacketHandler>(buffer));
    auto mpeg4 = std::make_unique<Mpeg4PacketHandler>(buffer);
    mpeg4->SetUserDataBuffer(userData);
    const std::string config = "000001B00100000001B509000001000000012000C48D8800CD0A041E1463000001B2";
    mpeg4->SetConfig(config.c_str(), static_cast<uint32_t>(config.size()));
    all.push_back(std::move(mpeg4));
    // With neither config nor user data buffer set, this one runs the paths where both are absent.
    auto bare = std::make_unique<Mpeg4PacketHandler>(buffer);
    all.push_back(std::move(bare));
    return all;
}

TEST(FramingHostileUnitsTest, RandomUnitsInExactBuffers)
{
    // A fixed seed repeats the same units on each run with the same standard library, so a failing
    // round can be replayed.
    std::mt19937 random(20261227);
    for (int round = 0; round < 3000; ++round) {
        const Bytes unit = RandomUnit(random);
        ExactBuffer buffer;
        MediaBuffer userData("Userdata Buffer", 256u, 65536u, 256u);
        // New handlers each round keep state from one unit out of the next, so a failure depends
        // on a single unit.
        auto handlers = AllHandlers(&buffer, &userData);
        for (auto& handler : handlers) {
            buffer.Load(unit);
            const uint32_t result = handler->HandleFrame(static_cast<uint32_t>(unit.size()), 1);
            ASSERT_LE(result, buffer.GetCapacity()) << "round " << round;
            if (unit.empty()) {
                EXPECT_EQ(result, 0u);
            }
        }
    }
}

TEST(FramingHostileUnitsTest, SessionBuffersAcrossManyUnits)
{
    // The same handlers on the session's growable buffers, units one after another, as in a stream.
    std::mt19937 random(7);
    MediaBuffer video("   Video Buffer", 262144u, 4194304u, 1.05f);
    MediaBuffer audio("   Audio Buffer", 1024u, 65536u, 1.05f);
    MediaBuffer userData("Userdata Buffer", 256u, 65536u, 256u);
    YXRTSP::IMediaBuffer* buffers[] = {&video, &audio};
    // Audio handlers run on the video buffer too and video handlers on the audio one. Handler
    // state carries over from round to round here.
    for (YXRTSP::IMediaBuffer* buffer : buffers) {
        auto handlers = AllHandlers(buffer, &userData);
        for (int round = 0; round < 2000; ++round) {
            const Bytes unit = RandomUnit(random);
            for (auto& handler : handlers) {
                uint32_t granted = 0;
                // Fetched anew for each handler: the one before may have grown the buffer or
                // written over the unit.
                uint8_t* data = buffer->GetBuffer(static_cast<uint32_t>(unit.size()), &granted);
                ASSERT_NE(data, nullptr);
                std::copy(unit.begin(), unit.end(), data);
                const uint32_t result = handler->HandleFrame(static_cast<uint32_t>(unit.size()), round);
                ASSERT_LE(result, buffer->GetCapacity());
            }
        }
    }
}

} // namespace
