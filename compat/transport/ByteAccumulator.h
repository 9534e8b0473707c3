#pragma once

#include <cstdint>

namespace mem {

// A growable byte buffer: bytes are appended at the end and consumed from the front.
class ByteAccumulator {
public:
    explicit ByteAccumulator(uint32_t initialCapacity = 65536, uint32_t maximumCapacity = 131072);
    virtual ~ByteAccumulator();

    ByteAccumulator(ByteAccumulator const&) = delete;
    ByteAccumulator& operator=(ByteAccumulator const&) = delete;

    uint8_t* Data() { return fData; }
    uint32_t Used() const { return fUsed; }
    uint32_t Capacity() const { return fCapacity; }
    uint32_t MaximumCapacity() const { return fMaximum; }
    bool Empty() const { return fUsed == 0; }

    // Makes room for 'size' more bytes, growing in whole 4096-byte steps up to the maximum; false
    // (nothing changed) when that does not suffice or the allocation fails.
    bool Reserve(uint32_t size);
    // Appends when Reserve succeeds.
    bool Append(uint8_t const* data, uint32_t size);
    // Drops the first 'size' bytes and moves the rest to the front.
    void Consume(uint32_t size);
    // Forgets the contents; the storage stays.
    void Reset() { fUsed = 0; }
    // Frees the storage.
    void Clear();

private:
    uint8_t* fData = nullptr;
    uint32_t fInitial;
    uint32_t fMaximum;
    uint32_t fUsed = 0;
    uint32_t fCapacity = 0;
};

} // namespace mem
