#include "cameras/image_pyramid_builder.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "cameras/image_pyramid.hpp"
#include "support/allocation_counter.hpp"

namespace {

using tracker::ImagePyramidBuilder;
using tracker::pyramid_rows::Instructions;

// Every variant of the row kernels this machine runs.
std::vector<Instructions> variants() {
    std::vector<Instructions> all{Instructions::Scalar};
    for (Instructions i : {Instructions::Sse2, Instructions::Avx2}) {
        if (tracker::pyramid_rows::widestInstructions() >= i) all.push_back(i);
    }
    return all;
}

std::string name(Instructions instructions) {
    return instructions == Instructions::Scalar ? "scalar" : instructions == Instructions::Sse2 ? "SSE2" : "AVX2";
}

// Uniform noise reaches every grey level; the 0/255 speckle drives the downscale sums and the
// derivatives to their extremes.
cv::Mat noise(cv::Size size, int seed, bool speckle = false) {
    cv::Mat image(size, CV_8UC1);
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
    if (speckle) cv::threshold(image, image, 127, 255, cv::THRESH_BINARY);
    return image;
}

int buildWithOpenCv(const cv::Mat &image, std::vector<cv::Mat> &levels, cv::Size window, int maxLevel) {
    return cv::buildOpticalFlowPyramid(
        image, levels, window, maxLevel, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
}

// Same geometry (size, type, step, place in the parent buffer) and the same bytes in the whole
// parent buffer, borders included.
void expectSameLevels(const std::vector<cv::Mat> &ours, const std::vector<cv::Mat> &theirs, const std::string &what) {
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(what + ", entry " + std::to_string(i));
        const cv::Mat &a = ours[i], &b = theirs[i];
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(a.type(), b.type());
        ASSERT_EQ(a.step[0], b.step[0]);
        ASSERT_EQ(a.isSubmatrix(), b.isSubmatrix());
        cv::Size wholeA, wholeB;
        cv::Point offsetA, offsetB;
        a.locateROI(wholeA, offsetA);
        b.locateROI(wholeB, offsetB);
        ASSERT_EQ(wholeA, wholeB);
        ASSERT_EQ(offsetA, offsetB);
        const size_t bytes = a.dataend - a.datastart;
        ASSERT_EQ(bytes, static_cast<size_t>(b.dataend - b.datastart));
        // Borders included; a level 0 taken from the input is the input itself in both.
        EXPECT_EQ(a.datastart == b.datastart, i == 0 && a.data == b.data);
        EXPECT_EQ(std::memcmp(a.datastart, b.datastart, bytes), 0);
    }
}

struct Case {
    cv::Size size;
    int window;
    int maxLevel;
};

TEST(ImagePyramidBuilder, MatchesOpenCvByteForByte) {
    const Case cases[] = {
        {{640, 400}, 11, 3}, {{641, 401}, 11, 3}, {{637, 333}, 11, 3}, {{640, 400}, 15, 4},
        {{752, 480}, 9, 4}, {{639, 399}, 9, 10}, {{100, 37}, 3, 6}, {{37, 100}, 3, 6},
        {{45, 45}, 11, 3}, {{23, 23}, 11, 3}, {{24, 24}, 11, 0}, {{12, 12}, 11, 3}, {{8, 6}, 11, 3},
        {{1, 1}, 11, 3}, {{1, 20}, 3, 2}, {{20, 1}, 3, 2}, {{2, 2}, 3, 1},
    };
    for (Instructions instructions : variants()) {
        ImagePyramidBuilder builder(instructions);
        for (const Case &c : cases) {
            for (bool speckle : {false, true}) {
                const cv::Mat image = noise(c.size, c.size.area() + c.window, speckle);
                const cv::Size window(c.window, c.window);
                std::vector<cv::Mat> ours, theirs;
                const int built = builder.build(image, ours, window, c.maxLevel);
                EXPECT_EQ(built, buildWithOpenCv(image, theirs, window, c.maxLevel));
                expectSameLevels(ours, theirs,
                    name(instructions) + " " + std::to_string(c.size.width) + "x" + std::to_string(c.size.height) +
                        " window " + std::to_string(c.window) + " max level " + std::to_string(c.maxLevel) +
                        (speckle ? " speckle" : ""));
            }
        }
        // A window that is not square.
        const cv::Mat image = noise({300, 200}, 5);
        std::vector<cv::Mat> ours, theirs;
        EXPECT_EQ(builder.build(image, ours, {13, 7}, 4), buildWithOpenCv(image, theirs, {13, 7}, 4));
        expectSameLevels(ours, theirs, name(instructions) + " window 13x7");
    }
}

TEST(ImagePyramidBuilder, ViewsIntoWiderImages) {
    // Level 0 is the view itself when the parent has a window all round it; otherwise the copy's
    // border takes the parent's pixels where it has them and reflects the rest.
    const cv::Mat parent = noise({400, 300}, 3);
    const cv::Rect views[] = {
        {40, 30, 320, 200},  // window all round: taken as it is
        {11, 11, 378, 278},  // exactly the window all round
        {10, 11, 379, 278},  // one column short on the left
        {5, 200, 395, 100},  // parent pixels on some sides only
        {0, 0, 400, 150},    // top rows of the parent
        {0, 0, 1, 300},      // a single column
        {399, 299, 1, 1},    // the last pixel
    };
    for (Instructions instructions : variants()) {
        ImagePyramidBuilder builder(instructions);
        for (const cv::Rect &rect : views) {
            const cv::Mat view = parent(rect);
            std::vector<cv::Mat> ours, theirs;
            EXPECT_EQ(builder.build(view, ours, {11, 11}, 3), buildWithOpenCv(view, theirs, {11, 11}, 3));
            expectSameLevels(ours, theirs,
                name(instructions) + " view at " + std::to_string(rect.x) + "," + std::to_string(rect.y) + " of " +
                    std::to_string(rect.width) + "x" + std::to_string(rect.height));
        }
    }
    ImagePyramidBuilder builder;
    std::vector<cv::Mat> levels;
    builder.build(parent(views[0]), levels, {11, 11}, 3);
    EXPECT_EQ(levels[0].data, parent(views[0]).data);
}

TEST(ImagePyramidBuilder, RebuildsIntoTheBuffersItHas) {
    // A list filled for another size (more levels, other buffers) and one of the same size
    // both end up as OpenCV's; the second keeps its buffers.
    ImagePyramidBuilder builder;
    std::vector<cv::Mat> levels, theirs;
    builder.build(noise({900, 700}, 1), levels, {11, 11}, 5);
    const cv::Mat image = noise({640, 400}, 2), next = noise({640, 400}, 3);
    builder.build(image, levels, {11, 11}, 3);
    buildWithOpenCv(image, theirs, {11, 11}, 3);
    expectSameLevels(levels, theirs, "after a larger image");
    std::vector<const uint8_t *> buffers;
    for (const cv::Mat &level : levels) buffers.push_back(level.datastart);
    builder.build(next, levels, {11, 11}, 3);
    buildWithOpenCv(next, theirs, {11, 11}, 3);
    expectSameLevels(levels, theirs, "rebuilt");
    for (size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i].datastart, buffers[i]) << i;
    // Its own level 1 as the input, read while the list is rebuilt.
    builder.build(levels[2], levels, {11, 11}, 3);
    buildWithOpenCv(theirs[2], theirs, {11, 11}, 3);
    expectSameLevels(levels, theirs, "from its own level 1");
}

TEST(ImagePyramidBuilder, OtherInputsAreOpenCvsToJudge) {
    ImagePyramidBuilder builder;
    std::vector<cv::Mat> levels;
    // OpenCV itself never returns on an empty image.
    for (const cv::Mat &empty : {cv::Mat(), cv::Mat(0, 5, CV_8UC1), cv::Mat(0, 0, CV_8UC3)}) {
        EXPECT_THROW(builder.build(empty, levels, {11, 11}, 3), cv::Exception);
    }
    EXPECT_THROW(builder.build(noise({64, 48}, 1), levels, {2, 2}, 3), cv::Exception);
    // Colour images keep OpenCV's own pyramid.
    cv::Mat colour(120, 160, CV_8UC3);
    cv::RNG(9).fill(colour, cv::RNG::UNIFORM, 0, 256);
    std::vector<cv::Mat> theirs;
    EXPECT_EQ(builder.build(colour, levels, {11, 11}, 3), buildWithOpenCv(colour, theirs, {11, 11}, 3));
    ASSERT_EQ(levels.size(), theirs.size());
    for (size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(cv::norm(levels[i], theirs[i], cv::NORM_INF), 0) << i;
}

TEST(ImagePyramidBuilder, LevelsBeyondThePictureBuildItsLast) {
    // Grey takes the fused pass, colour OpenCV's pyramid: both end where the picture does.
    cv::Mat colour(120, 160, CV_8UC3);
    cv::RNG(4).fill(colour, cv::RNG::UNIFORM, 0, 256);
    for (const cv::Mat &image : {noise({160, 120}, 4), colour}) {
        SCOPED_TRACE(image.channels());
        ImagePyramidBuilder builder;
        std::vector<cv::Mat> last, levels;
        const int built = builder.build(image, last, {3, 3}, 13);
        EXPECT_LT(built, 13);
        for (int maxLevel : {14, 40, std::numeric_limits<int>::max()}) {
            SCOPED_TRACE(maxLevel);
            EXPECT_EQ(builder.build(image, levels, {3, 3}, maxLevel), built);
            ASSERT_EQ(levels.size(), last.size());
            for (size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(cv::norm(levels[i], last[i], cv::NORM_INF), 0) << i;
        }
    }
}

// Counts the pixel buffers cv::Mat allocates while installed.
class CountingMatAllocator : public cv::MatAllocator {
public:
    CountingMatAllocator() : inner(cv::Mat::getStdAllocator()), previous(cv::Mat::getDefaultAllocator()) {
        cv::Mat::setDefaultAllocator(this);
    }
    ~CountingMatAllocator() override { cv::Mat::setDefaultAllocator(previous); }

    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step,
        cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        ++count;
        return inner->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData *data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return inner->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData *data) const override { inner->deallocate(data); }

    mutable int count = 0;

private:
    cv::MatAllocator *inner;
    cv::MatAllocator *previous;
};

TEST(ImagePyramidBuilder, PooledPyramidsAllocateNothingOnceWarm) {
    odometry::Parameters parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters.tracker);
    const cv::Mat a = noise({640, 400}, 1), b = noise({640, 400}, 2);
    const auto step = [&] {
        auto first = factory->create(a);
        auto second = factory->create(b);
        return first->getLevels().size() + second->getLevels().size();
    };
    // The pool hands its pyramids out in turn: warm every one of them.
    for (int i = 0; i < 10; ++i) step();
    CountingMatAllocator matAllocations;
    const std::size_t before = test_support::allocationCount();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(step(), 16u);
    EXPECT_EQ(test_support::allocationCount() - before, 0u);
    EXPECT_EQ(matAllocations.count, 0);
}

TEST(ImagePyramidBuilder, FlowOnOurLevelsIsOpenCvsFlow) {
    cv::setNumThreads(1);
    cv::Mat image(400, 640, CV_8UC1), shifted;
    cv::RNG(4).fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
    cv::warpAffine(image, shifted, cv::Matx23d(1, 0, 1.4, 0, 1, -0.8), image.size());
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 200; ++i) points.push_back({30.0f + (i % 20) * 29, 30.0f + (i / 20) * 34});
    const cv::Size window(11, 11);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.03);
    ImagePyramidBuilder builder;
    std::vector<cv::Mat> ours[2], theirs[2];
    builder.build(image, ours[0], window, 3);
    builder.build(shifted, ours[1], window, 3);
    buildWithOpenCv(image, theirs[0], window, 3);
    buildWithOpenCv(shifted, theirs[1], window, 3);
    std::vector<cv::Point2f> next[2];
    std::vector<uchar> status[2];
    std::vector<float> error[2];
    cv::calcOpticalFlowPyrLK(ours[0], ours[1], points, next[0], status[0], error[0], window, 3, criteria, 0, 0.001);
    cv::calcOpticalFlowPyrLK(theirs[0], theirs[1], points, next[1], status[1], error[1], window, 3, criteria, 0, 0.001);
    ASSERT_EQ(next[0].size(), points.size());
    EXPECT_EQ(status[0], status[1]);
    EXPECT_EQ(std::memcmp(next[0].data(), next[1].data(), next[0].size() * sizeof(cv::Point2f)), 0);
    EXPECT_EQ(error[0], error[1]);
    int tracked = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        tracked += status[0][i] && cv::norm(next[0][i] - points[i] - cv::Point2f(1.4f, -0.8f)) < 0.1;
    }
    EXPECT_GT(tracked, 150);
}

} // namespace
