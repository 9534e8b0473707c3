// The reception path asks every received unit's handler whether it is a video handler; the answer
// must be the one the type gives: the handler itself for every video codec, none for audio and
// metadata, none for no handler.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/AudioPacketHandlers.h"
#include "media/H264PacketHandler.h"
#include "media/H265PacketHandler.h"
#include "media/JpegPacketHandler.h"
#include "media/MediaBuffer.h"
#include "media/Mpeg4PacketHandler.h"

namespace {

struct Kind {
    std::string name;
    std::function<std::unique_ptr<MediaSessionPacketHandler>(YXRTSP::IMediaBuffer*)> make;
    bool video;
};

TEST(HandlerKind, EveryVideoHandlerAndOnlyThoseAnswerAsVideo)
{
    MediaBuffer buffer("   Video Buffer", 65536u, 1048576u, 1.05f);
    const std::vector<Kind> kinds = {
        {"H264", [](YXRTSP::IMediaBuffer* b) { return std::make_unique<H264PacketHandler>(b); }, true},
        {"H265", [](YXRTSP::IMediaBuffer* b) { return std::make_unique<ipcam::H265PacketHandler>(b); }, true},
        {"JPEG", [](YXRTSP::IMediaBuffer* b) { return std::make_unique<JpegPacketHandler>(b); }, true},
        {"MP4V-ES", [](YXRTSP::IMediaBuffer* b) { return std::make_unique<Mpeg4PacketHandler>(b); }, true},
        {"PCMU", [](YXRTSP::IMediaBuffer* b) { return std::make_unique<PcmMuLawAudioPacketHandler>(b, 0); }, false},
        {"MPEG4-GENERIC", [](YXRTSP::IMediaBuffer* b) { return std::make_unique<AACAudioPacketHandler>(b); }, false},
        {"L16", [](YXRTSP::IMediaBuffer* b) { return std::make_unique<L16AudioPacketHandler>(b); }, false},
        {"metadata", [](YXRTSP::IMediaBuffer* b) { return std::make_unique<MetadataPacketHandler>(b); }, false},
    };
    for (const Kind& kind : kinds) {
        std::unique_ptr<MediaSessionPacketHandler> handler = kind.make(&buffer);
        auto* expected = dynamic_cast<VideoMediaSessionPacketHandler*>(handler.get());
        ASSERT_EQ(expected != nullptr, kind.video) << kind.name;
        EXPECT_EQ(AsVideoHandler(handler.get()), expected) << kind.name;
    }
    EXPECT_EQ(AsVideoHandler(nullptr), nullptr);
}

} // namespace
