#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "media/MediaTypes.h"

namespace YX {

// Largest video frame, start codes included.
constexpr uint32_t kMaxVideoFrameSize = 4194304;

// One access unit being assembled: units each behind the start code 00 00 00 01.
class IMediaFrame {
public:
    virtual const uint8_t* GetData() const = 0;
    // Appends one unit behind a start code. The timestamp is taken whether or not the append
    // succeeds. A unit that would exceed kMaxVideoFrameSize is refused and the frame keeps what it
    // had; a failed allocation or a null unit empties the frame.
    virtual bool Append(const uint8_t* data, uint32_t length, uint64_t timestamp) = 0;
    virtual uint32_t GetSize() const = 0;
    virtual uint8_t GetFrameType() const = 0;
    virtual int64_t GetTimestamp() const = 0;
    virtual void SetTimestamp(const uint64_t& timestamp) = 0;
    virtual void SetStreamTime(const StreamTime& streamTime) = 0;
    virtual StreamTime GetStreamTime() const = 0;
    // Size 0; the block and its capacity stay for reuse.
    virtual void Clear() = 0;
    virtual ~IMediaFrame() = default;
};

class VideoFrame : public IMediaFrame {
public:
    explicit VideoFrame(uint8_t frameType);
    ~VideoFrame() override;

    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;

    const uint8_t* GetData() const override { return m_data; }
    bool Append(const uint8_t* data, uint32_t length, uint64_t timestamp) override;
    uint32_t GetSize() const override { return m_size; }
    uint8_t GetFrameType() const override { return m_frameType; }
    int64_t GetTimestamp() const override { return m_timestamp; }
    void SetTimestamp(const uint64_t& timestamp) override { m_timestamp = static_cast<int64_t>(timestamp); }
    void SetStreamTime(const StreamTime& streamTime) override { m_streamTime = streamTime; }
    StreamTime GetStreamTime() const override { return m_streamTime; }
    void Clear() override { m_size = 0; }

    uint32_t GetCapacity() const { return m_capacity; }
    // Frees the data block; size and capacity 0.
    void Release();

private:
    StreamTime m_streamTime;
    int64_t m_timestamp = 0;
    uint8_t m_frameType;
    uint32_t m_capacity = 0;
    uint32_t m_size = 0;
    uint8_t* m_data = nullptr;
};

} // namespace YX

// Makes a new, empty video frame of the given type.
std::shared_ptr<YX::IMediaFrame> CreateVideoFrame(uint8_t frameType);

// Recycles video frames per frame type so that assembly reuses their blocks.
class MediaFramePool {
public:
    using Factory = std::shared_ptr<YX::IMediaFrame> (*)(uint8_t frameType);
    // The queue of one frame type, oldest first. A handler circulates only a few frames, so a
    // vector keeps the queue free of allocations once it has grown.
    using FrameQueue = std::vector<std::shared_ptr<YX::IMediaFrame>>;

    explicit MediaFramePool(Factory factory = &CreateVideoFrame)
        : m_factory(factory)
    {
    }

    // A frame of the type, emptied: the oldest released one, or a new one from the factory.
    std::shared_ptr<YX::IMediaFrame> Acquire(uint8_t frameType);
    // Gives a frame back to the queue of its own type.
    void Release(const std::shared_ptr<YX::IMediaFrame>& frame);

    // Frames waiting in the queue of a type.
    size_t Pooled(uint8_t frameType) const;

private:
    Factory m_factory;
    std::map<uint8_t, std::shared_ptr<FrameQueue>> m_queues;
};

// A copy of one received unit, kept while the receive buffer is overwritten.
class RawFrameCache {
public:
    RawFrameCache() = default;
    ~RawFrameCache();

    RawFrameCache(const RawFrameCache&) = delete;
    RawFrameCache& operator=(const RawFrameCache&) = delete;

    // Keeps a copy of the unit; false (and the cache emptied) when it could not allocate, and
    // false for an empty unit into a cache that never held one.
    bool Store(const uint8_t* data, uint32_t length);

    const uint8_t* GetData() const { return m_data; }
    uint32_t GetSize() const { return m_size; }
    uint32_t GetCapacity() const { return m_capacity; }

private:
    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
};
