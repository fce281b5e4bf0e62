/*
 * Tests the visualization helper's image builders: a mosaic of a frame set's frames, two bitmaps
 * composed by layout, depth shown as grey, colour beside depth, and a copied bitmap. Each source
 * image is filled with one value, so reading a single pixel of the output tells which source
 * landed there. Every test checks the record's image size and pixel type and its list of
 * rectangles, one per source, giving where that source sits in the output. After drawing,
 * createRenderTarget is expected to follow the size of the latest output; before any drawing the
 * death test expects an abort with a fixed message.
 */
#include "api/visualization_helper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "parameters/parameters.hpp"
#include "util/bitmap.hpp"

namespace {

using api_visualization_helpers::VisualizationHelper;

// Returns a bitmap of the given size and OpenCV type with every channel set to `value`: the bitmap
// is created like the local matrix and then the matrix's pixels are copied into it.
std::shared_ptr<util::Bitmap> filled(int width, int height, int type, double value) {
    cv::Mat mat(height, width, type, cv::Scalar::all(value));
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(mat);
    mat.copyTo(bitmap->getMat());
    return bitmap;
}

// A frame set of `sizes.size()` frames; frame i is grey with value 10 * (i + 1).
std::shared_ptr<tracker::FrameSet> frameSet(const std::vector<cv::Size> &sizes,
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create()) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        tracker::Frame &frame = *set->frames[i];
        frame.setWidth(sizes[i].width);
        frame.setHeight(sizes[i].height);
        frame.bitmap = filled(sizes[i].width, sizes[i].height, CV_8UC1, 10.0 * (i + 1));
    }
    // One identity 4x4 matrix per frame, so the config is updated with exactly as many poses as
    // the set has frames before it is attached.
    config->update(*set, std::vector<Eigen::Matrix4d>(sizes.size(), Eigen::Matrix4d::Identity()), {}, {});
    set->config = config;
    return set;
}

// OpenCV's at() takes the row first, so the arguments are swapped here; it reads three 8-bit
// channels, so it only suits CV_8UC3 images.
cv::Vec3b at(const cv::Mat &image, int x, int y) { return image.at<cv::Vec3b>(y, x); }

TEST(VisualizationHelperTest, MosaicPlacesFramesInTheirGridCells) {
    struct Case {
        size_t frames;
        cv::Size image;
    };
    // 640 x 400 frames: columns x rows of the grid times the cell size.
    const Case cases[] = {{1, {640, 400}}, {2, {1280, 400}}, {3, {1280, 800}}, {4, {1280, 800}},
        {5, {1920, 800}}, {6, {1920, 800}}, {7, {1920, 1200}}, {9, {1920, 1200}}};
    // Grid cell of frame i, in frame order: a 2 x 2 block fills first, then a third column, then a
    // third row. For example, 5 frames put frame 4 at cell (2, 0), x = 1280, so the image is 3
    // columns x 2 rows of 640 x 400, that is 1920 x 800.
    const cv::Point cells[9] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}};
    odometry::Parameters parameters;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames);
        // A fresh helper per case, so the render target checked below reflects this case's mosaic
        // only.
        auto helper = VisualizationHelper::create(parameters, 0, 0);
        auto record = helper->visualizeFrameSet(*frameSet(std::vector<cv::Size>(c.frames, {640, 400})));
        EXPECT_EQ(record->image.size(), c.image);
        EXPECT_EQ(record->image.type(), CV_8UC3);
        ASSERT_EQ(record->rects.size(), c.frames);
        for (size_t i = 0; i < c.frames; ++i) {
            const cv::Rect expected(cells[i].x * 640, cells[i].y * 400, 640, 400);
            EXPECT_EQ(record->rects[i], expected);
            const uchar grey = static_cast<uchar>(10 * (i + 1));
            // Five pixels inside each cell, the single grey channel must appear in all three
            // output channels with that frame's value 10 * (i + 1).
            EXPECT_EQ(at(record->image, expected.x + 5, expected.y + 5), cv::Vec3b(grey, grey, grey));
        }
        EXPECT_EQ(helper->createRenderTarget()->getWidth(), c.image.width);
    }
}

TEST(VisualizationHelperTest, MosaicCellsTakeTheLargestFrameAndConvertEveryKindOfImage) {
    odometry::Parameters parameters;
    auto helper = VisualizationHelper::create(parameters, 0, 0);
    // The largest width (640, frame 1) and the largest height (400, frame 2) set the cell size;
    // three frames fill a 2 x 2 grid of those cells, giving 1280 x 800.
    auto set = frameSet({{320, 200}, {640, 100}, {100, 400}});
    set->frames[1]->bitmap = filled(640, 100, CV_8UC4, 77); // alpha dropped
    set->frames[2]->bitmap.reset();
    set->frames[2]->depthBitmap = filled(100, 400, CV_16UC1, 1000); // saturated into 8 bits
    auto record = helper->visualizeFrameSet(*set);
    EXPECT_EQ(record->image.size(), cv::Size(1280, 800));
    // The rectangle keeps the full cell size even though frame 2 is only 100 x 400.
    EXPECT_EQ(record->rects[2], cv::Rect(0, 400, 640, 400));
    EXPECT_EQ(at(record->image, 10, 10), cv::Vec3b(10, 10, 10));
    EXPECT_EQ(at(record->image, 330, 10), cv::Vec3b(0, 0, 0)); // outside the smaller first frame
    EXPECT_EQ(at(record->image, 650, 10), cv::Vec3b(77, 77, 77));
    // Frame 2 has no bitmap, only the depth bitmap, and its saturated depth shows as white inside
    // cell (0, 1).
    EXPECT_EQ(at(record->image, 10, 410), cv::Vec3b(255, 255, 255));
}

TEST(VisualizationHelperTest, MosaicRefusesEmptyAndOversizedFrameSets) {
    odometry::Parameters parameters;
    auto helper = VisualizationHelper::create(parameters, 0, 0);
    tracker::FrameSet empty;
    empty.config = tracker::FrameSetConfig::create();
    // Ten frames exceed the nine cells of the 3 x 3 grid, the largest case the first test accepts.
    EXPECT_THROW(helper->visualizeFrameSet(empty), std::out_of_range);
    EXPECT_THROW(helper->visualizeFrameSet(*frameSet(std::vector<cv::Size>(10, {8, 8}))), std::out_of_range);
}

TEST(VisualizationHelperTest, ComposeFollowsTheLayoutModuloFour) {
    struct Case {
        int layout;
        cv::Size image;
        cv::Rect a, b;
        cv::Point aPixel; // where a's pixels land
    };
    const int w = 320, h = 200;
    // The layout is taken modulo four, with negatives wrapping: 5 acts as 1 and -1 acts as 3.
    // Layouts 0 and 2 put the images side by side and 1 and 3 stack them; in layouts 1 and 2 the
    // second image comes first, so a's rectangle moves to the right or to the bottom.
    const Case cases[] = {
        {0, {2 * w, h}, {0, 0, w, h}, {w, 0, w, h}, {0, 0}},
        {1, {w, 2 * h}, {0, h, w, h}, {0, 0, w, h}, {0, h}},
        {2, {2 * w, h}, {w, 0, w, h}, {0, 0, w, h}, {w, 0}},
        {3, {w, 2 * h}, {0, 0, w, h}, {0, h, w, h}, {0, 0}},
        {5, {w, 2 * h}, {0, h, w, h}, {0, 0, w, h}, {0, h}},
        {-1, {w, 2 * h}, {0, 0, w, h}, {0, h, w, h}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout);
        odometry::Parameters parameters;
        parameters.odometry.visualizationLayout = c.layout;
        auto helper = VisualizationHelper::create(parameters, w, h);
        // a is filled with 40 and b with 200, so the pixel check below tells them apart.
        auto record = helper->composeBitmaps(filled(w, h, CV_8UC3, 40), filled(w, h, CV_8UC3, 200));
        EXPECT_EQ(record->image.size(), c.image);
        ASSERT_EQ(record->rects.size(), 2u);
        EXPECT_EQ(record->rects[0], c.a);
        EXPECT_EQ(record->rects[1], c.b);
        EXPECT_EQ(at(record->image, c.aPixel.x + 1, c.aPixel.y + 1), cv::Vec3b(40, 40, 40));
        // The render target's height follows the composed image: 200 for side by side, 400 when
        // stacked.
        EXPECT_EQ(helper->createRenderTarget()->getHeight(), c.image.height);
    }
}

TEST(VisualizationHelperTest, ComposeRefusesImagesThatDoNotLineUp) {
    odometry::Parameters parameters;
    auto helper = VisualizationHelper::create(parameters, 320, 200);
    // Heights 200 and 100 cannot share one row of the composed image.
    EXPECT_THROW(helper->composeBitmaps(filled(320, 200, CV_8UC3, 0), filled(320, 100, CV_8UC3, 0)),
        std::invalid_argument);
    parameters.odometry.visualizationLayout = 1;
    EXPECT_THROW(helper->composeBitmaps(filled(320, 200, CV_8UC3, 0), filled(160, 200, CV_8UC3, 0)),
        std::invalid_argument);
}

TEST(VisualizationHelperTest, DepthBecomesGreyAtSixtyFourPerMetreWithSaturation) {
    odometry::Parameters parameters;
    parameters.odometry.visualizationColor = false;
    auto helper = VisualizationHelper::create(parameters, 5, 1);
    cv::Mat_<std::uint16_t> depth(1, 5);
    // With a scale of 0.001 the values are 0, 1, 2, 4 and 65.535 metres; at 64 grey levels per
    // metre they map to 0, 64, 128, 256 and about 4194. The last two saturate to 255.
    depth << 0, 1000, 2000, 4000, 65535;
    auto record = helper->visualizeDepth(depth, 0.001, true, {}, {});
    ASSERT_EQ(record->image.size(), cv::Size(5, 1));
    const uchar expected[] = {0, 64, 128, 255, 255};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(at(record->image, x, 0)[0], expected[x]) << x;
    // With colour off a single panel is drawn, so there is one rectangle covering the whole image.
    EXPECT_EQ(record->rects, std::vector<cv::Rect>{cv::Rect(0, 0, 5, 1)});
}

TEST(VisualizationHelperTest, LargerDepthIsCroppedWithOneWarning) {
    odometry::Parameters parameters;
    auto helper = VisualizationHelper::create(parameters, 320, 200);
    cv::Mat_<std::uint16_t> depth(480, 640, std::uint16_t(2000));
    // Only the top-left 320 x 200 region the crop keeps is at 1 m (grey 64); the rest is at 2 m
    // (grey 128). Reading 64 at the crop's corner (319, 199) therefore shows the image was cropped
    // and not scaled.
    depth(cv::Rect(0, 0, 320, 200)).setTo(1000);
    testing::internal::CaptureStderr();
    auto first = helper->visualizeDepth(depth, 0.001, true, {}, {});
    auto second = helper->visualizeDepth(depth, 0.001, false, {}, {});
    const std::string printed = testing::internal::GetCapturedStderr();
    // Two calls with an oversized image print the warning exactly once.
    EXPECT_EQ(printed, "Murvex WARN: NOTE: depth image is cropped in visualization\n");
    // Colour on: the grey view left of the black depth panel.
    ASSERT_EQ(first->image.size(), cv::Size(640, 200));
    EXPECT_EQ(at(first->image, 319, 199), cv::Vec3b(64, 64, 64));
    EXPECT_EQ(at(first->image, 320, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(first->rects, (std::vector<cv::Rect>{{0, 0, 320, 200}, {320, 0, 320, 200}}));
    EXPECT_EQ(second->image.size(), cv::Size(640, 200));

    // A smaller depth image fills the top-left; the rest stays black, and nothing is printed.
    testing::internal::CaptureStderr();
    // A 100 x 50 view fits inside the 320 x 200 panel, so nothing is cropped and no warning is
    // printed.
    auto small = helper->visualizeDepth(depth(cv::Rect(0, 0, 100, 50)), 0.001, false, {}, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(at(small->image, 99, 49), cv::Vec3b(64, 64, 64));
    // x = 100 is the first column past the 100-wide depth image, so it stays black.
    EXPECT_EQ(at(small->image, 100, 49), cv::Vec3b(0, 0, 0));
}

TEST(VisualizationHelperTest, DepthLowerRowShowsBothImages) {
    odometry::Parameters parameters;
    parameters.odometry.visualizationLowerRow = true;
    auto helper = VisualizationHelper::create(parameters, 32, 20);
    cv::Mat_<std::uint16_t> depth(20, 32, std::uint16_t(1000));
    const cv::Mat a(20, 32, CV_8UC1, cv::Scalar(30)), b(20, 32, CV_8UC4, cv::Scalar(90, 90, 90, 255));
    auto record = helper->visualizeDepth(depth, 0.001, true, a, b);
    // With the lower row on, four 32 x 20 panels form a 2 x 2 image: depth and the second panel on
    // top, a and b below.
    ASSERT_EQ(record->image.size(), cv::Size(64, 40));
    EXPECT_EQ(record->rects,
        (std::vector<cv::Rect>{{0, 0, 32, 20}, {32, 0, 32, 20}, {0, 20, 32, 20}, {32, 20, 32, 20}}));
    EXPECT_EQ(at(record->image, 1, 1), cv::Vec3b(64, 64, 64));
    // The single-channel a is spread to three equal channels; b's four channels lose their alpha,
    // leaving 90 in each.
    EXPECT_EQ(at(record->image, 1, 21), cv::Vec3b(30, 30, 30));
    EXPECT_EQ(at(record->image, 33, 21), cv::Vec3b(90, 90, 90));
}

TEST(VisualizationHelperTest, EmptyDepthShowsTheBlackPanel) {
    odometry::Parameters parameters;
    auto helper = VisualizationHelper::create(parameters, 32, 20);
    auto record = helper->visualizeDepth(cv::Mat(), 0.001, true, {}, {});
    EXPECT_EQ(record->image.size(), cv::Size(32, 20));
    // reshape(1) makes the three channels one, so countNonZero can check that every byte is zero.
    EXPECT_EQ(cv::countNonZero(record->image.reshape(1)), 0);
    EXPECT_EQ(helper->createRenderTarget()->getWidth(), 32);
}

TEST(VisualizationHelperTest, RgbdPutsColourBesideGreyDepth) {
    odometry::Parameters parameters;
    auto helper = VisualizationHelper::create(parameters, 40, 30);
    const cv::Mat color(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat_<std::uint16_t> depth(30, 40, std::uint16_t(2000));

    auto aligned = helper->visualizeRgbd(color, depth, 0.001, true);
    ASSERT_EQ(aligned->image.size(), cv::Size(80, 30));
    EXPECT_EQ(aligned->image.type(), CV_8UC4);
    EXPECT_EQ(aligned->image.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 255));
    // Depth 2000 at 0.001 is 2 m, times 64 grey levels per metre gives 128 in each colour channel,
    // with alpha 255.
    EXPECT_EQ(aligned->image.at<cv::Vec4b>(0, 40), cv::Vec4b(128, 128, 128, 255));
    // When the images are aligned, the second rectangle is empty.
    EXPECT_EQ(aligned->rects, (std::vector<cv::Rect>{{0, 0, 40, 30}, {0, 0, 0, 0}}));

    // Unaligned sizes share a canvas of the larger width and height.
    const cv::Mat_<std::uint16_t> smallDepth(10, 60, std::uint16_t(2000));
    // Colour is 40 x 30 and depth is 60 x 10, so each half of the canvas is 60 x 30 and the image
    // is 120 x 30. Depth starts at x = 60, so (row 9, column 119) is its last pixel and row 10 is
    // already black; colour covers only 40 columns, so column 59 is black.
    auto unaligned = helper->visualizeRgbd(color, smallDepth, 0.001, false);
    ASSERT_EQ(unaligned->image.size(), cv::Size(120, 30));
    EXPECT_EQ(unaligned->image.at<cv::Vec4b>(29, 39), cv::Vec4b(1, 2, 3, 255));
    EXPECT_EQ(unaligned->image.at<cv::Vec4b>(29, 59), cv::Vec4b(0, 0, 0, 255));
    EXPECT_EQ(unaligned->image.at<cv::Vec4b>(9, 119), cv::Vec4b(128, 128, 128, 255));
    EXPECT_EQ(unaligned->image.at<cv::Vec4b>(10, 119), cv::Vec4b(0, 0, 0, 255));
    EXPECT_EQ(unaligned->rects, (std::vector<cv::Rect>{{0, 0, 40, 30}, {40, 0, 40, 30}}));

    parameters.odometry.visualizationColor = false;
    // With colour turned off, the same call is expected to refuse the colour and depth pair.
    EXPECT_THROW(helper->visualizeRgbd(color, depth, 0.001, true), std::invalid_argument);
}

TEST(VisualizationHelperTest, BitmapRecordCopiesThePixels) {
    odometry::Parameters parameters;
    auto helper = VisualizationHelper::create(parameters, 320, 200);
    auto bitmap = filled(64, 48, CV_8UC3, 9);
    auto record = helper->visualizeBitmap(bitmap);
    // Zeroing the source after the call leaves the record at 9, which shows the record holds its
    // own copy of the pixels.
    bitmap->getMat().setTo(0);
    EXPECT_EQ(at(record->image, 3, 3), cv::Vec3b(9, 9, 9));
    // The rectangle reports the helper's 320 x 200 size, while the render target below follows the
    // 64-wide bitmap itself and is RGBA.
    EXPECT_EQ(record->rects, std::vector<cv::Rect>{cv::Rect(0, 0, 320, 200)});
    auto target = helper->createRenderTarget();
    EXPECT_EQ(target->getWidth(), 64);
    EXPECT_EQ(target->getColorFormat(), murvex::ColorFormat::RGBA);
}

TEST(VisualizationHelperDeathTest, RenderTargetBeforeAnyDrawingAborts) {
    odometry::Parameters parameters;
    auto helper = VisualizationHelper::create(parameters, 320, 200);
    // The death test runs in a child process; the expected message is matched against what the
    // child writes to stderr before aborting.
    EXPECT_DEATH(helper->createRenderTarget(),
        "Murvex ERROR: The VIDEO visualization render target must not be created before first output from VIO API.");
}

} // namespace
