#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "odometry/front_end.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::FrontEnd;
using odometry::ImuSample;
using odometry::Output;

// R(q) of a w-first world-to-IMU quaternion, as the odometry core defines it.
Eigen::Matrix3d rotation(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d r;
    r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
        w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
        w * w - x * x - y * y + z * z;
    return r;
}

Eigen::Vector4d yaw(double angle) { return Eigen::Vector4d(std::cos(angle / 2), 0, 0, std::sin(angle / 2)); }

Output anchorAt(double time, const Eigen::Vector3d &position, const Eigen::Vector3d &velocity,
    const Eigen::Vector4d &orientation = Eigen::Vector4d(1, 0, 0, 0)) {
    Output o;
    o.time = time;
    o.status = 2;
    o.setPosition(position);
    o.setVelocity(velocity);
    o.setOrientation(orientation);
    o.gnss = std::make_shared<odometry::EnuVioOutput>();
    o.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(2);
    (*o.pointFeatures)[0].pixelX = 100;
    (*o.pointFeatures)[0].pixelY = 200;
    return o;
}

// An IMU sample of a body at rest in orientation q (world acceleration `worldAcc` added).
ImuSample sampleAt(double time, const Eigen::Vector4d &q = Eigen::Vector4d(1, 0, 0, 0),
    const Eigen::Vector3d &worldAcc = Eigen::Vector3d::Zero(), double g = 9.819) {
    ImuSample s;
    s.time = time;
    s.accelerometerTime = time;
    s.accelerometer = rotation(q) * (worldAcc + Eigen::Vector3d(0, 0, g));
    return s;
}

std::vector<Output> drain(FrontEnd &frontEnd) {
    std::vector<Output> out;
    Output o;
    while (frontEnd.nextOutput(o)) out.push_back(o);
    return out;
}

TEST(FrontEnd, NothingBeforeTheFirstFilterOutput) {
    const odometry::Parameters parameters;
    const auto frontEnd = FrontEnd::build(parameters);
    for (int k = 0; k < 50; ++k) {
        frontEnd->addImu(sampleAt(0.01 * k));
        frontEnd->addTrigger(0.01 * k, k);
    }
    EXPECT_TRUE(drain(*frontEnd).empty());
}

// A filter output is applied by the first IMU sample later than it; a trigger between samples
// gets the state integrated through the last sample before it; a later trigger waits for IMU
// data that reaches it.
TEST(FrontEnd, TriggerBetweenSamplesUsesTheStateOfTheSampleBefore) {
    const odometry::Parameters parameters;
    const auto frontEnd = FrontEnd::build(parameters);
    const Eigen::Vector3d p0(1, 2, 3), v0(0.5, -0.25, 0.125), a(1, 0, 0);
    frontEnd->addFilterOutput(anchorAt(1.00, p0, v0), true);
    frontEnd->addTrigger(1.05, 42);
    frontEnd->addTrigger(1.10, 43);
    frontEnd->addImu(sampleAt(1.00, Eigen::Vector4d(1, 0, 0, 0), a));
    EXPECT_TRUE(drain(*frontEnd).empty()); // a sample at the output's time does not apply it
    frontEnd->addImu(sampleAt(1.04, Eigen::Vector4d(1, 0, 0, 0), a));
    EXPECT_TRUE(drain(*frontEnd).empty()); // IMU has not reached 1.05
    frontEnd->addImu(sampleAt(1.08, Eigen::Vector4d(1, 0, 0, 0), a));
    auto outputs = drain(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    const Output &first = outputs[0];
    EXPECT_EQ(first.time, 1.05);
    EXPECT_EQ(first.tag, 42);
    EXPECT_TRUE((first.getPosition() - (p0 + 0.04 * v0)).isZero(1e-12));
    EXPECT_TRUE((first.getVelocity() - (v0 + 0.04 * a)).isZero(1e-9));
    EXPECT_TRUE((first.acceleration.cast<double>() - a).isZero(1e-5));
    EXPECT_EQ(first.gnss, nullptr);
    ASSERT_EQ(first.pointFeatures->size(), 2u);
    for (const auto &f : *first.pointFeatures) EXPECT_EQ(Eigen::Vector2f(f.pixelX, f.pixelY), Eigen::Vector2f(-1, -1));
    EXPECT_EQ(first.status, 2);

    frontEnd->addImu(sampleAt(1.09, Eigen::Vector4d(1, 0, 0, 0), a));
    EXPECT_TRUE(drain(*frontEnd).empty());
    frontEnd->addImu(sampleAt(1.12, Eigen::Vector4d(1, 0, 0, 0), a));
    outputs = drain(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].tag, 43);
    const Eigen::Vector3d v1 = v0 + 0.04 * a;
    const Eigen::Vector3d p2 = p0 + 0.04 * v0 + 0.04 * v1 + 0.01 * (v1 + 0.04 * a);
    EXPECT_TRUE((outputs[0].getPosition() - p2).isZero(1e-9)); // through the sample at 1.09
}

// Gravity alone in any orientation keeps position and velocity where they are.
TEST(FrontEnd, GravityOnlyKeepsPositionAndVelocity) {
    const odometry::Parameters parameters;
    const auto frontEnd = FrontEnd::build(parameters);
    const Eigen::Vector4d q = Eigen::Vector4d(0.8, -0.2, 0.5, 0.3).normalized();
    const Eigen::Vector3d p0(4, -5, 6);
    frontEnd->addFilterOutput(anchorAt(0.0, p0, Eigen::Vector3d::Zero(), q), true);
    for (int k = 0; k <= 400; ++k) {
        frontEnd->addImu(sampleAt(0.005 * k, q));
        frontEnd->addTrigger(0.005 * k, k);
    }
    const auto outputs = drain(*frontEnd);
    ASSERT_GE(outputs.size(), 390u);
    for (const Output &o : outputs) {
        EXPECT_LT((o.getPosition() - p0).norm(), 1e-9);
        EXPECT_LT(o.getVelocity().norm(), 1e-9);
        EXPECT_LT((o.getOrientation() - q).norm(), 1e-12);
    }
}

// The emit flag of the anchor decides: predictions while it is set, one more when it clears.
TEST(FrontEnd, OneMorePredictionWhenEmitTurnsOff) {
    const odometry::Parameters parameters;
    const auto frontEnd = FrontEnd::build(parameters);
    const auto feed = [&](int from, int to) {
        for (int k = from; k < to; ++k) {
            frontEnd->addImu(sampleAt(0.01 * k));
            frontEnd->addTrigger(0.01 * k + 0.001, k);
        }
        return drain(*frontEnd).size();
    };
    frontEnd->addFilterOutput(anchorAt(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    EXPECT_EQ(feed(0, 10), 9u); // trigger k waits for sample k + 1
    frontEnd->addFilterOutput(anchorAt(0.095, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), false);
    // Trigger 9 still belongs to the old anchor; then exactly one more of the new one.
    EXPECT_EQ(feed(10, 20), 2u);
    EXPECT_EQ(feed(20, 30), 0u);
    frontEnd->addFilterOutput(anchorAt(0.295, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    EXPECT_GE(feed(30, 40), 9u);
}

struct SmoothingRun {
    std::vector<Output> before, rightAfter, after;
};

// Anchor A at 1.0 moving at 1 m/s along x; filter output B at 1.1 off by `offset` (and a yaw)
// arrives when the IMU is at 1.2; triggers every 10 ms, 5 ms after each sample.
SmoothingRun runSmoothing(double offset, double yawAngle) {
    odometry::Parameters parameters;
    parameters.odometry.frontEndSmoothing = true; // divisor 0.1, max jump 0.2 m
    const auto frontEnd = FrontEnd::build(parameters);
    const Eigen::Vector3d v(1, 0, 0);
    frontEnd->addFilterOutput(anchorAt(1.0, Eigen::Vector3d::Zero(), v), true);
    SmoothingRun run;
    int k = 0;
    for (; k <= 20; ++k) {
        frontEnd->addImu(sampleAt(1.0 + 0.01 * k));
        frontEnd->addTrigger(1.0 + 0.01 * k - 0.005, k);
    }
    run.before = drain(*frontEnd);
    frontEnd->addFilterOutput(anchorAt(1.1, Eigen::Vector3d(0.1 + offset, 0, 0), v, yaw(yawAngle)), true);
    frontEnd->addTrigger(1.1975, -1); // served at once, from the state at 1.19
    run.rightAfter = drain(*frontEnd);
    for (; k <= 160; ++k) {
        frontEnd->addTrigger(1.0 + 0.01 * k - 0.005, k);
        frontEnd->addImu(sampleAt(1.0 + 0.01 * k, yaw(yawAngle)));
    }
    run.after = drain(*frontEnd);
    return run;
}

// With smoothing, the published state starts at the previous prediction and reaches the new
// filter state linearly over (anchor interval / divisor) seconds of integrated time.
TEST(FrontEnd, SmoothingFadesFromThePreviousPrediction) {
    const double offset = 0.05, yawAngle = 0.1;
    const SmoothingRun run = runSmoothing(offset, yawAngle);
    ASSERT_FALSE(run.before.empty());
    const Output &previous = run.before.back();
    ASSERT_EQ(previous.time, 1.195);
    // Right after re-anchoring (no time integrated since) the blended state is the old one.
    ASSERT_EQ(run.rightAfter.size(), 1u);
    EXPECT_NEAR((run.rightAfter[0].getPosition() - previous.getPosition()).norm(), 0.0, 1e-12);
    EXPECT_NEAR((run.rightAfter[0].getVelocity() - previous.getVelocity()).norm(), 0.0, 1e-12);
    EXPECT_NEAR((run.rightAfter[0].getOrientation() - previous.getOrientation()).norm(), 0.0, 1e-12);
    ASSERT_EQ(run.after.size(), 140u);
    for (const Output &o : run.after) {
        const double stateTime = o.time - 0.005;
        const double duration = (1.1 - 1.0) / double(0.1f); // the divisor is a float setting
        const double remaining = std::max(0.0, duration - (stateTime - 1.19)) / duration;
        const double newX = 0.1 + offset + (stateTime - 1.1);
        EXPECT_NEAR(o.getPosition().x(), newX - offset * remaining, 1e-9) << o.time;
        const double angle = 2 * std::atan2(o.getOrientation()(3), o.getOrientation()(0));
        EXPECT_NEAR(angle, yawAngle * (1 - remaining), 1e-9) << o.time;
    }
    EXPECT_NEAR(run.after.back().getPosition().x(), 0.1 + offset + (2.59 - 1.1), 1e-9); // faded out (state at 2.59)
}

// The fade lasts (anchor interval / divisor): a divisor that gives no duration is refused when
// smoothing is on (0 made every prediction after the second anchor NaN), and ignored when off.
TEST(FrontEnd, RefusesASmoothingDivisorWithoutDuration) {
    for (const float divisor : {0.0f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
        odometry::Parameters parameters;
        parameters.odometry.frontEndSmoothingDivisor = divisor;
        EXPECT_NO_THROW(FrontEnd::build(parameters)) << divisor;
        parameters.odometry.frontEndSmoothing = true;
        EXPECT_THROW(FrontEnd::build(parameters), std::invalid_argument) << divisor;
    }
}

TEST(FrontEnd, LargeCorrectionsJumpAtOnce) {
    const SmoothingRun run = runSmoothing(0.25, 0.1);
    ASSERT_FALSE(run.after.empty());
    for (const Output &o : run.after) {
        const double stateTime = o.time - 0.005;
        EXPECT_NEAR(o.getPosition().x(), 0.35 + (stateTime - 1.1), 1e-9) << o.time;
    }
}

// A trigger that falls before an already produced prediction is dropped with a warning when the
// next filter output is applied.
TEST(FrontEnd, LateTriggersAreDiscardedWithAWarning) {
    const odometry::Parameters parameters;
    const auto frontEnd = FrontEnd::build(parameters);
    frontEnd->addFilterOutput(anchorAt(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    for (int k = 0; k <= 20; ++k) {
        frontEnd->addImu(sampleAt(1.0 + 0.01 * k));
        frontEnd->addTrigger(1.0 + 0.01 * k, k);
    }
    ASSERT_FALSE(drain(*frontEnd).empty());
    frontEnd->addTrigger(1.05, 99);
    testing::internal::CaptureStderr();
    frontEnd->addFilterOutput(anchorAt(1.1, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: unexpected trigger time, discarding\n");
    for (const Output &o : drain(*frontEnd)) EXPECT_NE(o.tag, 99);
}

TEST(FrontEnd, DropsNonFiniteInput) {
    const odometry::Parameters parameters;
    const auto frontEnd = FrontEnd::build(parameters);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    testing::internal::CaptureStderr();
    frontEnd->addFilterOutput(anchorAt(nan, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    frontEnd->addFilterOutput(anchorAt(0.0, Eigen::Vector3d(nan, 0, 0), Eigen::Vector3d::Zero()), true);
    frontEnd->addTrigger(nan, 1);
    frontEnd->setTimeOffset(nan);
    ImuSample bad = sampleAt(0.01);
    bad.gyroscope.x() = nan;
    frontEnd->addImu(bad);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("non-finite"), std::string::npos);
    frontEnd->addFilterOutput(anchorAt(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), true);
    frontEnd->addTriggerShifted(0.015, 5); // the offset stayed 0
    for (int k = 0; k <= 3; ++k) {
        frontEnd->addImu(sampleAt(0.01 * k));
        if (k != 1) continue;
        // Finite, but beyond what can be integrated: the prediction at 0.015 would pass it.
        ImuSample huge = sampleAt(0.012);
        huge.gyroscope.x() = 1e155;
        frontEnd->addImu(huge);
    }
    const auto outputs = drain(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].time, 0.015);
    EXPECT_TRUE(outputs[0].getPosition().allFinite());
    EXPECT_TRUE(outputs[0].getOrientation().allFinite());
}

} // namespace
