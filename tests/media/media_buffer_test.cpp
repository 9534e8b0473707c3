/*
 * Checks how receive storage grows, how frames are assembled and recycled, and how packet handlers
 * report codec state. The tests share no objects: each builds what it needs on the stack, and the
 * handlers work on a MediaBuffer declared before them, so it outlives them. A buffer may grant
 * less than was asked for, so the tests check the granted size as well as the returned pointer.
 * Several tests are sequences in which one call sets up the capacity, pool or flag state that the
 * next one relies on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/H264PacketHandler.h"
#include "media/H265PacketHandler.h"
#include "media/MediaBuffer.h"
#include "media/MediaFrame.h"
#include "media/MediaSessionPacketHandler.h"

// MediaBufferTest.FailedAllocationKeepsOldStorage asks for four gigabytes on purpose: under
// AddressSanitizer the failed allocation must answer null, as the C library's does, instead of
// ending the program.
extern "C" const char* TorvaneSanitizerOptions()
{
    return "allocator_may_return_null=1";
}

namespace {

// Single precision matters here: 1.05f is slightly below 1.05. The product for 100000 stays just
// under 105000 and truncates to 104999, while the one for 300000 rounds up to exactly 315000.
constexpr float kFactor = 1.05f;

TEST(MediaBufferTest, GrowthRuleTable)
{
    struct Case {
        const char* what;
        uint32_t initial, maximum;
        // Selects the constructor under test. When it is false, the step column is ignored and
        // kFactor applies.
        bool stepped;
        uint32_t step;
        uint32_t request;
        uint32_t expectedCapacity, expectedGrant;
    };
    const Case cases[] = {
        {"first small request reserves the initial size", 262144, 4194304, false, 0, 100, 262144, 100},
        {"request above initial grows by the factor", 262144, 4194304, false, 0, 300000, 315000, 300000},
        {"request above maximum is held to the maximum", 262144, 4194304, false, 0, 5000000, 4194304, 4194304},
        {"user-data buffer grows by its step", 256, 65536, true, 256, 300, 556, 300},
        {"single-precision product is truncated", 1024, 4194304, false, 0, 100000, 104999, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The type of the fourth argument picks the growth rule: an unsigned integer is a step
        // added to the request (300 + 256 = 556), a float is a multiplier.
        std::unique_ptr<MediaBuffer> buffer = c.stepped
                                                  ? std::make_unique<MediaBuffer>("b", c.initial, c.maximum, c.step)
                                                  : std::make_unique<MediaBuffer>("b", c.initial, c.maximum, kFactor);
        // Construction reserves nothing; storage appears with the first request.
        EXPECT_EQ(buffer->GetData(), nullptr);
        uint32_t granted = 0;
        EXPECT_NE(buffer->GetBuffer(c.request, &granted), nullptr);
        EXPECT_EQ(buffer->GetCapacity(), c.expectedCapacity);
        EXPECT_EQ(granted, c.expectedGrant);
        EXPECT_LE(granted, buffer->GetCapacity());
    }
}

TEST(MediaBufferTest, FittingRequestsDoNotReallocate)
{
    MediaBuffer buffer("   Video Buffer", 262144, 4194304, kFactor);
    uint32_t granted = 0;
    // This reserves 315000 bytes, so the 310000 asked for next fits and the pointer must not move.
    uint8_t* first = buffer.GetBuffer(300000, &granted);
    uint8_t* second = buffer.GetBuffer(310000, &granted);
    EXPECT_EQ(first, second);
    EXPECT_EQ(granted, 310000u);

    // Above the maximum, twice: the second grant reuses the storage.
    uint8_t* big = buffer.GetBuffer(5000000, &granted);
    EXPECT_EQ(granted, 4194304u);
    // 6000000 is held to the same maximum, which the storage already has, so there is nothing to
    // grow.
    EXPECT_EQ(buffer.GetBuffer(6000000, &granted), big);
    EXPECT_EQ(granted, 4194304u);
    EXPECT_EQ(buffer.GetCapacity(), 4194304u);

    buffer.Release();
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
}

TEST(MediaBufferTest, GrantNeverExceedsCapacity)
{
    // A factor below 1 would reserve less than the request; it is taken as 1.
    MediaBuffer shrinking("f", 16, 1 << 20, 0.5f);
    uint32_t granted = 0;
    shrinking.GetBuffer(1000, &granted);
    EXPECT_EQ(granted, 1000u);
    // With 0.5 taken literally, the reservation would be 500 bytes for a grant of 1000.
    EXPECT_GE(shrinking.GetCapacity(), 1000u);

    // Large sizes lose precision in single precision; the grant still stays within the storage.
    MediaBuffer stepped("s", 16, UINT32_MAX, 0u);
    // 16777217 is 2^24 + 1, the first whole number a float cannot hold; it rounds to 16777216, one
    // byte short. The step of 0 adds no slack to hide that.
    uint8_t* data = stepped.GetBuffer(16777217, &granted);
    ASSERT_NE(data, nullptr);
    EXPECT_LE(granted, stepped.GetCapacity());
    // Touches the last granted byte, so a memory checker would report a grant that reaches past
    // the storage.
    data[granted - 1] = 1;
}

TEST(MediaBufferTest, FailedAllocationKeepsOldStorage)
{
    // The huge maximum keeps the later request from being cut down to a size that could be
    // allocated.
    MediaBuffer buffer("b", 1024, UINT32_MAX, kFactor);
    uint32_t granted = 0;
    uint8_t* data = buffer.GetBuffer(10, &granted);
    ASSERT_NE(data, nullptr);
    // Four gigabytes cannot be had in a 32-bit process.
    EXPECT_EQ(buffer.GetBuffer(0xFFFFFFF0u, &granted), data);
    // After a failure the grant is the whole old capacity, not the earlier 10 bytes. A non-null
    // pointer therefore does not mean the request was met; callers must compare the grant with
    // what they need.
    EXPECT_EQ(granted, 1024u);
    EXPECT_EQ(buffer.GetCapacity(), 1024u);
}

TEST(VideoFrameTest, AppendsUnitsBehindStartCodes)
{
    YX::VideoFrame frame(FrameTypeI);
    const uint8_t a[] = {0x67, 0x42};
    const uint8_t b[] = {0x65};
    EXPECT_TRUE(frame.Append(a, sizeof a, 5));
    EXPECT_TRUE(frame.Append(b, sizeof b, 7));
    const uint8_t expected[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65};
    ASSERT_EQ(frame.GetSize(), sizeof expected);
    EXPECT_EQ(std::memcmp(frame.GetData(), expected, sizeof expected), 0);
    // The frame carries the timestamp of the latest append, not of its first unit.
    EXPECT_EQ(frame.GetTimestamp(), 7);
    EXPECT_EQ(frame.GetFrameType(), FrameTypeI);

    frame.Clear();
    EXPECT_EQ(frame.GetSize(), 0u);
    // Clear drops the content but keeps the storage for the next picture.
    EXPECT_GE(frame.GetCapacity(), sizeof expected);
}

TEST(VideoFrameTest, SizeLimitAndNullUnit)
{
    YX::VideoFrame frame(FrameTypeP);
    // With its 4-byte start code this unit leaves exactly 4 bytes below the limit.
    std::vector<uint8_t> big(YX::kMaxVideoFrameSize - 8, 0xAB);
    ASSERT_TRUE(frame.Append(big.data(), static_cast<uint32_t>(big.size()), 1));
    EXPECT_EQ(frame.GetSize(), YX::kMaxVideoFrameSize - 4);
    // One byte of payload needs five with its start code, one more than is left.
    const uint8_t one = 1;
    // Refused for size, yet the timestamp moves.
    EXPECT_FALSE(frame.Append(&one, 1, 9));
    EXPECT_EQ(frame.GetTimestamp(), 9);
    EXPECT_EQ(frame.GetSize(), YX::kMaxVideoFrameSize - 4);
    // An empty unit still fits exactly.
    EXPECT_TRUE(frame.Append(&one, 0, 10));
    // The empty unit added its start code alone, and the limit itself is still allowed.
    EXPECT_EQ(frame.GetSize(), YX::kMaxVideoFrameSize);
    EXPECT_FALSE(frame.Append(&one, 1, 11));

    YX::VideoFrame other(FrameTypeP);
    ASSERT_TRUE(other.Append(&one, 1, 1));
    // A null unit with a nonzero size does more than fail: it also discards the unit appended
    // before and gives up the storage.
    EXPECT_FALSE(other.Append(nullptr, 3, 2));
    EXPECT_EQ(other.GetSize(), 0u);
    EXPECT_EQ(other.GetCapacity(), 0u);
}

TEST(MediaFramePoolTest, RecyclesPerType)
{
    MediaFramePool pool;
    auto first = pool.Acquire(FrameTypeI);
    const uint8_t unit[100] = {};
    first->Append(unit, sizeof unit, 0);
    YX::IMediaFrame* raw = first.get();
    pool.Release(first);
    // Lets go of the test's own handle; raw is kept for comparing addresses and is not
    // dereferenced.
    first.reset();

    auto again = pool.Acquire(FrameTypeI);
    EXPECT_EQ(again.get(), raw);
    EXPECT_EQ(again->GetSize(), 0u);
    // 104 is the 100-byte unit plus its start code: the recycled frame comes back empty but with
    // its old storage.
    EXPECT_GE(static_cast<YX::VideoFrame*>(again.get())->GetCapacity(), 104u);

    auto p = pool.Acquire(FrameTypeP);
    EXPECT_NE(p.get(), raw);
    pool.Release(again);
    pool.Release(pool.Acquire(FrameTypeB));
    pool.Release(CreateVideoFrame(FrameTypeI));
    // Counts the recycled frame and one made outside the pool, which Release accepts as well.
    EXPECT_EQ(pool.Pooled(FrameTypeI), 2u);
    EXPECT_EQ(pool.Pooled(FrameTypeB), 1u);
    // The P frame is still held by p, so nothing of that type is waiting.
    EXPECT_EQ(pool.Pooled(FrameTypeP), 0u);
}

TEST(RawFrameCacheTest, StoresCopies)
{
    RawFrameCache cache;
    const uint8_t empty = 0;
    EXPECT_FALSE(cache.Store(&empty, 0));
    const uint8_t unit[] = {1, 2, 3, 4};
    ASSERT_TRUE(cache.Store(unit, sizeof unit));
    EXPECT_EQ(cache.GetSize(), 4u);
    EXPECT_EQ(std::memcmp(cache.GetData(), unit, 4), 0);
    // A shorter store replaces the content instead of appending, and the 4-byte storage stays.
    ASSERT_TRUE(cache.Store(unit + 2, 2));
    EXPECT_EQ(cache.GetSize(), 2u);
    EXPECT_EQ(cache.GetCapacity(), 4u);
    EXPECT_EQ(cache.GetData()[0], 3);
}

// A handler of the framework's own, to see the shared behaviour.
class PlainVideoHandler : public VideoMediaSessionPacketHandler {
public:
    explicit PlainVideoHandler(YXRTSP::IMediaBuffer* buffer)
        : VideoMediaSessionPacketHandler(buffer, CodecJpeg)
    {
    }
    uint32_t HandleFrame(uint32_t size, uint64_t) override
    {
        // Gives the fields values that differ from their reset state, so the Reset test can see
        // them change back.
        m_width = m_height = m_frameRate = 5;
        m_frameType = FrameTypeI;
        m_keyFrameSeen = 1;
        return size;
    }
    uint32_t GetInitialBufferSize(uint32_t width, uint32_t height) override
    {
        // Reserves 0.3 bytes per pixel with a floor of 76800: 320x240 gives 23040 and is raised to
        // the floor, while 704x576 gives 121651.
        return ScaledBufferSize(width, height, 0.3, 76800);
    }
    uint8_t SliceTypeToFrameType(uint8_t) override { return FrameTypeI; }
};

TEST(PacketHandlerTest, CodecNameIdAndReset)
{
    MediaBuffer buffer("b", 1024, 65536, kFactor);
    PlainVideoHandler handler(&buffer);
    EXPECT_EQ(handler.GetFormatChanged(), 0);
    // -1 stands for a value not yet learned from the stream.
    EXPECT_EQ(handler.GetWidth(), -1);
    handler.SetCodecName("JPEG");
    EXPECT_EQ(handler.GetFormatChanged(), 1);
    handler.ClearFormatChanged();
    // Setting the same name again is not a change, so the cleared flag must stay down.
    handler.SetCodecName("JPEG");
    EXPECT_EQ(handler.GetFormatChanged(), 0);
    // The id equals the one given at construction, so this too leaves the flag alone.
    handler.SetCodecId(CodecJpeg);
    EXPECT_EQ(handler.GetCodecId(), static_cast<uint32_t>(CodecJpeg));
    EXPECT_EQ(handler.GetFormatChanged(), 0);

    handler.HandleFrame(10, 0);
    handler.Reset();
    EXPECT_EQ(handler.GetFrameType(), FrameTypeNone);
    EXPECT_EQ(handler.IsKeyFrameSeen(), 0);
    EXPECT_EQ(handler.GetWidth(), -1);
    EXPECT_EQ(handler.GetHeight(), -1);
    EXPECT_EQ(handler.GetFrameRate(), -1);
}

TEST(PacketHandlerTest, InitialBufferSizes)
{
    MediaBuffer buffer("b", 1024, 65536, kFactor);
    H264PacketHandler h264(&buffer);
    ipcam::H265PacketHandler h265(&buffer);
    PlainVideoHandler jpeg(&buffer);
    // The expected value takes the same double product and truncation, so rounding of the factor
    // cannot cause a false mismatch.
    EXPECT_EQ(h264.GetInitialBufferSize(1920, 1080), static_cast<uint32_t>(1920 * 1080 * 0.225));
    EXPECT_EQ(h265.GetInitialBufferSize(1920, 1080), static_cast<uint32_t>(1920 * 1080 * 0.2));
    // 320x240 at 0.225 is only 17280 bytes, so the 262144 floor applies.
    EXPECT_EQ(h264.GetInitialBufferSize(320, 240), 262144u);
    EXPECT_EQ(h265.GetInitialBufferSize(320, 240), 262144u);
    EXPECT_EQ(jpeg.GetInitialBufferSize(320, 240), 76800u);
    EXPECT_EQ(jpeg.GetInitialBufferSize(704, 576), 121651u); // 121651.2 truncated
}

TEST(PacketHandlerTest, MetadataPassesThrough)
{
    MediaBuffer buffer("Metadata Buffer", 8192, 65536, kFactor);
    MetadataPacketHandler handler(&buffer);
    EXPECT_EQ(handler.GetCodecId(), static_cast<uint32_t>(CodecMetadata));
    // The buffer has no storage at this point, so the result can depend on the size alone, zero
    // included.
    for (uint32_t size : {0u, 1u, 7000u, 65536u})
        EXPECT_EQ(handler.HandleFrame(size, 0), size);
    handler.Reset();
}

TEST(PacketHandlerTest, SliceTypeMaps)
{
    MediaBuffer buffer("b", 1024, 65536, kFactor);
    H264PacketHandler h264(&buffer);
    ipcam::H265PacketHandler h265(&buffer);
    // Indexed by H.264 slice type. Values 5 to 9 repeat 0 to 4, and the switching types SP and SI
    // count as P and I.
    const uint8_t h264Expected[10] = {2, 3, 1, 2, 1, 2, 3, 1, 2, 1};
    for (uint8_t t = 0; t < 10; ++t)
        EXPECT_EQ(h264.SliceTypeToFrameType(t), h264Expected[t]) << int(t);
    // H.265 numbers its slices B, P, I, so 0 means B here but P in H.264; the two mappings cannot
    // be shared.
    EXPECT_EQ(h265.SliceTypeToFrameType(0), 3);
    EXPECT_EQ(h265.SliceTypeToFrameType(1), 2);
    EXPECT_EQ(h265.SliceTypeToFrameType(2), 1);
    // H.265 defines no slice type 3, and it maps to 0 instead of a picture type.
    EXPECT_EQ(h265.SliceTypeToFrameType(3), 0);
}

} // namespace
