// Filter construction: state layout, initial state and covariance, the trail matrices, the
// gating table and the block names.

#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Geometry>
#include <boost/math/distributions/chi_squared.hpp>
#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_tables.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::EkfVariable;

// One configuration and the block indices it must produce, with -1 for an absent block. POS to BAA
// fill entries 0..15, BAT takes three entries, SFT one, each trail pose seven from CAM on, then
// three per state point. Example {0.5, true, 20, 0}: BAT 16, SFT 19, CAM 20, size 20 + 7 * 20 =
// 160.
struct LayoutCase {
    double scalePriorStd;
    bool estimateTimeShift;
    int camPoseCount;
    int statePointCount;
    int bat, sft, cam, size;
};

class LayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, BlockIndicesAndStateSize) {
    const LayoutCase c = GetParam();
    odometry::Parameters parameters;
    parameters.odometry.accelerometerScalePriorStd = c.scalePriorStd;
    parameters.odometry.estimateTimeShift = c.estimateTimeShift;
    parameters.odometry.camPoseCount = c.camPoseCount;
    parameters.odometry.statePointCount = c.statePointCount;
    const auto ekf = odometry::EKF::build(parameters);
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();

    EXPECT_EQ(layout.index(EkfVariable::POS), 0);
    EXPECT_EQ(layout.index(EkfVariable::VEL), 3);
    EXPECT_EQ(layout.index(EkfVariable::ORI), 6);
    EXPECT_EQ(layout.index(EkfVariable::BGA), 10);
    EXPECT_EQ(layout.index(EkfVariable::BAA), 13);
    // The cases with prior std 0.0, -0.5 and NaN all expect -1 here, so only the positive 0.5 adds
    // the BAT block.
    EXPECT_EQ(layout.index(EkfVariable::BAT), c.bat);
    EXPECT_EQ(layout.index(EkfVariable::SFT), c.sft);
    EXPECT_EQ(layout.index(EkfVariable::CAM), c.cam);
    EXPECT_EQ(layout.size(), c.size);
    EXPECT_EQ(ekf->getStateSize(), c.size);
    EXPECT_EQ(ekf->getStateVector().size(), c.size);
    EXPECT_EQ(ekf->getCovariance().rows(), c.size);
    // Slot -1 names the current pose, whose position and orientation are the POS and ORI blocks;
    // slot i starts at CAM + 7 i, with its orientation three entries after its position.
    EXPECT_EQ(layout.positionIndex(-1), 0);
    EXPECT_EQ(layout.orientationIndex(-1), 6);
    for (int i = 0; i < c.camPoseCount; ++i) {
        EXPECT_EQ(layout.positionIndex(i), c.cam + 7 * i);
        EXPECT_EQ(layout.orientationIndex(i), layout.positionIndex(i) + 3);
    }
    // State points close the vector. Example {0.0, true, 1, 3}: CAM 17, size 17 + 7 + 9 = 33,
    // points at 24, 27 and 30.
    for (int j = 0; j < c.statePointCount; ++j) {
        EXPECT_EQ(ekf->getStatePointIndex(j), c.size - 3 * c.statePointCount + 3 * j);
    }
    EXPECT_EQ(ekf->getStatePointIndex(-1), -1);

    // The predictor was made for N = CAM: its Jacobian before the first step is the identity
    // with an all-zero N x N corner.
    const Eigen::MatrixXd F = ekf->getPredictionJacobian();
    ASSERT_EQ(F.rows(), c.size);
    EXPECT_TRUE(F.topLeftCorner(c.cam, c.cam).isZero(0.0));
    EXPECT_TRUE(F.bottomRightCorner(c.size - c.cam, c.size - c.cam).isIdentity(0.0));
}

// Worked case {0.0, false, 5, 2}: with neither BAT nor SFT, CAM is 16 and the size is 16 + 35 + 6
// = 57.
INSTANTIATE_TEST_SUITE_P(Configurations, LayoutTest,
    testing::Values(LayoutCase{0.0, true, 20, 0, -1, 16, 17, 157},
        LayoutCase{0.5, true, 20, 0, 16, 19, 20, 160},
        LayoutCase{0.5, false, 20, 0, 16, -1, 19, 159},
        LayoutCase{0.0, false, 5, 2, -1, -1, 16, 57},
        LayoutCase{0.0, true, 1, 3, -1, 16, 17, 33},
        LayoutCase{-0.5, true, 3, 0, -1, 16, 17, 38},
        LayoutCase{std::numeric_limits<double>::quiet_NaN(), false, 2, 1, -1, -1, 16, 33}));

// Value 8 is one past the eight named blocks. index() does not throw for it but reports on stderr
// and returns -1, unlike stateBlockName below, which throws.
TEST(StateLayout, InvalidVariablePrintsAndGivesMinusOne) {
    const odometry::Parameters parameters;
    const odometry::EkfStateLayout layout(parameters);
    testing::internal::CaptureStderr();
    EXPECT_EQ(layout.index(static_cast<EkfVariable>(8)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex ERROR: Invalid EkfVariable for index()\n");
}

// Default parameters give the 157-entry layout: SFT on, no BAT, 20 slots. Where both tests check
// the same block, these variances are 250000 times the unit-noise-scale ones of the next test: POS
// 1e-10 against 2.5e-5, ORI 1 against 250000.
TEST(FilterConstruction, DefaultCovarianceDiagonal) {
    const odometry::Parameters parameters;
    const auto ekf = odometry::EKF::build(parameters);
    const Eigen::MatrixXd &P = ekf->getCovariance();
    const Eigen::VectorXd d = P.diagonal();
    EXPECT_TRUE((P - Eigen::MatrixXd(d.asDiagonal())).isZero(0.0)); // diagonal
    auto expectBlock = [&](int start, int length, double value) {
        // The tolerance is relative (1e-9 of the expected value), so even 2.5e-7 is checked
        // closely; the failing index is printed.
        for (int k = start; k < start + length; ++k) EXPECT_NEAR(d(k), value, 1e-9 * value) << k;
    };
    expectBlock(0, 3, 2.5e-5);
    expectBlock(3, 3, 2500.0);
    expectBlock(6, 4, 250000.0);
    expectBlock(10, 3, 2.5e-3);
    expectBlock(13, 3, 2.5e-7);
    expectBlock(16, 1, 2.5e-5);
    // For each of the 20 slots, positions sit at 17 + 7 i and orientations at 20 + 7 i; the
    // orientation variance is 3.16227766² ≈ 10 times the ORI value.
    for (int i = 0; i < 20; ++i) {
        expectBlock(17 + 7 * i, 3, 2.5e9);
        expectBlock(20 + 7 * i, 4, 3.16227766 * 3.16227766 * 250000.0);
    }
    EXPECT_EQ(ekf->getStateVector().segment<4>(6), Eigen::Vector4d(1, 0, 0, 0));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ekf->getTrailOrientation(i), Eigen::Vector4d(1, 0, 0, 0));
        EXPECT_EQ(ekf->getTrailPosition(i), Eigen::Vector3d::Zero());
    }
    // Before setTime the filter has no time: getTime returns false and writes -1 into its
    // argument.
    double t = 0.0;
    EXPECT_FALSE(ekf->getTime(t));
    EXPECT_EQ(t, -1.0);
    // The size is 1 before any augmentation. Each augmentation adds one up to camPoseCount + 1, as
    // TimeStampsFollowTheSlots shows with 4 for three slots.
    EXPECT_EQ(ekf->getPoseTrailSize(), 1);
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
    // The matrix is taken before augmenting, so A P0 A^T is exactly the moved covariance and the
    // difference is only the added noise.
    const Eigen::MatrixXd A = ekf->getAugmentationMatrix();
    EXPECT_EQ(A.rows(), 157);
    // Augmentation adds noise on slot 0 only: 1e-12 times the variance scale (2.5e-7).
    const Eigen::MatrixXd P0 = ekf->copyCovariance();
    ekf->setTime(1.0);
    ekf->augmentPoseTrail(-1);
    const Eigen::MatrixXd moved = A * P0 * A.transpose();
    const Eigen::MatrixXd added = ekf->getCovariance() - moved;
    Eigen::MatrixXd noise = Eigen::MatrixXd::Zero(157, 157);
    noise.diagonal().segment(17, 7).setConstant(2.5e-7);
    EXPECT_LT((added - noise).cwiseAbs().maxCoeff(), 1e-9);
    // Without a BAT block the scale reads as ones with zero variance, and the time shift starts at
    // 0.
    EXPECT_EQ(ekf->getAccelerometerScale(), Eigen::Vector3d::Ones());
    EXPECT_EQ(ekf->getAccelerometerScaleVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->getTimeShift(), 0.0);
}

// noiseScale 1 shows the unscaled variances. BAT's 0.25 is the 0.5 prior std squared, which
// getAccelerometerScaleVariance also reports for each axis.
TEST(FilterConstruction, UnitNoiseScaleGivesSquaredStdsAndInitialLists) {
    odometry::Parameters parameters;
    parameters.odometry.noiseScale = 1.0;
    parameters.odometry.accelerometerScalePriorStd = 0.5;
    parameters.odometry.initialGyroscopeBias = {0.1, -0.2, 0.3};
    parameters.odometry.initialAccelerometerBias = {0.1, 0.2}; // wrong length: ignored
    const auto ekf = odometry::EKF::build(parameters);
    const Eigen::VectorXd d = ekf->getCovariance().diagonal();
    EXPECT_EQ(d.segment<4>(6), Eigen::Vector4d::Ones());
    EXPECT_DOUBLE_EQ(d(16), 0.25); // BAT
    EXPECT_DOUBLE_EQ(d(19), 1e-10); // SFT
    EXPECT_DOUBLE_EQ(d(0), 1e-10);
    // An initial bias list is taken only with exactly three entries: the gyroscope list is used,
    // while the two-entry accelerometer list leaves that bias at zero.
    EXPECT_EQ(ekf->getGyroscopeBias(), Eigen::Vector3d(0.1, -0.2, 0.3));
    EXPECT_EQ(ekf->getAccelerometerBias(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->getAccelerometerScale(), Eigen::Vector3d::Ones());
    EXPECT_EQ(ekf->getAccelerometerScaleVariance(), Eigen::Vector3d::Constant(0.25));

    // A four-entry gyroscope list is likewise dropped, while the three-entry scale list is taken
    // as given.
    parameters.odometry.initialGyroscopeBias = {0.1, 0.2, 0.3, 0.4};
    parameters.odometry.initialAccelerometerScale = {1.01, 0.99, 1.02};
    const auto other = odometry::EKF::build(parameters);
    EXPECT_EQ(other->getGyroscopeBias(), Eigen::Vector3d::Zero());
    EXPECT_EQ(other->getAccelerometerScale(), Eigen::Vector3d(1.01, 0.99, 1.02));
}

// Disabling the skip alone throws, so stationary IMU averaging is on by default. Building succeeds
// once averaging is off too.
TEST(FilterConstruction, RefusesStationaryAveragingWithoutSkippingPrediction) {
    odometry::Parameters parameters;
    parameters.odometry.skipMotionPredictionWhenStationary = false;
    EXPECT_THROW(odometry::EKF::build(parameters), std::invalid_argument);
    parameters.odometry.useStationaryImuAveraging = false;
    EXPECT_NO_THROW(odometry::EKF::build(parameters));
}

// Sizes whose state count wraps in 32 bits are refused before anything is allocated.
TEST(FilterConstruction, RefusesStateSizesThatDoNotFit) {
    // Each pair overflows int when summed. In the first, 7 * max poses alone overflows. In the
    // second, 3 * (max / 3) = 2147483646 point entries plus the 24 leading entries overflow. In
    // the third, max / 7 poses are 2147483646 entries, plus as many for the points.
    const int max = std::numeric_limits<int>::max();
    for (auto [poses, points] : {std::pair{max, 0}, std::pair{1, max / 3}, std::pair{max / 7, max / 3}}) {
        SCOPED_TRACE(std::to_string(poses) + " poses, " + std::to_string(points) + " points");
        odometry::Parameters parameters;
        parameters.odometry.camPoseCount = poses;
        parameters.odometry.statePointCount = points;
        EXPECT_THROW(odometry::EKF::build(parameters), std::invalid_argument);
    }
}

// Memory grows with the square of the state: a trail of 3000 poses (39.5 GiB of matrices) is
// refused before anything is allocated, with the memory it would need in the message; the bound
// itself is 1 GiB of matrices.
TEST(FilterConstruction, RefusesStatesBeyondTheMemoryBound) {
    // Each case must be refused with a message holding the needed memory to one decimal and the
    // name camPoseCount. The figures fit 96 n² bytes, that is twelve dense n x n double matrices.
    // 3000 poses give n = 21017 and 39.5 GiB; 20 poses with 100000 points give n = 300157 and
    // 8055.1 GiB. With unscented prediction, 400 poses (n = 2817, about 0.71 GiB on that count)
    // still exceed 1 GiB.
    struct Case {
        int poses, points;
        bool unscented;
        const char *need;
    };
    for (const Case c : {Case{3000, 0, false, "39.5 GiB"}, Case{20, 100000, false, "8055.1 GiB"},
             Case{400, 0, true, "1.1 GiB"}}) {
        SCOPED_TRACE(std::to_string(c.poses) + " poses, " + std::to_string(c.points) + " points");
        odometry::Parameters parameters;
        parameters.odometry.camPoseCount = c.poses;
        parameters.odometry.statePointCount = c.points;
        parameters.odometry.useUnscentedPrediction = c.unscented;
        try {
            odometry::EKF::build(parameters);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.need), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("camPoseCount"), std::string::npos) << e.what();
        }
    }
    // The bound falls between these sizes: 96 × 3344² = 1,073,504,256 bytes is within 1 GiB
    // (1,073,741,824), and 96 × 3345² = 1,074,146,400 is not.
    const auto limit = static_cast<double>(odometry::kMaxFilterMatrixBytes);
    EXPECT_LE(odometry::filterMatrixBytes(3344, false), limit);
    EXPECT_GT(odometry::filterMatrixBytes(3345, false), limit);
}

// A filter whose state holds distinct values everywhere and whose covariance is a random
// symmetric positive definite matrix, so every slot move is visible.
struct TrailFixture {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    Eigen::VectorXd x;
    Eigen::MatrixXd P;

    TrailFixture(int camPoseCount, int points) {
        parameters.odometry.camPoseCount = camPoseCount;
        parameters.odometry.statePointCount = points;
        parameters.odometry.noiseScale = 1.0;
        ekf = odometry::EKF::build(parameters);
        const int n = ekf->getStateSize();
        x = Eigen::VectorXd::LinSpaced(n, 1.0, n);
        std::srand(7);
        const Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, n);
        P = B * B.transpose() + Eigen::MatrixXd::Identity(n, n);
        ekf->setStateVector(x);
        ekf->setCovariance(P);
        ekf->setTime(3.0);
    }
};

// For each slot choice this builds a source index per entry. Slot 0 receives the current POS and
// ORI, slots before the replaced one shift one slot later (seven entries), and the rest stays.
// Example, slot 2 of five: old slots 0 and 1 land in 1 and 2, old slot 2 is gone, slots 3 and 4
// stay; -1 replaces slot 4.
TEST(TrailMatrices, AugmentationMovesSlotsAndCovariance) {
    const int camPoseCount = 5, points = 2;
    for (int slot : {0, 2, 4, -1}) {
        TrailFixture f(camPoseCount, points);
        const int n = f.ekf->getStateSize();
        const int cam = 17;
        const int dropped = slot == -1 ? camPoseCount - 1 : slot;
        // Reference permutation: new index -> old index (-1 none).
        std::vector<int> source(n);
        for (int k = 0; k < n; ++k) source[k] = k;
        for (int k = 0; k < 3; ++k) source[cam + k] = k;
        for (int k = 0; k < 4; ++k) source[cam + 3 + k] = 6 + k;
        for (int k = cam; k < cam + 7 * dropped; ++k) source[k + 7] = k;

        f.ekf->augmentPoseTrail(slot);
        const Eigen::VectorXd &x = f.ekf->getStateVector();
        const Eigen::MatrixXd &P = f.ekf->getCovariance();
        for (int r = 0; r < n; ++r) {
            ASSERT_EQ(x(r), f.x(source[r])) << "slot " << slot << " entry " << r;
            for (int c = 0; c < n; ++c) {
                // Only slot 0's seven diagonal entries get noise, 1e-12 at unit scale, matching
                // the 2.5e-7 of the default test.
                const double noise = (r == c && r >= cam && r < cam + 7) ? 1e-12 : 0.0;
                ASSERT_NEAR(P(r, c), f.P(source[r], source[c]) + noise, 1e-12)
                    << "slot " << slot << " (" << r << ", " << c << ")";
            }
        }
        EXPECT_EQ(f.ekf->getTrailTime(0), 3.0);
        EXPECT_EQ(f.ekf->getPoseTrailSize(), 2);
    }
}

TEST(TrailMatrices, LastAugmentationMatrixDropsOldestSlot) {
    TrailFixture f(3, 1);
    // No augmentation has happened yet, and this matrix acts like the slot -1 case. Applying it to
    // the distinct-valued state reveals each row's source.
    const Eigen::MatrixXd A = f.ekf->getAugmentationMatrix();
    const int n = f.ekf->getStateSize(); // 17 + 21 + 3
    Eigen::VectorXd moved = A * f.x;
    EXPECT_EQ(moved.head(17), f.x.head(17));
    EXPECT_EQ(moved.segment<3>(17), f.x.head(3));
    EXPECT_EQ(moved.segment<4>(20), f.x.segment<4>(6));
    EXPECT_EQ(moved.segment(24, 14), f.x.segment(17, 14)); // slots 0, 1 -> 1, 2
    EXPECT_EQ(moved.tail(3), f.x.tail(3));
    EXPECT_EQ(A.rowwise().sum(), Eigen::VectorXd::Ones(n)); // one entry per row
}

// With three slots the size stops at 4 after four augmentations from 1, and time 1.0 has fallen
// out of the last slot.
TEST(TrailMatrices, TimeStampsFollowTheSlots) {
    TrailFixture f(3, 0);
    for (double t : {1.0, 2.0, 3.0, 4.0}) {
        f.ekf->setTime(t);
        f.ekf->augmentPoseTrail(-1);
    }
    EXPECT_EQ(f.ekf->getPoseTrailSize(), 4);
    EXPECT_EQ(f.ekf->getTrailTime(0), 4.0);
    EXPECT_EQ(f.ekf->getTrailTime(1), 3.0);
    EXPECT_EQ(f.ekf->getTrailTime(2), 2.0);
    // Only slots 0..2 carry times; asking for 3 throws.
    EXPECT_THROW(f.ekf->getTrailTime(3), std::out_of_range);
    f.ekf->setTime(5.0);
    f.ekf->augmentPoseTrail(1); // replaces the middle slot
    EXPECT_EQ(f.ekf->getTrailTime(0), 5.0);
    EXPECT_EQ(f.ekf->getTrailTime(1), 4.0);
    EXPECT_EQ(f.ekf->getTrailTime(2), 2.0);
    // Valid augmentation slots are -1 through 2. Others throw and leave the trail size at 4.
    EXPECT_THROW(f.ekf->augmentPoseTrail(3), std::out_of_range);
    EXPECT_THROW(f.ekf->augmentPoseTrail(-2), std::out_of_range);
    EXPECT_EQ(f.ekf->getPoseTrailSize(), 4);
}

// Here n = 51. Slots 1 to 3 (entries 24..44) move to 0 to 2, the freed last slot (38..44) becomes
// zero in the state and in its covariance rows and columns, and the six point entries stay.
// Equality is exact, so the shift only copies values.
TEST(TrailMatrices, ShiftMatrixDropsSlotZero) {
    TrailFixture f(4, 2);
    f.ekf->augmentPoseTrail(-1);
    const Eigen::VectorXd x0 = f.ekf->getStateVector();
    const Eigen::MatrixXd P0 = f.ekf->getCovariance();
    const int n = f.ekf->getStateSize(), cam = 17, last = cam + 21;
    f.ekf->dropFirstTrailPose();
    const Eigen::VectorXd &x = f.ekf->getStateVector();
    const Eigen::MatrixXd &P = f.ekf->getCovariance();
    std::vector<int> source(n, -1);
    for (int k = 0; k < cam; ++k) source[k] = k;
    for (int k = cam; k < last; ++k) source[k] = k + 7;
    for (int k = n - 6; k < n; ++k) source[k] = k;
    for (int r = 0; r < n; ++r) {
        ASSERT_EQ(x(r), source[r] < 0 ? 0.0 : x0(source[r])) << r;
        for (int c = 0; c < n; ++c) {
            const double expected =
                source[r] < 0 || source[c] < 0 ? 0.0 : P0(source[r], source[c]);
            ASSERT_EQ(P(r, c), expected) << r << ", " << c;
        }
    }
    // One augmentation made the size 2; dropping returns it to 1.
    EXPECT_EQ(f.ekf->getPoseTrailSize(), 1);
    f.ekf->dropFirstTrailPose(); // empty trail: nothing to drop
    EXPECT_EQ(f.ekf->getStateVector(), x);
}

// With one slot, augmenting copies the current pose into entries 17..23. Dropping zeros those
// seven entries and leaves the 17 leading and 3 point entries as they were.
TEST(TrailMatrices, SinglePoseTrail) {
    TrailFixture f(1, 1);
    f.ekf->augmentPoseTrail(-1);
    const Eigen::VectorXd &x = f.ekf->getStateVector();
    EXPECT_EQ(x.segment<3>(17), f.x.head(3));
    EXPECT_EQ(x.segment<4>(20), f.x.segment<4>(6));
    EXPECT_EQ(x.tail(3), f.x.tail(3));
    f.ekf->dropFirstTrailPose();
    EXPECT_TRUE(f.ekf->getStateVector().segment<7>(17).isZero(0.0));
    EXPECT_EQ(f.ekf->getStateVector().head(17), f.x.head(17));
    EXPECT_EQ(f.ekf->getStateVector().tail(3), f.x.tail(3));
}

TEST(GatingTable, MatchesTheQuantileToFullPrecision) {
    // The table index is the degrees of freedom, 1..200, with 0 stored at k = 0. Checks cover spot
    // rows, then every k against Boost's quantile at 1e-14 relative error, strict growth, and
    // chiSquare95 returning the table entry.
    ASSERT_EQ(odometry::chiSquare95Table.size(), 201u);
    EXPECT_EQ(odometry::chiSquare95Table[0], 0.0);
    const std::pair<int, double> rows[] = {{1, 3.841458820694124}, {2, 5.991464547107981},
        {3, 7.814727903251177}, {4, 9.487729036781154}, {5, 11.07049769351635},
        {6, 12.59158724374398}, {10, 18.30703805327515}, {20, 31.41043284423091},
        {50, 67.50480654954127}, {100, 124.3421134040042}, {150, 179.5806341541812},
        {199, 232.9118217684764}, {200, 233.9942688923248}};
    for (const auto &[k, value] : rows) {
        EXPECT_NEAR(odometry::chiSquare95Table[k], value, 1e-14 * value) << k;
    }
    for (int k = 1; k <= 200; ++k) {
        const double exact = boost::math::quantile(boost::math::chi_squared(k), 0.95);
        EXPECT_NEAR(odometry::chiSquare95Table[k], exact, 1e-14 * exact) << k;
        EXPECT_GT(odometry::chiSquare95Table[k], odometry::chiSquare95Table[k - 1]);
        EXPECT_EQ(odometry::chiSquare95(k), odometry::chiSquare95Table[k]);
    }
    // Even k: 1 - exp(-x/2) sum_{j < k/2} (x/2)^j / j! = 0.95 in closed form.
    for (int k = 2; k <= 200; k += 2) {
        const double half = odometry::chiSquare95Table[k] / 2.0;
        // term walks (x/2)^j / j! by multiplying by half / (j + 1) each step. For k = 2 the sum is
        // 1, and 1 - exp(-5.9915 / 2) ≈ 0.95.
        double term = 1.0, sum = 0.0;
        for (int j = 0; j < k / 2; ++j) {
            sum += term;
            term *= half / (j + 1);
        }
        EXPECT_NEAR(1.0 - std::exp(-half) * sum, 0.95, 1e-13) << k;
    }
}

// Past the table, chiSquare95 must keep rising with k and stay within 1e-4 relative of the
// Wilson-Hilferty value; k = 0 gives 0.
TEST(GatingTable, ComputesQuantilesBeyondTheTable) {
    double previous = odometry::chiSquare95Table[200];
    for (int k : {201, 202, 250, 400, 1000, 5000}) {
        const double q = odometry::chiSquare95(k);
        EXPECT_GT(q, previous) << k;
        previous = q;
        // Wilson-Hilferty: k (1 - 2/(9k) + z sqrt(2/(9k)))^3, good to ~1e-4 here.
        const double a = 2.0 / (9.0 * k);
        // 1.6448536269514722 is the standard normal 0.95 quantile.
        const double approximation = k * std::pow(1.0 - a + 1.6448536269514722 * std::sqrt(a), 3);
        EXPECT_NEAR(q, approximation, 1e-4 * q) << k;
    }
    EXPECT_EQ(odometry::chiSquare95(0), 0.0);
}

// Names follow the enum values 0..7.
TEST(StateBlockNames, AllEightNames) {
    const char *expected[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"};
    for (int v = 0; v < 8; ++v) {
        EXPECT_EQ(std::string(odometry::stateBlockName(static_cast<EkfVariable>(v))), expected[v]);
    }
    EXPECT_THROW(odometry::stateBlockName(static_cast<EkfVariable>(8)), std::out_of_range);
}

TEST(OrientationInitialisation, TurnsUpOntoTheMeasuredDirection) {
    odometry::Parameters parameters;
    parameters.odometry.camPoseCount = 3;
    const auto ekf = odometry::EKF::build(parameters);
    const double s = std::sqrt(0.5);
    // Quaternions are (w, x, y, z). Readings along +z, +y and +x give the identity, -90° about x
    // and +90° about y, each mapping world up onto the reading. Every trail slot takes the same
    // orientation.
    const std::pair<Eigen::Vector3d, Eigen::Vector4d> cases[] = {
        {{0, 0, 9.81}, {1, 0, 0, 0}}, {{0, 9.81, 0}, {s, -s, 0, 0}}, {{9.81, 0, 0}, {s, 0, s, 0}}};
    for (const auto &[a, expected] : cases) {
        ekf->initializeOrientation(a);
        EXPECT_TRUE(ekf->getOrientation().isApprox(expected, 1e-12)) << ekf->getOrientation();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ekf->getTrailOrientation(i), ekf->getOrientation());
    }
    // Roll and pitch only: none about the vertical (the first heading is the world's) or along q.
    const double orientationVariance = 0.0316227766 * 0.0316227766 * 250000.0;
    // 0.0316227766² = 1e-3, so the variance is 250. last and yaw are orthonormal, so the projector
    // leaves a rank-2 block.
    const Eigen::Matrix4d orientationBlock = ekf->getCovariance().block<4, 4>(6, 6);
    const Eigen::Vector4d last(s, 0, s, 0), yaw(0, s, 0, s);
    EXPECT_TRUE(orientationBlock.isApprox(
        orientationVariance * (Eigen::Matrix4d::Identity() - last * last.transpose() - yaw * yaw.transpose()), 1e-12))
        << orientationBlock;

    // Opposite directions: a half turn about an axis perpendicular to z.
    ekf->initializeOrientation(Eigen::Vector3d(0, 0, -9.81));
    // w = 0 means a half turn, and z = 0 puts its axis in the horizontal plane.
    const Eigen::Vector4d q = ekf->getOrientation();
    EXPECT_NEAR(q(0), 0.0, 1e-12);
    EXPECT_NEAR(q(3), 0.0, 1e-12);
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    // Within 1.4e-6 rad of opposite (the half-turn branch): still turns up onto the reading.
    for (const Eigen::Vector3d &nearlyDown : {Eigen::Vector3d(1e-6, 0, -1), Eigen::Vector3d(0, -1e-6, -1)}) {
        ekf->initializeOrientation(9.81 * nearlyDown);
        const Eigen::Vector4d h = ekf->getOrientation();
        const Eigen::Quaterniond turn(h(0), h(1), h(2), h(3));
        EXPECT_TRUE((turn * Eigen::Vector3d::UnitZ()).isApprox(nearlyDown.normalized(), 1e-9)) << h;
    }

    // A zero reading has no direction: the orientation stays.
    const Eigen::Vector4d kept = ekf->getOrientation();
    testing::internal::CaptureStderr();
    ekf->initializeOrientation(Eigen::Vector3d::Zero());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Murvex WARN: "), std::string::npos);
    EXPECT_EQ(ekf->getOrientation(), kept);

    // An arbitrary tilt: R(q) maps the world up axis onto the reading's direction.
    const Eigen::Vector3d a(1.0, -2.0, 9.0);
    ekf->initializeOrientation(a);
    const Eigen::Vector4d r = ekf->getOrientation();
    const Eigen::Quaterniond rotation(r(0), r(1), r(2), r(3));
    EXPECT_TRUE((rotation * Eigen::Vector3d::UnitZ()).isApprox(a.normalized(), 1e-12));
}

} // namespace
