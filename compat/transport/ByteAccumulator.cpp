/*
 * Collects bytes in one malloc'ed block that grows on demand up to a fixed maximum. Growing may
 * move the block, so pointers taken from Data() must be fetched again after Reserve() or Append().
 */
#include "ByteAccumulator.h"

#include <cstdlib>
#include <cstring>

namespace mem {

ByteAccumulator::ByteAccumulator(uint32_t initialCapacity, uint32_t maximumCapacity)
    : fInitial(initialCapacity),
      fMaximum(maximumCapacity < initialCapacity ? initialCapacity : maximumCapacity)
{
    fData = static_cast<uint8_t*>(malloc(fInitial ? fInitial : 1));
    if (fData == nullptr) {
        Clear();
        return;
    }
    fCapacity = fInitial;
}

ByteAccumulator::~ByteAccumulator()
{
    free(fData);
}

void ByteAccumulator::Clear()
{
    free(fData);
    fData = nullptr;
    fUsed = 0;
    fCapacity = 0;
}

bool ByteAccumulator::Reserve(uint32_t size)
{
    if (size <= fCapacity - fUsed)
        return true;
    // Summed in 64 bits, as two large 32-bit values could wrap and slip under the maximum.
    uint64_t needed = static_cast<uint64_t>(fUsed) + size;
    if (needed > fMaximum)
        return false;
    // With 65536 bytes used, one more needs 65537, which rounds up to 69632.
    uint64_t grown = (needed + 4095) / 4096 * 4096;
    if (grown < fInitial)
        grown = fInitial;
    if (grown > fMaximum)
        grown = fMaximum;
    // On failure realloc leaves the old block intact, so fData is replaced only after the check.
    void* bigger = realloc(fData, static_cast<size_t>(grown));
    if (bigger == nullptr)
        return false;
    fData = static_cast<uint8_t*>(bigger);
    fCapacity = static_cast<uint32_t>(grown);
    return true;
}

bool ByteAccumulator::Append(uint8_t const* data, uint32_t size)
{
    if (size == 0)
        return true;
    if (!Reserve(size))
        return false;
    memcpy(fData + fUsed, data, size);
    fUsed += size;
    return true;
}

void ByteAccumulator::Consume(uint32_t size)
{
    if (size >= fUsed) {
        fUsed = 0;
        return;
    }
    // Source and target can overlap, which memcpy does not allow.
    memmove(fData, fData + size, fUsed - size);
    fUsed -= size;
}

} // namespace mem
