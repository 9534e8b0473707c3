#pragma once
// The motion grid of an input (one bit per cell, a cleared bit a masked cell) as a short list of
// rectangles that cover the masked cells, in grid cells with the origin at the grid's bottom-left
// corner and y growing upwards. A value class: made for one reply, built once, read and dropped.

#include "device/InputSettings.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class MotionRegionBuilder {
public:
    static const int32_t SlotCount = 15;
    // The last slot: the count stops below it, so it only ever holds the last unmerged run.
    static const int32_t LastSlot = SlotCount - 1;

    MotionRegionBuilder(int32_t rows, int32_t columns);

    // Reads rows of rowStrideBits bits (the last two bits of a row are not cells) from the buffer
    // and fills the slots and the count.
    void Build(const uint8_t* grid, uint32_t length, int32_t rowStrideBits);

    int32_t GetRows() const { return rows; }
    int32_t GetColumns() const { return columns; }
    // The finished rectangles, at most 14, are slots 0 to count - 1.
    int32_t GetCount() const { return count; }
    // Corners p0 top-left, p1 top-right, p2 bottom-left, p3 bottom-right; a zeroed region outside
    // the slots.
    const MotionRegion& GetRegion(int32_t index) const;

    // The cells of each row as '1' (active) and '0' (masked) characters; rows the buffer does not
    // reach are empty.
    static std::vector<std::string> RowTexts(const uint8_t* grid, uint32_t length, int32_t rowStrideBits, int32_t rows);

private:
    void StartRegion(int32_t index, int32_t column, int32_t row);
    void ExtendRegion(int32_t index, int32_t column);
    bool IsDirectlyBelow(int32_t a, int32_t b) const;
    void MergeDown(int32_t a, int32_t b);
    void ClearRegion(int32_t index);
    void FinishRegion();

    std::array<MotionRegion, SlotCount> regions{};
    int32_t rows;
    int32_t columns;
    int32_t count = 0;
};
