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

struct RigSensors {
    double accelerometerNoise = 0.0; // white noise per sample and axis
    double gyroscopeNoise = 0.0;
    Eigen::Vector3d gyroscopeBias{0.001, -0.002, 0.0015};
};

// A level rig at rest for 2 s, a still frame every 10 IMU samples, its IMU with a gyroscope bias
// and optional white noise (seeded).
struct StillRig {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    odometry::VisualStationarityUpdate update;
    Eigen::Vector3d bias;
    Eigen::Vector3d accelerometer{0.0, 0.0, 9.819};
    RigSensors sensors;
    std::mt19937 random{7};
    std::normal_distribution<double> unit{0.0, 1.0};
    int step = 0;
    int applied = 0;

    explicit StillRig(const RigSensors &sensors = RigSensors{}) : bias(sensors.gyroscopeBias), sensors(sensors) {
        filter = odometry::EKF::build(parameters);
        filter->initializeOrientation(accelerometer);
        applied = run(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), 40);
    }

    Eigen::Vector3d noise(double std) { return std * Eigen::Vector3d(unit(random), unit(random), unit(random)); }

    // `frames` more still frames while the rig accelerates by `acceleration` and turns at `rate`
    // (rig axes); returns how many took the updates.
    int run(const Eigen::Vector3d &acceleration, const Eigen::Vector3d &rate, int frames) {
        int taken = 0;
        const int end = step + 10 * frames;
        for (; step <= end; ++step) {
            const Eigen::Vector3d a = accelerometer + acceleration + noise(sensors.accelerometerNoise);
            const Eigen::Vector3d w = bias + rate + noise(sensors.gyroscopeNoise);
            filter->predict(1.0 + 0.005 * step, w, a);
            filter->normalizeQuaternions(true);
            update.addImuSample(w, a);
            if (step % 10 == 0 && step > 0) taken += update.apply(*filter, w, kFrameInterval, parameters);
        }
        return taken;
    }
};

TEST(VisualStationarityUpdate, TakesEveryStillFrameAtRest) {
    StillRig rig;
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
        {"noise-sized rate", {0.0, 0.0, 0.0005}, true},
        {"start of a yaw turn", {0.0, 0.0, 0.04}, false},
        {"start of a roll", {0.03, 0.0, 0.0}, false},
    };
    RigSensors sensors;
    sensors.gyroscopeNoise = 0.0024;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StillRig rig(sensors);
        EXPECT_GE(rig.applied, 36);
        const Eigen::Vector3d biasBefore = rig.filter->getGyroscopeBias();
        EXPECT_EQ(rig.run(Eigen::Vector3d::Zero(), c.rate, 1), c.applied ? 1 : 0);
        // Skipped, the turn rate is not taken as bias.
        if (!c.applied) {
            EXPECT_LT((rig.filter->getGyroscopeBias() - biasBefore).norm(), 1e-7);
        }
    }
}

TEST(VisualStationarityUpdate, LearnsALargeGyroscopeBiasAtRest) {
    // A bias far beyond the filter's prior is no turn: it stays the same from frame to frame.
    RigSensors sensors;
    sensors.gyroscopeNoise = 0.0024;
    sensors.gyroscopeBias = Eigen::Vector3d(-0.002, 0.021, 0.078);
    StillRig rig(sensors);
    EXPECT_GE(rig.applied, 36);
    // On its way there; the tight default prior lets it move slowly.
    EXPECT_GT(rig.filter->getGyroscopeBias().z(), 0.001);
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
        RigSensors sensors;
        sensors.accelerometerNoise = c.noise;
        StillRig rig(sensors);
        // The gate's false alarms at rest cost a few updates, not the rest.
        EXPECT_GE(rig.applied, 36);
        const int taken = rig.run(Eigen::Vector3d(c.acceleration, 0.0, 0.0), Eigen::Vector3d::Zero(), 10);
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

TEST(VisualStationarityUpdate, ANewStillRunHasItsOwnLevel) {
    RigSensors sensors;
    sensors.accelerometerNoise = 0.02;
    sensors.gyroscopeNoise = 0.0024;
    StillRig rig(sensors);
    // The rig moved off and stands again, tilted, and its gyroscope bias has moved: the new
    // readings are no motion. (Only the readings decide here: the level filter would see the tilt
    // as a gyroscope bias.)
    rig.parameters.odometry.visualStationarityGyroBiasVariance = 0.0;
    rig.update.endStillRun();
    rig.accelerometer = Eigen::Vector3d(0.0, 0.5, 9.806);
    rig.bias += Eigen::Vector3d(0.0, 0.0, 0.02);
    EXPECT_GE(rig.run(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), 10), 8);
}

TEST(VisualStationarityUpdate, WithoutTheBiasMeasurementOnlyZeroesTheVelocity) {
    StillRig rig;
    rig.parameters.odometry.visualStationarityGyroBiasVariance = 0.0;
    const Eigen::Vector3d biasBefore = rig.filter->getGyroscopeBias();
    // No bias measurement, so no gyroscope test either: a turn does not stop the zero-velocity update.
    EXPECT_EQ(rig.run(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 0.5), 1), 1);
    // Moved only through its correlations, not towards the turn rate.
    EXPECT_LT((rig.filter->getGyroscopeBias() - biasBefore).norm(), 1e-4);
    EXPECT_FALSE(rig.update.apply(*rig.filter, rig.bias, 0.0, rig.parameters));
}

} // namespace
