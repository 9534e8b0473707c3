#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/MediaFrame.h"
#include "media/MediaTypes.h"

namespace YXRTSP {

// A receive buffer: RTP payload units are written at its start and complete frames are handed
// out from its start. Growing it keeps no contents.
class IMediaBuffer {
public:
    // Storage start after making room for `size` bytes; `granted` receives how many bytes the
    // caller may use (never more than the capacity).
    virtual uint8_t* GetBuffer(uint32_t size, uint32_t* granted) = 0;
    // The same growth as GetBuffer, without reporting the granted size.
    virtual uint8_t* Reserve(uint32_t size) = 0;
    // Storage start; null before the first growth and after Release.
    virtual uint8_t* GetData() = 0;
    virtual uint32_t GetCapacity() const = 0;
    // Frees the storage (capacity 0).
    virtual void Release() = 0;
    virtual ~IMediaBuffer() = default;
};

class MediaBuffer : public IMediaBuffer {
public:
    // Multiplicative growth. A factor between 0 and 1 is taken as 1, since the size granted after
    // growing assumes the new capacity covers the request.
    MediaBuffer(const std::string& name, uint32_t initialSize, uint32_t maximumSize, float growthFactor);
    // Additive growth by `growthStep` bytes.
    MediaBuffer(const std::string& name, uint32_t initialSize, uint32_t maximumSize, uint32_t growthStep);
    ~MediaBuffer() override;

    MediaBuffer(const MediaBuffer&) = delete;
    MediaBuffer& operator=(const MediaBuffer&) = delete;

    uint8_t* GetBuffer(uint32_t size, uint32_t* granted) override;
    uint8_t* Reserve(uint32_t size) override;
    uint8_t* GetData() override { return m_data.get(); }
    uint32_t GetCapacity() const override { return m_capacity; }
    void Release() override;

    const std::string& GetName() const { return m_name; }
    uint32_t GetInitialSize() const { return m_initialSize; }
    uint32_t GetMaximumSize() const { return m_maximumSize; }
    float GetGrowthFactor() const { return m_growthFactor; }
    uint32_t GetGrowthStep() const { return m_growthStep; }

private:
    // Makes the capacity at least what the growth rule gives for `size`; false when the
    // allocation failed (the old storage then stays).
    bool Grow(uint32_t size);

    std::string m_name;
    uint32_t m_initialSize;
    uint32_t m_maximumSize;
    float m_growthFactor;
    uint32_t m_growthStep;
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_capacity = 0;
};

} // namespace YXRTSP

using YXRTSP::MediaBuffer;
