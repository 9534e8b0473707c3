/*
 * Assembles video frames in blocks grown with realloc and recycles them by frame type. A caller
 * acquires a frame from the pool, appends units to it and releases it when done; emptying a frame
 * keeps its block, so a later frame that fits needs no allocation. RawFrameCache holds a single
 * unit in a block of its own. Nothing here takes a lock, so callers on several threads must
 * serialise their calls.
 */
#include "media/MediaFrame.h"

#include <cstdlib>
#include <cstring>

namespace YX {

namespace {
const uint8_t kStartCode[4] = {0, 0, 0, 1};
}

VideoFrame::VideoFrame(uint8_t frameType)
    : m_frameType(frameType)
{
}

VideoFrame::~VideoFrame()
{
    Release();
}

void VideoFrame::Release()
{
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

bool VideoFrame::Append(const uint8_t* data, uint32_t length, uint64_t timestamp)
{
    m_timestamp = static_cast<int64_t>(timestamp);

    // Summed in 64 bits so that a huge length cannot wrap below the limit: 4294967295 plus the
    // start code would be 3 in 32 bits.
    const uint64_t needed = static_cast<uint64_t>(m_size) + sizeof(kStartCode) + length;
    if (needed > kMaxVideoFrameSize)
        return false;

    if (m_capacity < needed) {
        void* block = std::realloc(m_data, static_cast<size_t>(needed));
        if (!block) {
            Release();
            return false;
        }
        m_data = static_cast<uint8_t*>(block);
        m_capacity = static_cast<uint32_t>(needed);
    }
    if (!data) {
        Release();
        return false;
    }

    std::memcpy(m_data + m_size, kStartCode, sizeof(kStartCode));
    if (length)
        std::memcpy(m_data + m_size + sizeof(kStartCode), data, length);
    m_size = static_cast<uint32_t>(needed);
    return true;
}

} // namespace YX

std::shared_ptr<YX::IMediaFrame> CreateVideoFrame(uint8_t frameType)
{
    return std::make_shared<YX::VideoFrame>(frameType);
}

std::shared_ptr<YX::IMediaFrame> MediaFramePool::Acquire(uint8_t frameType)
{
    std::shared_ptr<YX::IMediaFrame> frame;
    auto& queue = m_queues[frameType];
    if (!queue)
        queue = std::make_shared<FrameQueue>();
    if (!queue->empty()) {
        frame = std::move(queue->front());
        queue->erase(queue->begin());
    } else {
        frame = m_factory(frameType);
    }
    // A VideoFrame resets only its size here, so a recycled one still carries its last timestamp
    // and stream time until they are set again.
    if (frame)
        frame->Clear();
    return frame;
}

void MediaFramePool::Release(const std::shared_ptr<YX::IMediaFrame>& frame)
{
    if (!frame)
        return;
    auto& queue = m_queues[frame->GetFrameType()];
    if (!queue)
        queue = std::make_shared<FrameQueue>();
    queue->push_back(frame);
}

size_t MediaFramePool::Pooled(uint8_t frameType) const
{
    auto it = m_queues.find(frameType);
    return it == m_queues.end() || !it->second ? 0 : it->second->size();
}

RawFrameCache::~RawFrameCache()
{
    std::free(m_data);
}

bool RawFrameCache::Store(const uint8_t* data, uint32_t length)
{
    if (length > m_capacity) {
        void* block = std::realloc(m_data, length);
        // A failed realloc leaves the old block allocated, so it has to be freed here.
        if (!block) {
            std::free(m_data);
            m_data = nullptr;
            m_size = m_capacity = 0;
            return false;
        }
        m_data = static_cast<uint8_t*>(block);
        if (data)
            std::memcpy(m_data, data, length);
        m_capacity = m_size = length;
        return data != nullptr;
    }
    if (!m_data)
        return false;
    if (length && data)
        std::memcpy(m_data, data, length);
    // A shorter unit keeps the larger block: 1000 bytes followed by 200 leave capacity 1000 and
    // size 200.
    m_size = length;
    return data != nullptr || length == 0;
}
