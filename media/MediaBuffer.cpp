/*
 * Keeps one heap block that is reused until a request outgrows it. GetBuffer and Reserve rely on
 * Grow for room, which replaces the block rather than extending it, so pointers handed out earlier
 * die with it. The grant falls below the request when the maximum or a failed allocation stands in
 * the way.
 */
#include "media/MediaBuffer.h"

#include <algorithm>
#include <new>

namespace YXRTSP {

namespace {

// Truncates a non-negative single-precision value to u32, saturating instead of overflowing.
uint32_t TruncateToU32(float value)
{
    // The negated test also sends NaN to 0.
    if (!(value > 0.0f))
        return 0;
    if (value >= 4294967296.0f)
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

} // namespace

MediaBuffer::MediaBuffer(const std::string& name, uint32_t initialSize, uint32_t maximumSize, float growthFactor)
    : m_name(name),
      m_initialSize(initialSize),
      m_maximumSize(maximumSize),
      m_growthFactor(growthFactor > 0.0f && growthFactor < 1.0f ? 1.0f : growthFactor),
      m_growthStep(0)
{
}

MediaBuffer::MediaBuffer(const std::string& name, uint32_t initialSize, uint32_t maximumSize, uint32_t growthStep)
    : m_name(name),
      m_initialSize(initialSize),
      m_maximumSize(maximumSize),
      m_growthFactor(0.0f),
      m_growthStep(growthStep)
{
}

MediaBuffer::~MediaBuffer() = default;

bool MediaBuffer::Grow(uint32_t size)
{
    if (size <= m_capacity && m_data)
        return true;

    // The target is rounded to single precision (volatile keeps x87 from carrying more bits).
    volatile float product;
    if (m_growthFactor > 0.0f)
        product = static_cast<float>(size) * m_growthFactor;
    else
        product = static_cast<float>(static_cast<uint64_t>(size) + m_growthStep);
    const uint32_t target = TruncateToU32(product);

    uint32_t amount;
    // With initial 1000, maximum 5000 and factor 1.5, a request for 800 allocates 1000, 2000
    // allocates 3000, and 4000 allocates 5000 because its target of 6000 is over the maximum.
    if (m_initialSize >= size)
        amount = m_initialSize;
    else if (m_maximumSize >= target)
        amount = target;
    else
        amount = m_maximumSize;

    if (amount <= m_capacity && m_data)
        return true;
    if (amount == 0)
        return true;

    // The old contents are not kept: the caller is about to overwrite the buffer anyway.
    uint8_t* block = new (std::nothrow) uint8_t[amount];
    if (!block)
        return false;
    m_data.reset(block);
    m_capacity = amount;
    return true;
}

uint8_t* MediaBuffer::GetBuffer(uint32_t size, uint32_t* granted)
{
    // The capacity limits the grant even after growth, since single precision can round a target
    // below the request: 16777217 at factor 1 gives 16777216.
    uint32_t grant;
    if (m_data && size <= m_capacity)
        grant = size;
    else if (!Grow(size))
        grant = m_capacity;
    else
        grant = std::min({m_maximumSize, size, m_capacity});
    if (granted)
        *granted = grant;
    return m_data.get();
}

uint8_t* MediaBuffer::Reserve(uint32_t size)
{
    // After a failed growth the caller gets the old block, or null if there was none.
    Grow(size);
    return m_data.get();
}

void MediaBuffer::Release()
{
    m_data.reset();
    m_capacity = 0;
}

} // namespace YXRTSP
