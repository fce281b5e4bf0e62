/*
 * Tests the texture renderer, which packs key-frame pictures into a square grid of equal slots
 * inside one atlas image and renders a texture from that atlas. The first picture and the
 * texture-size parameter fix the slot and atlas sizes; later pictures are resized into their slot,
 * and a full grid doubles its side while the atlas keeps its pixels. atlasUV turns a picture's own
 * coordinates into atlas coordinates whose v runs upwards. After addImage and reserveColorCells,
 * beginRendering starts a texture; renderFace blends the views of a face into it and
 * renderVertexColors writes small colour cells into unused slots, after which texture() returns
 * the result.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "caller_bitmap.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/texture_renderer.hpp"
#include "util/bitmap.hpp"

namespace {

using reconstruction::FaceView;
using reconstruction::TextureRenderer;

// Builds a uniform picture; the scalar is read red first, and the atlas stores pixels blue first,
// so {10, 20, 30} reads back as (30, 20, 10).
std::unique_ptr<util::Bitmap> rendererImage(int width, int height, const cv::Scalar &rgb, int channels = 3) {
    cv::Mat mat(height, width, CV_8UC(channels), rgb);
    auto bitmap = util::Bitmap::createLike(mat);
    mat.copyTo(bitmap->getMat());
    return bitmap;
}

// Each test builds its renderer from the fixture's own parameters, changing only the texture size
// before create.
struct RendererFixture : ::testing::Test {
    std::unique_ptr<TextureRenderer> make(int textureSize) {
        parameters.slam.reconstructionTextureSize = textureSize;
        return TextureRenderer::create(parameters);
    }
    odometry::Parameters parameters;
};

using TextureAtlas = RendererFixture;

// Full-size 640 x 480 slots fit 12 per side within 8192 (12 * 640 = 7680, while 13 * 640 = 8320 is
// too wide), so the grid side is 12 and the atlas is 7680 x 5760.
TEST_F(TextureAtlas, GridDoublesWhenFullAndKeepsSlotPlaces) {
    auto renderer = make(8192);
    const auto image = rendererImage(640, 480, {10, 20, 30});
    renderer->addImage(1, *image);
    EXPECT_EQ(renderer->gridSide(), 12);
    EXPECT_EQ(renderer->atlas().rows, 5760);
    EXPECT_EQ(renderer->atlas().cols, 7680);
    // Red first in, blue first in the atlas.
    EXPECT_EQ(renderer->atlas().at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));
    // Ids 2 to 144 fill the remaining 143 slots of the 12 x 12 grid without growing it.
    for (int id = 2; id <= 144; ++id) renderer->addImage(id, *image);
    EXPECT_EQ(renderer->gridSide(), 12);
    const auto marked = rendererImage(640, 480, {200, 100, 50});
    renderer->addImage(145, *marked);
    // The 145th picture doubles the side to 24: slots halve to 320 x 240 and the atlas stays the
    // same size.
    EXPECT_EQ(renderer->gridSide(), 24);
    EXPECT_EQ(renderer->atlas().size(), cv::Size(7680, 5760));
    EXPECT_EQ(renderer->slotOf(145), 144);
    // The old 144 slots keep the top-left quarter; new slots 144 to 287 fill the top-right quarter
    // from column 12, and slot 288 starts the bottom-left one.
    EXPECT_EQ(renderer->gridPosition(144), (std::array<int, 2>{12, 0}));
    EXPECT_EQ(renderer->gridPosition(288), (std::array<int, 2>{0, 12}));
    // Slot 0 kept its place at half size; slot 144 holds the new image.
    EXPECT_EQ(renderer->atlas().at<cv::Vec3b>(239, 319), cv::Vec3b(30, 20, 10));
    // Column 12 * 320 + 5 lies inside slot 144, which holds the 145th picture.
    EXPECT_EQ(renderer->atlas().at<cv::Vec3b>(0, 12 * 320 + 5), cv::Vec3b(50, 100, 200));
    // The quarters the old grid does not reach are empty.
    EXPECT_EQ(renderer->atlas().at<cv::Vec3b>(5000, 7000), cv::Vec3b(0, 0, 0));
}

TEST_F(TextureAtlas, AtlasCoordinates) {
    // 4 slots of 100 x 100 per side.
    auto renderer = make(400);
    const auto image = rendererImage(100, 100, {1, 2, 3});
    renderer->addImage(7, *image);
    renderer->addImage(8, *image);
    EXPECT_EQ(renderer->gridSide(), 4);
    // Id 0 gives the atlas origin whatever coordinates are passed, while an id never added (9)
    // throws.
    EXPECT_EQ(renderer->atlasUV(0, {0.3f, 0.7f}), (TextureRenderer::UV{0.0f, 0.0f}));
    // Id 8 sits in slot 1, grid (1, 0): u = (1 + 0.5) / 4 = 0.375 and v = 1 - (0 + 0.5) / 4 =
    // 0.875.
    const auto uv = renderer->atlasUV(8, {0.5f, 0.5f});
    EXPECT_FLOAT_EQ(uv[0], 0.375f);
    EXPECT_FLOAT_EQ(uv[1], 0.875f);
    EXPECT_THROW(renderer->atlasUV(9, {0.5f, 0.5f}), std::out_of_range);
    // A released slot is reused before a new one.
    renderer->removeImage(7);
    // Removing an id that was never added does not throw.
    renderer->removeImage(42);
    // Slot 0, freed by id 7, is taken before unused slot 2.
    renderer->addImage(9, *image);
    EXPECT_EQ(renderer->slotOf(9), 0);
}

TEST_F(TextureAtlas, FirstImageSizesAndOtherSizesResizedIntoTheirSlot) {
    auto equal = make(640);
    // A 640 x 480 picture at a texture size of 640 fills a grid of one slot unchanged.
    equal->addImage(1, *rendererImage(640, 480, {0, 0, 0}));
    EXPECT_EQ(equal->gridSide(), 1);
    EXPECT_EQ(equal->atlas().size(), cv::Size(640, 480));

    auto larger = make(320);
    // At a texture size of 320 the same picture shrinks to 320 x 240, keeping its aspect ratio.
    larger->addImage(1, *rendererImage(640, 480, {0, 0, 0}));
    EXPECT_EQ(larger->gridSide(), 1);
    EXPECT_EQ(larger->atlas().size(), cv::Size(320, 240));

    auto mixed = make(400);
    // The 100 x 100 first picture sets the slot size, giving four slots per side at 400.
    mixed->addImage(1, *rendererImage(100, 100, {0, 0, 0}));
    // Grey and four-channel images of another size fill exactly their slot.
    mixed->addImage(2, *rendererImage(37, 61, {90, 0, 0}, 1));
    mixed->addImage(3, *rendererImage(250, 150, {10, 20, 30, 255}, 4));
    const cv::Mat &atlas = mixed->atlas();
    // The grey 37 x 61 picture is stretched over all of slot 1, columns 100 to 199 and rows 0 to
    // 99, with its level copied into all three channels.
    EXPECT_EQ(atlas.at<cv::Vec3b>(0, 100), cv::Vec3b(90, 90, 90));
    EXPECT_EQ(atlas.at<cv::Vec3b>(99, 199), cv::Vec3b(90, 90, 90));
    // The four-channel 250 x 150 picture fills slot 2 and loses its alpha.
    EXPECT_EQ(atlas.at<cv::Vec3b>(99, 299), cv::Vec3b(30, 20, 10));
    // Column 300 belongs to unused slot 3 and row 100 to the second grid row: both stay black.
    EXPECT_EQ(atlas.at<cv::Vec3b>(0, 300), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(atlas.at<cv::Vec3b>(100, 100), cv::Vec3b(0, 0, 0));
}

TEST_F(TextureAtlas, ImagesKeepTheirColoursWhateverTheirChannelOrder) {
    using murvex::ColorFormat;
    struct Case {
        ColorFormat format;
        cv::Mat pixels; // red 200, green 100, blue 50 in the format's order
    };
    for (const Case &c : {Case{ColorFormat::RGB, cv::Mat(10, 10, CV_8UC3, cv::Scalar(200, 100, 50))},
             Case{ColorFormat::BGR, cv::Mat(10, 10, CV_8UC3, cv::Scalar(50, 100, 200))},
             Case{ColorFormat::RGBA, cv::Mat(10, 10, CV_8UC4, cv::Scalar(200, 100, 50, 255))},
             Case{ColorFormat::BGRA, cv::Mat(10, 10, CV_8UC4, cv::Scalar(50, 100, 200, 255))}}) {
        SCOPED_TRACE(static_cast<int>(c.format));
        auto renderer = make(400);
        renderer->addImage(1, box_scene::CallerBitmap(c.pixels, c.format));
        // Every format gives red 200, green 100, blue 50, stored blue first.
        EXPECT_EQ(renderer->atlas().at<cv::Vec3b>(9, 9), cv::Vec3b(50, 100, 200));
    }
}

// Once the grid outgrows the atlas's pixels (the 5th picture for the smallest texture size, or
// for a first picture one pixel high), every picture still lands where its atlas coordinates
// point, on a pixel it shares with its neighbours; the atlas keeps its size.
TEST_F(TextureAtlas, SlotsBelowOnePixelKeepOne) {
    struct Case {
        int textureSize;
        cv::Size image;
        cv::Size atlas;
    };
    // The atlas never drops below two pixels per side: 640 x 400 shrunk to a size of 2 gives 2 x
    // 2, and a 5000 x 1 picture gives 5000 x 2.
    for (const Case &c : {Case{2, {640, 400}, {2, 2}}, Case{8192, {5000, 1}, {5000, 2}}}) {
        SCOPED_TRACE(testing::Message() << c.image << " at " << c.textureSize);
        auto renderer = make(c.textureSize);
        testing::internal::CaptureStderr();
        for (int id = 1; id <= 20; ++id) {
            SCOPED_TRACE(id);
            const std::uint8_t grey = static_cast<std::uint8_t>(10 * id);
            ASSERT_NO_THROW(renderer->addImage(id, *rendererImage(c.image.width, c.image.height, {grey, grey, grey})));
            const cv::Mat &atlas = renderer->atlas();
            ASSERT_EQ(atlas.size(), c.atlas);
            const auto uv = renderer->atlasUV(id, {0.5f, 0.5f});
            // Turns the atlas coordinate of the picture's centre back into a pixel, flipping v
            // into a row.
            const cv::Point pixel(static_cast<int>(uv[0] * static_cast<float>(atlas.cols)),
                static_cast<int>((1.0f - uv[1]) * static_cast<float>(atlas.rows)));
            EXPECT_EQ(atlas.at<cv::Vec3b>(pixel), cv::Vec3b(grey, grey, grey)) << pixel;
        }
        // Sides double at the 2nd, 5th and 17th pictures, so 20 pictures end with a side of 8.
        EXPECT_EQ(renderer->gridSide(), 8);
        const std::string warnings = testing::internal::GetCapturedStderr();
        const std::string shared = "pixels is full: further key-frame images share its pixels\n";
        // The warning must end the captured output, so its last occurrence is at the very end.
        EXPECT_EQ(warnings.find(shared), warnings.size() - shared.size()) << warnings;
        EXPECT_EQ(warnings.find(shared), warnings.rfind(shared)) << "warned once";
    }
}

TEST_F(TextureAtlas, TwoChannelImageIsRefused) {
    auto renderer = make(400);
    try {
        // A two-channel picture fails with this exact message.
        renderer->addImage(1, *rendererImage(10, 10, {1, 2}, 2));
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Murvex invalid channels");
    }
}

using TextureColorCells = RendererFixture;

// One vertex-colour cell of a red, a green and a blue corner.
TextureRenderer::TriangleUV renderThreeColourCell(TextureRenderer &renderer) {
    // Corners are given red first: red, green and blue.
    FaceView view;
    view.vertexColor = true;
    view.rgb = {{{200, 0, 0}, {0, 100, 0}, {0, 0, 50}}};
    return renderer.renderVertexColors(view);
}

TEST_F(TextureColorCells, FirstCellIsCellOneAndSamplesGiveTheVertexColours) {
    auto renderer = make(400);
    const auto image = rendererImage(100, 100, {0, 0, 0});
    renderer->addImage(1, *image);
    renderer->beginRendering();
    const auto uv = renderThreeColourCell(*renderer);
    // Slot 1 is the first never-used slot (grid (1, 0)); cell 1 starts at column 100 + 2.
    const cv::Mat &texture = renderer->texture();
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 102), cv::Vec3b(0, 0, 200));
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 103), cv::Vec3b(0, 100, 0));
    EXPECT_EQ(texture.at<cv::Vec3b>(1, 102), cv::Vec3b(50, 0, 0));
    EXPECT_EQ(texture.at<cv::Vec3b>(1, 103), cv::Vec3b(25, 50, 0));
    // Each corner's coordinate points at its pixel's centre, so u = (102 + 0.5) / 400, and v
    // counts from the bottom: 1 - 0.5 / 400 for row 0.
    EXPECT_FLOAT_EQ(uv[0][0], 102.5f / 400.0f);
    EXPECT_FLOAT_EQ(uv[0][1], 1.0f - 0.5f / 400.0f);
    EXPECT_FLOAT_EQ(uv[2][0], 102.5f / 400.0f);
    EXPECT_FLOAT_EQ(uv[2][1], 1.0f - 1.5f / 400.0f);
}

TEST_F(TextureColorCells, CellsNeverOverwriteEachOther) {
    // One slot of 16 x 16, taken by the image: the grid must double to make room.
    auto renderer = make(16);
    // A 16 x 16 first picture at a size of 16 takes the only slot of a one-slot grid.
    renderer->addImage(1, *rendererImage(16, 16, {0, 0, 0}));
    constexpr int kCells = 40;
    renderer->reserveColorCells(kCells);
    // Reserving 40 cells doubles the side to 2, shrinking slot 0 to 8 x 8.
    EXPECT_EQ(renderer->gridSide(), 2);
    renderer->beginRendering();
    std::vector<cv::Point> corners;
    for (int i = 0; i < kCells; ++i) {
        FaceView view;
        view.vertexColor = true;
        const auto uv = renderer->renderVertexColors(view);
        // Converts the cell's first corner to a pixel, so cells can be compared by their top-left
        // corner.
        const cv::Point p(static_cast<int>(uv[0][0] * 16), static_cast<int>((1 - uv[0][1]) * 16));
        // Slot 0 (the image) stays clear of cells.
        ASSERT_FALSE(p.x < 8 && p.y < 8) << "cell " << i;
        for (const auto &q : corners) ASSERT_NE(p, q) << "cell " << i;
        corners.push_back(p);
    }
}

TEST_F(TextureColorCells, SmallestTextureSizeStillHoldsOneCell) {
    // 640 x 400 shrunk to a texture size of 2 would be 2 x 1: no row for the cell's second line.
    auto renderer = make(2);
    renderer->addImage(1, *rendererImage(640, 400, {0, 0, 0}));
    // The two-pixel minimum gives the cell a second row: corner 2 at (1, 0) and the averaged pixel
    // at (1, 1).
    EXPECT_EQ(renderer->atlas().size(), cv::Size(2, 2));
    renderer->reserveColorCells(1);
    renderer->beginRendering();
    renderThreeColourCell(*renderer);
    const cv::Mat &texture = renderer->texture();
    ASSERT_EQ(texture.size(), cv::Size(2, 2));
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 200));
    EXPECT_EQ(texture.at<cv::Vec3b>(1, 0), cv::Vec3b(50, 0, 0));
    EXPECT_EQ(texture.at<cv::Vec3b>(1, 1), cv::Vec3b(25, 50, 0));
}

// A first picture one pixel high or wide, shrunk or not, still gives the atlas room for a cell:
// every pixel the cell writes lies inside the texture.
TEST_F(TextureColorCells, OnePixelSidesStillHoldACellInsideTheTexture) {
    struct Case {
        int textureSize;
        cv::Size image;
        cv::Size atlas;
    };
    // Each one-pixel side is raised to 2; a 1 x 1 picture at a size of 16 yields a 16 x 16 atlas.
    for (const Case &c : {Case{8192, {5000, 1}, {5000, 2}}, Case{8192, {1, 5000}, {2, 5000}}, Case{16, {1, 1}, {16, 16}},
             Case{100, {640, 1}, {100, 2}}}) {
        SCOPED_TRACE(testing::Message() << c.image << " at " << c.textureSize);
        auto renderer = make(c.textureSize);
        renderer->addImage(1, *rendererImage(c.image.width, c.image.height, {0, 0, 0}));
        EXPECT_EQ(renderer->atlas().size(), c.atlas);
        renderer->reserveColorCells(1);
        renderer->beginRendering();
        const auto uv = renderThreeColourCell(*renderer);
        const cv::Mat &texture = renderer->texture();
        const auto pixelOf = [&](const TextureRenderer::UV &q) {
            // Floors the scaled coordinates so a pixel centre maps to its own pixel and v is
            // flipped into a row.
            return cv::Point(static_cast<int>(std::floor(q[0] * static_cast<float>(texture.cols))),
                static_cast<int>(std::floor((1.0f - q[1]) * static_cast<float>(texture.rows))));
        };
        const cv::Rect inside(0, 0, texture.cols, texture.rows);
        // The fourth pixel of the cell lies one down and right of the first.
        const cv::Point first = pixelOf(uv[0]);
        // All four written pixels must fall inside the texture, including the averaged one below
        // and right of the first.
        for (const cv::Point &p : {first, pixelOf(uv[1]), pixelOf(uv[2]), first + cv::Point(1, 1)}) {
            ASSERT_TRUE(inside.contains(p)) << p;
        }
        EXPECT_EQ(texture.at<cv::Vec3b>(pixelOf(uv[0])), cv::Vec3b(0, 0, 200));
        EXPECT_EQ(texture.at<cv::Vec3b>(pixelOf(uv[1])), cv::Vec3b(0, 100, 0));
        EXPECT_EQ(texture.at<cv::Vec3b>(pixelOf(uv[2])), cv::Vec3b(50, 0, 0));
        EXPECT_EQ(texture.at<cv::Vec3b>(first + cv::Point(1, 1)), cv::Vec3b(25, 50, 0));
    }
}

using TextureFaces = RendererFixture;

TEST_F(TextureFaces, BlendIsTheWeightedMeanInsideTheTriangleOnly) {
    auto renderer = make(400);
    renderer->addImage(1, *rendererImage(100, 100, {200, 0, 0}));
    renderer->addImage(2, *rendererImage(100, 100, {0, 100, 0}));
    renderer->beginRendering();
    FaceView first;
    first.keyFrameId = 1;
    // In slot 0 these corners are pixels (10, 10), (90, 10) and (10, 90), the half above the line
    // x + y = 100.
    first.uv = {{{0.1f, 0.9f}, {0.9f, 0.9f}, {0.1f, 0.1f}}};
    FaceView second = first;
    second.keyFrameId = 2;
    first.score = 0.75f;
    second.score = 0.25f;
    // The face is written into the first view's slot, here slot 0.
    renderer->renderFace(first, {first, second});
    const cv::Mat &texture = renderer->texture();
    // Inside the triangle of slot 0: 0.75 red + 0.25 green; outside: slot 0 as it was.
    EXPECT_EQ(texture.at<cv::Vec3b>(30, 30), cv::Vec3b(0, 25, 150));
    EXPECT_EQ(texture.at<cv::Vec3b>(80, 80), cv::Vec3b(0, 0, 200));
    // The atlas itself is untouched.
    EXPECT_EQ(renderer->atlas().at<cv::Vec3b>(30, 30), cv::Vec3b(0, 0, 200));

    // A single view with score 1 copies its own image.
    second.score = 1.0f;
    // Only green contributes, at full weight, so slot 0 becomes green inside the triangle.
    renderer->renderFace(first, {second});
    EXPECT_EQ(texture.at<cv::Vec3b>(30, 30), cv::Vec3b(0, 100, 0));
}

TEST_F(TextureFaces, PublishedTextureIsNotOverwrittenByTheNextRendering) {
    auto renderer = make(400);
    renderer->addImage(1, *rendererImage(100, 100, {200, 0, 0}));
    renderer->beginRendering();
    // Copying a cv::Mat header shares its pixels, so this copy sees any later writes to the same
    // buffer.
    const cv::Mat published = renderer->texture();
    const uchar *pixels = published.data;
    // Here the second picture under id 1 is placed in slot 1.
    renderer->addImage(1, *rendererImage(100, 100, {0, 0, 9}));
    renderer->beginRendering();
    EXPECT_EQ(published.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 200));
    EXPECT_EQ(published.at<cv::Vec3b>(0, 100), cv::Vec3b(0, 0, 0));
    // The next rendering draws into a fresh buffer, so the published texture keeps its old pixels.
    EXPECT_NE(renderer->texture().data, pixels);
    EXPECT_EQ(renderer->texture().at<cv::Vec3b>(0, 100), cv::Vec3b(9, 0, 0));
}

} // namespace
