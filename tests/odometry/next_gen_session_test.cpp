/*
 * Tests the map-based back end made by buildNextGenSession by injecting a scripted NextGenSlam
 * through a factory that writes everything it receives into a NextGenLog owned by the test
 * fixture. The fixture feeds synced samples to the back end, with frame sets drawn from a
 * TexturedRig. It then checks what reached the component: IMU records, frame numbers, track
 * counts, pose priors and lidar flags. It also checks what the back end reports (status string,
 * time, last good pose) and what a connected DebugAPI saw. The factory and every component hold
 * references to the log, so the log must outlive each back end built from it.
 */
#include "odometry/next_gen_session.hpp"

#include <array>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/control.hpp"
#include "odometry/control_factory.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/lidar_sample.hpp"
#include "odometry/sample_sync_fixture.hpp"
#include "odometry/textured_rig.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::NextGenImuInput;
using odometry::NextGenStepInput;
using odometry::Output;
using odometry::SyncedSample;

// Samples per second in the controller test: 200 steps of k / 200 span 1 s, and step 150 falls at
// 0.75 s, the time named in the expected trigger warning.
constexpr double kNextGenImuRate = 200;

// What one processFrame call received, copied out.
struct NextGenStepSeen {
    bool hasFrameSet = false;
    // Stays -1 on steps without a frame set, as the frameless test expects.
    std::int32_t frameNumber = 0;
    std::size_t tracks = 0;
    bool imageStill = false;
    bool hasLidar = false;
    // Copied by value so that each step's prior can be checked after later steps overwrite the
    // input.
    odometry::SlamPosePrior prior;
};

// What the stand-in component saw, and how it answers.
struct NextGenLog {
    // Counts factory calls: building the back end makes one component as a check, and the first
    // step makes the one that is used, so tests expect 1 and then 2.
    int made = 0;
    // Overwritten on every factory call, so it holds the DebugAPI passed for the latest component.
    odometry::DebugAPI *debugAtCreation = nullptr;
    std::vector<NextGenImuInput> imu;
    std::vector<NextGenStepSeen> steps;
    // False makes processImu fail, which the back end treats as the end of the step; processFrame
    // is then not called.
    bool imuAnswer = true;
    // False makes processFrame fail, just as it does for steps without a frame set.
    bool frameAnswer = true;
    // The pose the component reports for a frame at t, with a one-pose trail 0.1 s earlier.
    Eigen::Vector3d position(double t) const { return Eigen::Vector3d(t, 2 * t, 1); }
    // Unit length (4 × 0.25 = 1), so it can be checked exactly against the back end's kept
    // orientation.
    Eigen::Vector4d orientation = Eigen::Vector4d(0.5, 0.5, 0.5, 0.5);
};

// Scripted component that logs every IMU record and frame step in the shared NextGenLog and
// answers with the log's pose formula, so tests can predict exact outputs. For example, a frame at
// 0.5 s yields position (0.5, 1, 1), with one trail pose at 0.4 s at (0.4, 0.8, 1).
class FakeNextGenSlam : public odometry::NextGenSlam {
public:
    explicit FakeNextGenSlam(NextGenLog &log) : log(log) {}

    // Writes the formula pose at the IMU time into the out-parameters and returns the configured
    // answer.
    bool processImu(const NextGenImuInput &input, Eigen::Vector3d &position, Eigen::Vector4d &orientation) override {
        log.imu.push_back(input);
        position = log.position(input.time);
        orientation = log.orientation;
        return log.imuAnswer;
    }

    // Records the input before deciding the answer, so failed steps are still visible in
    // log.steps.
    bool processFrame(const NextGenStepInput &input, Output &out) override {
        NextGenStepSeen seen;
        seen.hasFrameSet = input.frameSet != nullptr;
        seen.frameNumber = input.frameNumber;
        seen.tracks = input.tracker.tracks.size();
        seen.imageStill = input.tracker.backEndImageStill;
        seen.hasLidar = input.hasLidar;
        seen.prior = input.posePrior;
        log.steps.push_back(seen);
        if (!log.frameAnswer || !input.frameSet) return false;
        const double t = input.frameSet->time;
        // Status 2 is the label that toTrackingStatus maps to TRACKING.
        out.status = 2;
        out.time = t;
        out.setPosition(log.position(t));
        out.setOrientation(log.orientation);
        auto trail = std::make_shared<Output::PoseTrail>(1);
        (*trail)[0].time = t - 0.1;
        (*trail)[0].position = log.position(t - 0.1);
        (*trail)[0].orientation = log.orientation;
        out.setPoseTrail(trail);
        // More points than tracks: every frame counts as a good one.
        out.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(input.tracker.tracks.size() + 10);
        return true;
    }

private:
    NextGenLog &log;
};

// Each call bumps the count, keeps the debug pointer and returns a new component on the same log;
// the lambda captures the log by reference.
odometry::NextGenSlamFactory nextGenFactory(NextGenLog &log) {
    return [&log](const odometry::Parameters &, api::OutputProcessor *, odometry::DebugAPI *debug) {
        ++log.made;
        log.debugAtCreation = debug;
        return std::make_unique<FakeNextGenSlam>(log);
    };
}

// The gyroscope and accelerometer values are exact in float, so tests can compare the
// single-precision IMU record with ==.
SyncedSample nextGenRestSample(double t) {
    SyncedSample s;
    s.time = t;
    s.accelerometerTime = t;
    s.gyroscope = Eigen::Vector3d(0.25, -0.5, 0.125);
    s.accelerometer = Eigen::Vector3d(0, 0, 9.75);
    return s;
}

// Counts the debug callbacks and keeps every output position, so tests can check which hooks
// fired.
struct NextGenDebug : odometry::DebugAPI {
    int frames = 0;
    int framesDone = 0;
    int imuSamples = 0;
    std::vector<Eigen::Vector3d> outputPositions;
    void onFrame(double, const odometry::VioAdapter &, const tracker::FrameSet &) override { ++frames; }
    void onFrameDone() override { ++framesDone; }
    void onImuSample(double, const std::array<float, 3> &, const std::array<float, 3> &) override { ++imuSamples; }
    void onOutputPose(double, const Eigen::Vector3d &position, const Eigen::Vector4d &) override {
        outputPositions.push_back(position);
    }
};

struct NextGenSessionTest : testing::Test {
    odometry::Parameters parameters;
    NextGenLog log;
    test_support::TexturedRig rig{2};
    std::unique_ptr<odometry::BackEnd> backEnd;
    // Advanced by frameSample, so after runFrames(0, 30) it is 30 and the last frame was number
    // 29.
    int frameNumber = 0;

    // Passes no output processor; each call replaces the back end and makes a new check component.
    void build() { backEnd = odometry::buildNextGenSession(parameters, nullptr, nextGenFactory(log)); }

    SyncedSample frameSample(double t) {
        SyncedSample s = nextGenRestSample(t);
        s.frameSet = rig.frameSet(t, frameNumber, {1, 2});
        // The index is 1000 plus the frame number before the increment (frame 0 gives 1000), so an
        // output tag can be told apart from a frame number.
        s.frameSet->index = 1000 + frameNumber++;
        return s;
    }

    // Frame steps k / 30 s for k in [k0, k1); returns the last frame output.
    Output runFrames(int k0, int k1) {
        Output last;
        for (int k = k0; k < k1; ++k) {
            const double t = k / 30.0;
            SyncedSample s = frameSample(t);
            Output out;
            // Every frame step must report one output stamped with the frame time and tagged with
            // the frame set's index.
            EXPECT_EQ(backEnd->process(s, out), 1);
            EXPECT_EQ(out.time, t);
            EXPECT_EQ(out.tag, s.frameSet->index);
            last = out;
        }
        return last;
    }
};

// In this build both entry points must throw invalid_argument whose text starts with "Not built
// with support" and names the flag that asked for the back end.
TEST(NextGenSessionRefusal, ThisBuildRefusesTheBackEndWithAnExceptionNeverAnAbort) {
    struct Case {
        bool useSlam;
        const char *reason;
    };
    for (const Case &c : {Case{false, "(nextGenBackEnd)"}, Case{true, "(useSlam)"}}) {
        odometry::Parameters p;
        p.odometry.nextGenBackEnd = true;
        p.slam.useSlam = c.useSlam;
        for (int through = 0; through < 2; ++through) {
            try {
                if (through == 0) {
                    odometry::BackEnd::build(p, nullptr);
                } else {
                    odometry::Control::build(p, nullptr, nullptr);
                }
                // Reached only when the build did not throw.
                ADD_FAILURE() << "built with useSlam " << c.useSlam;
            } catch (const std::invalid_argument &e) {
                const std::string text = e.what();
                // Position 0 means the message begins with this phrase.
                EXPECT_EQ(text.find("Not built with support"), 0u) << text;
                EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            }
        }
    }
    odometry::Parameters p;
    // Without useSlam there is no handler at all; with it, this build throws.
    EXPECT_EQ(odometry::createNextGenSlamHandler(p, nullptr, nullptr), nullptr);
    p.slam.useSlam = true;
    EXPECT_THROW(odometry::createNextGenSlamHandler(p, nullptr, nullptr), std::invalid_argument);

    // Any factory that gives no component is refused when the back end is built.
    const odometry::NextGenSlamFactory none = [](auto &, auto *, auto *) { return nullptr; };
    // Building calls the factory once as a check, so a factory that returns null fails at build
    // time instead of at the first step.
    EXPECT_THROW(odometry::buildNextGenSession(odometry::Parameters(), nullptr, none), std::invalid_argument);
}

TEST_F(NextGenSessionTest, FreshBackEndStatusTimesAndRefusedOperations) {
    build();
    EXPECT_EQ(backEnd->getStatusString(), "UNINITIALIZED, frame -1, KPs 0");
    double t = 5;
    // Before any output, getTime fails and writes 0 into its argument; t starts at 5 to show the
    // overwrite.
    EXPECT_FALSE(backEnd->getTime(t));
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(backEnd->getTimeShift(), 0.0);
    EXPECT_EQ(backEnd->getOrientation(), Eigen::Vector4d::Zero());

    // A zero orientation is ignored, while a unit one sets both the last good position and the
    // orientation.
    backEnd->restorePose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d::Zero());
    EXPECT_EQ(backEnd->getLastGoodPosition(), Eigen::Vector3d::Zero()) << "an unset orientation restores nothing";
    backEnd->restorePose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_EQ(backEnd->getLastGoodPosition(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(backEnd->getOrientation(), Eigen::Vector4d(0, 0, 0, 1));

    Output out;
    out.setPosition(Eigen::Vector3d(7, 8, 9));
    out.status = 2;
    // All three calls only warn; outputAt leaves the given output untouched (position 7, 8, 9 and
    // status 2 remain).
    testing::internal::CaptureStderr();
    backEnd->lockBiases();
    backEnd->conditionOnLastPose();
    backEnd->outputAt(1.5, out, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: lockBiases is not supported by the map-based back end\n"
        "Murvex WARN: conditionOnLastPose is not supported by the map-based back end\n"
        "Murvex WARN: ignoring trigger 1.5\n");
    EXPECT_EQ(out.getPosition(), Eigen::Vector3d(7, 8, 9));
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(backEnd->getLastGoodPosition(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(log.made, 1) << "only the build's check made a component";
}

TEST_F(NextGenSessionTest, StepsWithoutFramesReachTheComponentButCountNoOutput) {
    build();
    NextGenDebug debug;
    odometry::DebugAPI *slot = &debug;
    // The back end takes the address of the pointer slot, not the DebugAPI itself.
    backEnd->connectDebugAPI(&slot);

    Output out;
    SyncedSample s = nextGenRestSample(0.5);
    // A step without a frame returns 0 outputs yet still passes the IMU record and a frameless
    // step to the component.
    EXPECT_EQ(backEnd->process(s, out), 0);
    EXPECT_EQ(log.made, 2) << "made at the first step";
    EXPECT_EQ(log.debugAtCreation, &debug);
    ASSERT_EQ(log.imu.size(), 1u);
    const NextGenImuInput &imu = log.imu[0];
    EXPECT_EQ(imu.time, 0.5);
    EXPECT_FALSE(imu.hasFrame);
    EXPECT_EQ(imu.gyroscope, Eigen::Vector3f(0.25f, -0.5f, 0.125f));
    EXPECT_EQ(imu.accelerometer, Eigen::Vector3f(0, 0, 9.75f));
    // With no pose restored, the IMU record carries the w-first identity quaternion.
    EXPECT_EQ(imu.lastGoodOrientation, Eigen::Vector4f(1, 0, 0, 0)) << "the identity while unset";
    ASSERT_EQ(log.steps.size(), 1u);
    EXPECT_FALSE(log.steps[0].hasFrameSet);
    EXPECT_EQ(log.steps[0].frameNumber, -1);
    EXPECT_FALSE(log.steps[0].prior.hasValue);
    double t = 0;
    EXPECT_FALSE(backEnd->getTime(t)) << "the stand-in gives no output without frames";

    // processImu's false ends the step before processFrame.
    log.imuAnswer = false;
    SyncedSample f = frameSample(0.6);
    // The IMU failure stops the step: no frame step is logged and no debug hook fires, although
    // the IMU record was marked as having a frame.
    EXPECT_EQ(backEnd->process(f, out), 0);
    EXPECT_EQ(log.steps.size(), 1u);
    EXPECT_TRUE(log.imu.back().hasFrame);
    EXPECT_EQ(debug.frames + debug.framesDone + debug.imuSamples, 0);
    EXPECT_EQ(log.made, 2);

    // The restored pose seeds the IMU record.
    log.imuAnswer = true;
    // The restored pose appears in the next IMU record, with the orientation converted to float.
    backEnd->restorePose(Eigen::Vector3d(4, 5, 6), Eigen::Vector4d(0, 1, 0, 0));
    s = nextGenRestSample(0.7);
    EXPECT_EQ(backEnd->process(s, out), 0);
    EXPECT_EQ(log.imu.back().lastGoodPosition, Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(log.imu.back().lastGoodOrientation, Eigen::Vector4f(0, 1, 0, 0));
}

TEST_F(NextGenSessionTest, FrameOutputsPassTheQualityEstimatorBeforeTheyKeepAGoodPose) {
    build();
    NextGenDebug debug;
    odometry::DebugAPI *slot = &debug;
    backEnd->connectDebugAPI(&slot);

    // The short window (0.3 s at 30 Hz) must fill before the estimator leaves INIT.
    Output out = runFrames(0, 6);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(backEnd->getLastGoodPosition(), Eigen::Vector3d::Zero());
    EXPECT_EQ(backEnd->getOrientation(), Eigen::Vector4d::Zero());
    double t = 0;
    // Time is reported even during INIT; it comes from the last output.
    EXPECT_TRUE(backEnd->getTime(t));
    EXPECT_EQ(t, out.time);
    EXPECT_EQ(backEnd->getStatusString().rfind("UNINITIALIZED, frame 5, KPs ", 0), 0u) << backEnd->getStatusString();

    // By frame 29 (29/30 s) the status is 2, and the last good pose follows the log's formula at
    // that time.
    out = runFrames(6, 30);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(backEnd->getLastGoodPosition(), log.position(out.time));
    EXPECT_EQ(backEnd->getOrientation(), log.orientation);
    ASSERT_TRUE(out.pointFeatures);
    const NextGenStepSeen &step = log.steps.back();
    EXPECT_TRUE(step.hasFrameSet);
    EXPECT_EQ(step.frameNumber, frameNumber - 1);
    EXPECT_GT(step.tracks, 0u) << "the trackers ran on the textured pictures";
    EXPECT_TRUE(step.imageStill) << "the same picture every frame";
    // The tracking status string has the form "KFs 2, MPs <points>, t <time>, quality , frame <n>,
    // KPs <tracks>", where points are tracks + 10 from the component.
    std::ostringstream expected;
    expected << "KFs 2, MPs " << out.pointFeatures->size() << ", t " << out.time << ", quality , frame "
             << frameNumber - 1 << ", KPs " << step.tracks;
    EXPECT_EQ(backEnd->getStatusString(), expected.str());

    // The view tracks from the first component output on: every frame after it is announced.
    EXPECT_EQ(debug.frames, frameNumber - 1);
    EXPECT_EQ(debug.framesDone, frameNumber);
    EXPECT_EQ(debug.imuSamples, frameNumber);
    EXPECT_EQ(debug.outputPositions.back(), log.position(out.time));
}

TEST_F(NextGenSessionTest, PosePriorsComeFromExternalPosesThenGnssInsideTheTrail) {
    struct Case {
        bool external, gnss, expectGnss;
    };
    // The cases cover external pose only, GNSS only and both; when both are given, the external
    // pose wins and the prior carries an orientation.
    for (const Case &c : {Case{true, false, false}, Case{false, true, true}, Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "external " << c.external << ", gnss " << c.gnss);
        // A fresh log and back end per case, so log.steps holds only this case's steps.
        log = NextGenLog();
        build();
        runFrames(0, 30); // last frame at 29/30 s, its trail pose 0.1 s earlier
        // About 0.917 s, between the trail pose at about 0.867 s and the pose at 29/30 s; the
        // prior is expected at the later of the two.
        const double sampleTime = 29.0 / 30 - 0.05;
        odometry::PoseSample pose;
        pose.time = sampleTime;
        pose.position = Eigen::Vector3d(3, 4, 5);
        pose.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
        if (c.external) backEnd->addPoseSample(pose);
        SyncedSample s = nextGenRestSample(1.0);
        if (c.gnss) {
            s.hasGnss = true;
            s.gnss.time = sampleTime;
            s.gnss.position = Eigen::Vector3d(6, 7, 8);
            s.gnss.covariance = Eigen::Matrix3d::Identity() * 0.01;
        }
        Output out;
        backEnd->process(s, out);
        // The sample waits for the next frame step; a frameless step carries no prior.
        EXPECT_FALSE(log.steps.back().prior.hasValue) << "steps without frames carry no prior";
        s = frameSample(1.0 + 1.0 / 30);
        backEnd->process(s, out);
        const odometry::SlamPosePrior &prior = log.steps.back().prior;
        ASSERT_TRUE(prior.hasValue);
        EXPECT_DOUBLE_EQ(prior.time, 29.0 / 30) << "at the trail pose after the sample";
        EXPECT_EQ(prior.hasOrientation, !c.expectGnss);
        if (c.expectGnss) {
            EXPECT_EQ(prior.position, Eigen::Vector3d(6, 7, 8));
        }
        s = frameSample(1.0 + 2.0 / 30);
        backEnd->process(s, out);
        EXPECT_FALSE(log.steps.back().prior.hasValue) << "each sample is used once";
    }
}

TEST_F(NextGenSessionTest, LidarSamplesOfTheChosenSensorOnly) {
    // Only lidar samples whose model equals this index mark the step as having lidar; the loop
    // feeds model 1 and then model 2.
    parameters.odometry.lidarIndex = 2;
    build();
    Output out;
    for (int model : {1, 2}) {
        SyncedSample s = frameSample(0.1 * model);
        auto lidar = std::make_shared<util::LidarSample>();
        lidar->model = model;
        lidar->time = s.time;
        s.lidarSamples.push_back(lidar);
        backEnd->process(s, out);
        EXPECT_EQ(log.steps.back().hasLidar, model == 2) << "model " << model;
    }
}

TEST_F(NextGenSessionTest, RebuildKeepsTheContextAndMakesANewComponent) {
    build();
    runFrames(0, 30);
    const Eigen::Vector3d good = backEnd->getLastGoodPosition();
    ASSERT_NE(good, Eigen::Vector3d::Zero());
    // The old back end is moved into the rebuild, which keeps its last good pose and last status
    // but has no output time yet.
    backEnd = odometry::rebuildNextGenSession(parameters, std::move(backEnd));
    double t = 0;
    EXPECT_FALSE(backEnd->getTime(t)) << "no output from the new back end yet";
    EXPECT_EQ(backEnd->getLastGoodPosition(), good);
    EXPECT_EQ(backEnd->getStatusString().rfind("KFs 2", 0), 0u) << "the last output is kept";
    const int made = log.made;
    SyncedSample s = nextGenRestSample(1.1);
    Output out;
    backEnd->process(s, out);
    // The new back end makes its component lazily at its first step, seeded with the kept
    // position.
    EXPECT_EQ(log.made, made + 1);
    EXPECT_EQ(log.imu.back().lastGoodPosition, good);
}

// The map-based back end under the controller: outputs are published once tracking, and
// triggers are passed over with a warning.
TEST_F(NextGenSessionTest, RunsUnderTheController) {
    // Runs the odometry on the caller's thread, so outputs are published before the loop ends.
    parameters.odometry.vioThread = false;
    std::vector<Output> published;
    // Pairs the builder with rebuildNextGenSession, so the controller can rebuild the session with
    // the same logging factory.
    odometry::BackEndFactory factory{
        [this](const odometry::Parameters &p, api::OutputProcessor *processor) {
            return odometry::buildNextGenSession(p, processor, nextGenFactory(log));
        },
        &odometry::rebuildNextGenSession};
    auto control = odometry::buildControl(
        parameters, [&](const Output &o) { published.push_back(o); }, nullptr, std::move(factory));
    testing::internal::CaptureStderr();
    for (int k = 0; k < 200; ++k) {
        const double t = k / kNextGenImuRate;
        // Frames at k = 5, 15, …, i.e. 20 frames at 0.025 s + 0.05 s × n.
        if (k % 10 == 5) {
            auto frameSet = rig.frameSet(t, frameNumber, {1, 2});
            frameSet->index = frameNumber++;
            control->addFrameSet(frameSet);
        }
        if (k == 150) control->addTrigger(t, 77);
        control->addAcc(t, Eigen::Vector3d(0, 0, 9.81));
        control->addGyro(t, Eigen::Vector3d::Zero());
    }
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_NE(stderrText.find("Murvex WARN: ignoring trigger 0.75\n"), std::string::npos) << stderrText;
    ASSERT_GE(published.size(), 5u);
    for (const Output &o : published) {
        // Outputs tagged 77 belong to the trigger and are left out of the pose check.
        if (o.tag == 77) continue;
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.getPosition(), log.position(o.time)) << o.time;
    }
    EXPECT_EQ(control->getStatusString().rfind("KFs 2", 0), 0u) << control->getStatusString();
}

} // namespace
