/*
 * Checks addFrameTracks, which turns tracker features into track-store observations of the newest
 * frame and lists the accepted features as candidates, by their position in the feature vector.
 * The fixture uses the test-support stereo rig, a pinhole with focal length 400 and principal
 * point (320, 240), and run() passes a feature list through the intake. Observations hold raw and
 * normalised pixels, the row fraction, and, for stereo features, a triangulated point in
 * inverse-depth form with its covariance and derivative. The tests cover the depth limit and depth
 * scaling, features that cannot be measured, the errors raised, rolling-shutter correction with
 * retriangulation, and pruning of the store along with the track history.
 */
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "api/frame_visualization.hpp"
#include "odometry/output.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/frame_track_intake.hpp"
#include "odometry/updates/track_observations.hpp"
#include "odometry/updates/two_view_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "support/stereo_frame_set.hpp"

namespace {

using odometry::TrackStore;
using tracker::Feature;

constexpr double kFocal = test_support::StereoFrameSet::kFocal;
constexpr int kWidth = test_support::StereoFrameSet::kWidth;
constexpr int kHeight = test_support::StereoFrameSet::kHeight;

// The stereo rig of the test support (second camera 10 cm to the right) and a store whose
// frame 0 is the frame in progress.
class Intake : public testing::Test {
protected:
    // Each test starts from a global-shutter rig.
    void SetUp() override { makeRig(0, 0); }

    // Readout times (s) of the two cameras.
    void makeRig(double readout0, double readout1) {
        // A new rig replaces the frame objects, so `frames` is refreshed together with it.
        rig = std::make_unique<test_support::StereoFrameSet>(readout0, readout1);
        frames = rig->frames;
    }

    void newStore() {
        store = std::make_unique<TrackStore>(parameters);
        store->addFrame(0, 0.0);
    }

    Feature stereoFeature(std::int32_t id, const Eigen::Vector3d &point) const {
        return rig->stereoFeature(id, point);
    }

    static Feature monoFeature(std::int32_t id, float x, float y) {
        return test_support::StereoFrameSet::monoFeature(id, x, y);
    }

    // Replaces the tracks and runs the intake on the newest store frame; the tracks may be changed
    // in place, and later checks read them back.
    void run(std::vector<Feature> features, FrameVisualization *visualization = nullptr) {
        tracks.tracks = std::move(features);
        odometry::addFrameTracks(*store, tracks, output, candidates, frames, parameters, visualization);
    }

    const TrackStore::Observation &stored(std::int32_t id) const {
        // The newest frame; at() throws if the id was not stored.
        return store->frameAt(0)->observations.at(id);
    }

    // Normalised coordinates of a feature's pixel in the rig's cameras.
    static Eigen::Vector2d normalized(const Feature::Point &p) {
        // Inverse of the rig's pinhole: (x - 320) / 400, (y - 240) / 400.
        return {(p.x - 320) / kFocal, (p.y - 240) / kFocal};
    }

    odometry::Parameters parameters;
    std::unique_ptr<test_support::StereoFrameSet> rig;
    std::vector<tracker::Frame *> frames;
    std::unique_ptr<TrackStore> store;
    odometry::TrackerControl::Output tracks;
    odometry::Output output;
    // Starts non-empty, so the expectations show that the intake replaces the list rather than
    // appending to it.
    std::vector<std::int64_t> candidates{42};
};

TEST_F(Intake, FeaturesBecomeObservationsAndCandidates) {
    newStore();
    const Eigen::Vector3d point(0.5, -0.25, 5.0);
    run({monoFeature(7, 100.5f, 360.0f), stereoFeature(9, point)});
    EXPECT_EQ(output.focalLength, 400.0f);
    // The two features at positions 0 and 1 are both accepted.
    EXPECT_EQ(candidates, (std::vector<std::int64_t>{0, 1}));

    const TrackStore::Observation &mono = stored(7);
    EXPECT_EQ(mono.cameraIndex[0], 0);
    EXPECT_EQ(mono.cameraIndex[1], -1);
    EXPECT_EQ(mono.cameras[0].pixel, Eigen::Vector2d(100.5, 360));
    // (100.5 - 320) / 400 and (360 - 240) / 400; with no rolling shutter the raw and corrected
    // values are the same.
    EXPECT_TRUE(mono.cameras[0].normalized.isApprox(Eigen::Vector2d(-219.5 / kFocal, 120 / kFocal), 1e-12));
    EXPECT_EQ(mono.cameras[0].rawNormalized, mono.cameras[0].normalized);
    // Pixel row divided by image height.
    EXPECT_DOUBLE_EQ(mono.cameras[0].rowFraction, 360.0 / kHeight);
    EXPECT_FALSE(mono.stereoValid);
    EXPECT_EQ(mono.stereoPoint, Eigen::Vector3d::Zero());

    const TrackStore::Observation &stereo = stored(9);
    EXPECT_EQ(stereo.cameraIndex[1], 1);
    EXPECT_TRUE(stereo.stereoValid);
    // Inverse-depth form of (0.5, -0.25, 5): (0.1, -0.05, 0.2).
    EXPECT_LT((stereo.stereoPoint - Eigen::Vector3d(0.1, -0.05, 0.2)).norm(), 1e-4);
    // The intake writes the distance into the feature: |(0.5, -0.25, 5)| is about 5.03.
    EXPECT_NEAR(tracks.tracks[1].depth, point.norm(), 0.05); // the distance from the first camera
    // With depthErrorScale 1 the triangulation's own covariance is stored.
    Eigen::Vector3d q;
    Eigen::Matrix3d covariance;
    Eigen::Matrix<double, 3, 4> derivative;
    // The triangulation is repeated with the 0.1 m baseline to compare the stored covariance and
    // derivative.
    ASSERT_TRUE(odometry::triangulateStereo(stereo.cameras[0].normalized, stereo.cameras[1].normalized,
        test_support::translation(0.1), q, &covariance, &derivative));
    EXPECT_TRUE(stereo.stereoPointCovariance.isApprox(covariance, 1e-12));
    EXPECT_TRUE(stereo.stereoPointDerivative.isApprox(derivative, 1e-12));
}

TEST_F(Intake, TrackerDistanceIsKeptWhenGiven) {
    newStore();
    Feature f = stereoFeature(1, {0, 0, 4});
    // A distance given by the tracker is not overwritten by the triangulated one.
    f.depth = 3.5f;
    run({f});
    EXPECT_EQ(tracks.tracks[0].depth, 3.5f);
    EXPECT_TRUE(stored(1).stereoValid);
}

TEST_F(Intake, SecondObservationCountsOnlyWhenTracked) {
    newStore();
    // Each status value also serves as the feature id, so stored(status) finds that case's
    // observation.
    for (const std::int32_t status : {Feature::FLOW_FAILED, Feature::UNSET, Feature::NEW_STEREO}) {
        Feature f = stereoFeature(status, {0.2, 0.1, 3});
        f.status[1] = status;
        run({f});
        const bool stereo = status == Feature::NEW_STEREO;
        EXPECT_EQ(stored(status).cameraIndex[1], stereo ? 1 : -1) << status;
        EXPECT_EQ(stored(status).stereoValid, stereo) << status;
        // Only the observation drops the second camera; the feature keeps frameIndex[1].
        EXPECT_EQ(tracks.tracks[0].frameIndex[1], 1); // the tracker record is left alone
    }
}

TEST_F(Intake, StereoDepthLimitTurnsFarFeaturesIntoFirstCameraFeatures) {
    parameters.odometry.limitStereoDepth = true;
    newStore();
    // Depths of 25 m and 15 m; with the limit on, only the farther one loses its second camera.
    run({stereoFeature(1, {0, 0, 25}), stereoFeature(2, {0, 0, 15})});
    const TrackStore::Observation &far = stored(1);
    EXPECT_EQ(far.cameraIndex[1], -1);
    EXPECT_FALSE(far.stereoValid);
    // 1/z recovers the 25 m depth.
    EXPECT_NEAR(1 / far.stereoPoint.z(), 25, 0.5); // the point stays
    const Feature &f = tracks.tracks[0];
    EXPECT_EQ(f.frameIndex[1], -1);
    EXPECT_EQ(f.status[1], Feature::UNSET);
    // The feature itself loses its second observation and is given depth -1.
    EXPECT_EQ(f.depth, -1.0f);
    EXPECT_TRUE(stored(2).stereoValid);
    // The far feature is still a candidate.
    EXPECT_EQ(candidates, (std::vector<std::int64_t>{0, 1}));

    parameters.odometry.limitStereoDepth = false;
    newStore();
    run({stereoFeature(1, {0, 0, 25})});
    EXPECT_TRUE(stored(1).stereoValid);
}

// Cartesian covariance of an inverse-depth point.
Eigen::Matrix3d cartesianCovariance(const TrackStore::Observation &o) {
    // The inverseDepth Jacobian carries the inverse-depth covariance into Cartesian coordinates.
    Eigen::Matrix3d J;
    odometry::inverseDepth(o.stereoPoint, J);
    return J * o.stereoPointCovariance * J.transpose();
}

TEST_F(Intake, DepthErrorScaleShrinksOnlyTheAlongRayVariance) {
    const Eigen::Vector3d point(1.0, -0.5, 6.0);
    newStore();
    run({stereoFeature(1, point)});
    const Eigen::Matrix3d C = cartesianCovariance(stored(1));

    // A scale of 0.1 multiplies the variance along the viewing ray by 0.1^2 = 0.01.
    parameters.odometry.depthErrorScale = 0.1f;
    newStore();
    run({stereoFeature(1, point)});
    const TrackStore::Observation &scaled = stored(1);
    const Eigen::Matrix3d Cs = cartesianCovariance(scaled);
    // u is the unit viewing ray; w1 and w2 are unit vectors perpendicular to it and to each other.
    const Eigen::Vector3d u = scaled.cameras[0].normalized.homogeneous().normalized();
    const Eigen::Vector3d w1 = u.cross(Eigen::Vector3d::UnitX()).normalized();
    const Eigen::Vector3d w2 = u.cross(w1);
    EXPECT_NEAR(u.dot(Cs * u), 0.01 * u.dot(C * u), 1e-6 * u.dot(C * u));
    for (const Eigen::Vector3d &w : {w1, w2}) {
        EXPECT_NEAR(w.dot(Cs * w), w.dot(C * w), 1e-9 * w.dot(C * w));
        EXPECT_NEAR(w.dot(Cs * u), w.dot(C * u), 1e-9 * u.dot(C * u));
    }
}

TEST_F(Intake, FeaturesThatCannotBeMeasuredAreLeftOut) {
    newStore();
    Feature none = monoFeature(1, 10, 10);
    // No first-camera frame index, so the feature cannot be measured and is skipped.
    none.frameIndex[0] = -1;
    Feature behind = stereoFeature(2, {0, 0, 5});
    // Moving the second pixel 5 px to the right makes the disparity negative.
    behind.point[1].x = behind.point[0].x + 5; // rays that meet behind the cameras
    run({none, behind, stereoFeature(3, {0, 0, 5}), monoFeature(4, 5, 5)});
    // Only features 3 and 4, at positions 2 and 3, are kept.
    EXPECT_EQ(candidates, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(store->firstFrame().observations.size(), 2u);
    EXPECT_FALSE(store->firstFrame().observations.contains(2));

    // A second camera whose rays all point backwards cannot unproject any pixel.
    const Eigen::Matrix3d flip = Eigen::Vector3d(-1, 1, -1).asDiagonal();
    api::CameraModelParameters pinhole;
    pinhole.fx = pinhole.fy = kFocal;
    pinhole.cx = 320;
    pinhole.cy = 240;
    rig->frameSet->frames[1]->camera = tracker::Camera::build(pinhole, kWidth, kHeight, &flip);
    // A fresh frame, so the stored ids 3 and 4 come only from this run.
    store->addFrame(1, 0.1);
    run({stereoFeature(3, {0, 0, 5}), monoFeature(4, 5, 5)});
    // The stereo feature is dropped entirely rather than kept as mono; only the mono feature at
    // position 1 remains.
    EXPECT_EQ(candidates, (std::vector<std::int64_t>{1}));
    EXPECT_FALSE(store->firstFrame().observations.contains(3));
}

TEST_F(Intake, FrameIndexOutsideTheFramesAndNoFramesAreErrors) {
    newStore();
    Feature f = monoFeature(1, 10, 10);
    // Frame index 2 is beyond the rig's two frames.
    f.frameIndex[0] = 2;
    EXPECT_THROW(run({f}), std::out_of_range);
    frames.clear();
    // An empty frame list throws even when there are no features.
    EXPECT_THROW(run({}), std::out_of_range);
}

TEST_F(Intake, StereoFeatureDepthOnlyUsesTheTrackerDistance) {
    // The second camera is dropped, yet the point is still valid, built from the tracker's
    // distance along the first-camera ray.
    parameters.odometry.stereoFeatureDepthOnly = true;
    newStore();
    Feature f = stereoFeature(1, {0.3, 0.2, 4});
    f.depth = 8.0f;
    run({f});
    const TrackStore::Observation &o = stored(1);
    EXPECT_EQ(o.cameraIndex[1], -1);
    EXPECT_TRUE(o.stereoValid);
    // A point 8 m along the unit ray, stored as (x/z, y/z, 1/z).
    const Eigen::Vector3d p = 8.0 * o.cameras[0].normalized.homogeneous().normalized();
    EXPECT_TRUE(o.stereoPoint.isApprox(Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z()), 1e-12));
}

// Two frames 0.1 s apart; the point moves 0.2 m to the right between them.
class RollingShutterIntake : public Intake {
protected:
    // At 4 m depth, a 0.2 m move in 0.1 s is 0.05 normalised units in 0.1 s, a velocity of about
    // 0.5 per second.
    void twoFrames(double readout0, double readout1) {
        makeRig(readout0, readout1);
        newStore();
        store->firstFrame().time = 1.0;
        run({stereoFeature(1, {0.0, 0.3, 4})});
        store->addFrame(1, 1.1);
        run({stereoFeature(1, {0.2, 0.3, 4})});
    }
};

TEST_F(RollingShutterIntake, CorrectedCoordinatesAreRetriangulated) {
    twoFrames(0.03, 0.03);
    const TrackStore::Observation &o = stored(1);
    const Eigen::Vector2d velocity = o.cameras[0].velocity;
    EXPECT_GT(velocity.x(), 0.4);
    const Eigen::Vector2d raw = normalized(tracks.tracks[0].point[0]);
    EXPECT_TRUE(o.cameras[0].rawNormalized.isApprox(raw, 1e-12));
    // The correction moves the raw coordinate to mid-frame time: raw - (rowFraction - 0.5) *
    // readout * velocity, with a readout of 0.03 s.
    EXPECT_TRUE(o.cameras[0].normalized.isApprox(raw - (o.cameras[0].rowFraction - 0.5) * 0.03 * velocity, 1e-12));
    Eigen::Vector3d q;
    ASSERT_TRUE(odometry::triangulateStereo(o.cameras[0].normalized, o.cameras[1].normalized,
        test_support::translation(0.1), q, nullptr, nullptr));
    EXPECT_TRUE(o.stereoPoint.isApprox(q, 1e-12));
}

TEST_F(RollingShutterIntake, GlobalShutterSecondCameraFollowsTheFirstAtTheDistance) {
    // A readout of 0 makes the second camera global-shutter.
    twoFrames(0.03, 0);
    const TrackStore::Observation &o = stored(1);
    const Eigen::Vector3d first = tracks.tracks[0].depth * o.cameras[0].normalized.homogeneous().normalized();
    const Eigen::Vector3d second = first - Eigen::Vector3d(0.1, 0, 0);
    // The second camera is placed on the corrected first-camera ray at the feature depth, moved by
    // the 0.1 m baseline.
    EXPECT_TRUE(o.cameras[1].normalized.isApprox(second.hnormalized(), 1e-9));
    EXPECT_LT((o.stereoPoint - Eigen::Vector3d(first.x() / first.z(), first.y() / first.z(), 1 / first.z())).norm(),
        1e-9);
}

TEST_F(RollingShutterIntake, FailedRetriangulationKeepsTheFirstPoint) {
    // A long readout of 0.1 s on both cameras makes the correction large.
    makeRig(0.1, 0.1);
    newStore();
    store->firstFrame().time = 1.0;
    // Near the top rows; the second camera's pixel moves right fast, so its correction toward
    // the middle row turns the disparity negative (rays meeting behind the rig).
    Feature f = monoFeature(1, 320, 30);
    f.frameIndex[1] = 1;
    f.status[1] = Feature::TRACKED;
    f.point[1] = {280, 30};
    run({f});
    store->addFrame(1, 1.1);
    // The raw disparity is 320 - 310 = 10 px, and the second-camera pixel has moved 30 px in 0.1
    // s.
    f.point[1] = {310, 30};
    run({f});
    const TrackStore::Observation &o = stored(1);
    EXPECT_GT(o.cameras[1].normalized.x(), o.cameras[0].normalized.x()); // corrected: negative disparity
    EXPECT_TRUE(o.stereoValid);
    EXPECT_NEAR(1 / o.stereoPoint.z(), 4.0, 1e-9); // from the raw coordinates: 10 px at f 400, 0.1 m
    // The kept point also keeps a finite covariance.
    EXPECT_TRUE(o.stereoPointCovariance.allFinite());
}

TEST_F(Intake, PrunesTheStoreAndFillsTheTrackHistory) {
    newStore();
    run({monoFeature(1, 10, 10), monoFeature(2, 20, 20)});
    // The first frame, with tracks 1 and 2, becomes store frame 1.
    store->addFrame(1, 0.1);
    FrameVisualization visualization;
    run({monoFeature(2, 21, 21), monoFeature(3, 30, 30)}, &visualization);
    // Track 1 is not seen again in the newest frame, so it is pruned from the older frame; track 2
    // continues.
    EXPECT_FALSE(store->frameAt(1)->observations.contains(1));
    EXPECT_TRUE(store->frameAt(1)->observations.contains(2));
    ASSERT_EQ(visualization.trackPixels.size(), 2u);
    // A track's pixels are listed newest first.
    EXPECT_EQ(visualization.trackPixels.at(2).pixels,
        (std::vector<Eigen::Vector2d>{Eigen::Vector2d(21, 21), Eigen::Vector2d(20, 20)}));
    // Track 3 exists only in the newest frame.
    EXPECT_TRUE(visualization.trackPixels.at(3).inNewestFrame);
}

} // namespace
