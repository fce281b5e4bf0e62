#include "api/output_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

Eigen::Matrix4d translation(const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topRightCorner<3, 1>() = t;
    return m;
}

TEST(OutputConversion, IdentityOutputFrameGivesTheConjugateCoreQuaternion) {
    const Eigen::Vector4d worldToImu(std::cos(0.3), 0, 0, std::sin(0.3));
    const murvex::Pose pose = api::toOutputPose(Eigen::Matrix4d::Identity(), 2.0, Eigen::Vector3d(1, 2, 3), worldToImu);
    EXPECT_EQ(pose.time, 2.0);
    EXPECT_EQ(pose.position.x, 1.0);
    EXPECT_EQ(pose.position.z, 3.0);
    EXPECT_EQ(pose.orientation.w, worldToImu[0]);
    EXPECT_EQ(pose.orientation.z, -worldToImu[3]);
}

TEST(OutputConversion, RotatedOutputFrame) {
    // Output frame turned 90 degrees about z against the IMU, core at rest at (1, 0, 0).
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    imuToOutput.topLeftCorner<3, 3>() << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    imuToOutput(0, 3) = 0.5;
    const murvex::Pose pose =
        api::toOutputPose(imuToOutput, 0, Eigen::Vector3d(1, 0, 0), Eigen::Vector4d(1, 0, 0, 0));
    // The output origin sits at -R^T t = (0, -0.5, 0) in IMU coordinates; the output-to-world
    // rotation is R^T, +90 degrees about z.
    EXPECT_NEAR(pose.position.x, 1.0, 1e-12);
    EXPECT_NEAR(pose.position.y, -0.5, 1e-12);
    EXPECT_NEAR(std::abs(pose.orientation.z), std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(pose.orientation.z * pose.orientation.w, 0.5, 1e-12);
}

TEST(OutputConversion, LeverArm) {
    struct Case {
        Eigen::Vector3d translation;
        Eigen::Vector3d velocity;
        Eigen::Vector3d acceleration;
    };
    const Eigen::Vector3d omega(0, 0, 1);
    const std::vector<Case> cases = {
        {{0, 0, 0.1}, {0, 0, 0}, {0, 0, 0}},     // arm along the rotation axis: nothing changes
        {{0.1, 0, 0}, {0, -0.1, 0}, {0.1, 0, 0}}, // tangential and centripetal terms
        {{1e-7, 0, 0}, {0, 0, 0}, {0, 0, 0}},    // below the threshold
        {{0.1, 0, 0.1}, {0, -0.1, 0}, {0.1, 0, 0}}, // oblique arm: centripetal towards the axis only
    };
    for (const Case &c : cases) {
        Eigen::Vector3d velocity, acceleration;
        api::applyLeverArm(translation(c.translation), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d::Zero(), omega,
            Eigen::Vector3d::Zero(), velocity, acceleration);
        EXPECT_LT((velocity - c.velocity).norm(), 1e-12) << c.translation.transpose() << " v " << velocity.transpose();
        EXPECT_LT((acceleration - c.acceleration).norm(), 1e-12)
            << c.translation.transpose() << " a " << acceleration.transpose();
    }
}

TEST(OutputConversion, TravelledDistanceEveryHalfSecond) {
    api::TravelState state;
    std::vector<double> updatedAt;
    for (int i = 1; i <= 7; ++i) {
        const double before = state.lastTime;
        state.update(0.3 * i, Eigen::Vector3d(i, 0, 1));
        if (state.lastTime != before) updatedAt.push_back(0.3 * i);
    }
    ASSERT_EQ(updatedAt.size(), 3u);
    EXPECT_NEAR(updatedAt[0], 0.6, 1e-12);
    EXPECT_NEAR(updatedAt[1], 1.2, 1e-12);
    EXPECT_NEAR(updatedAt[2], 1.8, 1e-12);
    // From the origin to (2, 0, 1), then to (4, 0, 1) and (6, 0, 1).
    EXPECT_NEAR(state.total, std::sqrt(5.0) + 4.0, 1e-12);
    EXPECT_NEAR(state.horizontalTotal, 6.0, 1e-12);
}

} // namespace
