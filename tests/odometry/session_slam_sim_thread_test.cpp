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
#include "support/rendered_session.hpp"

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

test_support::RenderedSessionRun runSessionWithSlam(const odometry::Parameters &parameters) {
    // OpenCV's own worker pool is not instrumented for ThreadSanitizer.
    cv::setNumThreads(1);
    auto backEnd = odometry::BackEnd::buildWithSlamDriver(parameters, nullptr,
        [](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor *, slam::DebugPublisher *) {
            return std::make_unique<EchoSlamDriver>();
        });
    return test_support::runRenderedSession(SESSION_SIM_DIR, parameters, *backEnd);
}

TEST(SessionWithSlamOnRenderedStereo, FollowsTheTrueMotionInlineAndOnTheWorkerAlike) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.slam.slamAsync = false;
    const test_support::RenderedSessionRun run = runSessionWithSlam(parameters);
    const test_support::Recording truth = test_support::readRecording(SESSION_SIM_DIR);
    ASSERT_EQ(run.outputs.size(), truth.times.size());
    // Results come back every eighth frame once tracking holds.
    EXPECT_GE(run.resultsApplied, static_cast<int>(truth.times.size()) / 8 - 3);

    const double worst = test_support::worstDistanceError(run, truth);
    EXPECT_LT(worst, 0.1);
    EXPECT_EQ(run.outputs.back().status, 2);

    parameters.slam.slamAsync = true;
    const test_support::RenderedSessionRun worker = runSessionWithSlam(parameters);
    ASSERT_EQ(worker.outputs.size(), run.outputs.size());
    EXPECT_EQ(worker.resultsApplied, run.resultsApplied);
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        EXPECT_EQ(worker.outputs[i].getPosition(), run.outputs[i].getPosition()) << i;
        EXPECT_EQ(worker.outputs[i].getOrientation(), run.outputs[i].getOrientation()) << i;
    }
}

} // namespace
