/*
 * Tests the pooled pyramid factory. `create` turns an 8-bit image into a flat list of levels in
 * which each scale is followed by its CV_16SC2 derivative image. Pyramids released by the caller
 * return to the pool with their level buffers, and a bordered view is taken as level 0 without a
 * copy. The file also pins down the tolerances of `pyramidsDiffer` and `imagesEqual`, checks that
 * `ensurePyramid` keeps a frame's first pyramid, and fixes the debug drawing layout. Each test
 * gets a fresh fixture factory, so no pool state carries over between tests.
 */
#include "cameras/image_pyramid.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cameras/frame_set.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::ImagePyramid;

// Uniform noise in 20..230 blurred with sigma 2 gives correlated neighbours, so derivatives are
// not pure noise, and leaves headroom so that `a + 1` below never saturates; the seed picks a
// different but reproducible picture.
cv::Mat picture(int width = 320, int height = 200, int seed = 1) {
    cv::Mat image(height, width, CV_8UC1);
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 20, 230);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2);
    return image;
}

class ImagePyramidTest : public testing::Test {
protected:
    odometry::Parameters parameters;
    // Built from the tracker part of default parameters; every test in the fixture draws its
    // pyramids from this one pool.
    std::unique_ptr<ImagePyramid::Factory> factory = ImagePyramid::Factory::build(parameters.tracker);
};

TEST_F(ImagePyramidTest, LevelsAndPooledReuse) {
    const cv::Mat image = picture(640, 400);
    const uchar *levelOne = nullptr;
    const ImagePyramid *first = nullptr;
    {
        auto pyramid = factory->create(image);
        const auto &levels = pyramid->getLevels();
        // Image levels sit at even indices and their derivatives at odd ones, so levels[6] is
        // level 3: 640x400 halved three times is 80x50.
        ASSERT_EQ(levels.size(), 8u); // levels 0..3, each with derivatives
        EXPECT_EQ(levels[0].size(), image.size());
        EXPECT_EQ(cv::norm(levels[0], image, cv::NORM_INF), 0);
        EXPECT_EQ(levels[1].type(), CV_16SC2);
        EXPECT_EQ(levels[6].size(), cv::Size(80, 50));
        // The buffer of level 1's image is remembered to prove later that a reused pyramid keeps
        // it rather than reallocating.
        levelOne = levels[2].data;
        first = pyramid.get();
    }
    // Released pyramids are handed out again with their level buffers.
    bool reused = false;
    // Each `again` is released at the end of its iteration, so the first pyramid goes back to the
    // pool; up to 12 tries are allowed because the test does not rely on which pooled object comes
    // out next.
    for (int i = 0; i < 12; ++i) {
        auto again = factory->create(picture(640, 400, i));
        if (again.get() != first) continue;
        reused = true;
        EXPECT_EQ(again->getLevels()[2].data, levelOne);
    }
    EXPECT_TRUE(reused);
    // Held: another one is handed out.
    const auto held = factory->create(image);
    // The temporary from this second `create` lives only to the end of the statement, but `held`
    // is alive throughout, so the two must be distinct objects.
    EXPECT_NE(factory->create(image).get(), held.get());
}

TEST_F(ImagePyramidTest, ReusedPyramidNeverWritesIntoAnEarlierInput) {
    // A view with a wide border is taken as level 0 without a copy.
    cv::Mat parent = picture(400, 300);
    const cv::Mat original = parent.clone();
    // The view has a 40-pixel margin of the parent on every side, and level 0 borrows its data
    // directly.
    const cv::Mat view = parent(cv::Rect(40, 40, 320, 200));
    const ImagePyramid *borrowing = nullptr;
    {
        auto pyramid = factory->create(view);
        EXPECT_EQ(pyramid->getLevels()[0].data, view.data);
        borrowing = pyramid.get();
    }
    bool reused = false;
    for (int i = 0; i < 12; ++i) {
        auto again = factory->create(picture(320, 200, 20 + i));
        reused = reused || again.get() == borrowing;
    }
    EXPECT_TRUE(reused);
    // Reusing the borrowing pyramid for other 320x200 pictures must rebuild level 0 in its own
    // storage; the parent outside and inside the view stays byte-identical.
    EXPECT_EQ(cv::norm(parent, original, cv::NORM_INF), 0);
}

TEST_F(ImagePyramidTest, DifferenceTests) {
    const cv::Mat a = picture();
    const cv::Mat same = a.clone();
    // Blurred values stay within 20..230, so every pixel is raised by exactly one grey level with
    // no saturation.
    cv::Mat brighter = a + 1;
    cv::Mat onePixel = a.clone();
    onePixel.at<uchar>(50, 60) += 5;
    const auto pa = factory->create(a), pSame = factory->create(same), pBrighter = factory->create(brighter);
    const auto &la = pa->getLevels();
    // Identical pyramids never differ, whatever the tolerance, including 0 and a negative one.
    for (double tolerance : {0.0, 0.1, -1.0}) EXPECT_FALSE(tracker::pyramidsDiffer(la, pSame->getLevels(), tolerance));
    // A uniform shift of one grey level exceeds a tolerance of 0.1 but stays within 1.5.
    EXPECT_TRUE(tracker::pyramidsDiffer(la, pBrighter->getLevels(), 0.1));
    EXPECT_FALSE(tracker::pyramidsDiffer(la, pBrighter->getLevels(), 1.5));
    EXPECT_FALSE(tracker::imagesEqual(a, onePixel, 0));
    // A single pixel raised by 5 still counts as equal at tolerance 0.1, so the tolerance is not a
    // bound on the largest pixel change.
    EXPECT_TRUE(tracker::imagesEqual(a, onePixel, 0.1));
    EXPECT_TRUE(tracker::imagesEqual(a, a, 0));
    // A one-column size mismatch is never equal, even at tolerance 100; the same holds for
    // pyramids built from such pictures.
    EXPECT_FALSE(tracker::imagesEqual(a, picture(321, 200), 100));
    const auto other = factory->create(picture(321, 200));
    EXPECT_TRUE(tracker::pyramidsDiffer(la, other->getLevels(), 100));
    // An empty level list differs from any real pyramid.
    EXPECT_TRUE(tracker::pyramidsDiffer(la, {}, 0.1));
    // A different picture differs already at the coarsest derivatives.
    EXPECT_TRUE(tracker::pyramidsDiffer(la, factory->create(picture(320, 200, 9))->getLevels(), 100));
}

TEST_F(ImagePyramidTest, FrameKeepsItsFirstPyramid) {
    tracker::FrameSet set;
    set.resize(1);
    tracker::Frame &frame = *set.frames[0];
    // A frame without a bitmap cannot get a pyramid; `ensurePyramid` throws instead of leaving
    // `frame.pyramid` empty.
    EXPECT_THROW(tracker::ensurePyramid(frame, *factory), std::invalid_argument);
    cv::Mat image = picture();
    frame.bitmap = util::Bitmap::createReference(image);
    tracker::ensurePyramid(frame, *factory);
    const auto made = frame.pyramid;
    ASSERT_TRUE(made);
    auto otherFactory = ImagePyramid::Factory::build(parameters.tracker);
    // A second call, even through an unrelated factory, keeps the pyramid already set rather than
    // replacing it.
    tracker::ensurePyramid(frame, *otherFactory);
    EXPECT_EQ(frame.pyramid, made);
    frame.clear();
    EXPECT_FALSE(frame.pyramid);
}

TEST_F(ImagePyramidTest, Draw) {
    const cv::Mat image = picture();
    const auto pyramid = factory->create(image);
    const auto &levels = pyramid->getLevels();
    for (int channels : {3, 4}) {
        // The output is 10 columns wider than the image and pre-filled with 7, so any pixel the
        // drawing does not write shows as not cleared.
        cv::Mat output(image.rows, image.cols + 10, CV_8UC(channels), cv::Scalar::all(7));
        factory->draw(*pyramid, output);
        // Level 3 is drawn last at the origin; level 1's derivatives sit at the bottom left.
        const cv::Mat &top = levels[6];
        const uchar *p = output.ptr<uchar>(0);
        // Level 3 is drawn as grey, so its first two channels both carry the same level value.
        EXPECT_EQ(p[0], top.at<uchar>(0, 0));
        EXPECT_EQ(p[1], top.at<uchar>(0, 0));
        const cv::Mat &derivatives = levels[3];
        const int row = image.rows - 1;
        // Level 1 (160x100 for a 320x200 picture) is placed with its last row on the output's last
        // row, so output column 5 there shows derivative column 5.
        const uchar *q = output.ptr<uchar>(row) + channels * 5;
        EXPECT_EQ(q[0], 127);
        const cv::Vec2s d = derivatives.at<cv::Vec2s>(derivatives.rows - 1, 5);
        // The first byte is a fixed 127 and the second is d[0] * 0.09375 + 127, saturated; for
        // example d[0] = 64 gives 127 + 6 = 133.
        EXPECT_EQ(q[1], cv::saturate_cast<uchar>(d[0] * 0.09375 + 127));
        if (channels == 4) {
            // With four channels the drawing writes an opaque alpha.
            EXPECT_EQ(q[3], 255);
        }
        // Outside everything drawn: cleared.
        EXPECT_EQ(output.at<uchar>(0, channels * (image.cols + 5)), 0);
    }
}

} // namespace
