/*
 * Exercises the registration layer on synthetic clouds from the fixtures. The recovery tests move
 * a box or room cloud by a known pose, run an ICP chain from the moved copy back to the original,
 * and require the returned matrix times the offset to be close to the identity. Further tests
 * cover the 4-DoF minimiser, the chain's translation and rotation bounds, the performance
 * inspector's stderr report, trimming and normal-angle weighting of matches, normal estimation and
 * cleanup, octree subsampling, rigid-transform checks, and kd-tree search against a brute-force
 * scan.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "slam/registration/filters.hpp"
#include "slam/registration/icp_chain.hpp"
#include "slam/registration/kd_tree.hpp"
#include "slam/registration/rigid_transformation.hpp"
#include "slam/registration/registration_fixtures.hpp"

namespace {

using namespace registration;
using registration_fixtures::Cloud;
using registration_fixtures::makePose;

// Points and normals go in together so the point-to-plane minimiser and the normal-angle filter
// have normals to use.
PointSet layerSet(const Cloud &cloud) { return makePointSet(cloud.points, &cloud.normals); }

// Options wide enough for the test offsets: the matcher must reach the moved points.
IcpChainOptions wideOptions() {
    IcpChainOptions options;
    options.maxMatchDistance = 1.0f;
    options.maxIterationCount = 100;
    options.minDiffRotation = 1e-5f;
    options.minDiffTranslation = 1e-5f;
    // The bound test shows limits of 0.2 refusing a 0.25 m, 0.3 rad offset; 1.0 leaves room for
    // the largest case here, boxPlaneTilted, whose rotation vector has norm √0.1525 ≈ 0.39 rad.
    options.maxRotationNorm = 1.0f;
    options.maxTranslationNorm = 1.0f;
    options.outliers.maxNormalAngle = 0;
    return options;
}

// One parameter set: rotation is a rotation vector (axis times angle in radians, as makePose reads
// it), room picks the room cloud over the box, and name becomes the test-name suffix.
struct RecoveryCase {
    const char *name;
    bool room;
    bool pointToPlane;
    Eigen::Vector3f rotation;
    Eigen::Vector3f translation;
};

class RegistrationRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RegistrationRecovery, RecoversKnownOffset) {
    const RecoveryCase &c = GetParam();
    const Cloud reference = c.room ? registration_fixtures::roomCloud() : registration_fixtures::boxCloud();
    const Eigen::Isometry3f offset = makePose(c.rotation, c.translation);
    // The reading is the reference moved by offset, so a correct run returns offset's inverse.
    const Cloud reading = registration_fixtures::transformed(reference, offset);
    std::shared_ptr<ErrorMinimizer> minimizer =
        c.pointToPlane ? createPointToPlaneMinimizer(false) : createPointToPointMinimizer();
    IcpChain chain(wideOptions(), minimizer);
    const Eigen::Matrix4f result = chain.run(layerSet(reading), layerSet(reference));
    // result · offset should be the identity.
    const Eigen::Matrix4f error = result * offset.matrix();
    // The angle is taken from the rotation block of the error; the test then allows 1 cm of
    // translation and 0.5° of rotation.
    const float angle = Eigen::AngleAxisf(Eigen::Matrix3f(error.topLeftCorner<3, 3>())).angle();
    EXPECT_LT(error.block(0, 3, 3, 1).norm(), 0.01f);
    EXPECT_LT(angle * 180 / M_PI, 0.5f);
}

// boxPlane is a pure 0.5 rad yaw with a 0.3 m slide; the room cases use the cupboard to break the
// room's symmetry.
INSTANTIATE_TEST_SUITE_P(Clouds, RegistrationRecovery,
    ::testing::Values(RecoveryCase{"boxPlane", false, true, {0.0f, 0.0f, 0.5f}, {0.3f, 0.0f, 0.0f}},
        RecoveryCase{"boxPlaneTilted", false, true, {0.2f, -0.15f, 0.3f}, {0.1f, -0.2f, 0.15f}},
        RecoveryCase{"boxPoint", false, false, {0.1f, 0.1f, 0.25f}, {0.1f, 0.1f, -0.1f}},
        RecoveryCase{"roomPlane", true, true, {0.05f, 0.0f, 0.5f}, {0.2f, -0.2f, 0.05f}},
        RecoveryCase{"roomPoint", true, false, {0.0f, 0.05f, 0.2f}, {0.3f, 0.0f, 0.0f}}),
    [](const ::testing::TestParamInfo<RecoveryCase> &info) { return std::string(info.param.name); });

TEST(RegistrationFourDof, ResultHasNoRollOrPitch) {
    const Cloud reference = registration_fixtures::roomCloud();
    // Some roll in the offset: a 4-DoF answer still only turns about z.
    const Eigen::Isometry3f offset = makePose({0.03f, -0.02f, 0.3f}, {0.2f, 0.1f, 0.05f});
    const Cloud reading = registration_fixtures::transformed(reference, offset);
    // Passing true to the point-to-plane minimiser selects the 4-DoF mode the test name refers to.
    IcpChain chain(wideOptions(), createPointToPlaneMinimizer(true));
    const Eigen::Matrix4f result = chain.run(layerSet(reading), layerSet(reference));
    // A third column and third row equal to the z axis mean the rotation turns only about z.
    EXPECT_NEAR(result(2, 2), 1.0f, 1e-6f);
    EXPECT_NEAR(result(0, 2), 0.0f, 1e-6f);
    EXPECT_NEAR(result(1, 2), 0.0f, 1e-6f);
    EXPECT_NEAR(result(2, 0), 0.0f, 1e-6f);
    // The answer should undo the offset's 0.3 rad yaw; the 0.03 tolerance allows for the roll and
    // pitch that a z-only rotation cannot remove.
    EXPECT_NEAR(std::atan2(result(1, 0), result(0, 0)), -0.3f, 0.03f);

    // Without roll in the offset the yaw and translation are exact.
    const Eigen::Isometry3f yawOnly = makePose({0, 0, 0.4f}, {-0.25f, 0.15f, 0.1f});
    // The same chain is run a second time, so it must not carry state from the first run into the
    // result.
    const Eigen::Matrix4f yawResult =
        chain.run(layerSet(registration_fixtures::transformed(reference, yawOnly)), layerSet(reference));
    const Eigen::Matrix4f error = yawResult * yawOnly.matrix();
    EXPECT_LT(error.block(0, 3, 3, 1).norm(), 0.01f);
    EXPECT_LT(Eigen::AngleAxisf(Eigen::Matrix3f(error.topLeftCorner<3, 3>())).angle() * 180 / M_PI, 0.5f);
}

// The offset is 0.25 m and 0.3 rad: the wide bounds accept it, a 0.2 m translation limit and then
// a 0.2 rad rotation limit must each make the run throw ConvergenceError.
TEST(RegistrationBoundChecker, FailsBeyondItsLimits) {
    const Cloud reference = registration_fixtures::boxCloud();
    const Cloud reading = registration_fixtures::transformed(reference, makePose({0, 0, 0.3f}, {0.25f, 0, 0}));
    IcpChainOptions options = wideOptions();
    {
        IcpChain chain(options, createPointToPlaneMinimizer(false));
        EXPECT_NO_THROW(chain.run(layerSet(reading), layerSet(reference)));
    }
    options.maxTranslationNorm = 0.2f;
    {
        IcpChain chain(options, createPointToPlaneMinimizer(false));
        EXPECT_THROW(chain.run(layerSet(reading), layerSet(reference)), ConvergenceError);
    }
    options = wideOptions();
    options.maxRotationNorm = 0.2f;
    {
        IcpChain chain(options, createPointToPlaneMinimizer(false));
        EXPECT_THROW(chain.run(layerSet(reading), layerSet(reference)), ConvergenceError);
    }
}

// The inspector's statistics appear when the chain ends, one line per module with one call per
// iteration (the matcher also counts its set-up on the reference), and only when asked for.
TEST(RegistrationPerformanceInspector, ModuleStatisticsPrintedWhenTheChainEnds) {
    const Cloud reference = registration_fixtures::boxCloud();
    const Cloud reading = registration_fixtures::transformed(reference, makePose({0, 0, 0.2f}, {0.1f, 0, 0}));
    // Both settings run; SCOPED_TRACE tags any failure with which one it was.
    for (const bool inspected : {true, false}) {
        SCOPED_TRACE(inspected);
        IcpChainOptions options = wideOptions();
        options.performanceInspector = inspected;
        // Capture starts before the chain is built, so construction output would also be seen.
        testing::internal::CaptureStderr();
        int iterations = 0;
        {
            IcpChain chain(options, createPointToPlaneMinimizer(false));
            chain.run(layerSet(reading), layerSet(reference));
            iterations = chain.lastIterationCount();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // nothing while the chain lives
            // Capture restarts just before the block closes, so only what the chain prints when it
            // is destroyed lands in printed.
            testing::internal::CaptureStderr();
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        if (!inspected) {
            EXPECT_EQ(printed, "");
            continue;
        }
        // More than one iteration is needed so the matcher's extra call is distinguishable from
        // the per-iteration counts.
        ASSERT_GT(iterations, 1);
        // rfind at position 0 checks that the report starts with the header line.
        ASSERT_EQ(printed.rfind("ICP chain performance:\n", 0), 0u) << printed;
        const std::pair<const char *, int> expected[] = {{"transformation", iterations}, {"matcher", iterations + 1},
            {"outlier filters", iterations}, {"minimizer", iterations}, {"checkers", iterations}};
        for (const auto &[module, calls] : expected) {
            const std::size_t at = printed.find(std::string("  ") + module + ": ");
            ASSERT_NE(at, std::string::npos) << module << " in " << printed;
            int count = 0;
            double total = -1, mean = -1;
            // The offset skips the two leading spaces, the module name and ": ": for "  matcher: "
            // that is 7 + 4 = 11 characters.
            ASSERT_EQ(std::sscanf(printed.c_str() + at + std::strlen(module) + 4, "%d calls, total %lf ms, mean %lf ms",
                          &count, &total, &mean),
                3)
                << printed;
            EXPECT_EQ(count, calls) << module;
            EXPECT_GE(total, 0);
            // With 10 calls the tolerance is 10·1e-4 + 1e-3 = 2e-3 ms.
            EXPECT_NEAR(mean * count, total, 1e-4 * count + 1e-3) << module; // printed rounded
        }
    }
}

TEST(RegistrationOverlap, TrimmedRatioAndDisjointClouds) {
    const PointSet box = layerSet(registration_fixtures::boxCloud());
    IcpChainOptions options;
    options.outliers.maxNormalAngle = 0;
    IcpChain chain(options, createPointToPlaneMinimizer(false));
    Matches matches;
    // Matching the box with itself gives each point a zero-distance partner, so the expected 85%
    // inliers, within one point, comes from the chain's default trimming.
    chain.matchAndWeigh(box, box, matches);
    const double ratio = static_cast<double>(matches.inlierCount()) / static_cast<double>(box.size());
    EXPECT_NEAR(ratio, 0.85, 1.0 / static_cast<double>(box.size()));

    PointSet far = box;
    // A 10 m shift leaves no pair the test accepts as an inlier.
    transformPointSet(far, makePose({0, 0, 0}, {10, 0, 0}).matrix());
    chain.matchAndWeigh(far, box, matches);
    EXPECT_EQ(matches.inlierCount(), 0u);
}

TEST(RegistrationOverlap, NormalAngleFilterDropsCrossingNormals) {
    PointSet reference = makePointSet({{0, 0, 0}}, nullptr);
    reference.hasNormals = true;
    reference.normals = Eigen::Vector3f(0, 0, 1);
    PointSet reading = reference;
    OutlierFilterOptions options;
    // With one match a trimmed ratio of 1 keeps it, so only the normal angle decides the weight;
    // 0.78 rad is about 44.7°.
    options.trimmedRatio = 1;
    options.maxNormalAngle = 0.78f;
    Matches matches;
    matches.ids = {0};
    matches.squaredDistances = {0};
    const struct {
        Eigen::Vector3f normal;
        float weight;
    } cases[] = {{{0, 0, 1}, 1}, {{0, 0, -1}, 1}, {{0, std::sin(0.7f), std::cos(0.7f)}, 1},
        {{0, std::sin(0.9f), std::cos(0.9f)}, 0}, {{1, 0, 0}, 0}, {{0, 0, 0}, 0}};
    for (const auto &c : cases) {
        reading.normals = c.normal;
        // The weight is reset each time because weighMatches writes into matches in place.
        matches.weights = {1};
        weighMatches(reading, reference, options, matches);
        EXPECT_EQ(matches.weights[0], c.weight) << c.normal.transpose();
    }
    reading.hasNormals = false;
    // A reading without normals is refused with std::invalid_argument rather than weighted.
    EXPECT_THROW(weighMatches(reading, reference, options, matches), std::invalid_argument);
}

TEST(RegistrationNormals, PlaneNeighboursAndLoneness) {
    std::vector<Eigen::Vector3f> points;
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 10; ++j) points.emplace_back(0.02f * i, 0.02f * j, 1.0f);
    }
    points.emplace_back(0.1f, 0.1f, 3.0f);  // alone: nothing within 0.1
    points.emplace_back(0.5f, 0.5f, 1.0f);  // one neighbour only
    points.emplace_back(0.55f, 0.5f, 1.0f);
    // The arguments are 7 neighbours within 0.1 m; the 10 × 10 grid at 0.02 m spacing is a plane
    // at z = 1 whose normals should be ±z.
    const PointSet withNormals = estimateNormals(makePointSet(points, nullptr), 7, 0.1f);
    ASSERT_TRUE(withNormals.hasNormals);
    for (Eigen::Index i = 0; i < 100; ++i) {
        EXPECT_NEAR(std::abs(withNormals.normals(2, i)), 1.0f, 1e-5f) << i;
    }
    // The three extra points are too isolated for a plane fit and must come back with zero
    // normals.
    for (Eigen::Index i = 100; i < 103; ++i) EXPECT_TRUE(withNormals.normals.col(i).isZero()) << i;

    // Towards the sensor at the origin, the plane at z = 1 has normals pointing down.
    PointSet oriented = orientNormalsTowardsSensor(addObservationDirections(withNormals, Eigen::Vector3f::Zero()));
    for (Eigen::Index i = 0; i < 100; ++i) EXPECT_LT(oriented.normals(2, i), 0) << i;

    oriented.normals(0, 5) = std::numeric_limits<float>::quiet_NaN();
    oriented.normals.col(6).setZero();
    oriented.normals(1, 6) = std::numeric_limits<float>::quiet_NaN();
    removePointsWithoutNormals(oriented);
    EXPECT_EQ(oriented.size(), 100);
    EXPECT_EQ(oriented.observationDirections.cols(), 100);
    EXPECT_TRUE(oriented.features.col(99).head<3>().isApprox(points[99]));

    PointSet bare = makePointSet(points, nullptr);
    // A set that never had normals throws instead of being emptied.
    EXPECT_THROW(removePointsWithoutNormals(bare), std::invalid_argument);
}

TEST(RegistrationOctree, OnePointPerCellInInputOrder) {
    std::vector<Eigen::Vector3f> points;
    std::vector<Eigen::Vector3f> normals;
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 40; ++j) {
            points.emplace_back(0.01f * i, 0.01f * j, 0.0f);
            // Each normal's z equals the point's column index i, which is 100·x, so the test can
            // tell which input point each kept sample came from.
            normals.emplace_back(0, 0, i);
        }
    }
    const PointSet dense = makePointSet(points, &normals);
    const PointSet sparse = octreeSubsample(dense, 0.1f);
    // 0.39 m square split to cells of at most 0.1 m: 4 x 4 cells of 0.0975 m.
    EXPECT_EQ(sparse.size(), 16);
    ASSERT_TRUE(sparse.hasNormals);
    // The first kept point is the first input point, and the loop checks that the rest stay in
    // input order, x first then y.
    EXPECT_TRUE(sparse.features.col(0).isApprox(dense.features.col(0)));
    for (Eigen::Index i = 1; i < sparse.size(); ++i) {
        const Eigen::Vector4f a = sparse.features.col(i - 1), b = sparse.features.col(i);
        EXPECT_TRUE(a.x() < b.x() || (a.x() == b.x() && a.y() < b.y())) << i;
        EXPECT_NEAR(sparse.normals(2, i), sparse.features(0, i) * 100.0f, 1e-3f);
    }
    // A 1 m cell covers the whole square and keeps one point; an empty set stays empty.
    EXPECT_EQ(octreeSubsample(dense, 1.0f).size(), 1);
    EXPECT_EQ(octreeSubsample(PointSet{}, 0.1f).size(), 0);
}

TEST(RegistrationRigid, CheckCorrectAndRefuse) {
    Eigen::Matrix4f rigid = makePose({0.1f, 0.2f, 0.3f}, {1, 2, 3}).matrix();
    EXPECT_TRUE(isRigidTransformation(rigid));
    Eigen::Matrix4f skewed = rigid;
    // A 0.05 shear in the rotation block breaks orthonormality; orthogonalize must restore it and
    // keep the translation.
    skewed(0, 1) += 0.05f;
    EXPECT_FALSE(isRigidTransformation(skewed));
    const Eigen::Matrix4f corrected = orthogonalize(skewed);
    EXPECT_TRUE(isRigidTransformation(corrected));
    EXPECT_TRUE(corrected.block(0, 3, 3, 1).isApprox(Eigen::Vector3f(1, 2, 3)));
    Eigen::Matrix4f mirror = Eigen::Matrix4f::Identity();
    // A mirror has determinant −1, so it is refused even though its columns are orthonormal.
    mirror(2, 2) = -1;
    EXPECT_FALSE(isRigidTransformation(mirror));

    PointSet set = makePointSet({{1, 0, 0}}, nullptr);
    Eigen::Matrix4f broken = rigid;
    broken(1, 1) = std::numeric_limits<float>::quiet_NaN();
    // A NaN in the matrix throws TransformationError and the point keeps its original homogeneous
    // coordinates.
    EXPECT_THROW(applyRigidTransformation(set, broken), TransformationError);
    EXPECT_EQ(set.features.col(0), Eigen::Vector4f(1, 0, 0, 1));
}

TEST(RegistrationKdTree, MatchesBruteForce) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1, 1);
    Eigen::Matrix3Xf points(3, 2000);
    for (Eigen::Index i = 0; i < points.cols(); ++i) points.col(i) << uniform(random), uniform(random), uniform(random);
    KdTree tree;
    tree.build(points);
    for (int q = 0; q < 200; ++q) {
        const Eigen::Vector3f query(uniform(random), uniform(random), uniform(random));
        Eigen::Index best = 0;
        // The brute-force minimum is a squared distance, and the tree is expected to report the
        // same value and index.
        const float bestDistance = (points.colwise() - query).colwise().squaredNorm().minCoeff(&best);
        std::uint32_t id;
        float distance;
        ASSERT_EQ(tree.nearest(query, 1, 10.0f, &id, &distance), 1);
        EXPECT_EQ(id, static_cast<std::uint32_t>(best));
        EXPECT_FLOAT_EQ(distance, bestDistance);
        // A limit 1% below that squared distance must return no neighbour at all.
        EXPECT_EQ(tree.nearest(query, 1, bestDistance * 0.99f, &id, &distance), 0);
    }
}

} // namespace
