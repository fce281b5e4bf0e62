// The point-cloud handler: feature distances from the depth of frame 0, coloured depth clouds,
// and what reaches the debug interface.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "cameras/camera.hpp"
#include "cameras/depth_frame.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/output.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/fake_vio_adapter.hpp"
#include "odometry/updates/point_cloud_handler.hpp"
#include "parameters/parameters.hpp"
#include "support/legacy_frame_sets.hpp"
#include "support/test_cameras.hpp"
#include "util/bitmap.hpp"
#include "util/color_array.hpp"
#include "odometry/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace {

using tracker::Feature;

// The depth map's size. The pinhole camera's principal point (31.5, 23.5) is the centre of this
// grid, and its focal length is 50 px.
constexpr int kCloudWidth = 64;
constexpr int kCloudHeight = 48;

// Records each addPointCloud call, copying the positions and expanding any colours into RGB
// triples so tests can check them after the cloud is gone; channels is -1 when no colours are
// passed.
struct RecordingDebugApi : odometry::DebugAPI {
    struct Call {
        int frameId;
        std::size_t points;
        bool hasColors;
        int channels;
        int kind;
        std::vector<Eigen::Vector3f> positions;
        std::vector<std::array<std::uint8_t, 3>> rgb;
    };
    std::vector<Call> calls;

    void addPointCloud(int frameId, const util::PointCloud &cloud, const util::ColorArray *colors, int kind) override {
        Call call{frameId, cloud.points.size(), colors != nullptr, colors ? colors->channels() : -1, kind, cloud.points,
            {}};
        // The null check comes first in the condition, so a call without colours leaves rgb empty.
        for (std::size_t i = 0; colors && i < colors->size(); ++i) colors->getRgb(call.rgb.emplace_back().data(), i);
        calls.push_back(std::move(call));
    }
};

// Two pinhole frames; frame 0 has a depth map of a wall 2 m ahead with a hole (no depth) in
// its top-left quarter.
class PointCloudHandlerTest : public testing::Test {
protected:
    PointCloudHandlerTest() {
        camera = test_support::pinholeCamera(kCloudWidth, kCloudHeight, 50, 31.5, 23.5);
        frameSet.resize(2);
        for (auto &frame : frameSet.frames) {
            frame->camera = camera;
            frame->setWidth(kCloudWidth);
            frame->setHeight(kCloudHeight);
            frames.push_back(frame.get());
        }
        // Frame 0 gets the identity pose and frame 1 a translation of -0.1; frame number 17 is
        // what later comes back as the published frame id.
        config->update(frameSet, {Eigen::Matrix4d::Identity(), test_support::translation(-0.1)}, {}, {});
        frameSet.config = config;
        frameSet.frameNumber = 17;
        parameters.tracker.depthCloudStride = 4;
        depthFrame = tracker::DepthFrame::create(parameters);
        // The depth frame is given the same camera twice and an identity transform. With 0.001 as
        // the scale, the raw value 2000 gives the 2 m wall.
        depthFrame->initialize(kCloudWidth, kCloudHeight, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
        cv::Mat depth(kCloudHeight, kCloudWidth, CV_16UC1, cv::Scalar(2000));
        depth(cv::Rect(0, 0, kCloudWidth / 2, kCloudHeight / 2)).setTo(0);
        // createLike only takes the shape of the depth matrix; the copy on the next line fills in
        // the values, including the zero hole of 32 x 24 pixels.
        depthFrame->setDepthBitmap(std::shared_ptr<util::Bitmap>(util::Bitmap::createLike(depth)), nullptr);
        depth.copyTo(depthFrame->getSharedDepthBitmap()->getMat());
        frames[0]->depthFrame = depthFrame;
    }

    // A picture for frame 0 whose colour at (x, y) is (x, y, 200) (grey: x).
    void setPicture(int width, int height, int type) {
        // Only CV_8UC3 and CV_8UC1 are filled; any other type stays all zeros. Widths here are at
        // most 64, so x and y fit in a byte unchanged.
        cv::Mat picture(height, width, type, cv::Scalar::all(0));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (type == CV_8UC3) picture.at<cv::Vec3b>(y, x) = cv::Vec3b(std::uint8_t(x), std::uint8_t(y), 200);
                if (type == CV_8UC1) picture.at<std::uint8_t>(y, x) = std::uint8_t(x);
            }
        }
        frames[0]->bitmap = util::Bitmap::createLike(picture);
        picture.copyTo(frames[0]->bitmap->getMat());
    }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    tracker::FrameSet frameSet;
    std::vector<tracker::Frame *> frames;
    std::shared_ptr<tracker::DepthFrame> depthFrame;
    RecordingDebugApi debug;
};

// A feature first seen in frameIndex, tracked there at (x, y), with a given starting depth.
Feature track(int frameIndex, float x, float y, float depth) {
    Feature f;
    f.frameIndex[0] = frameIndex;
    f.status[0] = Feature::TRACKED;
    f.point[0] = {x, y};
    f.depth = depth;
    return f;
}

// Track 0 sits on the depth map, track 1 in the hole, and track 2 was first seen in frame 1. reset
// restores the starting depths before each row.
TEST_F(PointCloudHandlerTest, FeatureDistancesFromTheDepthOfFrameZero) {
    odometry::TrackerControl::Output out;
    auto reset = [&] {
        out.tracks = {track(0, 31.5f, 40, -1), track(0, 5, 5, 3), track(1, 40, 40, 7.5f)};
    };
    struct Switches {
        bool featureDepth, stereoDepth, stereoDisparity;
        size_t frameCount;
        bool applied;
    };
    // Depths are rewritten only when feature depth is on, at least one of stereo depth or stereo
    // disparity is on, and two frames are tracked. Each of the last three rows breaks one of those
    // conditions.
    const Switches table[] = {
        {true, true, false, 2, true},
        {true, false, true, 2, true},
        {false, true, true, 2, false},
        {true, false, false, 2, false},
        {true, true, true, 1, false},
    };
    for (const Switches &s : table) {
        SCOPED_TRACE(testing::Message() << s.featureDepth << s.stereoDepth << s.stereoDisparity << s.frameCount);
        parameters.odometry.featureDepthEnabled = s.featureDepth;
        parameters.odometry.stereoDepthEnabled = s.stereoDepth;
        parameters.odometry.stereoDisparityEnabled = s.stereoDisparity;
        auto handler = odometry::PointCloudHandler::build(parameters);
        reset();
        const std::vector<tracker::Frame *> tracked(frames.begin(), frames.begin() + static_cast<long>(s.frameCount));
        handler->process(frameSet, tracked, out);
        if (s.applied) {
            // Straight below the centre: 2 m deep, 0.33 m down.
            EXPECT_NEAR(out.tracks[0].depth, std::hypot(2.0, 2.0 * 16.5 / 50), 1e-3);
            EXPECT_LT(out.tracks[1].depth, 0) << "no depth in the hole";
        } else {
            EXPECT_EQ(out.tracks[0].depth, -1);
            EXPECT_EQ(out.tracks[1].depth, 3);
        }
        EXPECT_EQ(out.tracks[2].depth, 7.5f) << "first seen in frame 1";
    }

    // No depth frame can be made (no pictures to compare): distances stay, nothing breaks.
    frames[0]->depthFrame.reset();
    // Built from the last row's switches, all on. Setting stereo depth afterwards is still seen,
    // as the handler reads the parameters when it runs.
    auto handler = odometry::PointCloudHandler::build(parameters);
    reset();
    parameters.odometry.stereoDepthEnabled = true;
    handler->process(frameSet, frames, out);
    EXPECT_EQ(out.tracks[0].depth, -1);
    EXPECT_EQ(out.tracks[1].depth, 3);
}

TEST_F(PointCloudHandlerTest, DepthCloudColoursFromThePicture) {
    parameters.odometry.depthPointCloudEnabled = true;
    // The same cloud object is later read back through the depth frame, with colours added by
    // processDepth.
    const auto cloud = depthFrame->getPointCloud();
    ASSERT_GT(cloud->points.size(), 50u);
    for (const int type : {CV_8UC3, CV_8UC1}) {
        SCOPED_TRACE(type == CV_8UC3 ? "colour" : "grey");
        // Half as wide as the depth map: the right half of the points falls outside.
        setPicture(kCloudWidth / 2, kCloudHeight, type);
        auto handler = odometry::PointCloudHandler::build(parameters);
        handler->connectDebugAPI(&debug);
        debug.calls.clear();
        handler->processDepth(frameSet, frames);
        ASSERT_EQ(debug.calls.size(), 1u);
        EXPECT_EQ(debug.calls[0].frameId, 17);
        EXPECT_EQ(debug.calls[0].kind, 0);
        EXPECT_EQ(debug.calls[0].points, cloud->points.size());
        EXPECT_EQ(debug.calls[0].channels, type == CV_8UC3 ? 3 : 1);

        const util::ColorArray &colors = depthFrame->getPointCloud()->colors;
        ASSERT_EQ(colors.size(), cloud->points.size());
        int outside = 0;
        for (size_t i = 0; i < cloud->points.size(); ++i) {
            Eigen::Vector2d pixel;
            // The cloud was made with this same camera, so projecting a point gives the picture
            // pixel its colour was read from. Truncating to int matches the pixel the handler
            // sampled.
            ASSERT_TRUE(camera->rayToPixel(cloud->points[i].cast<double>(), pixel));
            const int x = static_cast<int>(pixel.x()), y = static_cast<int>(pixel.y());
            std::uint8_t rgb[3];
            colors.getRgb(rgb, i);
            if (x >= kCloudWidth / 2) {
                ++outside;
                EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 0) << "black outside the picture";
            } else if (type == CV_8UC3) {
                EXPECT_EQ(rgb[0], x);
                EXPECT_EQ(rgb[1], y);
                EXPECT_EQ(rgb[2], 200);
            } else {
                // For a grey picture only the first channel is checked; it must carry the grey
                // value x.
                EXPECT_EQ(rgb[0], x);
            }
        }
        EXPECT_GT(outside, 10);
    }
}

TEST_F(PointCloudHandlerTest, UnsupportedPicturesGiveBlackAndOneWarning) {
    parameters.odometry.depthPointCloudEnabled = true;
    auto handler = odometry::PointCloudHandler::build(parameters);
    testing::internal::CaptureStderr();
    // CV_8UC2 comes twice, so the same handler meets a repeated bad type; only one warning may be
    // printed in total.
    for (const int type : {CV_8UC2, CV_16UC1, CV_8UC2}) {
        setPicture(kCloudWidth, kCloudHeight, type);
        // randu fills 1 to 254, so black output cannot come from the input being zero.
        cv::randu(frames[0]->bitmap->getMat(), 1, 255);
        handler->processDepth(frameSet, frames);
        const util::ColorArray &colors = depthFrame->getPointCloud()->colors;
        ASSERT_EQ(colors.size(), depthFrame->getPointCloud()->points.size());
        for (size_t i = 0; i < colors.size(); ++i) {
            std::uint8_t rgb[3];
            colors.getRgb(rgb, i);
            ASSERT_EQ(rgb[0] + rgb[1] + rgb[2], 0);
        }
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    // The captured text must start with the channel warning, and the log prefix must not appear
    // again after the first character.
    EXPECT_EQ(warnings.rfind("Murvex WARN: invalid number of channels", 0), 0u) << warnings;
    EXPECT_EQ(warnings.find("Murvex", 1), std::string::npos) << "one warning: " << warnings;
}

TEST_F(PointCloudHandlerTest, EmptyPublications) {
    setPicture(kCloudWidth, kCloudHeight, CV_8UC3);
    // Depth clouds are off when the handler is built. Enabling them later in the same parameters
    // takes effect on the next call without rebuilding.
    auto handler = odometry::PointCloudHandler::build(parameters);
    handler->connectDebugAPI(&debug);
    handler->processDepth(frameSet, frames);
    EXPECT_TRUE(debug.calls.empty()) << "depth clouds are off";
    EXPECT_TRUE(depthFrame->getPointCloud()->colors.empty());

    parameters.odometry.depthPointCloudEnabled = true;
    frames[0]->depthFrame.reset();
    // With no depth frame, one cloud is still published, with zero points and no colour array.
    handler->processDepth(frameSet, frames);
    ASSERT_EQ(debug.calls.size(), 1u);
    EXPECT_EQ(debug.calls[0].points, 0u);
    EXPECT_FALSE(debug.calls[0].hasColors);
    // Frame 0 is read with a bounds-checked access, so an empty frame list throws.
    EXPECT_THROW(handler->processDepth(frameSet, {}), std::out_of_range);

    // A legacy image without depth: an empty cloud, the image keeps no colours.
    test_support::Rig rig{{camera}, {Eigen::Matrix4d::Identity()}, kCloudWidth, kCloudHeight};
    test_support::LegacyFrameSets legacy(rig, parameters);
    const cv::Mat grey(kCloudHeight, kCloudWidth, CV_8UC1, cv::Scalar(90));
    // The frame number 3 passed here is the id the second publication carries.
    auto legacySet = legacy.make(grey, nullptr, 0.5, 3);
    std::vector<tracker::Frame *> legacyFrames;
    legacySet->getTrackedFrames(legacyFrames);
    handler->processDepth(*legacySet, legacyFrames);
    ASSERT_EQ(debug.calls.size(), 2u);
    EXPECT_EQ(debug.calls[1].frameId, 3);
    EXPECT_EQ(debug.calls[1].points, 0u);
    EXPECT_FALSE(debug.calls[1].hasColors);
    // The legacy image keeps a depth frame object, but it holds no depth.
    ASSERT_NE(legacySet->images[0]->getDepthFrame(), nullptr);
    EXPECT_FALSE(legacySet->images[0]->hasDepth());
}

TEST_F(PointCloudHandlerTest, TrackPointsOfTheCurrentFrame) {
    // The camera centre (frame 0's camera is the IMU) is 1 m along x in the world.
    test_support::FakeVioAdapter view;
    view.current.position = Eigen::Vector3d(1, 0, 0);
    parameters.tracker.useStereo = false; // two-view points would be allowed, but not here
    odometry::TrackStore store(parameters);
    store.addFrame(17, 0.5);
    struct Track {
        int id;
        int firstCamera;
        Eigen::Vector2d pixel;
        bool hasPoint;
        Eigen::Vector3d point;
        bool collected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A track is collected only if camera 0 saw it first, a point exists, the point is away from
    // the camera centre, and its pixel can be unprojected. Track 2 is 1 m from the centre at (1,
    // 0, 0), so it counts.
    const Track table[] = {
        {1, 0, {31.5, 23.5}, true, {1, 0, 2}, true},
        {2, 0, {10, 40}, true, {0, 0, 0}, true}, // the world origin is not the camera centre
        {3, 1, {31.5, 23.5}, true, {1, 0, 2}, false}, // first seen by camera 1
        {4, 0, {31.5, 23.5}, true, {1, 0, 0}, false}, // at the camera centre
        {5, 0, {31.5, 23.5}, false, {}, false}, // does not triangulate
        {6, 0, {nan, 5}, true, {1, 0, 2}, false}, // the camera cannot unproject the pixel
    };
    for (const Track &t : table) {
        odometry::TrackStore::Observation o;
        o.cameraIndex = {t.firstCamera, -1};
        o.cameras[0].pixel = t.pixel;
        store.firstFrame().observations[t.id] = o;
        if (t.hasPoint) view.trackPoints[t.id] = t.point;
    }
    setPicture(kCloudWidth, kCloudHeight, CV_8UC3);
    auto handler = odometry::PointCloudHandler::build(parameters);
    // out starts with three entries; each call replaces them rather than appending.
    std::vector<odometry::PointFeature> out(3);
    // An empty frame list throws before anything is collected.
    EXPECT_THROW(handler->collectTrackPoints(view, store, *camera, {}, frameSet, out), std::out_of_range);
    // Only the current frame's observations count.
    store.addFrame(18, 0.6);
    // The newest frame, 18, has no observations yet, so nothing is collected.
    handler->collectTrackPoints(view, store, *camera, frames, frameSet, out);
    EXPECT_TRUE(out.empty());

    // Moving the observations into frame 18, the current frame, makes all six rows candidates.
    std::swap(store.firstFrame().observations, store.frameAt(1)->observations);
    handler->collectTrackPoints(view, store, *camera, frames, frameSet, out);
    EXPECT_TRUE(debug.calls.empty());
    // Two-view points stay off although the set-up is monocular; the distance limits come straight
    // from the odometry parameters.
    EXPECT_FALSE(view.lastAllowTwoView);
    EXPECT_EQ(view.lastMinDistance, parameters.odometry.minTriangulationDistance);
    EXPECT_EQ(view.lastMaxDistance, parameters.odometry.maxTriangulationDistance);
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
    std::vector<const Track *> expected;
    for (const Track &t : table) {
        if (t.collected) expected.push_back(&t);
    }
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].id, expected[i]->id);
        EXPECT_EQ(out[i].kind, odometry::PointFeature::TRIANGULATED);
        // Pixels are the stored observation pixels cast to float; positions stay in world
        // coordinates.
        EXPECT_EQ(out[i].pixelX, static_cast<float>(expected[i]->pixel.x()));
        EXPECT_EQ(out[i].pixelY, static_cast<float>(expected[i]->pixel.y()));
        EXPECT_EQ(out[i].position, expected[i]->point) << "world coordinates";
    }

    // Published in the camera frame, coloured with red and blue exchanged; the origin lies
    // behind the camera, so it stays black.
    handler->connectDebugAPI(&debug);
    handler->collectTrackPoints(view, store, *camera, frames, frameSet, out);
    ASSERT_EQ(debug.calls.size(), 1u);
    const auto &call = debug.calls[0];
    // The id is the frame set's number, 17, not the store's current frame number 18.
    EXPECT_EQ(call.frameId, 17);
    EXPECT_EQ(call.kind, 0);
    ASSERT_EQ(call.positions.size(), 2u);
    ASSERT_EQ(call.channels, 3);
    // Published positions are matched to out by index, so they come in the same order as out.
    for (std::size_t i = 0; i < 2; ++i) {
        if (out[i].id == 1) {
            EXPECT_TRUE(call.positions[i].isApprox(Eigen::Vector3f(0, 0, 2)));
            // Track 1 maps to (0, 0, 2), 2 m ahead of the camera centre at x = 1. Its pixel (31.5,
            // 23.5) truncates to (31, 23), whose picture colour (31, 23, 200) comes out reversed
            // as (200, 23, 31).
            EXPECT_EQ(call.rgb[i], (std::array<std::uint8_t, 3>{200, 23, 31}));
        } else {
            // The origin maps to (-1, 0, 0), with zero depth in front of the camera, so its colour
            // stays black.
            EXPECT_TRUE(call.positions[i].isApprox(Eigen::Vector3f(-1, 0, 0)));
            EXPECT_EQ(call.rgb[i], (std::array<std::uint8_t, 3>{0, 0, 0}));
        }
    }
}

TEST_F(PointCloudHandlerTest, LidarCloudsPublishedProcessedThenRaw) {
    // One lidar, model 1 like the sample, with an identity transform; every second point is kept.
    parameters.lidars = {{1, Eigen::Matrix4d::Identity()}};
    parameters.odometry.lidarPointStride = 2;
    test_support::FakeVioAdapter view;
    view.current.time = 1;
    auto sample = std::make_shared<util::LidarSample>();
    sample->model = 1;
    sample->time = 0.5;
    for (int i = 0; i < 10; ++i) {
        util::LidarSample::Point p;
        p.x = 1.0f + static_cast<float>(i);
        p.time = 0.5;
        // Point 4 is marked invalid.
        p.valid = i != 4;
        sample->points.push_back(p);
    }
    auto handler = odometry::PointCloudHandler::build(parameters);
    util::PointCloud out;
    std::vector<std::shared_ptr<util::LidarSample>> queue = {sample};
    handler->processLidar(view, queue, out, 9, -1, Eigen::Matrix4d::Identity());
    // Stride 2 picks indices 0, 2, 4, 6 and 8; dropping the invalid index 4 leaves four points.
    // The queue is emptied once processed.
    EXPECT_EQ(out.points.size(), 4u) << "rows 0, 2, 6 and 8 (4 invalid)";
    EXPECT_TRUE(queue.empty());

    handler->connectDebugAPI(&debug);
    queue = {sample};
    handler->processLidar(view, queue, out, 9, -1, Eigen::Matrix4d::Identity());
    // The processed cloud is published first (kind 0, 4 points), then the raw one (kind 1, frame
    // id 9 as passed, all 10 points).
    ASSERT_EQ(debug.calls.size(), 2u);
    EXPECT_EQ(debug.calls[0].kind, 0);
    EXPECT_EQ(debug.calls[0].points, 4u);
    EXPECT_EQ(debug.calls[1].kind, 1);
    EXPECT_EQ(debug.calls[1].frameId, 9);
    EXPECT_EQ(debug.calls[1].points, 10u) << "the raw cloud has every point";
}

} // namespace
