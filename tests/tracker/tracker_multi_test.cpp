// The tracker step on a synthetic three-camera rig whose views overlap pairwise: cameras
// yawed -25, 0 and +25 degrees look at a textured wall 5 m ahead while the rig slides sideways.

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_tracks.hpp"
#include "tracker/tracker.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Feature;

constexpr int kRigWidth = 640;
constexpr int kRigHeight = 400;
constexpr double kRigFocal = 400;
constexpr double kWall = 5.0;          // wall plane z = 5 m in world (and initial IMU) axes
constexpr double kTexelsPerMetre = 60; // texture scale on the wall
constexpr int kFrameSets = 12;

class ThreeCameraRig {
public:
    ThreeCameraRig() {
        cv::Mat noise(1800, 1800, CV_8UC1);
        cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(noise, texture, cv::Size(0, 0), 1.2);
        cv::normalize(texture, texture, 0, 255, cv::NORM_MINMAX);
        for (int c = 0; c < 3; ++c) {
            const double yaw = (c - 1) * 25.0 * M_PI / 180.0;
            const Eigen::Matrix3d R = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()).toRotationMatrix();
            const Eigen::Vector3d centre(0.06 * (c - 1), 0, 0); // in IMU axes
            imuToCamera.push_back(synthetic::rigidTransform(R, -R * centre));
            cameras.push_back(synthetic::pinholeCamera(kRigWidth, kRigHeight, kRigFocal));
        }
    }

    Eigen::Matrix4d imuToWorld(int k) const {
        Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
        T.block<3, 1>(0, 3) = Eigen::Vector3d(0.015 * k, 0.004 * k, 0.01 * k);
        return T;
    }

    Eigen::Matrix4d cameraToWorld(int k, size_t c) const { return imuToWorld(k) * imuToCamera[c].inverse(); }

    // The wall point seen at a pixel.
    Eigen::Vector3d wallPoint(int k, size_t c, const Feature::Point &p) const {
        const Eigen::Matrix4d T = cameraToWorld(k, c);
        const Eigen::Vector3d ray((p.x - (kRigWidth - 1) / 2.0) / kRigFocal, (p.y - (kRigHeight - 1) / 2.0) / kRigFocal, 1.0);
        const Eigen::Vector3d origin = T.block<3, 1>(0, 3), direction = T.topLeftCorner<3, 3>() * ray;
        return origin + direction * ((kWall - origin.z()) / direction.z());
    }

    Feature::Point project(int k, size_t c, const Eigen::Vector3d &world) const {
        const Eigen::Vector3d p = (cameraToWorld(k, c).inverse() * world.homogeneous()).head<3>();
        return {static_cast<float>(kRigFocal * p.x() / p.z() + (kRigWidth - 1) / 2.0),
            static_cast<float>(kRigFocal * p.y() / p.z() + (kRigHeight - 1) / 2.0)};
    }

    std::shared_ptr<tracker::FrameSet> frameSet(int k) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->resize(3);
        cv::Mat mapX(kRigHeight, kRigWidth, CV_32FC1), mapY(kRigHeight, kRigWidth, CV_32FC1);
        for (size_t c = 0; c < 3; ++c) {
            for (int y = 0; y < kRigHeight; ++y) {
                for (int x = 0; x < kRigWidth; ++x) {
                    const Eigen::Vector3d w = wallPoint(k, c, {static_cast<float>(x), static_cast<float>(y)});
                    mapX.at<float>(y, x) = static_cast<float>(w.x() * kTexelsPerMetre + texture.cols / 2);
                    mapY.at<float>(y, x) = static_cast<float>(w.y() * kTexelsPerMetre + texture.rows / 2);
                }
            }
            cv::Mat image;
            cv::remap(texture, image, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
            tracker::Frame &frame = *frameSet->frames[c];
            frame.bitmap = util::Bitmap::createLike(image);
            image.copyTo(frame.bitmap->getMat());
            frame.camera = cameras[c];
            frame.setWidth(kRigWidth);
            frame.setHeight(kRigHeight);
        }
        config->update(*frameSet, imuToCamera, {}, {});
        frameSet->config = config;
        frameSet->frameNumber = k;
        frameSet->time = 0.05 * k;
        overlaps.clear();
        for (size_t i = 0; i < config->layoutCount(); ++i) {
            for (const auto &o : config->layout(i).overlaps) overlaps.push_back(o);
        }
        return frameSet;
    }

    cv::Mat texture;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    std::vector<tracker::OverlapRect> overlaps;
};

// The tracker control's prediction while the odometry is not tracking: between cameras of one
// frame set each point is placed 3 m along its ray and moved with the calibration; over time
// the points stay where they were.
void calibrationPrediction(const std::vector<Feature::Point> &points, const std::vector<int> &,
    const tracker::Frame *source, const tracker::Frame *target, int sourceIsPrevious, int targetIsPrevious,
    std::vector<Feature::Point> &out) {
    out = points;
    if (sourceIsPrevious != 0 || targetIsPrevious != 0) return;
    const Eigen::Matrix4d sourceToTarget = target->getCameraPose() * source->getCameraPose().inverse();
    for (Feature::Point &p : out) {
        Eigen::Vector3d ray;
        Eigen::Vector2d pixel;
        if (!source->camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) continue;
        if (target->camera->rayToPixel((sourceToTarget * (3.0 * ray).homogeneous()).head<3>(), pixel)) {
            p = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
    }
}

// With `transientOverlaps` every call gets its own copy of the overlap list, gone after the
// call (the input record's pointers are valid only during it).
std::vector<std::vector<Feature>> runRig(
    ThreeCameraRig &rig, const odometry::Parameters &parameters, bool transientOverlaps = false) {
    auto tracker = tracker::Tracker::build(parameters);
    const tracker::PredictPoints prediction = calibrationPrediction;
    std::vector<std::vector<Feature>> outputs;
    tracker::TrackerOutput output;
    for (int k = 0; k < kFrameSets; ++k) {
        tracker::TrackerInput input;
        input.frameSet = rig.frameSet(k);
        auto copy = std::make_unique<std::vector<tracker::OverlapRect>>(rig.overlaps);
        input.overlaps = transientOverlaps ? copy.get() : &rig.overlaps;
        input.predictPoints = &prediction;
        output.tracks.clear();
        tracker->process(input, output);
        outputs.push_back(output.tracks);
    }
    return outputs;
}

TEST(ThreeCameraRig, MatchesGoFromLowerToHigherCameras) {
    ThreeCameraRig rig;
    odometry::Parameters parameters;
    const auto outputs = runRig(rig, parameters);
    ASSERT_TRUE(outputs[0].empty() && outputs[1].empty());
    ASSERT_FALSE(rig.overlaps.empty());

    std::map<std::pair<int, int>, int> matches; // (own camera, matched camera) -> count
    std::map<int, int> tracksPerCamera;
    int matchErrors = 0, trackErrors = 0, total = 0, matched = 0;
    for (int k = 2; k < kFrameSets; ++k) {
        for (const Feature &f : outputs[static_cast<size_t>(k)]) {
            ++total;
            ++tracksPerCamera[f.frameIndex[0]];
            const auto own = static_cast<size_t>(f.frameIndex[0]);
            // Observation 0 follows its wall point: detected in an earlier frame set, it must
            // be where the point it started on projects now (checked over one step).
            const Eigen::Vector3d world = rig.wallPoint(k, own, f.point[0]);
            if (k > 2) {
                for (const Feature &g : outputs[static_cast<size_t>(k - 1)]) {
                    if (g.id != f.id) continue;
                    const Feature::Point expected = rig.project(k, own, rig.wallPoint(k - 1, own, g.point[0]));
                    trackErrors += std::hypot(expected.x - f.point[0].x, expected.y - f.point[0].y) > 0.5;
                }
            }
            if (!Feature::isGood(f.status[1])) continue;
            EXPECT_GT(f.frameIndex[1], f.frameIndex[0]) << "a match goes from a lower to a higher camera";
            ++matches[{f.frameIndex[0], f.frameIndex[1]}];
            ++matched;
            const Feature::Point expected = rig.project(k, static_cast<size_t>(f.frameIndex[1]), world);
            const double e = std::hypot(expected.x - f.point[1].x, expected.y - f.point[1].y);
            // Views 25 and 50 degrees apart: a patch looks different enough for about a pixel.
            matchErrors += e > 2.0;
        }
    }
    EXPECT_GT((matches[{0, 1}]), 50);
    EXPECT_GT((matches[{1, 2}]), 50);
    for (int c = 0; c < 3; ++c) EXPECT_GT(tracksPerCamera[c], 100) << c;
    EXPECT_LE(matchErrors, matched / 100) << "of " << matched;
    EXPECT_LE(trackErrors, total / 100) << "of " << total;

    // Camera 1 does not detect where camera 0 sees the wall: new tracks of camera 1 (age 1) lie
    // outside that region of its image (allowing for one step of motion).
    for (const auto &o : rig.overlaps) {
        if (!(o.frame == 0 && o.otherFrame == 1)) continue;
        for (const Feature &f : outputs[2]) {
            if (f.frameIndex[0] != 1) continue;
            const bool inside = f.point[0].x >= o.x0 + 5 && f.point[0].x < o.x1 - 5 && f.point[0].y >= o.y0 + 5 &&
                                f.point[0].y < o.y1 - 5;
            EXPECT_FALSE(inside) << f.point[0].x << ", " << f.point[0].y;
        }
    }

    // The same seed repeats the run, also when each call's overlap list is gone after it.
    const auto again = runRig(rig, parameters, true);
    for (size_t k = 0; k < outputs.size(); ++k) {
        ASSERT_EQ(again[k].size(), outputs[k].size());
        for (size_t i = 0; i < outputs[k].size(); ++i) {
            EXPECT_EQ(again[k][i].id, outputs[k][i].id);
            EXPECT_EQ(again[k][i].point[0].x, outputs[k][i].point[0].x);
        }
    }
    // Another seed picks other new tracks (another order of detections and overlaps).
    odometry::Parameters reseeded = parameters;
    reseeded.tracker.trackerSeed = parameters.tracker.trackerSeed + 1;
    const auto other = runRig(rig, reseeded);
    size_t differing = 0;
    for (size_t k = 0; k < outputs.size(); ++k) {
        const size_t n = std::min(other[k].size(), outputs[k].size());
        differing += other[k].size() != outputs[k].size();
        for (size_t i = 0; i < n; ++i) differing += other[k][i].point[0].x != outputs[k][i].point[0].x;
    }
    EXPECT_GT(differing, 0u);
}

TEST(ThreeCameraRig, WithoutMonoTracksEveryTrackIsMatched) {
    ThreeCameraRig rig;
    odometry::Parameters parameters;
    parameters.tracker.allowMonoTracks = false;
    const auto outputs = runRig(rig, parameters);
    size_t total = 0;
    for (const auto &output : outputs) {
        for (const Feature &f : output) {
            // The highest camera has no camera to match into: its tracks are never candidates.
            if (f.frameIndex[0] == 2) continue;
            ++total;
            EXPECT_TRUE(Feature::isGood(f.status[1]));
            EXPECT_GT(f.frameIndex[1], f.frameIndex[0]);
        }
    }
    EXPECT_GT(total, 500u);
}

} // namespace
