// Pose-trail maintenance, rigid frame changes, state replacement and the text dump.

#include <cmath>
#include <map>
#include <string>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

// Builds the rotation matrix from a quaternion stored w-first, which is the order Eigen's
// Quaterniond constructor takes; normalising first lets slightly non-unit filter quaternions still
// give a proper rotation.
Eigen::Matrix3d rotation(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix();
}

// A turning, accelerating device with a trail filled by augmentations at 20 Hz.
std::unique_ptr<odometry::EKF> movingFilter(odometry::Parameters &parameters,
    std::map<double, std::pair<Eigen::Vector3d, Eigen::Vector4d>> *poses = nullptr) {
    // Four trail slots and one point give a 48-entry state: 17 inertial entries, 7 per slot
    // starting at 17 (position, then orientation at 20 + 7i), and 3 for the point at the end.
    parameters.odometry.camPoseCount = 4;
    parameters.odometry.statePointCount = 1;
    auto ekf = odometry::EKF::build(parameters);
    ekf->initializeOrientation(Eigen::Vector3d(0.5, -0.3, 9.8));
    ekf->setStatePoint(0, Eigen::Vector3d(1, 2, 3));
    // Runs 201 predictions 5 ms apart, covering t = 0 to 1.0 s.
    for (int k = 0; k <= 200; ++k) {
        const double t = 0.005 * k;
        ekf->predict(t, Eigen::Vector3d(0.2, -0.1, 0.6), Eigen::Vector3d(0.8, 0.4, 9.9));
        ekf->normalizeQuaternions(true);
        // Augments at t = 0.05, 0.10, …, 1.0. Only the last four stay in the trail, newest first,
        // so slots 0..3 hold 1.0, 0.95, 0.9 and 0.85.
        if (k > 0 && k % 10 == 0) {
            ekf->augmentPoseTrail(-1);
            if (poses) (*poses)[t] = {ekf->getPosition(), ekf->getOrientation()};
        }
    }
    return ekf;
}

TEST(PoseTrail, SlotsHoldThePosesOfTheirTimes) {
    odometry::Parameters parameters;
    std::map<double, std::pair<Eigen::Vector3d, Eigen::Vector4d>> poses;
    const auto ekf = movingFilter(parameters, &poses);
    auto check = [&](const char *when) {
        // The trail size counts the current pose, so slots run from 0 to size - 2.
        for (int i = 0; i + 1 < ekf->getPoseTrailSize(); ++i) {
            const auto &pose = poses.at(ekf->getTrailTime(i));
            // Exact equality is expected because augmentation copies the current pose and no
            // update runs afterwards.
            EXPECT_EQ(ekf->getTrailPosition(i), pose.first) << when << " slot " << i;
            EXPECT_EQ(ekf->getTrailOrientation(i), pose.second) << when << " slot " << i;
        }
    };
    EXPECT_EQ(ekf->getPoseTrailSize(), 5);
    EXPECT_DOUBLE_EQ(ekf->getTrailTime(0), 1.0);
    EXPECT_DOUBLE_EQ(ekf->getTrailTime(3), 0.85);
    check("full");
    // Removes the newest slot and shifts the older ones toward slot 0, leaving slot 3 zeroed.
    ekf->dropFirstTrailPose();
    EXPECT_DOUBLE_EQ(ekf->getTrailTime(0), 0.95);
    EXPECT_EQ(ekf->getPoseTrailSize(), 4);
    EXPECT_TRUE(ekf->getTrailPosition(3).isZero(0.0));
    check("dropped");
    // The freed slot is refilled by the next augmentation without losing another.
    ekf->predict(1.005, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.8));
    ekf->augmentPoseTrail(-1);
    poses[1.005] = {ekf->getPosition(), ekf->getOrientation()};
    EXPECT_EQ(ekf->getPoseTrailSize(), 5);
    // The oldest pose (0.85) survives because the augmentation used the freed slot.
    EXPECT_DOUBLE_EQ(ekf->getTrailTime(3), 0.85);
    check("refilled");
    // The current pose's covariance block is copied into slot 0 with its couplings.
    const Eigen::MatrixXd &P = ekf->getCovariance();
    // Slot 0 covers entries 17..23. The current pose's position (0..2) and orientation (6..9) are
    // gathered around the velocity (3..5), which the trail does not keep.
    const Eigen::MatrixXd slot0 = P.block(17, 17, 7, 7);
    Eigen::MatrixXd current(7, 7);
    current << P.block(0, 0, 3, 3), P.block(0, 6, 3, 4), P.block(6, 0, 4, 3), P.block(6, 6, 4, 4);
    EXPECT_LT((slot0 - current).norm(), 1e-6 * current.norm());
    EXPECT_EQ(ekf->getStatePoint(0), Eigen::Vector3d(1, 2, 3));
    // The quaternion's length has no variance, so one eigenvalue is zero up to rounding, and
    // its sign is the rounding's.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(P);
    // Checks that P is positive semi-definite, with a tolerance relative to the largest
    // eigenvalue.
    EXPECT_GE(solver.eigenvalues().minCoeff(), -1e-12 * solver.eigenvalues().maxCoeff());
}

TEST(PoseTrail, ConditioningOnTheOldestPose) {
    odometry::Parameters parameters;
    const auto ekf = movingFilter(parameters);
    // With one point, b = 48 - 10 = 38: the start of slot 3, the oldest slot, which lies just
    // before the point's three entries.
    const int b = ekf->getStateSize() - 3 - 7;
    ekf->conditionOnLastPose();
    EXPECT_EQ(ekf->getPoseTrailSize(), 4);
    const Eigen::MatrixXd &P = ekf->getCovariance();
    EXPECT_TRUE(P.block(0, b, b, 7).isZero(0.0));
    EXPECT_TRUE(P.block(b, 0, 7, b).isZero(0.0));
    // The oldest slot's block is reset to a large diagonal with no couplings. This value is
    // consistent with the 1e4 seen with noiseScale 1, multiplied by the default 500 squared.
    EXPECT_TRUE(P.block(b, b, 7, 7).isApprox(2.5e9 * Eigen::MatrixXd::Identity(7, 7)));
    // The second call is expected to leave the trail unchanged and print only the warning line.
    testing::internal::CaptureStderr();
    ekf->conditionOnLastPose(); // trail no longer full
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
    EXPECT_EQ(ekf->getPoseTrailSize(), 4);
}

// Conditioning is the Schur complement on the oldest slot: checked against the dense formula,
// and with no coupling to that slot the rest of the covariance stays as it was.
TEST(PoseTrail, ConditioningIsTheSchurComplementOnTheOldestSlot) {
    for (bool coupled : {false, true}) {
        SCOPED_TRACE(coupled ? "coupled" : "uncoupled");
        odometry::Parameters parameters;
        // Three slots and one point give n = 41 and b = 31, the start of slot 2.
        parameters.odometry.camPoseCount = 3;
        parameters.odometry.statePointCount = 1;
        parameters.odometry.noiseScale = 1.0;
        const auto ekf = odometry::EKF::build(parameters);
        ekf->setTime(1.0);
        // Three augmentations fill every slot, which the warning in the previous test shows
        // conditioning requires.
        for (int i = 0; i < 3; ++i) ekf->augmentPoseTrail(-1);
        const int n = ekf->getStateSize(), b = n - 3 - 7;
        std::srand(11);
        const Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, n);
        Eigen::MatrixXd P = B * B.transpose() + Eigen::MatrixXd::Identity(n, n);
        // Without cross terms the Schur correction term is zero, so the expected block is the
        // unchanged top-left corner.
        if (!coupled) {
            P.block(0, b, b, 7).setZero();
            P.block(b, 0, 7, b).setZero();
        }
        ekf->setCovariance(P);
        ekf->conditionOnLastPose();
        const Eigen::MatrixXd &after = ekf->getCovariance();
        const Eigen::MatrixXd expected = coupled
            ? Eigen::MatrixXd(P.topLeftCorner(b, b) -
                  P.block(0, b, b, 7) * P.block(b, b, 7, 7).inverse() * P.block(b, 0, 7, b))
            : Eigen::MatrixXd(P.topLeftCorner(b, b));
        EXPECT_LT((after.topLeftCorner(b, b) - expected).norm(), 1e-10 * expected.norm());
        if (coupled) {
            // Guards against a vacuous pass: in the coupled case the correction must actually move
            // the block.
            EXPECT_GT((P.topLeftCorner(b, b) - expected).norm(), 1e-3 * expected.norm());
        }
        EXPECT_TRUE(after.block(0, b, b, 7).isZero(0.0));
        // With noiseScale 1 the reset diagonal is 1e4.
        EXPECT_TRUE(after.block(b, b, 7, 7).isApprox(1e4 * Eigen::MatrixXd::Identity(7, 7)));
        // The point rows and columns are left as they were.
        EXPECT_EQ(after.bottomRows(3), P.bottomRows(3));
        EXPECT_EQ(after.rightCols(3), P.rightCols(3));
    }
}

// One target for transformToPose: the pose at anchor is moved onto position/orientation.
struct FrameCase {
    int anchor; // -1 current pose, else trail slot
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
};

TEST(FrameChange, TransformToPoseMovesEveryPoseRigidly) {
    const double c = std::cos(0.4), s = std::sin(0.4);
    // The first case rotates by 0.8 rad about z and moves the current pose. The second case moves
    // slot 2 to the origin with a tilted orientation.
    const FrameCase cases[] = {{-1, {5, -2, 1}, Eigen::Vector4d(c, 0, 0, s)},
        {2, {0, 0, 0}, Eigen::Vector4d(0.8, 0.1, -0.3, 0.5).normalized()}};
    for (const FrameCase &fc : cases) {
        odometry::Parameters parameters;
        const auto ekf = movingFilter(parameters);
        // The state and covariance are copied before the transform so that invariants can be
        // compared afterwards.
        const Eigen::VectorXd x0 = ekf->getStateVector();
        const Eigen::MatrixXd P0 = ekf->getCovariance();
        auto position = [&](const Eigen::VectorXd &x, int i) {
            return Eigen::Vector3d(x.segment<3>(ekf->getStateLayout().positionIndex(i)));
        };
        auto orientation = [&](const Eigen::VectorXd &x, int i) {
            return rotation(x.segment<4>(ekf->getStateLayout().orientationIndex(i)));
        };
        ekf->transformToPose(fc.position, fc.orientation, fc.anchor);
        const Eigen::VectorXd &x = ekf->getStateVector();
        // The trail getters also accept -1, which stands for the current pose.
        EXPECT_LT((ekf->getTrailPosition(fc.anchor) - fc.position).norm(), 1e-9);
        EXPECT_LT((ekf->getTrailOrientation(fc.anchor) - fc.orientation).norm(), 1e-9);
        // Every pose seen from every other pose, and the velocity in the IMU frame, are kept.
        for (int i = -1; i < 4; ++i) {
            for (int j = -1; j < 4; ++j) {
                const Eigen::Vector3d before =
                    orientation(x0, i) * (position(x0, j) - position(x0, i));
                const Eigen::Vector3d after = orientation(x, i) * (position(x, j) - position(x, i));
                EXPECT_LT((after - before).norm(), 1e-9) << i << ", " << j;
                const Eigen::Matrix3d relativeBefore =
                    orientation(x0, i) * orientation(x0, j).transpose();
                const Eigen::Matrix3d relativeAfter =
                    orientation(x, i) * orientation(x, j).transpose();
                EXPECT_LT((relativeAfter - relativeBefore).norm(), 1e-9);
            }
        }
        // The velocity expressed in the current pose's rotated frame must be unchanged; only its
        // world direction turns.
        const Eigen::Vector3d bodyVelocityBefore = orientation(x0, -1) * x0.segment<3>(3);
        EXPECT_LT((orientation(x, -1) * x.segment<3>(3) - bodyVelocityBefore).norm(), 1e-9);
        EXPECT_EQ(x.segment<6>(10), x0.segment<6>(10)); // biases and time shift
        EXPECT_EQ(ekf->getStatePoint(0), Eigen::Vector3d(1, 2, 3)); // points stay
        // The position covariance turns with the frame: P' = M P M^T, same eigenvalues.
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> before(P0.block<3, 3>(0, 0));
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> after(ekf->getPositionCovariance());
        EXPECT_TRUE(after.eigenvalues().isApprox(before.eigenvalues(), 1e-9));
    }
}

TEST(FrameChange, IdentityTransformAndTranslation) {
    odometry::Parameters parameters;
    const auto ekf = movingFilter(parameters);
    const Eigen::VectorXd x0 = ekf->getStateVector();
    const Eigen::MatrixXd P0 = ekf->getCovariance();
    // Transforming slot 1 onto its own pose is the identity, so the state and covariance may
    // change only by rounding.
    ekf->transformToPose(ekf->getTrailPosition(1), ekf->getTrailOrientation(1), 1);
    EXPECT_LT((ekf->getStateVector() - x0).norm(), 1e-12 * x0.norm());
    EXPECT_LT((ekf->getCovariance() - P0).norm(), 1e-12 * P0.norm());

    const Eigen::Vector3d target(10, -20, 3);
    // Every position is expected to shift by this same vector d.
    const Eigen::Vector3d d = target - ekf->getPosition();
    const Eigen::VectorXd x1 = ekf->getStateVector();
    ekf->translateToPosition(target);
    EXPECT_EQ(ekf->getPosition(), target);
    for (int i = 0; i < 4; ++i) {
        // Slot i's position is at 17 + 7i and its orientation at 20 + 7i, read from the state
        // copied before the shift.
        EXPECT_LT((ekf->getTrailPosition(i) - x1.segment<3>(17 + 7 * i) - d).norm(), 1e-12);
        EXPECT_EQ(ekf->getTrailOrientation(i), x1.segment<4>(20 + 7 * i));
    }
    EXPECT_EQ(ekf->getStatePoint(0), Eigen::Vector3d(1, 2, 3));
    // A pure translation leaves every covariance entry as it was.
    EXPECT_TRUE((ekf->getCovariance() - P0).isZero(1e-12 * P0.norm()));
}

TEST(TrailPoseUpdates, AbsoluteAndRelative) {
    odometry::Parameters parameters;
    const auto ekf = movingFilter(parameters);
    const Eigen::Vector3d offset(0.3, -0.2, 0.1);
    std::vector<odometry::TrailPoseMeasurement> poses;
    for (int i : {0, 1, 2}) {
        // Each record is offset by a common vector and uses the negated quaternion, which is the
        // same rotation with opposite sign.
        poses.push_back({ekf->getTrailPosition(i) + offset, -ekf->getTrailOrientation(i), i});
    }
    // A common offset carries no relative information: the position innovation is zero.
    const Eigen::VectorXd x0 = ekf->getStateVector();
    // Pairwise differences cancel the common offset, and orientation signs are aligned, so the
    // state must stay put.
    ekf->updateRelativeTrailPoses(poses, 1e-6, true);
    EXPECT_LT((ekf->getStateVector() - x0).norm(), 1e-9);
    // A relative update needs at least two records; with one there is nothing to compare.
    ekf->updateRelativeTrailPoses({poses[0]}, 1e-6, true); // one record: nothing
    // The absolute update pulls the poses onto the records (signs aligned).
    ekf->updateTrailPoses(poses, 1e-14, true);
    for (int i : {0, 1, 2}) {
        EXPECT_LT((ekf->getTrailPosition(i) - poses[i].position).norm(), 0.01) << i;
        EXPECT_LT((ekf->getTrailOrientation(i) + poses[i].orientation).norm(), 1e-3) << i;
    }
}

TEST(StateReplacement, InertialStateEmptiesTheTrail) {
    odometry::Parameters parameters;
    const auto ekf = movingFilter(parameters);
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    ekf->getInertialState(state, covariance);
    // The inertial state is the first 17 entries, without trail slots or points.
    EXPECT_EQ(state.size(), 17);
    state(0) = 42.0;
    ekf->setInertialState(state, covariance);
    EXPECT_EQ(ekf->getPosition()(0), 42.0);
    // Setting the inertial state drops the trail, leaving only the current pose.
    EXPECT_EQ(ekf->getPoseTrailSize(), 1);
    ekf->augmentPoseTrail(-1);
    EXPECT_EQ(ekf->getPoseTrailSize(), 2);
    // A vector shorter than 17, or a 17-entry state or covariance passed to the full-size setters,
    // is refused.
    EXPECT_THROW(ekf->setInertialState(state.head(5), covariance), std::invalid_argument);
    EXPECT_THROW(ekf->setStateVector(state), std::invalid_argument);
    EXPECT_THROW(ekf->setCovariance(covariance), std::invalid_argument);
}

TEST(StateReplacement, IndicesOutsideTheStateThrow) {
    odometry::Parameters parameters;
    const auto ekf = movingFilter(parameters); // 4 trail slots, 1 point
    const Eigen::VectorXd x = ekf->getStateVector();
    // Valid indices are -1..3 for poses and 0 for points. Each call below must throw before
    // touching the state, as checked at the end.
    EXPECT_THROW(ekf->getTrailPosition(4), std::out_of_range);
    EXPECT_THROW(ekf->getTrailOrientation(-2), std::out_of_range);
    EXPECT_THROW(ekf->getStatePoint(1), std::out_of_range);
    EXPECT_THROW(ekf->setStatePoint(-1, Eigen::Vector3d::Zero()), std::out_of_range);
    EXPECT_THROW(ekf->updatePositionIsotropic(Eigen::Vector3d::Zero(), 1.0, 4), std::out_of_range);
    EXPECT_THROW(ekf->updateAltitude(1.0f, 1.0, 9), std::out_of_range);
    EXPECT_THROW(ekf->transformToPose(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 4),
        std::out_of_range);
    EXPECT_THROW(ekf->updateTrailPoses({{Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 5}},
                     1.0, true),
        std::out_of_range);
    EXPECT_EQ(ekf->getStateVector(), x);
}

// With noiseScale 1, no time shift and one slot, the printed blocks are exactly the first 16
// entries: POS, VEL, ORI, BGA and BAA.
TEST(DebugString, ReproducesTheFormat) {
    odometry::Parameters parameters;
    parameters.odometry.noiseScale = 1.0;
    parameters.odometry.estimateTimeShift = false;
    parameters.odometry.camPoseCount = 1;
    const auto ekf = odometry::EKF::build(parameters);
    Eigen::MatrixXd P = ekf->copyCovariance();
    // A variance of 1e-4 prints as its standard deviation 0.01. The bracket after each block shows
    // one value per block.
    P.diagonal().head(16).setConstant(1e-4);
    ekf->setCovariance(P);
    EXPECT_EQ(ekf->debugString(),
        "POS 0 0 0  [0.01], VEL 0 0 0  [0.01], ORI 1 0 0 0  [0.01], \n BGA 0 0 0  [0.01], "
        "BAA 0 0 0  [0.01], t 0.000");
    ekf->setStationary(true);
    // Stationary mode appends the 8-character suffix " [stat.]".
    EXPECT_EQ(ekf->debugString().substr(ekf->debugString().size() - 8), " [stat.]");

    P(0, 0) = -1.0; // negative but not the largest
    // When the most negative variance is also the block's largest-magnitude entry, its square root
    // is printed as nan; when it is not, the bracket still shows 0.01.
    P(4, 4) = P(5, 5) = P(3, 3) = -4.0; // negative and the largest of its block
    ekf->setCovariance(P);
    const std::string text = ekf->debugString();
    EXPECT_NE(text.find("POS 0 0 0  [NEGATIVE VARIANCE]  [0.01], "), std::string::npos) << text;
    const std::size_t vel = text.find("VEL 0 0 0  [NEGATIVE VARIANCE]  [");
    ASSERT_NE(vel, std::string::npos) << text;
    // The nan is searched for within the 45 characters after VEL so that it is attributed to that
    // block.
    EXPECT_NE(text.substr(vel, 45).find("nan], "), std::string::npos) << text;

    odometry::Parameters full;
    // A scale prior adds the BAT block. Its [50] is 0.1 times the default noiseScale of 500.
    full.odometry.accelerometerScalePriorStd = 0.1;
    const auto other = odometry::EKF::build(full);
    other->setTime(1.0);
    // The printed time 2.500 is 3.5 minus the 1.0 set before.
    other->predict(3.5, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
    const std::string fullText = other->debugString();
    EXPECT_NE(fullText.find("BAT 1 1 1  [50], SFT 0  [0.005], t 2.500"), std::string::npos)
        << fullText;
}

} // namespace
