/*
 * Tests ImageRemap, which create builds from a source size, an output size and a mapping from each
 * output pixel to a source point, and which remap then applies to a byte buffer of a given channel
 * count and channel width. With interpolation each output byte blends the two-by-two neighbourhood
 * below and right of the point, using integer weights that sum to 255. Without interpolation the
 * upper-left pixel of that neighbourhood is copied. A point whose neighbourhood would leave the
 * source, or that is negative, NaN or infinite, gives zero. The helpers build identity and
 * single-point remaps, and referenceByte restates the weighting so random points can be checked
 * byte for byte.
 */
#include "util/image_remap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using util::ImageRemap;
using Bytes = std::vector<std::uint8_t>;

// The same seed gives the same bytes; each byte is the low eight bits of one generator output.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Output of the same size whose pixel (c, r) reads source point (c, r), so every fraction is zero
// and interpolated and nearest results agree.
std::unique_ptr<ImageRemap> identity(int w, int h) {
    return ImageRemap::create(w, h, w, h, [](int c, int r) { return ImageRemap::Point{float(c), float(r)}; });
}

// Source point -> output byte of a one-byte image, through a 1x1 output.
std::uint8_t sample(const Bytes &source, int w, int h, ImageRemap::Point p, bool interpolate = true) {
    // The single output pixel reads point p. The output starts at 42 so that a byte remap failed
    // to write cannot be mistaken for the zero of an out-of-range point.
    auto remap = ImageRemap::create(w, h, 1, 1, [p](int, int) { return p; });
    std::uint8_t out = 42;
    remap->remap(source.data(), 1, 1, interpolate, &out);
    return out;
}

TEST(ImageRemap, IdentityCopiesAllButTheLastColumnAndRow) {
    const int w = 7, h = 5;
    auto remap = identity(w, h);
    // Pixels of two and four bytes made of 16- or 32-bit channels appear only without
    // interpolation, because interpolating 16-bit channels throws (see ErrorsAreExceptions).
    const struct {
        int channels, bytesPerChannel;
        bool interpolate;
    } cases[] = {{1, 1, true}, {1, 1, false}, {2, 1, true}, {3, 1, true}, {4, 1, true}, {3, 1, false},
        {1, 2, false}, {2, 2, false}, {1, 4, false}};
    for (const auto &c : cases) {
        const int b = c.channels * c.bytesPerChannel;
        SCOPED_TRACE(testing::Message() << b << " bytes, interpolate " << c.interpolate);
        const Bytes source = randomBytes(std::size_t(w) * h * b, 7u + b);
        // Filled with 0xAB so that bytes left unwritten stand out.
        Bytes output(source.size(), 0xAB);
        remap->remap(source.data(), c.channels, c.bytesPerChannel, c.interpolate, output.data());
        for (int r = 0; r < h; ++r) {
            for (int col = 0; col < w; ++col) {
                for (int k = 0; k < b; ++k) {
                    const std::size_t i = (std::size_t(r) * w + col) * b + k;
                    // The last column and row give zero because their right or lower neighbour
                    // lies outside the source; with w = 7 that is column 6, and with h = 5 it is
                    // row 4.
                    const std::uint8_t expected = (col == w - 1 || r == h - 1) ? 0 : source[i];
                    ASSERT_EQ(output[i], expected) << "pixel " << col << "," << r << " byte " << k;
                }
            }
        }
    }
}

TEST(ImageRemap, HalfPixelWeightsGiveTheRemainderToTheLastNeighbour) {
    // Weights 127, 127, 0, 1: output (127 a + 127 b + d) / 255, floored.
    const Bytes source = {0, 255, 0, //
                          0, 0, 255, //
                          0, 0, 0};
    EXPECT_EQ(sample(source, 3, 3, {0.5f, 0.0f}), 127); // a = 0, b = 255, d = 0
    EXPECT_EQ(sample(source, 3, 3, {1.5f, 0.0f}), 128); // (127 * 255 + 255) / 255
    EXPECT_EQ(sample(source, 3, 3, {1.5f, 1.0f}), 127); // a = 0, b = 255, d = 0

    // fx = 0.25, fy = 0.75: weights 47, 15, 143, 50 -> (4700 + 3000 + 7150) / 255 = 58.2.
    EXPECT_EQ(sample({100, 200, 50, 0}, 2, 2, {0.25f, 0.75f}), 58);
    // Without interpolation the upper-left pixel of the neighbourhood.
    EXPECT_EQ(sample({100, 200, 50, 0}, 2, 2, {0.99f, 0.99f}, false), 100);
}

// The fixed-point scheme written out for one output byte.
int referenceByte(const Bytes &source, int w, int h, int b, int k, ImageRemap::Point p) {
    // The comparison is negated so that NaN, which fails every comparison, also counts as outside.
    // The upper bounds drop the last column and row, whose neighbour at x + 1 or y + 1 would fall
    // outside the source. Infinity and 1e30 are rejected here, before the int conversion below.
    if (!(p.x >= 0 && p.y >= 0) || p.x >= w - 1 || p.y >= h - 1) return 0;
    const int x = int(p.x), y = int(p.y);
    const float fx = p.x - x, fy = p.y - y;
    // The first three weights are each truncated. The fourth takes what is left of 255, so the
    // four sum to 255 unless the floor at zero applies.
    const int w0 = int((1 - fx) * (1 - fy) * 255.0f), w1 = int((1 - fy) * fx * 255.0f),
              w2 = int((1 - fx) * fy * 255.0f), w3 = std::max(0, 255 - w0 - w1 - w2);
    auto at = [&](int dx, int dy) { return int(source[((y + dy) * w + x + dx) * b + k]); };
    // All terms are non-negative, so the division floors, and the largest result, 255 * 255 / 255,
    // still fits in a byte.
    return (w0 * at(0, 0) + w1 * at(1, 0) + w2 * at(0, 1) + w3 * at(1, 1)) / 255;
}

TEST(ImageRemap, RandomPointsMatchTheFixedPointFormula) {
    const int w = 37, h = 23, outW = 29, outH = 17; // odd sizes: the grey path works in steps of 4
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coordinate(-2.0f, 40.0f);
    std::vector<ImageRemap::Point> points(outW * outH);
    // The y draw is scaled by h / w, so it runs from about -1.2 to 24.9. Both ranges go below zero
    // and past the last usable column 35 and row 21, so some points give zero.
    for (auto &p : points) p = {coordinate(rng), coordinate(rng) * h / w};
    auto remap = ImageRemap::create(w, h, outW, outH, [&](int c, int r) { return points[r * outW + c]; });
    for (int b = 1; b <= 4; ++b) {
        const Bytes source = randomBytes(std::size_t(w) * h * b, 100u + b);
        Bytes output(std::size_t(outW) * outH * b);
        remap->remap(source.data(), b, 1, true, output.data());
        // Counts points whose first reference byte is zero, which also includes in-range points
        // that happen to read zeros.
        int noSource = 0;
        for (int i = 0; i < outW * outH; ++i) {
            noSource += referenceByte(source, w, h, b, 0, points[i]) == 0;
            for (int k = 0; k < b; ++k) {
                ASSERT_EQ(output[i * b + k], referenceByte(source, w, h, b, k, points[i]))
                    << "pixel " << i << " byte " << k << " of " << b << " at " << points[i].x << "," << points[i].y;
            }
        }
        EXPECT_GT(noSource, 10); // the points cover both kinds of entry
    }
}

TEST(ImageRemap, PointsOutsideTheUsableSourceGiveZero) {
    const int w = 6, h = 4;
    Bytes source(w * h);
    // Values start at 10, so no usable pixel reads zero and a zero output can only mean the point
    // was rejected.
    for (int i = 0; i < w * h; ++i) source[i] = static_cast<std::uint8_t>(10 + i);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        ImageRemap::Point p;
        int expected;
    } cases[] = {
        {{-0.1f, 1.0f}, 0},     // truncation would give column 0
        {{1.0f, -0.1f}, 0},
        {{nan, 1.0f}, 0},
        {{1.0f, nan}, 0},
        {{inf, 1.0f}, 0},
        {{-inf, 1.0f}, 0},
        {{1e30f, 1e30f}, 0},
        {{float(w - 2), 1.0f}, 10 + w + w - 2}, // fx = 0 in the second-to-last column: valid
        {{float(w - 1), 1.0f}, 0},              // last column
        {{1.0f, float(h - 2)}, 10 + (h - 2) * w + 1},
        {{1.0f, float(h - 1)}, 0},              // last row
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sample(source, w, h, c.p), c.expected) << c.p.x << "," << c.p.y;
        // With both fractions zero the first weight is 255 and the others are 0, so interpolation
        // returns the upper-left byte unchanged and both modes must agree. For (4, 1) that is
        // index 1 * 6 + 4 = 10, which holds 20.
        EXPECT_EQ(sample(source, w, h, c.p, false), c.expected) << c.p.x << "," << c.p.y;
    }
}

TEST(ImageRemap, OutputOfAnotherSizeAndWidePixels) {
    const int w = 8, h = 8;
    // Every other pixel of the source, as a 4 x 3 output.
    auto half = ImageRemap::create(w, h, 4, 3, [](int c, int r) { return ImageRemap::Point{2.0f * c, 2.0f * r}; });
    // The largest point, (6, 4) for output (3, 2), stays inside the usable 0..6 by 0..6 area of
    // the 8 x 8 source; pixels are 2, 3 and 4 bytes wide.
    for (const auto &[channels, bytesPerChannel] : {std::pair<int, int>{1, 2}, {3, 1}, {2, 2}}) {
        const int b = channels * bytesPerChannel;
        const Bytes source = randomBytes(std::size_t(w) * h * b, 3);
        Bytes output(std::size_t(4) * 3 * b);
        half->remap(source.data(), channels, bytesPerChannel, false, output.data());
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                for (int k = 0; k < b; ++k) {
                    EXPECT_EQ(output[(r * 4 + c) * b + k], source[((2 * r) * w + 2 * c) * b + k]) << c << "," << r;
                }
            }
        }
    }

    // The largest source the 16-bit table accepts, sampled at its last usable column.
    const int wide = 65535;
    Bytes source(std::size_t(wide) * 2, 0);
    source[wide - 2] = 77;
    // With a height of 2 only row 0 is usable, and column wide - 2 is the last one whose right
    // neighbour exists.
    EXPECT_EQ(sample(source, wide, 2, {float(wide - 2), 0.0f}), 77);
}

TEST(ImageRemap, ErrorsAreExceptions) {
    auto remap = identity(4, 4);
    Bytes source(4 * 4 * 8), output(4 * 4 * 8);
    try {
        remap->remap(source.data(), 1, 2, true, output.data());
        ADD_FAILURE() << "interpolation of 16-bit channels accepted";
    } catch (const std::invalid_argument &e) {
        // rfind with position 0 can only match at the start, so this checks that the message
        // begins with the given prefix.
        EXPECT_EQ(std::string(e.what()).rfind("x:140: ", 0), 0u) << e.what();
    }
    // Rejected pairs include products above 4, a zero factor, and negative pairs whose products, 1
    // and 4, are otherwise accepted sizes.
    for (const auto &[channels, bytesPerChannel] :
        {std::pair<int, int>{5, 1}, {1, 5}, {3, 2}, {0, 1}, {1, 0}, {-1, -1}, {-2, -2}}) {
        try {
            remap->remap(source.data(), channels, bytesPerChannel, false, output.data());
            ADD_FAILURE() << channels << " x " << bytesPerChannel << " accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "unsupported bytes per pixel");
        }
    }
    // Null buffers are rejected when the output has pixels.
    EXPECT_THROW(remap->remap(nullptr, 1, 1, true, output.data()), std::invalid_argument);
    EXPECT_THROW(remap->remap(source.data(), 1, 1, true, nullptr), std::invalid_argument);

    const auto mapping = [](int c, int r) { return ImageRemap::Point{float(c), float(r)}; };
    // An empty Mapping surfaces as std::bad_function_call, the standard exception for calling an
    // empty std::function, not as invalid_argument.
    EXPECT_THROW(ImageRemap::create(4, 4, 4, 4, ImageRemap::Mapping()), std::bad_function_call);
    // 65536 is one past 65535, the largest source side, which is used further down.
    EXPECT_THROW(ImageRemap::create(65536, 4, 4, 4, mapping), std::invalid_argument);
    EXPECT_THROW(ImageRemap::create(4, 65536, 4, 4, mapping), std::invalid_argument);
    EXPECT_THROW(ImageRemap::create(-1, 4, 4, 4, mapping), std::invalid_argument);
    EXPECT_THROW(ImageRemap::create(4, 4, 4, -4, mapping), std::invalid_argument);
    // An empty output needs no pixels.
    EXPECT_NO_THROW(ImageRemap::create(4, 4, 0, 0, mapping)->remap(nullptr, 1, 1, true, nullptr));
}

} // namespace
