// The filter back end with SLAM on, a stand-in SLAM driver and the real tracker on a short
// rendered stereo recording.
#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "slam/sync_slam.hpp"
#include "support/legacy_frame_sets.hpp"
#include "support/sim_imu.hpp"

namespace {

// Keeps the odometry's poses as its map and sees no map points.
class EchoSlamDriver : public slam::SyncSlam {
public:
    void process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        result = {};
        result.keyFrames.resize(1);
        result.keyFrames[0].frameNumber = input.frameNumber;
        result.keyFrames[0].time = input.poseTrail.at(0).time;
        result.keyFrames[0].pose = input.poseTrail.at(0).pose;
    }
};

struct SlamSessionRun {
    std::vector<odometry::Output> outputs;
    std::vector<std::size_t> frameOf;
    int resultsApplied = 0;
};

SlamSessionRun runSessionWithSlam(const odometry::Parameters &parameters) {
    // OpenCV's own worker pool is not instrumented for ThreadSanitizer.
    cv::setNumThreads(1);
    const test_support::Recording recording = test_support::readRecording(SESSION_SIM_DIR);
    const test_support::ImuStream imu = test_support::readImu(SESSION_SIM_DIR);
    test_support::LegacyFrameSets frameSets(recording.rig, parameters);
    auto backEnd = odometry::BackEnd::buildWithSlamDriver(parameters, nullptr,
        [](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor *, slam::DebugPublisher *) {
            return std::make_unique<EchoSlamDriver>();
        });
    SlamSessionRun run;
    std::size_t nextFrame = 0;
    for (const auto &[t, gyroscope] : imu.gyroscope) {
        const auto acc = imu.accelerometer.find(t);
        if (acc == imu.accelerometer.end()) continue;
        odometry::SyncedSample sample;
        sample.time = t;
        sample.accelerometerTime = t;
        sample.gyroscope = gyroscope;
        sample.accelerometer = acc->second;
        const std::size_t k = nextFrame;
        if (k < recording.times.size() && std::abs(recording.times[k] - t) < 1e-6) {
            sample.frameSet =
                frameSets.make(recording.left[k], &recording.right[k], recording.times[k], static_cast<int>(k));
            ++nextFrame;
        }
        odometry::Output out;
        const int r = backEnd->process(sample, out);
        if (r != 0) {
            run.outputs.push_back(out);
            run.frameOf.push_back(k);
        }
        if (r == 2) ++run.resultsApplied;
    }
    return run;
}

TEST(SessionWithSlamOnRenderedStereo, FollowsTheTrueMotionInlineAndOnTheWorkerAlike) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.slam.slamAsync = false;
    const SlamSessionRun run = runSessionWithSlam(parameters);
    const test_support::Recording truth = test_support::readRecording(SESSION_SIM_DIR);
    ASSERT_EQ(run.outputs.size(), truth.times.size());
    // Results come back every eighth frame once tracking holds.
    EXPECT_GE(run.resultsApplied, static_cast<int>(truth.times.size()) / 8 - 3);

    double worst = 0;
    for (std::size_t i = 1; i < run.outputs.size(); ++i) {
        const double estimated = (run.outputs[i].getPosition() - run.outputs[0].getPosition()).norm();
        const double actual = (truth.imuToWorld[run.frameOf[i]].block<3, 1>(0, 3) -
            truth.imuToWorld[run.frameOf[0]].block<3, 1>(0, 3)).norm();
        worst = std::max(worst, std::abs(estimated - actual));
    }
    EXPECT_LT(worst, 0.1);
    EXPECT_EQ(run.outputs.back().status, 2);

    parameters.slam.slamAsync = true;
    const SlamSessionRun worker = runSessionWithSlam(parameters);
    ASSERT_EQ(worker.outputs.size(), run.outputs.size());
    EXPECT_EQ(worker.resultsApplied, run.resultsApplied);
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        EXPECT_EQ(worker.outputs[i].getPosition(), run.outputs[i].getPosition()) << i;
        EXPECT_EQ(worker.outputs[i].getOrientation(), run.outputs[i].getOrientation()) << i;
    }
}

} // namespace
