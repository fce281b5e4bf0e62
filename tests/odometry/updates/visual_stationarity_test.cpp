// The pseudo-measurements of a still frame: taken while the gyroscope agrees that the rig does
// not turn, skipped at the start of a turn that the still-image test cannot see yet.

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/updates/visual_stationarity.hpp"
#include "parameters/parameters.hpp"

namespace {

constexpr double kFrameInterval = 0.05;

// A level rig at rest for 2 s with a gyroscope bias, a still frame every 10 IMU samples.
struct StillRig {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    std::unique_ptr<odometry::VisualStationarityUpdate> update;
    Eigen::Vector3d bias{0.001, -0.002, 0.0015};
    Eigen::Vector3d accelerometer{0.0, 0.0, 9.819};
    int applied = 0;

    StillRig() {
        filter = odometry::EKF::build(parameters);
        update = std::make_unique<odometry::VisualStationarityUpdate>(*filter);
        filter->initializeOrientation(accelerometer);
        for (int k = 0; k <= 400; ++k) {
            filter->predict(1.0 + 0.005 * k, bias, accelerometer);
            filter->normalizeQuaternions(true);
            if (k % 10 == 0 && k > 0) applied += update->apply(*filter, bias, kFrameInterval, parameters);
        }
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
