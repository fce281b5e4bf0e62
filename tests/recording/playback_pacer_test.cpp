#include "recording/playback_pacer.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using recording::PlaybackPacer;

// A clock that only moves when told to or when the pacer sleeps.
struct FakeClock {
    double now = 100.0;
    std::vector<double> sleeps; // durations

    PlaybackPacer::Clock clock() {
        return {[this] { return now; },
            [this](double until) {
                sleeps.push_back(until - now);
                now = until;
            }};
    }
};

struct Step {
    double dataTime;
    double spentBefore; // wall time that passes before the line is paced
    double lead;        // returned
    double slept;       // 0: no sleep
};

void run(double speed, const std::vector<Step> &steps) {
    FakeClock wall;
    PlaybackPacer pacer(0.0, speed, wall.clock());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("speed " + std::to_string(speed) + ", step " + std::to_string(i));
        const Step &step = steps[i];
        wall.now += step.spentBefore;
        wall.sleeps.clear();
        EXPECT_NEAR(pacer.wait(step.dataTime), step.lead, 1e-9);
        if (step.slept > 0) {
            ASSERT_EQ(wall.sleeps.size(), 1u);
            EXPECT_NEAR(wall.sleeps[0], step.slept, 1e-9);
        } else {
            EXPECT_TRUE(wall.sleeps.empty());
        }
    }
}

TEST(PlaybackPacer, RealTimeWaitsForTheRemainderAndSkipsLongGaps) {
    run(1.0, {
                 {0.0, 0.0, 0.0, 0.0},
                 {0.5, 0.1, 0.4, 0.4},  // due 0.5 s after the start, 0.1 s already spent
                 {0.6, 0.2, 0.0, 0.0},  // late: no sleep, lead 0
                 {5.6, 0.0, 4.9, 0.0},  // a 5 s jump is not waited for
                 {5.7, 0.0, 0.1, 0.1},  // later lines are due relative to the skip
             });
}

TEST(PlaybackPacer, FasterPlaybackSkipsGapsInDataTime) {
    // At speed 2 a 4 s gap leads by 2 s of wall time; skipping it must move the start by the
    // 4 s of data it stands for, so the line 0.5 s later is due 0.25 s later.
    run(2.0, {
                 {0.0, 0.0, 0.0, 0.0},
                 {1.0, 0.0, 0.5, 0.5},
                 {5.0, 0.0, 2.0, 0.0},
                 {5.5, 0.0, 0.25, 0.25},
             });
}

TEST(PlaybackPacer, UnlimitedSpeedNeverSleeps) {
    for (double speed : {-1.0, 0.0}) {
        run(speed, {{0.0, 0.0, 0.0, 0.0}, {0.5, 0.0, 0.0, 0.0}, {9.0, 0.0, 0.0, 0.0}});
    }
}

} // namespace
