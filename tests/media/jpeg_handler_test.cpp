/*
 * Checks that JpegPacketHandler passes a JPEG unit through at its full length, counts it as a key
 * frame and reads width and height only from a JFIF picture with a baseline frame header. Feed
 * copies a unit into the MediaBuffer the handler was built on and then calls HandleFrame, which
 * takes only a length and a timestamp, so the bytes must be in place first. Units come from Header
 * as small synthetic pictures, some cut short with misleading bytes behind them, or from ffmpeg,
 * whose decoder then compares what was delivered with the source.
 */
#include "media/JpegPacketHandler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "media/MediaBuffer.h"
#include "tests/media/CodecFixtures.h"

using namespace codec_fixtures;

namespace {

std::unique_ptr<MediaBuffer> MakeVideoBuffer()
{
    return std::make_unique<MediaBuffer>("   Video Buffer", 262144u, 4194304u, 1.05f);
}

// The buffer must be the one the handler was constructed with, because HandleFrame is given no
// pointer. A refused or short grant returns UINT32_MAX, which matches no picture size and stays
// distinct from the 0 the handler returns for a dropped unit.
uint32_t Feed(JpegPacketHandler& handler, YXRTSP::IMediaBuffer& buffer, const Bytes& unit, uint64_t timestamp)
{
    uint32_t granted = 0;
    uint8_t* data = buffer.GetBuffer(static_cast<uint32_t>(unit.size()), &granted);
    if (!data || granted < unit.size())
        return UINT32_MAX;
    std::memcpy(data, unit.data(), unit.size());
    return handler.HandleFrame(static_cast<uint32_t>(unit.size()), timestamp);
}

// A small picture header: SOI, APP0 "JFIF", then a baseline (or other) frame header.
Bytes Header(uint16_t width, uint16_t height, uint8_t sofType = 0xC0, bool jfif = true)
{
    // SOI takes 2 bytes and APP0 18 (marker plus a length of 0x10), so the frame header starts at
    // offset 20. The cut test relies on that offset.
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
               0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    // Offset 6 is past SOI, the APP0 marker and its length. Overwriting four bytes changes the
    // identifier alone, and the segment keeps its size.
    if (!jfif)
        std::memcpy(b.data() + 6, "Exif", 4);
    // The length 0x11 is 17: itself 2, precision 1, height 2, width 2, component count 1 and three
    // components of 3 bytes. Height comes before width, so 704 x 576 is written 02 40 02 C0.
    const Bytes sof = {0xFF,
                       sofType,
                       0x00,
                       0x11,
                       0x08,
                       uint8_t(height >> 8),
                       uint8_t(height),
                       uint8_t(width >> 8),
                       uint8_t(width),
                       0x03,
                       0x01,
                       0x22,
                       0x00,
                       0x02,
                       0x11,
                       0x01,
                       0x03,
                       0x11,
                       0x01};
    b.insert(b.end(), sof.begin(), sof.end());
    const Bytes tail = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34, 0xFF, 0xD9};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(JpegHandlerTest, NewHandlerAndBufferSizes)
{
    auto buffer = MakeVideoBuffer();
    JpegPacketHandler handler(buffer.get());
    EXPECT_EQ(handler.GetCodecId(), 4u);
    EXPECT_EQ(handler.GetFormatChanged(), 1);
    EXPECT_EQ(handler.GetFrameRate(), 30);
    // -1 stands for a size not yet known, and Reset brings it back.
    EXPECT_EQ(handler.GetWidth(), -1);
    EXPECT_EQ(handler.GetHeight(), -1);
    EXPECT_EQ(handler.IsKeyFrameSeen(), 0);
    EXPECT_EQ(handler.GetUserDataBuffer(), nullptr);
    EXPECT_EQ(handler.GetFrameType(), 1);
    EXPECT_EQ(handler.SliceTypeToFrameType(0), 1);
    EXPECT_EQ(handler.SliceTypeToFrameType(3), 1);
    // The double product rounds to exactly 622080 (a wider intermediate would fall just below).
    EXPECT_EQ(handler.GetInitialBufferSize(1920, 1080), 622080u);
    // 76800 is the lower bound: 320 x 240 would give 23040 at the 0.3 bytes per pixel seen in the
    // 1920 x 1080 result, and is raised to it.
    EXPECT_EQ(handler.GetInitialBufferSize(0, 0), 76800u);
    EXPECT_EQ(handler.GetInitialBufferSize(65536, 65536), 76800u); // the pixel count wraps in 32 bits
    EXPECT_EQ(handler.GetInitialBufferSize(320, 240), 76800u);
    // 405504 pixels times 0.3 is 121651.2, and the fraction is cut off.
    EXPECT_EQ(handler.GetInitialBufferSize(704, 576), 121651u);
}

TEST(JpegHandlerTest, EveryPictureIsAKeyFrameAndJfifBaselineGivesTheSize)
{
    auto buffer = MakeVideoBuffer();
    JpegPacketHandler handler(buffer.get());
    // A new handler already reports a changed format, so the flag is cleared here to show that the
    // first picture sets it again.
    handler.ClearFormatChanged();
    StreamTime st;
    st.Value = 77;
    handler.SetStreamTime(st);

    const Bytes picture = Header(704, 576);
    EXPECT_EQ(Feed(handler, *buffer, picture, 1000), picture.size());
    EXPECT_EQ(Bytes(buffer->GetData(), buffer->GetData() + picture.size()), picture);
    EXPECT_EQ(handler.GetWidth(), 704);
    EXPECT_EQ(handler.GetHeight(), 576);
    EXPECT_EQ(handler.GetFormatChanged(), 1);
    EXPECT_EQ(handler.IsKeyFrameSeen(), 1);
    EXPECT_EQ(handler.GetTimestamp(), 1000u);
    EXPECT_EQ(handler.GetStreamTime().Value, 77u);

    handler.ClearFormatChanged();
    EXPECT_EQ(Feed(handler, *buffer, picture, 1040), picture.size());
    EXPECT_EQ(handler.GetFormatChanged(), 0);
    EXPECT_EQ(handler.GetTimestamp(), 1040u);

    // Pictures whose size is not read: delivered all the same, the stored size stays.
    Bytes noSoi = picture;
    noSoi[1] = 0x00;
    // The second has no JFIF identifier, and the last two have frame header types other than 0xC0.
    // Those three say 320 x 240, so a size wrongly taken from them would replace 704 x 576.
    const Bytes others[] = {noSoi, Header(320, 240, 0xC0, false), Header(320, 240, 0xC2), Header(320, 240, 0xC1)};
    for (const Bytes& other : others) {
        EXPECT_EQ(Feed(handler, *buffer, other, 2000), other.size());
        EXPECT_EQ(handler.GetWidth(), 704);
        EXPECT_EQ(handler.GetHeight(), 576);
        EXPECT_EQ(handler.GetFormatChanged(), 0);
        EXPECT_EQ(handler.GetFrameType(), 1);
    }

    // A changed size is reported.
    EXPECT_EQ(Feed(handler, *buffer, Header(1280, 720), 3000), Header(1280, 720).size());
    EXPECT_EQ(handler.GetWidth(), 1280);
    EXPECT_EQ(handler.GetHeight(), 720);
    EXPECT_EQ(handler.GetFormatChanged(), 1);

    // Reset forgets the key frame and the size but keeps the last timestamp.
    handler.Reset();
    EXPECT_EQ(handler.IsKeyFrameSeen(), 0);
    EXPECT_EQ(handler.GetWidth(), -1);
    EXPECT_EQ(handler.GetTimestamp(), 3000u);
}

TEST(JpegHandlerTest, HeadersAreReadOnlyInsideTheUnit)
{
    const Bytes full = Header(704, 576);
    const size_t sofAt = 20; // the frame header's marker in Header()
    // Units cut anywhere: always delivered whole, never sized from bytes behind them. The bytes
    // behind each cut unit carry the rest of a frame header for 4000 x 3000.
    const Bytes behind = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x0B, 0xB8, 0x0F, 0xA0, 0x0B, 0xB8, 0x0F, 0xA0};
    // The size fields end 9 bytes into the frame header, so 29 bytes is the shortest unit that can
    // be sized. At a cut of 20, reading on would find a complete header for 4000 x 3000.
    for (size_t cut = 1; cut <= sofAt + 9; ++cut) {
        SCOPED_TRACE(cut);
        ExactBuffer buffer;
        Bytes unit(full.begin(), full.begin() + cut);
        buffer.Load(unit, behind);
        // A fresh handler for each cut keeps a size from an earlier round from hiding a missed
        // read.
        JpegPacketHandler handler(&buffer);
        EXPECT_EQ(handler.HandleFrame(static_cast<uint32_t>(cut), 5), cut);
        EXPECT_EQ(handler.IsKeyFrameSeen(), 1);
        if (cut >= sofAt + 9) {
            EXPECT_EQ(handler.GetWidth(), 704);
            EXPECT_EQ(handler.GetHeight(), 576);
        } else {
            EXPECT_EQ(handler.GetWidth(), -1);
            EXPECT_EQ(handler.GetHeight(), -1);
        }
    }
    // A marker in the last bytes of a 12- or 13-byte unit.
    for (const Bytes& tiny : {Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xFF},
                              Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xFF, 0xC0}}) {
        ExactBuffer buffer;
        // For the 13-byte unit these bytes complete the FF C0 at its end into a full frame header,
        // so a width other than -1 would mean the handler read past the unit.
        buffer.Load(tiny, {0x00, 0x11, 0x08, 0x0B, 0xB8, 0x0F, 0xA0});
        JpegPacketHandler handler(&buffer);
        EXPECT_EQ(handler.HandleFrame(static_cast<uint32_t>(tiny.size()), 0), tiny.size());
        EXPECT_EQ(handler.GetWidth(), -1);
    }
}

TEST(JpegHandlerTest, UnitsNotWhollyInTheBufferAreDropped)
{
    auto buffer = MakeVideoBuffer();
    JpegPacketHandler handler(buffer.get());
    const Bytes picture = Header(704, 576);
    ASSERT_EQ(Feed(handler, *buffer, picture, 1000), picture.size());
    // Clearing the key frame and format flags first lets the checks below show that a dropped unit
    // sets neither, while the timestamp stays at 1000.
    handler.Reset();
    handler.ClearFormatChanged();

    EXPECT_EQ(handler.HandleFrame(buffer->GetCapacity() + 1, 2000), 0u);
    EXPECT_EQ(handler.HandleFrame(UINT32_MAX, 2000), 0u);
    EXPECT_EQ(handler.HandleFrame(0, 2000), 0u);
    EXPECT_EQ(handler.GetTimestamp(), 1000u);
    EXPECT_EQ(handler.IsKeyFrameSeen(), 0);
    EXPECT_EQ(handler.GetFormatChanged(), 0);

    // Nothing has been requested from this buffer, so even a 100-byte unit, far below its initial
    // size, is refused.
    MediaBuffer empty("   Video Buffer", 262144u, 4194304u, 1.05f);
    JpegPacketHandler fresh(&empty);
    EXPECT_EQ(fresh.HandleFrame(100, 1), 0u);
    EXPECT_EQ(fresh.IsKeyFrameSeen(), 0);
}

// The picture in the shape the RTP layer rebuilds (RFC 2435 carries no comment or other
// application segments): SOI, the JFIF APP0, then the tables, frame header and scan.
Bytes AsRebuilt(const Bytes& picture)
{
    // Needs at least the two SOI bytes; the caller stops at an empty file before getting here.
    Bytes out(picture.begin(), picture.begin() + 2);
    size_t at = 2;
    // Walks the segments up to the start of scan (0xDA), after which entropy-coded data follows
    // and lengths no longer apply. Each step is at least 2 bytes, so the walk always advances.
    while (at + 4 <= picture.size() && picture[at] == 0xFF && picture[at + 1] != 0xDA) {
        const size_t length = 2 + ((picture[at + 2] << 8) | picture[at + 3]);
        const uint8_t marker = picture[at + 1];
        // Drops comments (0xFE) and APP1 to APP15 but keeps APP0. The end is clamped in case a
        // segment's length runs past the picture.
        if (marker != 0xFE && (marker < 0xE1 || marker > 0xEF))
            out.insert(out.end(), picture.begin() + at, picture.begin() + std::min(at + length, picture.size()));
        at += length;
    }
    // From the scan header on, everything is copied as it stands.
    out.insert(out.end(), picture.begin() + std::min(at, picture.size()), picture.end());
    return out;
}

// Pictures made by ffmpeg's MJPEG encoder, one file each, as whole units.
TEST(JpegHandlerTest, FfmpegPicturesPassUnchangedAndDecode)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    struct Size {
        int Width, Height;
    };
    for (const Size& s : {Size{704, 576}, Size{320, 240}, Size{1920, 1080}}) {
        SCOPED_TRACE(s.Width);
        const std::string size = std::to_string(s.Width) + "x" + std::to_string(s.Height);
        int status = 0;
        // 0.2 seconds at 25 pictures a second gives the 5 files expected below, numbered from 01.
        std::string log =
            RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                           ":rate=25:duration=0.2 -c:v mjpeg -q:v 4 -f image2 " + dir.File(size + "-%02d.jpg"),
                       &status);
        ASSERT_EQ(status, 0) << log;

        for (const bool rebuilt : {false, true}) {
            SCOPED_TRACE(rebuilt ? "as rebuilt by the RTP layer" : "as encoded");
            auto buffer = MakeVideoBuffer();
            JpegPacketHandler handler(buffer.get());
            Bytes delivered, source;
            int pictures = 0;
            for (int i = 1;; ++i) {
                char name[64];
                std::snprintf(name, sizeof name, "%s-%02d.jpg", size.c_str(), i);
                Bytes picture = ReadFile(dir.File(name));
                // The first number without a file ends the loop; the count of 5 checked afterwards
                // keeps an early stop from passing unnoticed.
                if (picture.empty())
                    break;
                if (rebuilt) {
                    picture = AsRebuilt(picture);
                    // SOI and the 18-byte JFIF segment fill offsets 0 to 19, so the first
                    // quantization table marker must sit at 20.
                    EXPECT_EQ(picture[20], 0xFF);
                    EXPECT_EQ(picture[21], 0xDB) << "tables right behind the JFIF segment";
                }
                handler.ClearFormatChanged();
                const uint32_t result = Feed(handler, *buffer, picture, 40u * i);
                ASSERT_EQ(result, picture.size());
                EXPECT_EQ(handler.GetFrameType(), 1);
                EXPECT_EQ(handler.GetWidth(), s.Width);
                EXPECT_EQ(handler.GetHeight(), s.Height);
                // The flag is cleared before each picture, so only the first, which takes the size
                // from -1 to the real one, may raise it.
                EXPECT_EQ(handler.GetFormatChanged(), i == 1 ? 1 : 0);
                // Copied out now because the next Feed puts its picture at the same place.
                Append(delivered, buffer->GetData(), result);
                Append(source, picture.data(), picture.size());
                ++pictures;
            }
            ASSERT_EQ(pictures, 5);
            EXPECT_TRUE(delivered == source);

            // ffmpeg decodes what the host got, silently, into the same pictures as the source.
            ASSERT_TRUE(WriteFile(dir.File("out.mjpeg"), delivered));
            std::string errors;
            const auto decoded = DecodeFrameHashes("-f mjpeg -i " + dir.File("out.mjpeg"), &errors);
            EXPECT_EQ(errors, "");
            EXPECT_EQ(decoded.size(), 5u);
            // The reference is the untouched files in both rounds, so this also shows that the
            // segments AsRebuilt removes do not affect the decoded pictures.
            EXPECT_EQ(decoded, DecodeFrameHashes("-f image2 -i " + dir.File(size + "-%02d.jpg")));
        }
    }
}

} // namespace
