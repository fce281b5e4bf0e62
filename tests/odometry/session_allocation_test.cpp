// Steady-state allocations of the filter back end's step.
#include <cstdio>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "odometry/textured_rig.hpp"
#include "parameters/parameters.hpp"
#include "support/malloc_counter.hpp"

namespace {

odometry::SyncedSample biasedRestSample(double t) {
    odometry::SyncedSample s;
    s.time = t;
    s.accelerometerTime = t;
    s.accelerometer = Eigen::Vector3d(0, 0, 9.819);
    s.gyroscope = Eigen::Vector3d(0.001, -0.002, 0.0005);
    return s;
}

TEST(SessionAllocation, InertialStepsAllocateNothing) {
    // OpenCV's worker threads allocate by the number of them; the count is for one core.
    cv::setNumThreads(1);
    odometry::Parameters parameters;
    parameters.odometry.duplicateFrameCheckEnabled = false;
    auto backEnd = odometry::BackEnd::build(parameters, nullptr);
    test_support::TexturedRig rig(2);
    int frameNumber = 0;
    odometry::Output out;
    // Warm up with frames until the trail is full.
    double t = 0;
    for (; t < 3.0; t += 0.005) {
        odometry::SyncedSample s = biasedRestSample(t);
        if (frameNumber * 0.05 <= t) s.frameSet = rig.frameSet(t, frameNumber++, {1, 2});
        out = {};
        backEnd->process(s, out);
    }
    odometry::SyncedSample s = biasedRestSample(t);
    const long before = test_support::mallocCount();
    for (int i = 0; i < 200; ++i) {
        s.time = s.accelerometerTime = t + 0.005 * i;
        backEnd->process(s, out);
    }
    EXPECT_EQ(test_support::mallocCount() - before, 0);

    // Frame steps: nearly all that remains is inside OpenCV (the flow's level lists and the
    // sub-pixel refinement's buffers, 69 a frame here);
    // the bound catches allocations that grow with the number of tracks or updates.
    long frameAllocations = 0;
    const int frames = 20;
    for (int i = 0; i < frames; ++i) {
        odometry::SyncedSample f = biasedRestSample(t + 1.0 + 0.05 * i);
        f.frameSet = rig.frameSet(f.time, frameNumber++, {1, 2});
        odometry::Output frameOut;
        const long start = test_support::mallocCount();
        backEnd->process(f, frameOut);
        frameAllocations += test_support::mallocCount() - start;
    }
    const double perFrame = static_cast<double>(frameAllocations) / frames;
    std::printf("allocations per frame step: %.1f\n", perFrame);
    EXPECT_LT(perFrame, 72.0);
}

} // namespace
