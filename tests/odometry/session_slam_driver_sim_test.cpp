// The filter back end with the real SLAM driver on a rendered stereo recording fed as image
// objects, as the image input makes its frame sets.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "odometry/back_end.hpp"
#include "parameters/parameters.hpp"
#include "slam/sync_slam.hpp"
#include "support/rendered_session.hpp"

namespace {

// Counts the map points of the driver's results that no odometry track made.
class ImagePointCounter : public slam::SyncSlam {
public:
    ImagePointCounter(std::unique_ptr<slam::SyncSlam> driver, int &count) : driver(std::move(driver)), count(count) {}

    void process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        driver->process(input, result);
        for (const slam::Slam::Result::MapPoint &point : result.mapPoints) count += point.trackId < 0;
    }

private:
    std::unique_ptr<slam::SyncSlam> driver;
    int &count;
};

TEST(SessionWithSlamDriverOnRenderedStereo, KeyFramePicturesGiveMapPointsBeyondTheTracks) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.slam.slamAsync = false;
    int imagePoints = 0;
    auto backEnd = odometry::BackEnd::buildWithSlamDriver(parameters, nullptr,
        [&](const odometry::Parameters &p, const slam::Slam::Input &first, api::OutputProcessor *output,
            slam::DebugPublisher *debug) {
            return std::make_unique<ImagePointCounter>(slam::SyncSlam::create(p, first, output, debug), imagePoints);
        });
    const test_support::RenderedSessionRun run =
        test_support::runRenderedSession(SESSION_SIM_DIR, parameters, *backEnd);
    const test_support::Recording truth = test_support::readRecording(SESSION_SIM_DIR);
    ASSERT_EQ(run.outputs.size(), truth.times.size());
    EXPECT_GT(run.resultsApplied, 10);
    std::printf("%d results applied, %d map points beyond the tracks reported\n", run.resultsApplied, imagePoints);
    EXPECT_GT(imagePoints, 0);
    EXPECT_LT(test_support::worstDistanceError(run, truth), 0.1);
    EXPECT_EQ(run.outputs.back().status, 2);
}

} // namespace
