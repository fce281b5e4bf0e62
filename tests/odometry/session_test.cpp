#include "odometry/back_end.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/frame_visualization.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/output.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/textured_rig.hpp"
#include "odometry/updates/fake_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_tracks.hpp"

namespace {

using odometry::BackEnd;
using odometry::Output;
using odometry::SyncedSample;

constexpr double kSessionImuRate = 200;

// A device at rest: gravity on the accelerometer, no rotation.
SyncedSample restSample(double t) {
    SyncedSample s;
    s.time = t;
    s.accelerometerTime = t;
    s.accelerometer = Eigen::Vector3d(0, 0, 9.819);
    return s;
}

struct CountingDebug : odometry::DebugAPI {
    int imuSamples = 0;
    int framesDone = 0;
    void onImuSample(double, const std::array<float, 3> &, const std::array<float, 3> &) override { ++imuSamples; }
    void onFrameDone() override { ++framesDone; }
};

struct SessionTest : testing::Test {
    odometry::Parameters parameters;
    test_support::TexturedRig rig{2};
    std::unique_ptr<BackEnd> backEnd;
    int frameNumber = 0;

    void build() { backEnd = BackEnd::build(parameters, nullptr); }

    // Steps of rest samples from t0 until t1, a frame set of the same picture every frameStep.
    // Returns how many steps produced a frame output.
    int run(double t0, double t1, double frameStep, Output *last = nullptr) {
        int produced = 0;
        double nextFrame = t0;
        for (double t = t0; t < t1; t += 1 / kSessionImuRate) {
            SyncedSample s = restSample(t);
            if (t >= nextFrame - 1e-9) {
                s.frameSet = rig.frameSet(t, frameNumber++, {1, 2});
                nextFrame += frameStep;
            }
            Output out;
            const int r = backEnd->process(s, out);
            if (r != 0) {
                ++produced;
                EXPECT_EQ(out.time, t);
                EXPECT_EQ(out.tag, frameNumber - 1);
                EXPECT_TRUE(out.pointFeatures);
                if (last) *last = out;
            }
        }
        return produced;
    }
};

TEST_F(SessionTest, FreshStatusTextAndTimes) {
    build();
    const std::string expected = odometry::EKF::build(parameters)->debugString() + ", trail len (s) 0, INIT";
    EXPECT_EQ(backEnd->getStatusString(), expected);
    double t = 5;
    EXPECT_FALSE(backEnd->getTime(t));
    EXPECT_EQ(backEnd->getTimeShift(), 0.0);
    backEnd->restorePose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(backEnd->getLastGoodPosition(), Eigen::Vector3d(1, 2, 3));
    backEnd->conditionOnLastPose(); // refused before the first sample, not a crash
}

TEST_F(SessionTest, RefusesBackEndsAndSlamSettingsThisBuildLacks) {
    struct Case {
        const char *name;
        void (*set)(odometry::Parameters &);
        const char *message; // null: builds
    };
    const Case cases[] = {
        {"next-gen back end", [](odometry::Parameters &p) { p.odometry.nextGenBackEnd = true; }, "Not built with support"},
        {"SLAM", [](odometry::Parameters &p) { p.slam.useSlam = true; }, nullptr},
        {"map load without fixed map",
            [](odometry::Parameters &p) {
                p.slam.useSlam = true;
                p.slam.mapLoadPath = "map.bin";
            },
            "mapLoadPath requires: -fixedMap"},
        // Pyramid settings that would grow the levels without bound or leave them undefined.
        {"pyramid shrinking", [](odometry::Parameters &p) { p.slam.useSlam = true; p.slam.orbScaleFactor = 0.5f; },
            "orbScaleFactor"},
        {"pyramid scale 0", [](odometry::Parameters &p) { p.slam.useSlam = true; p.slam.orbScaleFactor = 0; },
            "orbScaleFactor"},
        {"pyramid scale 1", [](odometry::Parameters &p) { p.slam.useSlam = true; p.slam.orbScaleFactor = 1; },
            "orbScaleFactor"},
        {"pyramid scale NaN",
            [](odometry::Parameters &p) {
                p.slam.useSlam = true;
                p.slam.orbScaleFactor = std::nanf("");
            },
            "orbScaleFactor"},
        {"no pyramid level", [](odometry::Parameters &p) { p.slam.useSlam = true; p.slam.orbPyramidLevels = 0; },
            "orbPyramidLevels"},
        {"too many pyramid levels",
            [](odometry::Parameters &p) {
                p.slam.useSlam = true;
                p.slam.orbPyramidLevels = 1000;
            },
            "orbPyramidLevels"},
        {"largest pyramid",
            [](odometry::Parameters &p) {
                p.slam.useSlam = true;
                p.slam.orbPyramidLevels = 32;
                p.slam.orbScaleFactor = 1.01f;
            },
            nullptr},
        {"no ORB features, pyramid unused",
            [](odometry::Parameters &p) {
                p.slam.useSlam = true;
                p.slam.orbFeatureCount = 0;
                p.slam.orbPyramidLevels = 0;
            },
            nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        c.set(p);
        try {
            BackEnd::build(p, nullptr);
            EXPECT_EQ(c.message, nullptr);
        } catch (const std::invalid_argument &e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(SessionTest, InertialStepPredictsAndWarnsOfAccGyroGaps) {
    build();
    Output out;
    SyncedSample s = restSample(1.0);
    s.accelerometerTime = 0.97;
    testing::internal::CaptureStderr();
    EXPECT_EQ(backEnd->process(s, out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: Large acc-gyro timestamp difference: 0.030\n");
    double t = 0;
    ASSERT_TRUE(backEnd->getTime(t));
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(out.time, 0.0); // no frame: the record is untouched
    backEnd->addPoseSample({}); // allowed once started
}

// A gap the filter cannot integrate is lost tracking at the pose before it, not a jump.
TEST_F(SessionTest, ImuGapsBeyondTheLimitAreLostTracking) {
    struct Case {
        double gap;
        double limit;
        bool lost;
    };
    const Case cases[] = {{0.5, 1.0, false}, {30, 1.0, true}, {1e9, 1.0, true}, {30, 60, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "gap " << c.gap << " s, limit " << c.limit << " s");
        parameters.odometry.maxImuGap = c.limit;
        parameters.odometry.duplicateFrameCheckEnabled = false; // the rig shows the same picture
        build();
        Output before;
        ASSERT_GT(run(0.0, 1.0, 0.05, &before), 0);
        ASSERT_NE(before.status, 3);
        const double t = 1.0 + c.gap;
        SyncedSample s = restSample(t);
        s.frameSet = rig.frameSet(t, frameNumber++, {1, 2});
        Output after;
        testing::internal::CaptureStderr();
        ASSERT_EQ(backEnd->process(s, after), 1);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(after.status == 3, c.lost) << after.status;
        EXPECT_EQ(warnings.find("exceeds maxImuGap") != std::string::npos, c.lost) << warnings;
        if (c.lost) {
            EXPECT_LT((after.getPosition() - before.getPosition()).norm(), 0.05);
            // Later samples do not bring the filter back: the controller rebuilds the back end.
            SyncedSample next = restSample(t + 0.005);
            next.frameSet = rig.frameSet(t + 0.005, frameNumber++, {1, 2});
            ASSERT_EQ(backEnd->process(next, after), 1);
            EXPECT_EQ(after.status, 3);
        }
    }
}

TEST_F(SessionTest, FramesAtRestGiveOutputsWithATrailAndStayPut) {
    parameters.odometry.duplicateFrameCheckEnabled = false;
    build();
    Output out;
    ASSERT_EQ(run(0.0, 0.0 + 0.5 / kSessionImuRate, 1.0, &out), 1);
    // The first frame: one trail entry, the frame's own record.
    ASSERT_EQ(out.getPoseTrailSize(), 1u);
    EXPECT_EQ(out.getPoseTrailTime(0), 0.0);

    EXPECT_EQ(run(1 / kSessionImuRate, 2.0, 0.05, &out), 40);
    EXPECT_GE(out.getPoseTrailSize(), 2u);
    EXPECT_LT(out.getPosition().norm(), 0.05);
    EXPECT_GT(out.getOrientation().norm(), 0.99);
    // Trail entries newest first, all in the past.
    for (std::size_t i = 1; i < out.getPoseTrailSize(); ++i) {
        EXPECT_LT(out.getPoseTrailTime(i), out.getPoseTrailTime(i - 1));
    }
}

TEST_F(SessionTest, TriggerOutputsInterpolateInsideTheTrailOnly) {
    parameters.odometry.duplicateFrameCheckEnabled = false;
    build();
    Output frame;
    run(0.0, 1.0, 0.1, &frame);
    double now = 0;
    ASSERT_TRUE(backEnd->getTime(now));
    ASSERT_GE(frame.getPoseTrailSize(), 2u);

    Output current;
    backEnd->outputAt(now, current, false);
    const double t0 = frame.getPoseTrailTime(1);
    const double t1 = frame.getPoseTrailTime(0);

    Output between;
    backEnd->outputAt(0.5 * (t0 + t1), between, true);
    EXPECT_EQ(between.time, 0.5 * (t0 + t1));
    const Eigen::Vector3d expected = 0.5 * (between.getPoseTrailPosition(0) + between.getPoseTrailPosition(1));
    EXPECT_LT((between.getPosition() - expected).norm(), 1e-12);

    Output beforeAll;
    backEnd->outputAt(-1.0, beforeAll, true);
    EXPECT_EQ(beforeAll.getPosition(), current.getPosition());

    Output later; // not extrapolated
    backEnd->outputAt(now + 1.0, later, true);
    EXPECT_EQ(later.time, now + 1.0);
    EXPECT_EQ(later.getPosition(), current.getPosition());
    EXPECT_EQ(later.getOrientation(), current.getOrientation());
}

TEST_F(SessionTest, DuplicateFramesGiveNoOutput) {
    build();
    Output out;
    SyncedSample first = restSample(0.0);
    first.frameSet = rig.frameSet(0.0, 0, {1, 2});
    EXPECT_EQ(backEnd->process(first, out), 1);
    SyncedSample again = restSample(0.033);
    again.frameSet = rig.frameSet(0.033, 1, {1, 2});
    Output second;
    EXPECT_EQ(backEnd->process(again, second), 0);
    EXPECT_FALSE(second.pointFeatures);
    SyncedSample changed = restSample(0.066);
    changed.frameSet = rig.frameSet(0.066, 2, {3, 4});
    EXPECT_EQ(backEnd->process(changed, second), 1);
}

TEST_F(SessionTest, FrameSetWithoutTrackedFramesIsDroppedWithAWarning) {
    build();
    SyncedSample s = restSample(0.0);
    s.frameSet = std::make_shared<tracker::FrameSet>();
    s.frameSet->config = tracker::FrameSetConfig::create();
    Output out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(backEnd->process(s, out), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("without tracked frames"), std::string::npos);
    // The next frame set is processed normally.
    SyncedSample next = restSample(0.05);
    next.frameSet = rig.frameSet(0.05, 1, {1, 2});
    EXPECT_EQ(backEnd->process(next, out), 1);
}

TEST_F(SessionTest, RebuildKeepsTheDebugConnection) {
    parameters.odometry.duplicateFrameCheckEnabled = false;
    build();
    CountingDebug debug;
    odometry::DebugAPI *slot = &debug;
    backEnd->connectDebugAPI(&slot);
    run(0.0, 0.2, 0.05);
    EXPECT_EQ(debug.imuSamples, 40);
    EXPECT_EQ(debug.framesDone, 4);

    backEnd = BackEnd::rebuild(parameters, std::move(backEnd));
    double t = 0;
    EXPECT_FALSE(backEnd->getTime(t)); // a new filter
    run(0.2, 0.3, 1.0);
    EXPECT_EQ(debug.imuSamples, 60);
    EXPECT_EQ(debug.framesDone, 5);

    slot = nullptr; // the slot may be emptied at any time
    run(0.3, 0.35, 1.0);
    EXPECT_EQ(debug.imuSamples, 60);
}

TEST_F(SessionTest, RestoredPoseKeepsPositionAndHeading) {
    build();
    const double yaw = 0.7;
    const Eigen::Vector4d stored(std::cos(yaw / 2), 0, 0, std::sin(yaw / 2));
    backEnd->restorePose(Eigen::Vector3d(4, -2, 1), stored);
    Output out;
    backEnd->process(*std::make_unique<SyncedSample>(restSample(0.0)), out);
    backEnd->outputAt(0.0, out, false);
    EXPECT_LT((backEnd->getLastGoodPosition() - Eigen::Vector3d(4, -2, 1)).norm(), 1e-12);
    const Eigen::Vector4d q = backEnd->getOrientation();
    EXPECT_LT(std::min((q - stored).norm(), (q + stored).norm()), 1e-6);
}

TEST(MapPointProjection, OneListPerFrameInMapPointOrder) {
    // Two cameras looking along z from the IMU, the second 0.1 m to the right; the IMU sits
    // at (0, 0, -1) in the world.
    auto rig = synthetic::makeRigFrames(
        {Eigen::Matrix4d::Identity(), synthetic::rigidTransform(Eigen::Matrix3d::Identity(), {-0.1, 0, 0})}, 640,
        400, 400);
    test_support::FakeVioAdapter view;
    view.current.position = Eigen::Vector3d(0, 0, -1);
    std::vector<odometry::SlamMapPoint> points(3);
    points[0].position = Eigen::Vector3d(0, 0, 1); // 2 m ahead
    points[1].position = Eigen::Vector3d(0, 0, -3); // behind
    points[2].position = Eigen::Vector3d(0.5, -0.25, 0); // 1 m ahead
    std::vector<std::vector<Eigen::Vector2f>> out(5, std::vector<Eigen::Vector2f>(2));
    odometry::projectMapPointsToCameras(view, rig->frames, points, out);
    ASSERT_EQ(out.size(), 2u);
    const Eigen::Vector2f centre(319.5f, 199.5f);
    const Eigen::Vector2f expected[2][3] = {
        {centre, {-1, -1}, centre + Eigen::Vector2f(200, -100)},
        {centre + Eigen::Vector2f(-20, 0), {-1, -1}, centre + Eigen::Vector2f(160, -100)},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(out[i].size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_LT((out[i][k] - expected[i][k]).norm(), 1e-3f) << "frame " << i << " point " << k;
        }
    }
}

struct RecordingPublisher : odometry::DebugPublisher {
    std::vector<const FrameVisualization *> published;
    void publishFrame(const FrameVisualization &visualization) override { published.push_back(&visualization); }
};

struct PublishingDebug : odometry::DebugAPI {
    RecordingPublisher frames;
    std::vector<int> kinds;
    odometry::DebugPublisher *getPublisher(int kind) override {
        kinds.push_back(kind);
        return kind == 0 ? &frames : nullptr;
    }
};

TEST_F(SessionTest, VisualisationRecordsGetTheMapPointsAndArePublished) {
    parameters.odometry.duplicateFrameCheckEnabled = false;
    build();
    PublishingDebug debug;
    odometry::DebugAPI *slot = nullptr;
    backEnd->connectDebugAPI(&slot);
    // Frames 4 and 5 carry a record; the debug interface is there from frame 5 on.
    for (int frame = 0; frame < 7; ++frame) {
        if (frame == 5) slot = &debug;
        const double t = 0.05 * frame;
        SyncedSample s = restSample(t);
        s.frameSet = rig.frameSet(t, frame, {1, 2});
        if (frame == 4 || frame == 5) s.frameSet->visualization = std::make_unique<FrameVisualization>();
        Output out;
        ASSERT_EQ(backEnd->process(s, out), 1);
        if (!s.frameSet->visualization) continue;
        const FrameVisualization &v = *s.frameSet->visualization;
        // No SLAM in this build: no map points, and no track has one.
        ASSERT_EQ(v.mapPointPixels.size(), 2u) << "one list per tracked frame";
        EXPECT_TRUE(v.mapPointPixels[0].empty());
        EXPECT_FALSE(v.tracks.empty());
        EXPECT_EQ(v.mapPointIndices, std::vector<int>(v.tracks.size(), -1));
        if (frame == 5) {
            EXPECT_EQ(debug.frames.published, std::vector<const FrameVisualization *>{&v});
        }
    }
    EXPECT_EQ(debug.kinds, std::vector<int>{0}) << "asked once, for the one frame with a record";
}

// A frame whose picture did not move (the tracker's still test passes) takes the place of the
// previous frame's trail pose; a frame with a new picture adds one.
TEST_F(SessionTest, StillFramesReplaceThePreviousTrailPose) {
    parameters.odometry.duplicateFrameCheckEnabled = false;
    build();
    Output previous;
    int replaced = 0;
    for (int k = 0; k < 10; ++k) {
        const double t = 0.05 * k;
        const int seed = std::min(k, 3); // from frame 3 on the pictures stay
        SyncedSample s = restSample(t);
        s.frameSet = rig.frameSet(t, frameNumber++, {10 + seed, 20 + seed});
        Output out;
        ASSERT_EQ(backEnd->process(s, out), 1);
        EXPECT_EQ(out.getPoseTrailTime(0), t) << k;
        if (k > 0 && k <= 3) {
            // New pictures: one more pose, the previous frame's behind this one.
            ASSERT_EQ(out.getPoseTrailSize(), previous.getPoseTrailSize() + 1) << k;
            EXPECT_EQ(out.getPoseTrailTime(1), previous.getPoseTrailTime(0)) << k;
        } else if (k > 3 && out.getPoseTrailSize() == previous.getPoseTrailSize()) {
            // The previous frame's pose gave way; the older ones stay.
            ++replaced;
            ASSERT_GE(out.getPoseTrailSize(), 2u);
            EXPECT_EQ(out.getPoseTrailTime(1), previous.getPoseTrailTime(1)) << k;
        }
        previous = out;
    }
    // The first repeat still differs from the tracks of the new picture; the rest are still.
    EXPECT_GE(replaced, 5);
}

// One gyroscope sample of 1e155 rad/s on a frame step (a corrupt recording line, a caller's
// bad value): the filter drops it, the stationarity detector and the still-image gyroscope-bias
// update never see it, and every output stays finite as in a run without it.
TEST_F(SessionTest, AHugeGyroscopeSampleIsDroppedEverywhere) {
    parameters.odometry.duplicateFrameCheckEnabled = false;
    parameters.odometry.stationarityDetectionEnabled = true;
    build();
    Output out;
    run(0.0, 1.0, 0.05, &out);
    SyncedSample bad = restSample(1.0);
    bad.gyroscope = Eigen::Vector3d(1e155, -1e155, 0);
    bad.frameSet = rig.frameSet(1.0, frameNumber++, {1, 2});
    testing::internal::CaptureStderr();
    ASSERT_EQ(backEnd->process(bad, out), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dropped an IMU sample"), std::string::npos);
    for (double t = 1.05; t < 2.0; t += 0.05) {
        EXPECT_EQ(run(t, t + 0.5 / kSessionImuRate, 1.0, &out), 1);
        ASSERT_TRUE(out.getPosition().allFinite()) << t;
        ASSERT_TRUE(out.getOrientation().allFinite()) << t;
        EXPECT_NE(out.status, 3) << t;
    }
    EXPECT_LT(out.getPosition().norm(), 0.05);
    EXPECT_LT(out.getGyroscopeBias().norm(), 0.1);
}

// A back end rebuilt during an accelerometer burst the filter cannot integrate (1e30) has no
// filter time and so no trail pose to make: its frame sets are dropped with a warning until an
// integrable sample comes, and from there it tracks.
TEST_F(SessionTest, FramesWaitForTheFirstIntegrableImuSample) {
    parameters.odometry.duplicateFrameCheckEnabled = false;
    build();
    run(0.0, 1.0, 0.05);
    backEnd = BackEnd::rebuild(parameters, std::move(backEnd));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 60; ++i) {
        const double t = 1.0 + i / kSessionImuRate;
        SyncedSample burst = restSample(t);
        burst.accelerometer.x() = 1e30;
        if (i % 10 == 0) burst.frameSet = rig.frameSet(t, frameNumber++, {1, 2});
        Output none;
        ASSERT_EQ(backEnd->process(burst, none), 0) << t;
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("before the first integrable IMU sample"), std::string::npos);
    double t = 0;
    EXPECT_FALSE(backEnd->getTime(t));
    Output out;
    EXPECT_GE(run(1.3, 2.3, 0.05, &out), 20);
    EXPECT_NE(out.status, 3);
    EXPECT_LT(out.getPosition().norm(), 0.05);
}

// A state that turns non-finite all the same (here a time step of 1e200 s, whose covariance
// step overflows) is never reported as tracking: frame and trigger outputs say lost, the filter
// is not used any more, and the pose handed over for the controller's rebuild is finite.
TEST_F(SessionTest, NonFiniteStateReportsLostUntilRebuilt) {
    parameters.odometry.duplicateFrameCheckEnabled = false;
    parameters.odometry.maxImuGap = 0; // the step is integrated, however long
    build();
    Output out;
    run(0.0, 1.0, 0.05, &out);
    const Eigen::Vector4d orientation = backEnd->getOrientation();
    testing::internal::CaptureStderr();
    Output none;
    EXPECT_EQ(backEnd->process(*std::make_unique<SyncedSample>(restSample(1e200)), none), 0);
    SyncedSample frame = restSample(2e200);
    frame.frameSet = rig.frameSet(2e200, frameNumber++, {1, 2});
    Output lost;
    ASSERT_EQ(backEnd->process(frame, lost), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("filter state is not finite"), std::string::npos);
    EXPECT_EQ(lost.status, 3);
    EXPECT_EQ(lost.tag, frameNumber - 1);
    ASSERT_TRUE(lost.pointFeatures);
    Output trigger;
    backEnd->outputAt(2e200, trigger, true);
    EXPECT_EQ(trigger.status, 3);

    const Eigen::Vector3d position = backEnd->getLastGoodPosition();
    const Eigen::Vector4d handedOver = backEnd->getOrientation();
    EXPECT_TRUE(position.allFinite());
    EXPECT_TRUE(std::isfinite(backEnd->getTimeShift()));
    ASSERT_TRUE(handedOver.allFinite());
    EXPECT_LT(std::min((handedOver - orientation).norm(), (handedOver + orientation).norm()), 1e-3);

    // The controller's rebuild around that pose: good data gives finite outputs again.
    backEnd = BackEnd::rebuild(parameters, std::move(backEnd));
    backEnd->restorePose(position, handedOver);
    run(3.0, 4.0, 0.05, &out);
    EXPECT_TRUE(out.getPosition().allFinite());
    EXPECT_TRUE(out.getOrientation().allFinite());
    EXPECT_NE(out.status, 3);
}

} // namespace
