/*
 * Turns a bit grid into rectangles of masked cells, those whose bit is 0. Build unpacks the bytes
 * into one text per row, walks the rows from the top and makes a region of each run of zeros; a
 * run directly below an earlier region of the same width is joined to it. The region under
 * construction sits in the slot at count, which moves on when a region is kept. Corners are grid
 * lines with y counted from the bottom. Build starts by clearing earlier results, so regions are
 * read after it.
 */
#include "device/protocol/MotionRegionBuilder.h"

#include <algorithm>

namespace {

bool SamePoint(const MotionPoint& a, const MotionPoint& b)
{
    return a.x == b.x && a.y == b.y;
}

} // namespace

MotionRegionBuilder::MotionRegionBuilder(int32_t rows_, int32_t columns_)
    : rows(rows_),
      columns(columns_)
{
}

const MotionRegion& MotionRegionBuilder::GetRegion(int32_t index) const
{
    // An index outside the slots gets a shared empty region, so the returned reference is valid
    // either way.
    static const MotionRegion none;
    return index >= 0 && index < SlotCount ? regions[size_t(index)] : none;
}

std::vector<std::string> MotionRegionBuilder::RowTexts(const uint8_t* grid, uint32_t length, int32_t rowStrideBits,
                                                       int32_t rows)
{
    // Rows past the buffer would stay empty: they are not made at all.
    const int64_t rowsInBuffer = rowStrideBits > 0 && grid != nullptr ? int64_t(length) * 8 / rowStrideBits : 0;
    const int64_t made = std::max<int64_t>(0, std::min<int64_t>(rows, rowsInBuffer));
    std::vector<std::string> texts(static_cast<size_t>(made));
    int64_t cell = 0;
    int64_t row = 0;
    for (uint32_t n = 0; n < length && row < made; ++n) {
        for (int bit = 7; bit >= 0 && row < made; --bit) {
            // Cells count from 1, and a byte's highest bit comes first. With a stride of 24, cells
            // 1 to 22 go into the text, 23 and 24 are left out, and the 25th bit starts the next
            // row.
            ++cell;
            if (cell > rowStrideBits) {
                ++row;
                cell = 1;
                if (row >= made)
                    break;
            }
            if (cell <= rowStrideBits - 2)
                texts[size_t(row)] += ((grid[n] >> bit) & 1) != 0 ? '1' : '0';
        }
    }
    return texts;
}

void MotionRegionBuilder::Build(const uint8_t* grid, uint32_t length, int32_t rowStrideBits)
{
    for (int32_t i = 0; i < SlotCount; ++i)
        ClearRegion(i);
    count = 0;
    const std::vector<std::string> texts = RowTexts(grid, length, rowStrideBits, rows);
    // Cells past a row's text (or past the rows the buffer holds) count as active: they start no
    // run, so the walk stops at the longest text instead of the column count a device gave.
    size_t longest = 0;
    for (const std::string& text : texts)
        longest = std::max(longest, text.size());
    const int32_t walked = std::max(0, std::min(columns, int32_t(longest)));
    for (int32_t r = 0; r < int32_t(texts.size()); ++r) {
        const std::string& text = texts[size_t(r)];
        bool inRun = false;
        for (int32_t c = 0; c < walked; ++c) {
            const bool masked = size_t(c) < text.size() && text[size_t(c)] == '0';
            // A run that reaches the last column is closed with its row.
            const bool last = c == columns - 1;
            if (!inRun && masked) {
                StartRegion(count, c, r);
                if (last)
                    FinishRegion();
                else
                    inRun = true;
            } else if (inRun && masked) {
                ExtendRegion(count, c);
                if (last) {
                    FinishRegion();
                    inRun = false;
                }
            } else if (inRun) {
                FinishRegion();
                inRun = false;
            }
        }
        // Closes a run left open because the text is shorter than the row: with 24 columns and 22
        // cells of text the walk never reaches the last column.
        if (inRun)
            FinishRegion();
    }
}

void MotionRegionBuilder::StartRegion(int32_t index, int32_t column, int32_t row)
{
    if (index < 0 || index > LastSlot)
        return;
    auto& p = regions[size_t(index)].corners;
    // Top-left, top-right, bottom-left, bottom-right. On 18 rows, column 5 of row 6 spans x 5 to 6
    // and y 12 down to 11.
    p[0] = {column, rows - row};
    p[1] = {column + 1, rows - row};
    p[2] = {column, rows - row - 1};
    p[3] = {column + 1, rows - row - 1};
}

void MotionRegionBuilder::ExtendRegion(int32_t index, int32_t column)
{
    if (index < 0 || index > LastSlot)
        return;
    auto& p = regions[size_t(index)].corners;
    p[1].x = column + 1;
    p[3].x = column + 1;
}

// Both shared corners must match, so a run that is shifted or of another width stays a region of
// its own.
bool MotionRegionBuilder::IsDirectlyBelow(int32_t a, int32_t b) const
{
    if (a < 0 || b < 0 || a > LastSlot || b > LastSlot)
        return false;
    const auto& below = regions[size_t(a)].corners;
    const auto& above = regions[size_t(b)].corners;
    return SamePoint(above[2], below[0]) && SamePoint(above[3], below[1]);
}

void MotionRegionBuilder::MergeDown(int32_t a, int32_t b)
{
    if (a < 0 || b < 0 || a > LastSlot || b > LastSlot)
        return;
    regions[size_t(b)].corners[2] = regions[size_t(a)].corners[2];
    regions[size_t(b)].corners[3] = regions[size_t(a)].corners[3];
}

void MotionRegionBuilder::ClearRegion(int32_t index)
{
    if (index < 0 || index > LastSlot)
        return;
    regions[size_t(index)].Clear();
}

void MotionRegionBuilder::FinishRegion()
{
    if (count == 0) {
        count = 1;
        return;
    }
    // For cells 5 to 9 in rows 6 and 7 of 18, the second run has its top at 11, where the first
    // region ends. The first is stretched down to 10, the slot is cleared and count stays 1.
    for (int32_t i = 0; i < count; ++i) {
        if (IsDirectlyBelow(count, i)) {
            MergeDown(count, i);
            ClearRegion(count);
            return;
        }
    }
    // At the last slot count stops growing. The next run overwrites that slot and can still be
    // joined to an earlier region, but is not counted otherwise.
    if (count < LastSlot)
        ++count;
}
