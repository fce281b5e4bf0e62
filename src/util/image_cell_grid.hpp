#ifndef MURVEX_UTIL_IMAGE_CELL_GRID_HPP
#define MURVEX_UTIL_IMAGE_CELL_GRID_HPP

#include <array>
#include <cstdint>
#include <vector>

namespace util {

// Bucket grid over an image (at most 20 x 20 cells) for finding points near a position.
// Per frame: resize (empties the cells), add every point, build; then query any number of
// times. Storage is kept from frame to frame. No lock; queries after build only read.
class ImageCellGrid {
public:
    // The cell side is cellFraction of the shorter image side; the image is then divided
    // evenly into trunc(side / cell) + 1 columns and rows, each at most 20. Throws
    // std::invalid_argument for a non-positive size or fraction.
    void resize(int width, int height, float cellFraction);

    // Appends index to the cell under (x, y) and returns the cell number (row-major).
    // Throws std::out_of_range "invalid vector subscript" unless 0 <= x < width and
    // 0 <= y < height; the grid is then unchanged.
    std::uint64_t add(float x, float y, std::uint64_t index);

    void build();

    // Number of indices after build.
    std::size_t size() const { return flatIndices.size(); }
    std::size_t cellCount() const { return cellStarts.size(); }
    int columnCount() const { return columns; }
    int rowCount() const { return rows; }
    std::size_t cornerCount() const { return corners.size(); }

    // Replaces out's contents with the indices of the up to four cells that touch the cell
    // corner nearest to (x, y); up to 1.5 cells above or left of the image that is a corner
    // of the first row or column. Throws std::out_of_range "invalid vector subscript" when
    // that corner lies outside the grid (also for NaN). Before the first build after a
    // resize the result is empty.
    void query(float x, float y, std::vector<std::uint64_t> &out) const;

private:
    std::vector<std::uint64_t> cellStarts;
    std::vector<std::uint64_t> flatIndices;
    int width = 0;
    int height = 0;
    int columns = 0;
    int rows = 0;
    // Per corner (row i, column j): cells (i-1, j-1), (i, j-1), (i-1, j), (i, j); -1 outside.
    std::vector<std::array<int, 4>> corners;
    std::vector<std::vector<std::uint64_t>> cells;
};

} // namespace util

#endif
