// The motion grid as mask rectangles: runs of masked cells per row, stacked downwards while they span
// the same columns, in grid cells with the origin at the bottom-left.

#include "device/protocol/MotionRegionBuilder.h"
#include "tests/device/protocol/SettingsFixtures.h"

#include <gtest/gtest.h>

using namespace settingsfixtures;

namespace {

// A rectangle in the form the tests compare. Heights count from the bottom, so top is greater than
// bottom, and x1 and top lie one past the last cell: columns 2 to 4 of rows 1 and 2 in 18 rows are
// (2, 17) to (5, 15).
struct Rect {
    int x0, top, x1, bottom; // p0 = (x0, top), p1 = (x1, top), p2 = (x0, bottom), p3 = (x1, bottom)
};

// Reduces four corners to two, after checking that they form an upright rectangle, since the
// dropped ones would otherwise hide an error. It stops at GetCount and so leaves out the extra
// slot that can be filled beyond the count.
std::vector<Rect> Rects(const MotionRegionBuilder& builder)
{
    std::vector<Rect> out;
    for (int i = 0; i < builder.GetCount(); ++i) {
        const auto& p = builder.GetRegion(i).corners;
        EXPECT_EQ(p[0].y, p[1].y);
        EXPECT_EQ(p[2].y, p[3].y);
        EXPECT_EQ(p[0].x, p[2].x);
        EXPECT_EQ(p[1].x, p[3].x);
        out.push_back({p[0].x, p[0].y, p[1].x, p[2].y});
    }
    return out;
}

// This and the stream operator stand in the same namespace as Rect, because the vector comparison
// and the test library's printing find them through the type of their argument.
bool operator==(const Rect& a, const Rect& b)
{
    return a.x0 == b.x0 && a.top == b.top && a.x1 == b.x1 && a.bottom == b.bottom;
}

std::ostream& operator<<(std::ostream& out, const Rect& r)
{
    return out << "(" << r.x0 << "," << r.top << ")-(" << r.x1 << "," << r.bottom << ")";
}

TEST(MotionRegionBuilder, GridsToRectangles)
{
    struct Case {
        const char* name;
        int rows, columns;
        std::vector<std::pair<int, int>> masked;
        std::vector<Rect> expected;
    };
    // All 24 bits of each row, two more than the 22 columns in use. The expected right edge of 22
    // shows that the spare bits do not widen the rectangle.
    std::vector<std::pair<int, int>> everything = Block(0, 23, 0, 17);
    const Case cases[] = {
        {"nothing masked", 18, 22, {}, {}},
        {"everything masked", 18, 22, everything, {{0, 18, 22, 0}}},
        {"columns 2-4 of rows 1-2", 18, 22, Block(2, 4, 1, 2), {{2, 17, 5, 15}}},
        {"two blocks side by side, left first",
         18,
         22,
         Join(Block(1, 2, 3, 4), Block(6, 8, 3, 4)),
         {{1, 15, 3, 13}, {6, 15, 9, 13}}},
        {"second row one column wider",
         18,
         22,
         Join(Block(2, 4, 0, 0), Block(2, 5, 1, 1)),
         {{2, 18, 5, 17}, {2, 17, 6, 16}}},
        {"shifted row starts its own",
         18,
         22,
         Join(Block(2, 4, 0, 0), Block(3, 5, 1, 1)),
         {{2, 18, 5, 17}, {3, 17, 6, 16}}},
        {"a run at the last column ends with its row",
         18,
         22,
         Join(Block(20, 21, 0, 0), Block(0, 1, 1, 1)),
         {{20, 18, 22, 17}, {0, 17, 2, 16}}},
        {"the last two bits of a row are no cells", 18, 22, Block(22, 23, 0, 17), {}},
        {"rows past the grid's rows are ignored", 2, 22, Block(0, 5, 2, 17), {}},
        {"a block below a finished one stacks onto it", 18, 22, Block(4, 6, 5, 9), {{4, 13, 7, 8}}},
        {"15 rows by 22 columns", 15, 22, Block(0, 0, 14, 14), {{0, 1, 1, 0}}},
    };
    // A run joins the rectangle above it only if both its first and last column agree. One row of
    // columns 2 to 4 over one of 2 to 5 therefore gives two rectangles, while five equal rows from
    // 5 to 9 give one, from 18 - 5 = 13 down to 18 - 10 = 8.
    for (const Case& c : cases) {
        const GridBytes grid = MaskedCells(c.masked);
        MotionRegionBuilder builder(c.rows, c.columns);
        builder.Build(grid.data(), MotionGridSize, 24);
        EXPECT_EQ(c.rows, builder.GetRows()) << c.name;
        EXPECT_EQ(c.columns, builder.GetColumns()) << c.name;
        EXPECT_EQ(c.expected, Rects(builder)) << c.name;
    }
}

TEST(MotionRegionBuilder, CountStopsAtFourteenAndTheLastSlotTakesEachFurtherRun)
{
    // 18 separate single cells: one in every row, at alternating columns so none stacks.
    std::vector<std::pair<int, int>> cells;
    for (int r = 0; r < 18; ++r)
        cells.emplace_back(r % 2 == 0 ? 1 : 5, r);
    const GridBytes grid = MaskedCells(cells);
    MotionRegionBuilder builder(18, 22);
    builder.Build(grid.data(), MotionGridSize, 24);
    EXPECT_EQ(14, builder.GetCount());
    // Slot 14 holds the last run that merged with nothing: row 17, column 5.
    const auto& last = builder.GetRegion(14).corners;
    EXPECT_EQ(5, last[0].x);
    EXPECT_EQ(1, last[0].y);
    EXPECT_EQ(0, last[2].y);
    // The first 14 are the first 14 rows in scan order.
    EXPECT_EQ(18, builder.GetRegion(0).corners[0].y);
    EXPECT_EQ(5, builder.GetRegion(13).corners[0].x);
    // Slot 13 is row 13, an odd row and so column 5, with its top at 18 - 13 = 5.
    EXPECT_EQ(5, builder.GetRegion(13).corners[0].y);
}

TEST(MotionRegionBuilder, RebuildingStartsAfresh)
{
    MotionRegionBuilder builder(18, 22);
    const GridBytes first = MaskedCells(Block(0, 3, 0, 0));
    builder.Build(first.data(), MotionGridSize, 24);
    ASSERT_EQ(1, builder.GetCount());
    const GridBytes none = MaskedCells({});
    builder.Build(none.data(), MotionGridSize, 24);
    EXPECT_EQ(0, builder.GetCount());
    // The earlier rectangle had its right edge at 4. A zero here means that a new build clears the
    // slots too and does not just reset the count.
    EXPECT_EQ(0, builder.GetRegion(0).corners[1].x);
}

TEST(MotionRegionBuilder, SizesBeyondTheBufferReadNothingPastIt)
{
    // More columns than a row holds: the missing cells count as active, so the run closes at the
    // row's end; more rows than the buffer holds: they have no cells.
    const GridBytes grid = MaskedCells(Block(20, 21, 17, 17));
    MotionRegionBuilder wide(1000, 1000);
    wide.Build(grid.data(), MotionGridSize, 24);
    // Heights are taken from the rows given to the constructor, not from those in the buffer: row
    // 17 of 1000 lies between 982 and 983. The right edge is 22 because bits 22 and 23 are set and
    // end the run.
    EXPECT_EQ((std::vector<Rect>{{20, 1000 - 17, 22, 1000 - 18}}), Rects(wide));

    struct Case {
        int rows, columns, stride;
        uint32_t length;
    } hostile[] = {{-5, 22, 24, 54}, {18, -3, 24, 54}, {18, 22, 0, 54}, {18, 22, -24, 54},
                   {18, 22, 2, 54},  {18, 22, 1, 54},  {18, 22, 24, 0}, {INT32_MAX, INT32_MAX, 24, 54}};
    // Each cell is masked, so a wrong loop limit would have as many runs to store as possible. The
    // sizes are negative, zero or far beyond the 54 bytes, and the count still has to stay within
    // 14.
    const GridBytes masked = MaskedCells(Block(0, 23, 0, 17));
    for (const Case& c : hostile) {
        MotionRegionBuilder builder(c.rows, c.columns);
        builder.Build(masked.data(), c.length, c.stride);
        EXPECT_LE(builder.GetCount(), 14) << c.rows << " " << c.columns << " " << c.stride;
    }
    MotionRegionBuilder none(18, 22);
    none.Build(nullptr, 54, 24);
    EXPECT_EQ(0, none.GetCount());
    // An index outside the slots, on either side, gives a region of zeros, so a caller gets
    // corners at 0 and not a neighbouring value.
    EXPECT_EQ(0, none.GetRegion(-1).corners[0].x);
    EXPECT_EQ(0, none.GetRegion(15).corners[0].x);
}

TEST(MotionRegionBuilder, RowTextsFollowTheStride)
{
    GridBytes grid = MaskedCells({{0, 0}, {21, 0}, {3, 1}});
    // Each text is two characters shorter than the stride, 22 for 24 bits, which leaves out the
    // spare bits. A masked cell is 0 and an active one 1, so columns 0 and 21 of the first row are
    // its two ends.
    const std::vector<std::string> rows = MotionRegionBuilder::RowTexts(grid.data(), MotionGridSize, 24, 3);
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ("0111111111111111111110", rows[0]);
    EXPECT_EQ("1110111111111111111111", rows[1]);
    EXPECT_EQ(std::string(22, '1'), rows[2]);
    // A stride of 16: 14 cells a row.
    const std::vector<std::string> narrow = MotionRegionBuilder::RowTexts(grid.data(), 4, 16, 5);
    ASSERT_EQ(2u, narrow.size());
    EXPECT_EQ("01111111111111", narrow[0]);
}

} // namespace
