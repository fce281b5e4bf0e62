// The pseudo-measurements of a still frame: taken while the gyroscope and the accelerometer agree
// that the rig does not move, skipped at the start of a turn or of a slow move that the
// still-image test cannot see yet.

#include <random>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/updates/visual_stationarity.hpp"
#include "parameters/parameters.hpp"

namespace {

constexpr double kFrameInterval = 0.05;

// A level rig at rest for 2 s with a gyroscope bias, a still frame every 10 IMU samples, its
// accelerometer with optional white noise (seeded, per axis).
struct StillRig {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    std::unique_ptr<odometry::VisualStationarityUpdate> update;
    Eigen::Vector3d bias{0.001, -0.002, 0.0015};
    Eigen::Vector3d accelerometer{0.0, 0.0, 9.819};
    std::mt19937 random{7};
    std::normal_distribution<double> noise;
    int step = 0;
    int applied = 0;

    explicit StillRig(double accelerometerNoise = 0.0) : noise(0.0, accelerometerNoise) {
        filter = odometry::EKF::build(parameters);
        update = std::make_unique<odometry::VisualStationarityUpdate>(*filter);
        filter->initializeOrientation(accelerometer);
        applied = run(Eigen::Vector3d::Zero(), 40);
    }

    // `frames` more still frames while the rig accelerates by `acceleration` (world = rig axes);
    // returns how many took the updates.
    int run(const Eigen::Vector3d &acceleration, int frames) {
        int taken = 0;
        const int end = step + 10 * frames;
        for (; step <= end; ++step) {
            Eigen::Vector3d reading = accelerometer + acceleration;
            if (noise.stddev() > 0.0) reading += Eigen::Vector3d(noise(random), noise(random), noise(random));
            filter->predict(1.0 + 0.005 * step, bias, reading);
            filter->normalizeQuaternions(true);
            update->addAccelerometer(reading);
            if (step % 10 == 0 && step > 0) taken += update->apply(*filter, bias, kFrameInterval, parameters);
        }
        return taken;
    }
};

TEST(VisualStationarityUpdate, TakesEveryStillFrameAtRest) {
    StillRig rig;
    // An unknown bias of ordinary size passes the gate.
    EXPECT_EQ(rig.applied, 40);
    EXPECT_LT(rig.filter->getVelocity().norm(), 1e-3);
}

TEST(VisualStationarityUpdate, LeavesATurnItCannotSeeToTheGyroscope) {
    struct Case {
        const char *name;
        Eigen::Vector3d rate; // on top of the bias
        bool applied;
    };
    const Case cases[] = {
        {"noise-sized rate", {0.0, 0.0, 0.004}, true},
        {"start of a yaw turn", {0.0, 0.0, 0.04}, false},
        {"start of a roll", {0.03, 0.0, 0.0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StillRig rig;
        const Eigen::Vector3d biasBefore = rig.filter->getGyroscopeBias();
        const Eigen::Vector3d velocityBefore = rig.filter->getVelocity();
        const bool applied = rig.update->apply(*rig.filter, rig.bias + c.rate, kFrameInterval, rig.parameters);
        EXPECT_EQ(applied, c.applied);
        if (!c.applied) {
            EXPECT_EQ(rig.filter->getGyroscopeBias(), biasBefore);
            EXPECT_EQ(rig.filter->getVelocity(), velocityBefore);
        }
    }
}

TEST(VisualStationarityUpdate, LeavesASlowStartItCannotSeeToTheAccelerometer) {
    struct Case {
        const char *name;
        double noise;        // accelerometer noise per sample
        double acceleration; // forward, from 2 s on for 0.5 s
        bool moves;
    };
    const Case cases[] = {
        {"noisy rest", 0.02, 0.0, false},
        {"noisy slow start", 0.02, 0.1, true},
        {"noiseless slow start", 0.0, 0.05, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StillRig rig(c.noise);
        // The gate's false alarms at rest cost a few updates, not the rest.
        EXPECT_GE(rig.applied, 36);
        const int taken = rig.run(Eigen::Vector3d(c.acceleration, 0.0, 0.0), 10);
        if (c.moves) {
            EXPECT_EQ(taken, 0);
            // Not held at zero: the velocity the IMU measured since the start of the move.
            EXPECT_NEAR(rig.filter->getVelocity().x(), 0.5 * c.acceleration, 0.1 * 0.5 * c.acceleration);
        } else {
            EXPECT_GE(taken, 8);
            EXPECT_LT(rig.filter->getVelocity().norm(), 2e-3);
        }
    }
}

TEST(VisualStationarityUpdate, ANewStillRunHasItsOwnAccelerometerLevel) {
    StillRig rig(0.02);
    // The rig moved off and stands again, tilted: the new reading is no motion. (Only the
    // accelerometer decides here: the level filter would see the tilt as a gyroscope bias.)
    rig.parameters.odometry.visualStationarityGyroBiasVariance = 0.0;
    rig.update->endStillRun();
    rig.accelerometer = Eigen::Vector3d(0.0, 0.5, 9.806);
    EXPECT_GE(rig.run(Eigen::Vector3d::Zero(), 10), 8);
}

TEST(VisualStationarityUpdate, WithoutTheBiasMeasurementOnlyZeroesTheVelocity) {
    StillRig rig;
    rig.parameters.odometry.visualStationarityGyroBiasVariance = 0.0;
    const Eigen::Vector3d biasBefore = rig.filter->getGyroscopeBias();
    // No bias measurement, so no gate either: a turn does not stop the zero-velocity update.
    EXPECT_TRUE(rig.update->apply(*rig.filter, rig.bias + Eigen::Vector3d(0, 0, 0.5), kFrameInterval, rig.parameters));
    EXPECT_LT((rig.filter->getGyroscopeBias() - biasBefore).norm(), 1e-5);
    EXPECT_FALSE(rig.update->apply(*rig.filter, rig.bias, 0.0, rig.parameters));
}

} // namespace
