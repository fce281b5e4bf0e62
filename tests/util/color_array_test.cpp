/*
 * Tests a colour store that keeps one byte per channel: one channel for grey entries and three for
 * RGB. The first add sets the channel count and clear resets it. Bytes read back through getRgb,
 * where a grey byte is repeated three times, or through getFloat as byte/255. Float input is
 * truncated and clamped on the way in, and reads past the end throw std::out_of_range.
 */
#include "util/color_array.hpp"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using util::ColorArray;
using Rgb = std::array<std::uint8_t, 3>;

Rgb rgbAt(const ColorArray &colors, std::size_t i) {
    // Prefilled so that a read which writes nothing leaves 1, 2, 3 behind, as the last test relies
    // on.
    Rgb out{1, 2, 3};
    colors.getRgb(out.data(), i);
    return out;
}

void expectOutOfRange(const std::function<void()> &call) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

TEST(ColorArray, GreyStore) {
    ColorArray colors;
    EXPECT_EQ(colors.size(), 0u);
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(colors.channels(), 0);

    colors.addGray(200);
    colors.addGray(10);
    EXPECT_EQ(colors.channels(), 1);
    EXPECT_EQ(colors.size(), 2u);
    EXPECT_FALSE(colors.empty());
    EXPECT_EQ(rgbAt(colors, 1), (Rgb{10, 10, 10}));
    const auto f = colors.getFloat(0);
    for (float v : f) EXPECT_FLOAT_EQ(v, 200.0f / 255.0f);
    expectOutOfRange([&] { rgbAt(colors, 2); });
    // The cast wraps to the largest index, which must still throw.
    expectOutOfRange([&] { colors.getFloat(static_cast<std::size_t>(-1)); });
}

TEST(ColorArray, FloatsAreTruncatedAndClamped) {
    const float nan = std::nanf("");
    // Each stored byte is the input times 255, truncated and clamped to 0..255: 0.5 gives 127.5 →
    // 127, 0.999 gives 254.745 → 254, and NaN gives 0.
    const struct {
        std::array<float, 3> in;
        Rgb stored;
    } cases[] = {
        {{1.0f, 0.5f, -0.2f}, {255, 127, 0}},
        {{1.5f, 0.999f, 0.0f}, {255, 254, 0}},
        {{nan, 1e30f, -1e30f}, {0, 255, 0}},
    };
    for (const auto &c : cases) {
        ColorArray colors;
        colors.addRgbFloat(c.in.data());
        EXPECT_EQ(colors.channels(), 3);
        EXPECT_EQ(rgbAt(colors, 0), c.stored) << c.in[0] << " " << c.in[1] << " " << c.in[2];
    }
}

TEST(ColorArray, RgbStoreAndKindChanges) {
    ColorArray colors;
    colors.addGray(9);
    colors.clear();
    EXPECT_TRUE(colors.empty());
    const std::uint8_t red[3] = {250, 20, 30};
    colors.addRgb(red);
    EXPECT_EQ(colors.channels(), 3);
    EXPECT_EQ(colors.size(), 1u);
    EXPECT_EQ(rgbAt(colors, 0), (Rgb{250, 20, 30}));
    const auto f = colors.getFloat(0);
    EXPECT_FLOAT_EQ(f[1], 20.0f / 255.0f);
    expectOutOfRange([&] { rgbAt(colors, 1); });

    // Mixing kinds is not refused: a grey store that got one RGB colour holds 3 more bytes.
    ColorArray mixed;
    mixed.addGray(1);
    mixed.addRgb(red);
    EXPECT_EQ(mixed.size(), 4u);
    // Entry 3 is red's last byte, 30, read as grey because the store keeps one channel.
    EXPECT_EQ(rgbAt(mixed, 3), (Rgb{30, 30, 30}));
}

TEST(ColorArray, StoreWithoutKindLeavesOutputAlone) {
    ColorArray colors;
    EXPECT_EQ(rgbAt(colors, 0), (Rgb{1, 2, 3}));
    EXPECT_EQ(colors.getFloat(5), (std::array<float, 3>{0, 0, 0}));
}

} // namespace
