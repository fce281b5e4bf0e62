/*
 * Tests DepthFrame, which turns a 16-bit depth bitmap or a stereo disparity source into 3D points
 * in the image camera's frame. The fixture builds aligned frames, where image and depth share one
 * pinhole camera and an identity pose. The unaligned tests pass an IMU-to-depth transform, so
 * lookups have to find the surface along each image ray. Every frame goes through initialize and
 * then setDepthBitmap before it is queried. The tests cover point and distance lookups, the cached
 * point cloud and its normals, concurrent cloud requests, DepthFrameFactory on a rectified stereo
 * pair, and DepthSharedData's transforms and pooled depth copies.
 */
#include "cameras/depth_frame.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/stereo_disparity.hpp"
#include "util/bitmap.hpp"
#include "support/test_cameras.hpp"
#include "util/point_cloud.hpp"

namespace {

using tracker::DepthFrame;

// The principal point sits at the image centre, so a pixel's offset from (width/2, height/2)
// divided by f is its ray slope; with width 200 and f 100, pixel x = 100 lies on the optical axis.
std::shared_ptr<const tracker::Camera> pinhole(int width, int height, double f) {
    return test_support::pinholeCamera(width, height, f, width / 2.0, height / 2.0);
}

std::shared_ptr<util::Bitmap> depthImage(int width, int height, std::uint16_t value = 0) {
    // Every pixel starts at value; the tests treat raw 0 as no depth, so a default image has no
    // point anywhere.
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createFilled(width, height, murvex::ColorFormat::GRAY16);
    b->getMat().setTo(value);
    return b;
}

using test_support::translation;

class DepthFrameTest : public testing::Test {
protected:
    // Uses the same camera for image and depth with an identity pose and no IMU-to-depth
    // transform, and true marks the depth as aligned. The depth bitmap may be smaller than width x
    // height. scale converts raw units to metres, so with 0.001 a raw 1500 reads 1.5 m.
    std::unique_ptr<DepthFrame> alignedFrame(int width, int height, std::shared_ptr<util::Bitmap> depth,
        double f = 100, double scale = 0.001) {
        // The frame reads the fixture's parameters when it is created, so tests change
        // parameters.tracker before calling alignedFrame.
        auto frame = DepthFrame::create(parameters);
        const auto camera = pinhole(width, height, f);
        frame->initialize(width, height, scale, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
        // The depth bitmap is attached only after initialize; the tests below always keep this
        // order, including when they reinitialize.
        frame->setDepthBitmap(std::move(depth), nullptr);
        return frame;
    }

    odometry::Parameters parameters;
};

TEST_F(DepthFrameTest, AlignedLookUpAtAnotherResolution) {
    // Depth at half the image resolution: image pixel (x, y) reads depth pixel (x/2, y/2) and
    // unprojects the image pixel itself.
    struct Case {
        int x, y, depthX, depthY;
    };
    // Integer halving maps each image pixel to its depth pixel; for example (7, 93) reads depth
    // (3, 46), and (120, 61) reads depth (60, 30).
    for (const Case c : {Case{100, 50, 50, 25}, Case{120, 61, 60, 30}, Case{7, 93, 3, 46}}) {
        SCOPED_TRACE(c.x);
        auto depth = depthImage(100, 50);
        depth->getMat().at<std::uint16_t>(c.depthY, c.depthX) = 1500;
        auto frame = alignedFrame(200, 100, depth);
        // With f 100 and centre (100, 50), the case (120, 61) gives (20 * 1.5 / 100, 11 * 1.5 /
        // 100, 1.5) = (0.3, 0.165, 1.5).
        const Eigen::Vector3f expected((c.x - 100) * 1.5f / 100, (c.y - 50) * 1.5f / 100, 1.5f);
        Eigen::Vector3f point;
        // getPointAt returns the squared length of the point it fills, and a negative value when
        // there is none.
        ASSERT_NEAR(frame->getPointAt(c.x, c.y, point), expected.squaredNorm(), 1e-5);
        EXPECT_TRUE(point.isApprox(expected, 1e-5f));
        // From its depth pixel: the image pixel that the depth pixel starts.
        ASSERT_GT(frame->getDepthAt(c.depthX, c.depthY, point), 0);
        const Eigen::Vector3f fromDepth(
            (2 * c.depthX - 100) * 1.5f / 100, (2 * c.depthY - 50) * 1.5f / 100, 1.5f);
        EXPECT_TRUE(point.isApprox(fromDepth, 1e-5f));
        Eigen::Vector3d p;
        // Offsets of 0.7 and 0.9 stay inside the same depth pixel and must give the same squared
        // length as the integer pixel.
        EXPECT_NEAR(frame->getPoint(Eigen::Vector2f(c.x + 0.7f, c.y + 0.9f), p), expected.squaredNorm(), 1e-5);
        EXPECT_NEAR(frame->getDistance(Eigen::Vector2f(c.x, c.y)), expected.norm(), 1e-5);
        // Neighbouring pixels read depth 0: no point.
        EXPECT_EQ(frame->getPointAt(c.x + 2, c.y, point), -1);
        EXPECT_EQ(frame->getPoint(Eigen::Vector2f(c.x + 2, c.y), p), -1);
        EXPECT_EQ(frame->getDistance(Eigen::Vector2f(c.x + 2, c.y)), -1);
    }
}

TEST_F(DepthFrameTest, WithoutBitmapThereIsNoDepthAndTheCloudIsEmpty) {
    // A null bitmap leaves the frame without depth.
    auto frame = alignedFrame(40, 30, nullptr);
    EXPECT_FALSE(frame->hasDepth());
    Eigen::Vector3d p;
    Eigen::Vector3f q;
    EXPECT_LT(frame->getPoint(Eigen::Vector2f(3, 3), p), 0);
    EXPECT_LT(frame->getPointAt(3, 3, q), 0);
    EXPECT_LT(frame->getDistance(Eigen::Vector2f(3, 3)), 0);
    // Even without depth, getPointCloud returns a non-null cloud, with no points and a zero mean.
    const auto cloud = frame->getPointCloud();
    ASSERT_TRUE(cloud);
    EXPECT_TRUE(cloud->points.empty());
    EXPECT_EQ(cloud->meanPoint, Eigen::Vector3f::Zero());
}

TEST_F(DepthFrameTest, AWrongDepthFormatIsRefused) {
    auto frame = DepthFrame::create(parameters);
    // An 8-bit grey bitmap throws invalid_argument, even on a frame that was never initialized.
    EXPECT_THROW(frame->setDepthBitmap(util::Bitmap::createFilled(4, 4, murvex::ColorFormat::GRAY), nullptr),
        std::invalid_argument);
}

// The image camera at the origin; the depth camera 10 cm to its right looks at the plane
// z = 2 + 0.3 x (image camera frame).
TEST_F(DepthFrameTest, UnalignedRaySearchFindsTheSurface) {
    const int w = 320, h = 240;
    const double f = 250, scale = 0.001;
    const auto camera = pinhole(w, h, f);
    auto depth = depthImage(w, h);
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            const double dx = (u - w / 2.0) / f;
            // The depth camera sits at x = +0.1 in the image frame, so the plane z = 2 + 0.3 x
            // becomes z = 2.03 + 0.3 x_d in its frame. On the depth ray x_d = dx * z this solves
            // to z = 2.03 / (1 - 0.3 dx), which is stored rounded to whole millimetres.
            const double z = 2.03 / (1 - 0.3 * dx);
            depth->getMat().at<std::uint16_t>(v, u) = static_cast<std::uint16_t>(std::lround(z / scale));
        }
    }
    const Eigen::Matrix4d imuToDepth = translation(-0.1, 0, 0);
    auto frame = DepthFrame::create(parameters);
    // false marks the depth as unaligned, so getPoint has to search the depth image along each
    // image ray instead of reading the pixel directly.
    frame->initialize(w, h, scale, false, camera, camera, Eigen::Matrix4d::Identity(), &imuToDepth);
    frame->setDepthBitmap(depth, nullptr);
    for (const Eigen::Vector2f &pixel : {Eigen::Vector2f(160, 120), Eigen::Vector2f(40.5f, 30.25f),
             Eigen::Vector2f(290, 200), Eigen::Vector2f(100, 220)}) {
        SCOPED_TRACE(pixel.transpose());
        Eigen::Vector3d r;
        ASSERT_TRUE(camera->pixelToRay(pixel.cast<double>(), r));
        // The image ray r meets the plane z = 2 + 0.3 x at the parameter t = 2 / (r.z - 0.3 r.x).
        const Eigen::Vector3d expected = r * (2 / (r.z() - 0.3 * r.x()));
        Eigen::Vector3d point;
        const float squared = frame->getPoint(pixel, point);
        ASSERT_GT(squared, 0);
        // A tolerance of 1.5 cm absorbs the millimetre rounding of the stored depths.
        EXPECT_LT((point - expected).norm(), 0.015);
        EXPECT_LT(point.cross(r).norm(), 1e-9); // on the image ray
        // getDistance agrees with the square root of getPoint's squared length.
        EXPECT_NEAR(frame->getDistance(pixel), std::sqrt(squared), 1e-4);
    }
    // No surface: no point.
    frame->initialize(w, h, scale, false, camera, camera, Eigen::Matrix4d::Identity(), &imuToDepth);
    frame->setDepthBitmap(depthImage(w, h), nullptr);
    Eigen::Vector3d point;
    EXPECT_EQ(frame->getPoint(Eigen::Vector2f(160, 120), point), -1);
}

TEST_F(DepthFrameTest, UnalignedDepthWithTheSameCameraReadsAlongTheRay) {
    // A single pose: the depth camera sees every image ray end-on.
    const auto camera = pinhole(80, 60, 60);
    auto frame = DepthFrame::create(parameters);
    // With no IMU-to-depth transform, the unaligned search runs with both cameras at one pose.
    frame->initialize(80, 60, 0.001, false, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    frame->setDepthBitmap(depthImage(80, 60, 2000), nullptr);
    Eigen::Vector3d point;
    ASSERT_GT(frame->getPoint(Eigen::Vector2f(20, 50), point), 0);
    EXPECT_NEAR(point.z(), 2.0, 1e-6);
    // A raw 2000 at scale 0.001 is 2 m, so x = (20 - 40) * 2 / 60 ≈ -0.667.
    EXPECT_NEAR(point.x(), (20 - 40) * 2.0 / 60, 1e-6);
}

TEST_F(DepthFrameTest, CloudKeepsPointsStrictlyWithinTheDistanceBounds) {
    // Stride 5 samples the principal point (20, 15), where a point's length is its depth.
    struct Case {
        std::uint16_t raw;
        bool kept;
    };
    // 0.2 m and 20 m are dropped while 0.25 m and 19.99 m are kept.
    for (const Case c : {Case{200, false}, Case{250, true}, Case{19990, true}, Case{20000, false}}) {
        SCOPED_TRACE(c.raw);
        auto depth = depthImage(40, 30);
        depth->getMat().at<std::uint16_t>(15, 20) = c.raw;
        auto frame = alignedFrame(40, 30, depth);
        const auto cloud = frame->getPointCloud();
        // All other samples read 0, so at most this one point can appear.
        ASSERT_EQ(cloud->points.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            // With one point, the mean is that point, (0, 0, raw * 0.001).
            EXPECT_TRUE(cloud->meanPoint.isApprox(Eigen::Vector3f(0, 0, c.raw * 0.001f), 1e-6f));
        } else {
            EXPECT_EQ(cloud->meanPoint, Eigen::Vector3f::Zero());
        }
    }
}

TEST_F(DepthFrameTest, NormalsFaceTheCameraAndIsolatedPointsHaveNone) {
    // A raw 1000 is a plane at z = 1 m.
    auto depth = depthImage(40, 30, 1000);
    // (5, 5) is one of the stride-5 samples.
    depth->getMat().at<std::uint16_t>(5, 5) = 0;
    // An isolated valid pixel in an empty region.
    depth->getMat()(cv::Rect(30, 20, 10, 10)).setTo(0);
    depth->getMat().at<std::uint16_t>(25, 35) = 1000;

    parameters.tracker.depthCloudNormals = false;
    auto frame = alignedFrame(40, 30, depth);
    const auto plain = frame->getPointCloud();
    EXPECT_TRUE(plain->normals.empty());
    auto has = [](const util::PointCloud &c, const Eigen::Vector3f &p) {
        for (const auto &q : c.points) if (q.isApprox(p, 1e-5f)) return true;
        return false;
    };
    // (35 - 20) / 100 = 0.15 and (25 - 15) / 100 = 0.1, at depth 1.
    const Eigen::Vector3f isolated((35 - 20) / 100.0f, (25 - 15) / 100.0f, 1.0f);
    EXPECT_TRUE(has(*plain, isolated));
    // 8 x 6 samples less (5, 5) and three in the empty region.
    EXPECT_EQ(plain->points.size(), 44u);

    parameters.tracker.depthCloudNormals = true;
    frame = alignedFrame(40, 30, depth);
    const auto withNormals = frame->getPointCloud();
    // With normals on, a point whose neighbours read no depth gets no normal and is left out of
    // the cloud.
    EXPECT_FALSE(has(*withNormals, isolated));
    // Less the 13 samples on the top and left borders, which lack a neighbour.
    EXPECT_EQ(withNormals->points.size(), 30u);
    ASSERT_EQ(withNormals->normals.size(), withNormals->points.size());
    for (const auto &n : withNormals->normals) {
        EXPECT_NEAR(n.norm(), 1, 1e-5);
        EXPECT_NEAR(n.z(), -1, 1e-4); // the plane z = 1 seen from the origin
    }
}

TEST_F(DepthFrameTest, CloudIsBuiltOnceAndRebuiltAfterInitialize) {
    auto frame = alignedFrame(40, 30, depthImage(40, 30, 1000));
    const auto first = frame->getPointCloud();
    EXPECT_EQ(first->points.size(), 48u); // 8 x 6 samples
    // A second call without initialize returns the same cached cloud.
    EXPECT_EQ(frame->getPointCloud(), first);

    // The caller still holds the cloud: it stays as it was, the frame starts a new one.
    const auto camera = pinhole(40, 30, 100);
    // initialize drops the cached cloud; first is still held here, so the next build has to go
    // into a new object.
    frame->initialize(40, 30, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    frame->setDepthBitmap(depthImage(40, 30, 3000), nullptr);
    auto second = frame->getPointCloud();
    EXPECT_NE(second, first);
    // The earlier cloud keeps its 1 m mean after the frame is rebuilt at 3 m.
    EXPECT_NEAR(first->meanPoint.z(), 1.0f, 1e-6);
    EXPECT_NEAR(second->meanPoint.z(), 3.0f, 1e-6);

    // Nobody else holds it: the same object is emptied and refilled.
    const util::PointCloud *address = second.get();
    // Releasing the last outside reference lets the frame reuse the cloud's storage.
    second.reset();
    frame->initialize(40, 30, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    frame->setDepthBitmap(depthImage(40, 30, 2000), nullptr);
    const auto third = frame->getPointCloud();
    EXPECT_EQ(third.get(), address);
    EXPECT_NEAR(third->meanPoint.z(), 2.0f, 1e-6);
    EXPECT_EQ(third->points.size(), 48u);
}

TEST_F(DepthFrameTest, TwoThreadsAskingForTheCloudGetOneBuild) {
    // With stride 1 and normals on, every pixel is processed, which makes a build long enough for
    // the two threads to overlap.
    parameters.tracker.depthCloudStride = 1;
    parameters.tracker.depthCloudNormals = true;
    const auto camera = pinhole(160, 120, 100);
    auto frame = DepthFrame::create(parameters);
    const auto depth = depthImage(160, 120, 1500);
    for (int round = 0; round < 30; ++round) {
        // Each round reinitializes the frame, so every round starts with no cached cloud.
        frame->initialize(160, 120, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
        frame->setDepthBitmap(depth, nullptr);
        std::atomic<int> ready{0};
        std::shared_ptr<const util::PointCloud> seen[2];
        auto ask = [&](int i) {
            // Both threads spin until the other has arrived, so their getPointCloud calls start at
            // nearly the same moment.
            ++ready;
            while (ready.load() < 2) {
            }
            seen[i] = frame->getPointCloud();
        };
        std::thread a(ask, 0), b(ask, 1);
        a.join();
        b.join();
        // Equal pointers show that both threads received one build rather than two separate
        // clouds.
        ASSERT_EQ(seen[0], seen[1]);
        // Interior pixels only: the border lacks neighbours for a normal.
        ASSERT_EQ(seen[0]->points.size(), 158u * 118u);
        ASSERT_EQ(seen[0]->normals.size(), seen[0]->points.size());
    }
}

Eigen::Matrix4d stereoQ(double cx, double cy, double f, double baseline) {
    Eigen::Matrix4d q;
    // This is a reprojection matrix of the OpenCV stereo form. (x, y, d, 1) maps to W = d /
    // baseline and Z = f / W = f * baseline / d; here 200 * 0.1 / 8 = 2.5 m.
    q << 1, 0, 0, -cx, 0, 1, 0, -cy, 0, 0, 0, f, 0, 0, 1 / baseline, 0;
    return q;
}

TEST_F(DepthFrameTest, FactoryGivesARectifiedPairADisparityDepthFrame) {
    const int w = 320, h = 240, shift = 8;
    cv::Mat wide(h, w + shift, CV_8UC1);
    // A fixed seed makes the texture the same on every run.
    cv::RNG(3).fill(wide, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(wide, wide, cv::Size(0, 0), 1.2);

    tracker::FrameSet frameSet;
    frameSet.resize(2);
    for (int i = 0; i < 2; ++i) {
        auto &frame = *frameSet.frames[i];
        frame.camera = pinhole(w, h, 200);
        // Frame i shows columns i * 8 to i * 8 + 319 of the wide image, so a scene point sits 8
        // pixels further left in frame 1: the disparity is 8 everywhere.
        frame.bitmap = util::Bitmap::createLike(wide(cv::Rect(i * shift, 0, w, h)));
        wide(cv::Rect(i * shift, 0, w, h)).copyTo(frame.bitmap->getMat());
    }
    auto config = std::shared_ptr<tracker::FrameSetConfig>(tracker::FrameSetConfig::create());
    frameSet.config = config;
    // The second pose is offset by 0.1 m along x, which is the baseline.
    config->update(frameSet, {Eigen::Matrix4d::Identity(), translation(-0.1, 0, 0)}, {}, {});
    std::vector<tracker::Frame *> frames{frameSet.frames[0].get(), frameSet.frames[1].get()};

    auto factory = tracker::DepthFrameFactory::build(parameters);
    factory->create(frames); // all-zero reprojection matrix: nothing
    EXPECT_FALSE(frames[0]->depthFrame);

    frames[0]->reprojection = stereoQ(w / 2.0, h / 2.0, 200, 0.1);
    factory->create({frames[0]}); // one frame: nothing
    EXPECT_FALSE(frames[0]->depthFrame);
    // With a reprojection matrix and two frames, the factory builds a depth frame on the first
    // frame.
    factory->create(frames);
    ASSERT_TRUE(frames[0]->depthFrame);
    const auto depthFrame = frames[0]->depthFrame;
    EXPECT_TRUE(depthFrame->hasDepth());
    // Disparity gives metres directly, so the depth scale is 1.
    EXPECT_EQ(depthFrame->getDepthScale(), 1.0);
    EXPECT_EQ(depthFrame->getCamera(), frames[0]->camera);
    // 200 * 0.1 / 8 = 2.5 m.
    const double expected = 200 * 0.1 / shift;
    Eigen::Vector3d point;
    ASSERT_GT(depthFrame->getPoint(Eigen::Vector2f(150, 110), point), 0);
    EXPECT_NEAR(point.z(), expected, 0.05);
    EXPECT_NEAR(depthFrame->getDistance(Eigen::Vector2f(150.5f, 110)), point.norm(), 0.05);
    EXPECT_FALSE(depthFrame->getPointCloud()->points.empty());

    // The first frame has a depth frame already: left as it is.
    factory->create(frames);
    EXPECT_EQ(frames[0]->depthFrame, depthFrame);

    // A disparity source without a bitmap answers nothing.
    auto bare = DepthFrame::create(parameters);
    bare->initialize(w, h, 1.0, true, frames[0]->camera, frames[0]->camera, Eigen::Matrix4d::Identity(), nullptr);
    auto disparity = tracker::StereoDisparity::build(w, h, frames[0]->reprojection);
    // The disparity source is attached with a null bitmap.
    bare->setDepthBitmap(nullptr, disparity.get());
    EXPECT_EQ(bare->getDistance(Eigen::Vector2f(150, 110)), -1);
}

TEST(DepthSharedData, PosesGiveTheTransformAndDepthCopiesArePooled) {
    odometry::Parameters parameters;
    tracker::DepthSharedData single(parameters, {translation(1, 2, 3)});
    // One pose gives an identity transform between the two frames.
    EXPECT_TRUE(single.firstToSecond.isIdentity());
    tracker::DepthSharedData pair(parameters, {translation(1, 0, 0), translation(0, 0, 2)});
    // firstToSecond is the second pose times the inverse of the first: translation(0, 0, 2) *
    // translation(-1, 0, 0) = (-1, 0, 2).
    EXPECT_TRUE(pair.firstToSecond.isApprox(translation(-1, 0, 2)));
    EXPECT_TRUE((pair.firstToSecond * pair.secondToFirst).isIdentity(1e-12));

    auto source = depthImage(8, 6, 7);
    // The copy is independent of the source's pixels, as the check after setTo(9) shows.
    auto copy = pair.copyDepthImage(*source);
    source->getMat().setTo(9); // the caller's pixels change after the call
    EXPECT_EQ(copy->getMat().at<std::uint16_t>(3, 4), 7);
    copy.reset();
    std::set<const util::Bitmap *> addresses;
    // Each copy is a temporary released at once, so the pool can hand back buffers it already
    // holds; 20 requests yield at most 5 distinct addresses.
    for (int i = 0; i < 20; ++i) addresses.insert(pair.copyDepthImage(*source).get());
    EXPECT_LE(addresses.size(), 5u); // one growth step, reused
}

} // namespace
