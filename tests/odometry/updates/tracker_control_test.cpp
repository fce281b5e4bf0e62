// The tracker control with the real trackers on a rendered stereo recording: prediction from the
// odometry, still-image flags, descriptor output and the choice of tracker.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "odometry/updates/fake_vio_adapter.hpp"
#include "odometry/updates/tracker_control.hpp"
#include "parameters/parameters.hpp"
#include "support/legacy_frame_sets.hpp"
#include "support/track_accuracy.hpp"
#include "support/vio_sim_orb.hpp"

namespace {

using odometry::TrackerControl;
using test_support::LegacyFrameSets;
using test_support::Recording;
using tracker::Feature;

// The view at frame set k: ground-truth current pose and the previous one as the trail.
void setGroundTruth(test_support::FakeVioAdapter &view, const Recording &recording, size_t k) {
    auto pose = [&](size_t i) {
        test_support::TrailPose p;
        p.time = recording.times[i];
        // Position is the translation column of the IMU-to-world matrix, and orientation comes
        // from its rotation block.
        p.position = recording.imuToWorld[i].block<3, 1>(0, 3);
        p.imuToWorld = Eigen::Quaterniond(Eigen::Matrix3d(recording.imuToWorld[i].topLeftCorner<3, 3>()));
        return p;
    };
    view.current = pose(k);
    // The trail is the single previous pose. At k = 0 it is the current pose itself.
    view.trail.assign(1, pose(k > 0 ? k - 1 : 0));
}

class TrackerControlOnRenderedStereo : public testing::Test {
protected:
    // The recording is read once for the suite and shared by every test through this pointer. It
    // is null outside the suite.
    static void SetUpTestSuite() { recording = new Recording(test_support::readRecording(CONTROL_SIM_DIR)); }
    static void TearDownTestSuite() {
        delete recording;
        recording = nullptr;
    }
    static Recording *recording;

    std::shared_ptr<tracker::FrameSet> frameSet(LegacyFrameSets &frameSets, size_t image, double time, int number) {
        // Builds a stereo frame set from the recording's left and right images at the given index,
        // with the caller's time and frame number.
        return frameSets.make(recording->left[image], &recording->right[image], time, number);
    }
};
Recording *TrackerControlOnRenderedStereo::recording = nullptr;

// Point 3 m along the ray of `pixel` in camera 0 of frame set s, seen by camera 0 in frame set t.
Feature::Point trueMotionPrediction(const Recording &recording, size_t s, size_t t, const Feature::Point &pixel) {
    const auto &camera = *recording.rig.cameras[0];
    Eigen::Vector3d ray;
    Eigen::Vector2d out(pixel.x, pixel.y);
    // If the pixel has no ray, the input pixel is returned unchanged.
    if (camera.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) {
        // Maps camera 0 coordinates at frame set s into camera 0 at frame set t, through the
        // world.
        const Eigen::Matrix4d sToT = recording.cameraToWorld(t, 0).inverse() * recording.cameraToWorld(s, 0);
        camera.rayToPixel((sToT * (3.0 * ray).homogeneous()).head<3>(), out);
    }
    return {static_cast<float>(out.x()), static_cast<float>(out.y())};
}

TEST_F(TrackerControlOnRenderedStereo, PredictionFromTheOdometryFollowsTheTrueMotion) {
    odometry::Parameters parameters;
    parameters.tracker.flowVisualization = 1; // the tracker records its predicted points
    std::vector<std::vector<Feature>> withPrediction, without;
    // Without tracking, the tracker gets no poses, so each prediction must equal the track's
    // previous position. With tracking, it must follow the true motion.
    for (const bool tracking : {true, false}) {
        SCOPED_TRACE(tracking ? "tracking" : "not tracking");
        LegacyFrameSets frameSets(recording->rig, parameters);
        auto control = TrackerControl::build(parameters);
        test_support::FakeVioAdapter view;
        view.tracking = tracking;
        TrackerControl::Output out;
        auto &run = tracking ? withPrediction : without;
        size_t checkedPredictions = 0;
        for (size_t k = 0; k < recording->left.size(); ++k) {
            setGroundTruth(view, *recording, k);
            auto set = frameSet(frameSets, k, recording->times[k], static_cast<int>(k));
            set->visualization = std::make_unique<FrameVisualization>();
            control->apply(view, set, out);
            run.push_back(out.tracks);
            const FrameVisualization &record = *set->visualization;
            ASSERT_NE(record.overlaps, nullptr);
            ASSERT_EQ(record.tracks.size(), out.tracks.size());
            // The primary flow's predictions of last frame set's tracks, against the true motion.
            if (k < 3 || record.predictedPoints.empty()) continue;
            for (const Feature &f : run[k - 1]) {
                const auto it = record.predictedPoints[0].find(f.id);
                if (it == record.predictedPoints[0].end()) continue;
                const Feature::Point expected =
                    tracking ? trueMotionPrediction(*recording, k - 1, k, f.point[0]) : f.point[0];
                EXPECT_NEAR(it->second.x, expected.x, 0.01) << k << " track " << f.id;
                EXPECT_NEAR(it->second.y, expected.y, 0.01) << k << " track " << f.id;
                ++checkedPredictions;
            }
        }
        EXPECT_GT(checkedPredictions, 1000u);
        // The fake view's track-point query must be used exactly when tracking is on.
        EXPECT_EQ(view.trackPointCalls > 0, tracking);
    }
    const auto within1px = [](const std::vector<double> &errors) {
        // Fraction of pairs with an error under one pixel. The size checks below keep the divisor
        // non-zero.
        return static_cast<double>(std::count_if(errors.begin(), errors.end(), [](double e) { return e < 1.0; })) /
               static_cast<double>(errors.size());
    };
    const std::vector<double> predicted = test_support::temporalEpipolarErrors(*recording, withPrediction);
    const std::vector<double> plain = test_support::temporalEpipolarErrors(*recording, without);
    ASSERT_GT(predicted.size(), 1000u);
    ASSERT_GT(plain.size(), 1000u);
    std::printf("kept pairs within 1 px of the true motion: %.4f of %zu with prediction, %.4f of %zu without\n",
        within1px(predicted), predicted.size(), within1px(plain), plain.size());
    EXPECT_GE(within1px(predicted), 0.95);
    // Prediction may fall short of plain tracking by at most 0.2 percentage points.
    EXPECT_GE(within1px(predicted), within1px(plain) - 0.002);
    // Integer arithmetic: for example, 1234 plain pairs require at least 1209 with prediction.
    EXPECT_GE(predicted.size(), plain.size() * 98 / 100) << "prediction keeps at least as many tracks";
}

TEST_F(TrackerControlOnRenderedStereo, StillImageFlagsAndFrameInterval) {
    const odometry::Parameters parameters;
    LegacyFrameSets frameSets(recording->rig, parameters);
    auto control = TrackerControl::build(parameters);
    control->forwardToTracker(3); // no tracker yet: nothing happens
    test_support::FakeVioAdapter view;
    struct Step {
        size_t image;
        double time;
        // Expected outputs for one frame set: whether the image moved, whether it is still, and
        // the time since the previous frame set.
        bool moved, still;
        double interval;
    };
    // The same picture until 0.41 s; tracks appear with the third frame set (0.2 s), which becomes
    // the still reference. 0.19 s later the image is not yet still, 0.21 s later it is.
    const Step steps[] = {
        {0, 0.0, true, false, 0.0},
        {0, 0.1, true, false, 0.1},
        {0, 0.2, true, false, 0.1},
        {0, 0.3, false, false, 0.1},
        {0, 0.39, false, false, 0.09},
        {0, 0.41, false, true, 0.02},
        {0, 0.6, false, true, 0.19},
        {20, 0.7, true, false, 0.1}, // the camera has moved on
        {20, 0.8, false, false, 0.1},
    };
    TrackerControl::Output out;
    int number = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "time " << s.time);
        // Frame numbers run 0, 1, 2, and so on. The interval is the difference of consecutive
        // times, for example 0.41 − 0.39 = 0.02, and 0 for the first frame set.
        control->apply(view, frameSet(frameSets, s.image, s.time, number++), out);
        EXPECT_EQ(out.imageMoved, s.moved);
        EXPECT_EQ(out.imageStill, s.still);
        EXPECT_NEAR(out.frameInterval, s.interval, 1e-12);
        if (s.time >= 0.2) {
            EXPECT_GE(out.tracks.size(), 100u);
        }
    }
}

TEST_F(TrackerControlOnRenderedStereo, OdometryPosesForTheOutlierTests) {
    odometry::Parameters parameters;
    // Makes the tracker use the odometry poses for its outlier tests.
    parameters.odometry.trackerVioPoses = true;
    LegacyFrameSets frameSets(recording->rig, parameters);
    auto control = TrackerControl::build(parameters);
    test_support::FakeVioAdapter view;
    TrackerControl::Output out;
    std::vector<std::vector<Feature>> run;
    for (size_t k = 0; k < recording->left.size(); ++k) {
        setGroundTruth(view, *recording, k);
        control->apply(view, frameSet(frameSets, k, recording->times[k], static_cast<int>(k)), out);
        run.push_back(out.tracks);
    }
    const std::vector<double> errors = test_support::temporalEpipolarErrors(*recording, run);
    ASSERT_GT(errors.size(), 1000u);
    // At least 95 % of pairs within one pixel, with the threshold truncated to an integer.
    EXPECT_GE(std::count_if(errors.begin(), errors.end(), [](double e) { return e < 1.0; }),
        static_cast<long>(errors.size() * 95 / 100));

    // The poses belong to the first tracked frame: a frame set without tracked frames is a usage
    // error.
    auto empty = std::make_shared<tracker::FrameSet>();
    // A frame set with no frames at all throws std::out_of_range.
    EXPECT_THROW(control->apply(view, empty, out), std::out_of_range);
}

// A frame set of two cameras carrying ORB features of the recording, with descriptor kind `kind`.
struct DescriptorFrames {
    // One configuration is shared by every frame set that make builds. Each call resets its
    // descriptor frames to the given kind.
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    vio_sim::OrbRecording orb;

    std::shared_ptr<tracker::FrameSet> make(size_t k, int kind, double time, int number) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->resize(2);
        for (size_t c = 0; c < 2; ++c) {
            tracker::Frame &frame = *set->frames[c];
            frame.camera = orb.rig->frames[c]->camera;
            frame.setWidth(orb.rig->frames[c]->getWidth());
            frame.setHeight(orb.rig->frames[c]->getHeight());
            // Only kind 1 attaches the recording's ORB features. Any other kind leaves both frames
            // without features.
            if (kind == 1) frame.orbFeatures = orb.features.at(k).at(c);
        }
        config->setDescriptorFrames({0, 1}, kind);
        std::vector<Eigen::Matrix4d> imuToCamera = {
            orb.rig->frames[0]->getCameraPose(), orb.rig->frames[1]->getCameraPose()};
        // The configuration is updated from both cameras' IMU-to-camera poses, with empty
        // remaining arguments, before it is attached to the set.
        config->update(*set, imuToCamera, {}, {});
        set->config = config;
        set->time = time;
        set->frameNumber = number;
        return set;
    }
};

TEST_F(TrackerControlOnRenderedStereo, DescriptorFieldsFilledForDescriptorFramesAndClearedAfter) {
    const odometry::Parameters parameters;
    LegacyFrameSets frameSets(recording->rig, parameters);
    // Brace initialisation passes a fresh configuration in place of the default member
    // initialiser.
    DescriptorFrames descriptorFrames{tracker::FrameSetConfig::create(), vio_sim::loadOrbRecording(CONTROL_SIM_DIR, 6, 400)};
    auto control = TrackerControl::build(parameters);
    test_support::FakeVioAdapter view;
    TrackerControl::Output out;
    int number = 0;
    for (size_t k = 0; k < 3; ++k) {
        control->apply(view, frameSet(frameSets, k, 0.1 * number, number), out);
        ++number;
    }
    ASSERT_FALSE(out.tracks.empty());
    // Plain frame sets give tracks but no descriptors.
    EXPECT_EQ(out.descriptorSize, 0);
    for (size_t k = 3; k < 6; ++k) {
        control->apply(view, descriptorFrames.make(k, 1, 0.1 * number, number), out);
        ++number;
        EXPECT_EQ(out.descriptorSize, 32);
        EXPECT_FALSE(out.keyPoints.empty());
        // Descriptors are 32 bytes per key point, and each track gets one descriptor entry.
        EXPECT_EQ(out.descriptors.size(), out.keyPoints.size() * 32);
        EXPECT_EQ(out.trackDescriptors.size(), out.tracks.size());
    }
    EXPECT_GT(out.tracks.size(), 50u) << "the descriptor tracker ran on the ORB frame sets";
    for (const auto &d : out.trackDescriptors) {
        for (const auto &slot : d.slot) {
            if (slot.present) {
                // A present slot must index into this frame set's key points.
                EXPECT_LT(slot.index, static_cast<std::int64_t>(out.keyPoints.size()));
            }
        }
    }
    // Back to plain frames: the optical-flow tracker carries on, descriptor fields are empty.
    control->apply(view, frameSet(frameSets, 3, 0.1 * number, number), out);
    EXPECT_GE(out.tracks.size(), 50u);
    EXPECT_EQ(out.descriptorSize, 0);
    EXPECT_TRUE(out.keyPoints.empty());
    EXPECT_TRUE(out.descriptors.empty());
    EXPECT_TRUE(out.trackDescriptors.empty());
}

TEST_F(TrackerControlOnRenderedStereo, UnknownDescriptorKindIsRefused) {
    const odometry::Parameters parameters;
    DescriptorFrames descriptorFrames{tracker::FrameSetConfig::create(), vio_sim::loadOrbRecording(CONTROL_SIM_DIR, 1, 50)};
    auto control = TrackerControl::build(parameters);
    test_support::FakeVioAdapter view;
    TrackerControl::Output out;
    try {
        // Kind 3 must throw std::invalid_argument with exactly this message. Returning normally
        // fails the test.
        control->apply(view, descriptorFrames.make(0, 3, 0.0, 0), out);
        FAIL() << "kind 3 accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Unknown FrameDescriptorKind.");
    }
}

} // namespace
