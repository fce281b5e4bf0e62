// The filter back end with the real SLAM driver on a rendered stereo recording fed as image
// objects, as the image input makes its frame sets: a first run that saves its map, a second one
// that localises in it.
#include <cstdio>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "support/slam_driver_run.hpp"
#include "support/temporary_working_directory.hpp"

namespace {

using SessionWithSlamDriverOnRenderedStereo = test_support::TemporaryWorkingDirectory;

TEST_F(SessionWithSlamDriverOnRenderedStereo, SavedMapLocalisesTheSecondRun) {
    const test_support::Recording truth = test_support::readRecording(SLAM_DRIVER_SIM_DIR);
    odometry::Parameters parameters;
    parameters.slam.mapSavePath = "map.bin";
    parameters.slam.trajectoryPath = "trajectory.jsonl";
    const test_support::SlamDriverRun first = test_support::runWithSlamDriver(SLAM_DRIVER_SIM_DIR, parameters);
    ASSERT_EQ(first.session.outputs.size(), truth.times.size());
    EXPECT_GT(first.session.resultsApplied, 10);
    // Key-frame pictures give ORB map points beyond the odometry's tracks.
    EXPECT_GT(first.imagePoints, 0);
    EXPECT_LT(test_support::worstDistanceError(first.session, truth), 0.1);
    EXPECT_EQ(first.session.outputs.back().status, 2);

    parameters.slam.mapSavePath.clear();
    parameters.slam.trajectoryPath.clear();
    parameters.slam.mapLoadPath = "map.bin";
    parameters.slam.fixedMap = true;
    const test_support::SlamDriverRun second = test_support::runWithSlamDriver(SLAM_DRIVER_SIM_DIR, parameters);
    ASSERT_EQ(second.session.outputs.size(), first.session.outputs.size());
    ASSERT_GE(second.firstLocalizedTime, 0);
    std::printf("first run: %d ORB map points reported; second run localised %.2f s into the recording\n",
        first.imagePoints, second.firstLocalizedTime - truth.times.front());
    EXPECT_LT(second.firstLocalizedTime - truth.times.front(), 3.0);
    const double worst = test_support::worstPositionGap(first.session, second.session, second.firstLocalizedTime);
    const double secondError = test_support::worstDistanceError(second.session, truth);
    std::printf("after localising, positions within %.3f m of the first run's; worst distance error %.3f m\n", worst,
        secondError);
    // Without a fixed map the first run's outputs are its odometry alone; the fixed map pulls the
    // second run to the first run's SLAM estimate, which differs from that odometry by about 5 cm
    // here, and which the second run must follow closely.
    EXPECT_LT(worst, 0.08);
    const double toMap = test_support::worstGapToTrajectory(second.session, "trajectory.jsonl",
        second.firstLocalizedTime);
    std::printf("after localising, positions within %.3f m of the first run's final key frames\n", toMap);
    EXPECT_LT(toMap, 0.05);
    EXPECT_LT(secondError, 0.1);
}

} // namespace
