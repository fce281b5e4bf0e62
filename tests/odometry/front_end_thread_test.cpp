#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "odometry/front_end.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"

namespace {

// The caller's thread feeds IMU samples and triggers and drains predictions while the
// processing side hands in filter outputs and time offsets: predictions come out in time order,
// one per trigger while outputs are emitted.
TEST(FrontEndThread, CallerAndProcessingSidesRunConcurrently) {
    odometry::Parameters parameters;
    const auto frontEnd = odometry::FrontEnd::build(parameters);
    constexpr int kSamples = 2000; // 10 s at 200 Hz
    std::atomic<int> imuReached{-1};

    std::thread processing([&] {
        for (int frame = 1; frame < kSamples / 10; ++frame) {
            while (imuReached.load() < frame * 10) std::this_thread::yield();
            odometry::Output output;
            output.time = (frame * 10 - 5) * 0.005; // a filter output lags the IMU
            output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
            output.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(3);
            frontEnd->addFilterOutput(output, true);
            frontEnd->setTimeOffset(0.0);
        }
    });

    std::vector<double> times;
    odometry::ImuSample sample;
    sample.accelerometer = Eigen::Vector3d(0, 0, parameters.odometry.gravity);
    odometry::Output out;
    for (int k = 0; k < kSamples; ++k) {
        sample.time = k * 0.005;
        frontEnd->addImu(sample);
        frontEnd->addTriggerShifted(sample.time, k);
        imuReached = k;
        while (frontEnd->nextOutput(out)) {
            times.push_back(out.time);
            for (const auto &f : *out.pointFeatures) EXPECT_EQ(f.pixelX, -1);
        }
    }
    processing.join();
    while (frontEnd->nextOutput(out)) times.push_back(out.time);

    EXPECT_GT(times.size(), kSamples * 9u / 10u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]);
}

} // namespace
