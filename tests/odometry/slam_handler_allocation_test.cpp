// Steady-state allocations of the SLAM hand-over's frame step.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "odometry/slam_hand_over_rig.hpp"
#include "support/malloc_counter.hpp"

namespace {

// Answers every input with its key frame and allocates nothing once its records have grown.
class NoOpSlamDriver : public slam::SyncSlam {
public:
    void process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        result.mapPoints.clear();
        result.keyFrames.resize(1);
        result.keyFrames[0].frameNumber = input.frameNumber;
        result.keyFrames[0].time = input.poseTrail.at(0).time;
        result.keyFrames[0].pose = input.poseTrail.at(0).pose;
        result.keyFrames[0].observations.clear();
    }
};

TEST(SlamHandOverAllocation, OnlyHandOutsAllocateAndOnlyTheirPromise) {
    for (const bool async : {false, true}) {
        test_support::HandOverRig h(test_support::slamParameters(async),
            [](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor *,
                slam::DebugPublisher *) { return std::make_unique<NoOpSlamDriver>(); });
        // Warm-up until every pool entry and buffer has been used.
        int frame = 0;
        for (; frame < 200; ++frame) h.step(frame);

        long otherFrames = 0;
        long keyFrameSends = 0;
        int sends = 0;
        for (int end = frame + 80; frame < end; ++frame) {
            h.prepare(frame);
            const long before = test_support::mallocCount();
            h.handOver();
            const long n = test_support::mallocCount() - before;
            // An input is sent (a new promise handed out) while frame f + 8 is processed.
            if (frame % 8 == 0) {
                keyFrameSends += n;
                ++sends;
            } else {
                otherFrames += n;
            }
        }
        std::printf("%s: allocations: %ld on %d sending frames, %ld on the others\n", async ? "worker" : "inline",
            keyFrameSends, sends, otherFrames);
        EXPECT_EQ(otherFrames, 0) << async;
        // Each hand-out's new promise: its shared state and its result slot.
        EXPECT_LE(keyFrameSends, 2 * sends) << async;
    }
}

} // namespace
