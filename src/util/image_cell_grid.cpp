#include "util/image_cell_grid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace util {
namespace {

constexpr int kMaxCells = 20;

[[noreturn]] void outOfRange() { throw std::out_of_range("invalid vector subscript"); }

int cellsAlong(int side, float cell) {
    // Clamp in float: a tiny cell gives a quotient beyond the int range.
    const float n = std::trunc(static_cast<float>(side) / cell) + 1.0f;
    return n >= kMaxCells ? kMaxCells : static_cast<int>(n);
}

} // namespace

void ImageCellGrid::resize(int newWidth, int newHeight, float cellFraction) {
    if (newWidth <= 0 || newHeight <= 0 || !(cellFraction > 0.0f) || !std::isfinite(cellFraction)) {
        throw std::invalid_argument("Image cell grid: invalid size " + std::to_string(newWidth) + "x" +
                                    std::to_string(newHeight) + " or cell fraction " +
                                    std::to_string(cellFraction));
    }
    const float cell = static_cast<float>(std::min(newWidth, newHeight)) * cellFraction;
    const int newColumns = cellsAlong(newWidth, cell);
    const int newRows = cellsAlong(newHeight, cell);
    const std::size_t n = static_cast<std::size_t>(newColumns) * newRows;

    cells.resize(n);
    for (auto &c : cells) c.clear();
    // Reset the last build too, so a query before the next build reads nothing stale.
    cellStarts.assign(n, 0);
    flatIndices.clear();

    if (newWidth == width && newHeight == height && newColumns == columns && newRows == rows) return;
    width = newWidth;
    height = newHeight;
    columns = newColumns;
    rows = newRows;
    corners.clear();
    auto cellAt = [this](int r, int c) {
        return (r < 0 || r >= rows || c < 0 || c >= columns) ? -1 : r * columns + c;
    };
    for (int i = 0; i <= rows; ++i) {
        for (int j = 0; j <= columns; ++j) {
            corners.push_back({cellAt(i - 1, j - 1), cellAt(i, j - 1), cellAt(i - 1, j), cellAt(i, j)});
        }
    }
}

std::uint64_t ImageCellGrid::add(float x, float y, std::uint64_t index) {
    // The negated form also refuses NaN. Points at x = width would otherwise land in the
    // first cell of the next row.
    if (!(x >= 0.0f && x < static_cast<float>(width) && y >= 0.0f && y < static_cast<float>(height))) {
        outOfRange();
    }
    const float fr = y / static_cast<float>(height) * static_cast<float>(rows);
    const float fc = x / static_cast<float>(width) * static_cast<float>(columns);
    // Guards the cell index against float rounding at the image edge.
    const std::uint64_t row = std::min(static_cast<std::uint64_t>(fr), static_cast<std::uint64_t>(rows - 1));
    const std::uint64_t column =
        std::min(static_cast<std::uint64_t>(fc), static_cast<std::uint64_t>(columns - 1));
    const std::uint64_t cell = row * static_cast<std::uint64_t>(columns) + column;
    cells[cell].push_back(index);
    return cell;
}

void ImageCellGrid::build() {
    flatIndices.clear();
    for (std::size_t cell = 0; cell < cells.size(); ++cell) {
        cellStarts[cell] = flatIndices.size();
        flatIndices.insert(flatIndices.end(), cells[cell].begin(), cells[cell].end());
    }
}

void ImageCellGrid::query(float x, float y, std::vector<std::uint64_t> &out) const {
    // Nearest corner: quotient and product in float, the half added in double.
    const double fi = static_cast<double>(y / static_cast<float>(height) * static_cast<float>(rows)) + 0.5;
    const double fj = static_cast<double>(x / static_cast<float>(width) * static_cast<float>(columns)) + 0.5;
    // Values in (-1, 0) truncate to corner row or column 0. Refuse the rest before converting
    // (from -1 down, and NaN, have no unsigned value), and j past the last corner column,
    // which would read a corner of the next row.
    if (!(fi > -1.0 && fi < rows + 1.0 && fj > -1.0 && fj < columns + 1.0)) outOfRange();
    const auto i = static_cast<std::uint64_t>(fi);
    const auto j = static_cast<std::uint64_t>(fj);
    const std::uint64_t k = i * static_cast<std::uint64_t>(columns + 1) + j;
    if (k >= corners.size()) outOfRange();

    out.clear();
    for (int cell : corners[k]) {
        if (cell < 0) continue;
        const std::size_t begin = cellStarts[cell];
        const std::size_t end =
            static_cast<std::size_t>(cell) + 1 < cellStarts.size() ? cellStarts[cell + 1] : flatIndices.size();
        if (begin < end) out.insert(out.end(), flatIndices.begin() + begin, flatIndices.begin() + end);
    }
}

} // namespace util
