/*
 * Tests a grid that bins point indices into cells over an image. resize sets the column and row
 * counts from the image size and a cell fraction, and empties the grid. add files an index under
 * the cell below a point and returns the cell number, and build must run before query. query picks
 * the cell corner nearest a point and replaces the output with the indices of the up to four cells
 * around it, in add order within each cell. Points off the image and corners off the grid throw
 * std::out_of_range.
 */
#include "util/image_cell_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using util::ImageCellGrid;
using Indices = std::vector<std::uint64_t>;

Indices sorted(Indices v) {
    std::sort(v.begin(), v.end());
    return v;
}

template <class F> void expectCellOutOfRange(F call) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

TEST(ImageCellGrid, GridSizeFollowsTheCellFraction) {
    // At 0.1 the cases fit one more than each side over 48 px, a tenth of the shorter side: 640/48
    // = 13.3 gives 14 and 480/48 = 10 gives 11. Tiny fractions stop at 20.
    const struct {
        float fraction;
        int columns, rows;
    } cases[] = {{0.1f, 14, 11}, {0.01f, 20, 20}, {1.0f, 2, 2}, {1e-30f, 20, 20}};
    for (const auto &c : cases) {
        ImageCellGrid grid;
        grid.resize(640, 480, c.fraction);
        EXPECT_EQ(grid.columnCount(), c.columns) << c.fraction;
        EXPECT_EQ(grid.rowCount(), c.rows) << c.fraction;
        EXPECT_EQ(grid.cellCount(), static_cast<std::size_t>(c.columns * c.rows));
        EXPECT_EQ(grid.cornerCount(), static_cast<std::size_t>((c.columns + 1) * (c.rows + 1)));
    }
    ImageCellGrid grid;
    EXPECT_THROW(grid.resize(0, 480, 0.1f), std::invalid_argument);
    // A zero width, a zero fraction and a NaN fraction are all refused.
    EXPECT_THROW(grid.resize(640, 480, 0.0f), std::invalid_argument);
    EXPECT_THROW(grid.resize(640, 480, std::nanf("")), std::invalid_argument);
}

TEST(ImageCellGrid, PointsGoToTheCellUnderThem) {
    ImageCellGrid grid;
    grid.resize(640, 480, 0.1f);
    EXPECT_EQ(grid.add(0, 0, 7), 0u);
    // Cells are numbered row by row: 10 × 14 + 13 = 153.
    EXPECT_EQ(grid.add(639.9f, 479.9f, 8), 153u); // row 10, column 13
    EXPECT_EQ(grid.add(std::nextafter(640.0f, 0.0f), 0, 9), 13u);
    grid.build();
    EXPECT_EQ(grid.size(), 3u);

    // Prefilled with 99 to show that query replaces the list rather than appending to it.
    Indices out{99};
    grid.query(0, 0, out); // corner 0: cells -1, -1, -1, 0
    EXPECT_EQ(out, Indices{7});
    grid.query(640, 480, out); // last corner: only cell 153
    EXPECT_EQ(out, Indices{8});
}

TEST(ImageCellGrid, QueryReturnsTheFourCellsAroundTheNearestCorner) {
    // 2 x 2 cells of 320 x 240 on 640 x 480.
    ImageCellGrid grid;
    grid.resize(640, 480, 1.0f);
    const std::uint64_t a = 1, b = 2, c = 3, d = 4, e = 5;
    grid.add(10, 10, a);   // cell 0
    grid.add(330, 10, b);  // cell 1
    grid.add(10, 250, c);  // cell 2
    grid.add(600, 470, d); // cell 3
    grid.add(20, 20, e);   // cell 0, after a
    grid.build();
    Indices out;
    grid.query(300, 200, out); // nearest corner (1, 1): cells 0, 2, 1, 3 in the corner's order
    // Within cell 0, a comes before e because it was added first.
    EXPECT_EQ(out, (Indices{a, e, c, b, d}));
    grid.query(100, 100, out); // corner (0, 0)
    EXPECT_EQ(out, (Indices{a, e}));
    grid.query(160, 50, out); // exactly between corners (0, 0) and (0, 1): the higher one
    EXPECT_EQ(sorted(out), (Indices{a, b, e}));
    grid.query(639, 50, out); // corner (0, 2)
    EXPECT_EQ(out, Indices{b});
}

TEST(ImageCellGrid, ResizeEmptiesAndRebuildsOnlyWhenNeeded) {
    ImageCellGrid grid;
    grid.resize(640, 480, 0.1f);
    grid.add(5, 5, 1);
    grid.build();
    // Even the same dimensions drop the stored points.
    grid.resize(640, 480, 0.1f);
    Indices out{42};
    grid.query(0, 0, out); // before build: nothing stale
    EXPECT_TRUE(out.empty());
    grid.add(5, 5, 2);
    grid.build();
    grid.query(0, 0, out);
    EXPECT_EQ(out, Indices{2});

    grid.resize(320, 480, 0.1f); // other width: cell 32 px, 11 x 16 cells
    EXPECT_EQ(grid.columnCount(), 11);
    EXPECT_EQ(grid.rowCount(), 16);
    EXPECT_EQ(grid.cornerCount(), 12u * 17u);
    // Cell 175 is row 15, column 10: 15 × 11 + 10.
    EXPECT_EQ(grid.add(319, 479, 3), 175u);
    grid.build();
    EXPECT_EQ(grid.size(), 1u);
    grid.query(320, 480, out);
    EXPECT_EQ(out, Indices{3});
}

TEST(ImageCellGrid, PointsOutsideTheImageAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ImageCellGrid grid;
    grid.resize(640, 480, 0.1f);
    grid.add(1, 1, 1);
    for (const auto &p : {std::pair<float, float>{-0.5f, 1}, {1, -0.001f}, {640, 1}, {1, 480}, {nan, 1},
             {1, nan}, {1e30f, 1}, {-1e30f, -1e30f}}) {
        expectCellOutOfRange([&] { grid.add(p.first, p.second, 9); });
    }
    grid.build();
    EXPECT_EQ(grid.size(), 1u); // the refused points left nothing behind

    Indices out{7};
    // Up to one and a half cells (about 46 x 44 px) above or left of the image, the corner
    // index truncates to the first row or column.
    for (const auto &p : {std::pair<float, float>{-10, -10}, {-30, 1}, {1, -30}, {-50, -40}, {-68, -65}}) {
        // For example, -68 px is about -1.49 cells of 45.7 px, which still lands on corner column
        // 0.
        out = {7};
        grid.query(p.first, p.second, out);
        EXPECT_EQ(out, Indices{1}) << p.first << ", " << p.second;
    }
    for (const auto &p : {std::pair<float, float>{-70, 1}, {1, -67}, {700, 1}, {1, 520}, {nan, 1}, {1, nan},
             {-1e30f, 1}, {1e30f, 1e30f}}) {
        // At -70 px, about -1.53 cells, the corner index becomes -1, and 700 px reaches corner
        // column 15, past the last one, 14. Both throw as add does.
        expectCellOutOfRange([&] { grid.query(p.first, p.second, out); });
    }

    // A grid that was never resized has no cells, so add and query both throw.
    ImageCellGrid unsized;
    expectCellOutOfRange([&] { unsized.add(0, 0, 1); });
    expectCellOutOfRange([&] { unsized.query(0, 0, out); });
}

} // namespace
