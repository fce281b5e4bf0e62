#include "cameras/image_pyramid_builder.hpp"

#include <algorithm>
#include <cstring>

#include <opencv2/video/tracking.hpp>

#include "cameras/image_pyramid_rows.hpp"

namespace tracker {
namespace {

// cv::borderInterpolate with BORDER_REFLECT_101, inline: it runs for every border pixel.
inline int reflect(int index, int length) {
    if (static_cast<unsigned>(index) < static_cast<unsigned>(length)) return index;
    if (length == 1) return 0;
    do {
        index = index < 0 ? -index : 2 * length - 2 - index;
    } while (static_cast<unsigned>(index) >= static_cast<unsigned>(length));
    return index;
}

// Points `level` at the interior of a buffer of `size` plus the window on every side, reusing
// the buffer it already views when that has the same type and size (as OpenCV does).
void prepare(cv::Mat &level, cv::Size size, int type, cv::Size window) {
    if (!level.empty()) level.adjustROI(window.height, window.height, window.width, window.width);
    if (level.type() != type || level.cols != size.width + 2 * window.width ||
        level.rows != size.height + 2 * window.height) {
        level.create(size.height + 2 * window.height, size.width + 2 * window.width, type);
    }
    level.adjustROI(-window.height, -window.height, -window.width, -window.width);
}

// What a non-isolated border may take from the parent of a view, per side.
struct Extent {
    int top = 0, bottom = 0, left = 0, right = 0;
};

Extent parentExtent(const cv::Mat &image, cv::Size window) {
    Extent e;
    if (!image.isSubmatrix()) return e;
    cv::Size whole;
    cv::Point offset;
    image.locateROI(whole, offset);
    e.top = std::min(offset.y, window.height);
    e.bottom = std::min(whole.height - image.rows - offset.y, window.height);
    e.left = std::min(offset.x, window.width);
    e.right = std::min(whole.width - image.cols - offset.x, window.width);
    return e;
}

// Writes columns [-window, width + window) of `out` from `in` (both at column 0 of the view):
// the columns the extent covers as they are, the rest reflected inside them. `out` may be `in`.
void borderedRow(const uint8_t *in, uint8_t *out, int width, int window, const Extent &e) {
    if (in != out) std::memcpy(out - e.left, in - e.left, width + e.left + e.right);
    const int span = width + e.left + e.right;
    for (int x = -window; x < -e.left; ++x) out[x] = in[reflect(x + e.left, span) - e.left];
    for (int x = width + e.right; x < width + window; ++x) out[x] = in[reflect(x + e.left, span) - e.left];
}

// Rows above and below the extent repeat the bordered rows inside it, reflected.
void borderRows(cv::Mat &level, cv::Size window, const Extent &e) {
    const int height = level.rows, span = height + e.top + e.bottom;
    const size_t bytes = level.step[0];
    uint8_t *start = level.data - window.width * level.elemSize();
    auto copy = [&](int y) {
        std::memcpy(start + y * static_cast<ptrdiff_t>(bytes),
            start + (reflect(y + e.top, span) - e.top) * static_cast<ptrdiff_t>(bytes), bytes);
    };
    for (int y = -window.height; y < -e.top; ++y) copy(y);
    for (int y = height + e.bottom; y < height + window.height; ++y) copy(y);
}

// Zero border of a derivative level: the rows above and below, and both sides of each row.
void zeroDerivativeBorder(cv::Mat &derivatives, cv::Size window) {
    const size_t rowBytes = derivatives.step[0];
    const size_t side = window.width * derivatives.elemSize();
    uint8_t *first = derivatives.data - window.height * rowBytes - side;
    std::memset(first, 0, window.height * rowBytes);
    std::memset(first + (window.height + derivatives.rows) * rowBytes, 0, window.height * rowBytes);
    for (int y = 0; y < derivatives.rows; ++y) {
        uint8_t *row = derivatives.ptr<uint8_t>(y);
        std::memset(row - side, 0, side);
        std::memset(row + derivatives.cols * derivatives.elemSize(), 0, side);
    }
}

// How often a side halves, rounding up, before it is one pixel. No pyramid goes beyond: it ends
// once a side is within the window, which is at least 3 pixels.
int halvings(int side) {
    int count = 0;
    for (; side > 1; side -= side / 2) ++count;
    return count;
}

// Row y of a view, also above or below it (inside its parent buffer).
uint8_t *rowOf(const cv::Mat &image, int y) { return image.data + y * static_cast<ptrdiff_t>(image.step[0]); }

// The neighbours a 3x3 derivative reads at the first and last row or column (reflected; a
// single row or column is its own neighbour).
int before(int i, int length) { return i > 0 ? i - 1 : (length > 1 ? 1 : 0); }
int after(int i, int length) { return i < length - 1 ? i + 1 : (length > 1 ? length - 2 : 0); }

} // namespace

int ImagePyramidBuilder::build(const cv::Mat &image, std::vector<cv::Mat> &levels, cv::Size window, int maxLevel) {
    // OpenCV would loop for ever reflecting a border into an empty image.
    if (image.empty()) CV_Error(cv::Error::StsBadSize, "image pyramid: the image is empty");
    // The level count below is taken from the setting: capped where the pyramid ends anyway.
    maxLevel = std::min(maxLevel, halvings(std::max(image.cols, image.rows)));
    if (image.type() != CV_8UC1 || image.dims != 2 || window.width <= 2 ||
        window.height <= 2 || maxLevel < 0) {
        return cv::buildOpticalFlowPyramid(
            image, levels, window, maxLevel, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    }
    levels.resize(2 * (maxLevel + 1));
    buildLevelZero(image, levels[0], levels[1], window);
    cv::Size size = image.size();
    for (int level = 0;; ++level) {
        size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
        if (size.width <= window.width || size.height <= window.height) {
            levels.resize(2 * (level + 1));
            return level;
        }
        if (level == maxLevel) return maxLevel;
        prepare(levels[2 * level + 2], size, CV_8UC1, window);
        buildDownscaled(levels[2 * level], levels[2 * level + 2], levels[2 * level + 3], window);
    }
}

void ImagePyramidBuilder::buildLevelZero(
    const cv::Mat &image, cv::Mat &level, cv::Mat &derivatives, cv::Size window) {
    // A view with a whole window of parent pixels around it serves as level 0 itself.
    bool borrowed = false;
    if (image.isSubmatrix()) {
        cv::Size whole;
        cv::Point offset;
        image.locateROI(whole, offset);
        borrowed = offset.x >= window.width && offset.y >= window.height &&
                   offset.x + image.cols + window.width <= whole.width &&
                   offset.y + image.rows + window.height <= whole.height;
    }
    const int width = image.cols, height = image.rows;
    prepare(derivatives, image.size(), CV_16SC2, window);
    zeroDerivativeBorder(derivatives, window);
    if (borrowed) {
        level = image;
    } else {
        prepare(level, image.size(), CV_8UC1, window);
    }
    // The copy's border takes what the parent has beyond the view before reflecting.
    const Extent extent = parentExtent(image, window);
    for (int y = -extent.top; y < height + extent.bottom; ++y) {
        if (!borrowed) borderedRow(rowOf(image, y), rowOf(level, y), width, window.width, extent);
        if (y < 0 || y >= height) continue;
        derivativeRow(rowOf(image, before(y, height)), rowOf(image, y), rowOf(image, after(y, height)), width,
            derivatives.ptr<int16_t>(y));
    }
    if (!borrowed) borderRows(level, window, extent);
}

void ImagePyramidBuilder::buildDownscaled(
    const cv::Mat &previous, cv::Mat &level, cv::Mat &derivatives, cv::Size window) {
    const int width = level.cols, height = level.rows;
    prepare(derivatives, level.size(), CV_16SC2, window);
    zeroDerivativeBorder(derivatives, window);
    smoothedStride = width + pyramid_rows::kSlack;
    if (smoothed.size() < 5u * smoothedStride) smoothed.resize(5u * smoothedStride);
    std::fill(std::begin(smoothedRows), std::end(smoothedRows), -1);
    const Extent isolated;
    for (int y = 0; y < height; ++y) {
        // 5x5 binomial kernel [1 4 6 4 1]^2 / 256 around source pixel (2y, 2x), rounded.
        const uint16_t *rows[5];
        for (int i = 0; i < 5; ++i) rows[i] = smoothedRow(previous, reflect(2 * y - 2 + i, previous.rows));
        uint8_t *out = level.ptr<uint8_t>(y);
        pyramid_rows::downscaleColumns(instructions, rows, width, out);
        borderedRow(out, out, width, window.width, isolated);
        if (y > 0) {
            derivativeRow(level.ptr<uint8_t>(before(y - 1, height)), level.ptr<uint8_t>(y - 1), out, width,
                derivatives.ptr<int16_t>(y - 1));
        }
    }
    derivativeRow(level.ptr<uint8_t>(before(height - 1, height)), level.ptr<uint8_t>(height - 1),
        level.ptr<uint8_t>(after(height - 1, height)), width, derivatives.ptr<int16_t>(height - 1));
    borderRows(level, window, isolated);
}

// Horizontal pass of the downscale for one source row: s(2x-2) + 4 s(2x-1) + 6 s(2x) +
// 4 s(2x+1) + s(2x+2), reflected at the ends; kept while the next output rows still need it.
const uint16_t *ImagePyramidBuilder::smoothedRow(const cv::Mat &source, int row) {
    uint16_t *out = smoothed.data() + (row % 5) * smoothedStride;
    if (smoothedRows[row % 5] == row) return out;
    smoothedRows[row % 5] = row;
    const int sourceWidth = source.cols;
    const int width = (sourceWidth + 1) / 2;
    // Two reflected pixels each side, and slack for the vector loads past the end.
    if (paddedRow.size() < static_cast<size_t>(sourceWidth) + 4 + pyramid_rows::kSlack) {
        paddedRow.resize(sourceWidth + 4 + pyramid_rows::kSlack);
    }
    const uint8_t *in = source.ptr<uint8_t>(row);
    uint8_t *padded = paddedRow.data() + 2;
    std::memcpy(padded, in, sourceWidth);
    for (int x : {-2, -1, sourceWidth, sourceWidth + 1}) padded[x] = in[reflect(x, sourceWidth)];
    pyramid_rows::smoothPairs(instructions, paddedRow.data(), width, out);
    return out;
}

// Scharr derivatives of one row, interleaved x, y: the vertical sums 3 a + 10 b + 3 c and
// differences c - a first, then their horizontal difference and 3-10-3 sum.
void ImagePyramidBuilder::derivativeRow(
    const uint8_t *above, const uint8_t *row, const uint8_t *below, int width, int16_t *out) {
    if (verticalSums.size() < static_cast<size_t>(width) + 2) {
        verticalSums.resize(width + 2);
        verticalDifferences.resize(width + 2);
    }
    int16_t *sums = verticalSums.data() + 1;
    int16_t *differences = verticalDifferences.data() + 1;
    pyramid_rows::scharrVertical(instructions, above, row, below, width, sums, differences);
    sums[-1] = sums[before(0, width)];
    differences[-1] = differences[before(0, width)];
    sums[width] = sums[after(width - 1, width)];
    differences[width] = differences[after(width - 1, width)];
    pyramid_rows::scharrHorizontal(instructions, sums, differences, width, out);
}

} // namespace tracker
