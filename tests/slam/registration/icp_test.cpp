/*
 * Tests of slam::ICP on synthetic maps built with registration_fixtures. Key frames follow a walk
 * through a room, a box or a bare floor, and each map may store poses that differ from the truth.
 * The tests cover several behaviours. They refine an odometry link and a proposed loop-closure
 * placement, and they call compute directly to probe the overlap and eigenvalue-ratio thresholds
 * and the minimum point count. They also exercise the prepared-point cache and its eviction rule,
 * proximity detection with its candidate rules and retry interval, and the configuration errors
 * about normals. Finally, they check applyTransformation with non-rigid and NaN poses. poseError
 * compares each recovered relative pose with the true one.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/registration/icp.hpp"
#include "slam/registration/registration_map_fixtures.hpp"

namespace {

using namespace registration_fixtures;
using slam::ICP;
using slam::Pose;

// Walks along the room turning slowly; every key frame sees the whole room.
std::vector<Eigen::Isometry3d> walkPoses(int count) {
    std::vector<Eigen::Isometry3d> poses;
    // Pose i is turned by 0.04·i rad and placed at x = -1 + 0.08·i. For 12 poses, the last is at x
    // = -0.12 and turned 0.44 rad.
    for (int i = 0; i < count; ++i) poses.push_back(isometry(0.04 * i, Eigen::Vector3d(-1.0 + 0.08 * i, 0.1, 1.2)));
    return poses;
}

// Translation (metres) and angle (degrees) of inverse(expected) · actual.
std::pair<double, double> poseError(const Eigen::Isometry3d &expected, const Pose &actual) {
    // The error is the identity when actual equals expected. AngleAxisd gives its angle in [0, π],
    // which is then converted to degrees.
    const Eigen::Isometry3d error = expected.inverse() * toIsometry(actual);
    return {error.translation().norm(), Eigen::AngleAxisd(error.linear()).angle() * 180 / M_PI};
}

// Parameters are (icpFourDof, pointCloudNormalsEnabled); all four combinations are run.
class IcpRefineVio : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(IcpRefineVio, CorrectsInjectedLinkError) {
    const auto [fourDof, estimateNormals] = GetParam();
    odometry::Parameters parameters;
    parameters.slam.icpFourDof = fourDof;
    parameters.slam.pointCloudNormalsEnabled = estimateNormals;
    const std::vector<Eigen::Isometry3d> truth = walkPoses(12);
    std::vector<Eigen::Isometry3d> mapPoses = truth;
    // Only the last stored pose is moved, so the map's relative pose from key frame 11 to 12 is
    // wrong while the truth stays exact. Key frame ids start at 1, so key frame 11 holds
    // truth[10].
    mapPoses.back() = truth.back() * isometry(0.05, Eigen::Vector3d(0.08, -0.05, 0.02));
    auto map = slam::Map::create();
    addTrail(*map, truth, mapPoses, roomCloud(), !estimateNormals);
    auto search = slam::MapSearch::create();
    auto icp = ICP::create(parameters, *search);

    const ICP::Result result = icp->refineVioTransform(*map, map->keyFrame(11), map->keyFrame(12));
    ASSERT_TRUE(result.success);
    const auto [translation, degrees] = poseError(truth[10].inverse() * truth[11], result.pose);
    EXPECT_LT(translation, 0.01);
    EXPECT_LT(degrees, 0.5);
    // The initial guess equals the stored relative pose to 1e-9, so it comes from the map poses,
    // not from the truth.
    const auto [guessTranslation, guessDegrees] = poseError(mapPoses[10].inverse() * mapPoses[11], result.initialGuess);
    EXPECT_LT(guessTranslation, 1e-9);
    EXPECT_LT(guessDegrees, 1e-6);
    // The result carries the odometry link's uncertainty unchanged.
    EXPECT_EQ(result.uncertainty, map->odometryLink(11, 12).uncertainty());
}

INSTANTIATE_TEST_SUITE_P(Variants, IcpRefineVio,
    ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto &info) {
        // Instance names such as fourDofEstimatedNormals come from the two booleans.
        return std::string(std::get<0>(info.param) ? "fourDof" : "sixDof") +
               (std::get<1>(info.param) ? "EstimatedNormals" : "GivenNormals");
    });

TEST(IcpLoopClosure, RefinesAProposedPlacement) {
    odometry::Parameters parameters;
    const std::vector<Eigen::Isometry3d> truth = walkPoses(14);
    auto map = slam::Map::create();
    addTrail(*map, truth, truth, roomCloud());
    auto search = slam::MapSearch::create();
    auto icp = ICP::create(parameters, *search);
    // Another step proposed key frame 13 slightly off its true place.
    const Eigen::Isometry3d proposed = truth[12] * isometry(-0.04, Eigen::Vector3d(0.06, 0.03, -0.02), 0.02);
    const ICP::Result result =
        icp->refineLoopClosureTransform(*map, map->keyFrame(3), map->keyFrame(13), toPose(proposed));
    ASSERT_TRUE(result.success);
    const auto [translation, degrees] = poseError(truth[2].inverse() * truth[12], result.pose);
    EXPECT_LT(translation, 0.01);
    EXPECT_LT(degrees, 0.5);
    // Unlike the odometry refinement, a loop-closure refinement returns a default-constructed
    // uncertainty.
    EXPECT_EQ(result.uncertainty, slam::Uncertainty{});
}

// Each test gets fresh parameters, map and search; addPlainKeyFrames stores the true poses
// unchanged.
struct IcpFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::create();

    void addPlainKeyFrames(int count, const Cloud &world) {
        const auto truth = walkPoses(count);
        addTrail(*map, truth, truth, world);
    }
};

using IcpFailures = IcpFixture;

TEST_F(IcpFailures, NoRunWithoutLinkCloudOrEnoughPoints) {
    addPlainKeyFrames(3, boxCloud());
    auto icp = ICP::create(parameters, *search);
    // A cloud that would stop preparation: a run would throw.
    map->keyFrame(3).pointCloud->normals.pop_back();
    // Without the link 2→3, refineVioTransform must fail before touching the broken cloud of key
    // frame 3.
    map->removeOdometryLink(2, 3);
    EXPECT_FALSE(icp->refineVioTransform(*map, map->keyFrame(2), map->keyFrame(3)).success);

    // Key frames 1 and 2 still have intact clouds, so this succeeds with default parameters.
    EXPECT_TRUE(icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false).success);
    slam::KeyFrame noCloud;
    noCloud.id = 50;
    // A key frame without a point cloud fails.
    EXPECT_FALSE(icp->compute(map->keyFrame(1), noCloud, {}, 0.3f, 0.1f, false).success);

    // Without octree the prepared count is the cloud's count.
    parameters.slam.icpOctreeCellSize = 0;
    parameters.slam.icpCache = false;
    auto exact = ICP::create(parameters, *search);
    const auto count = static_cast<unsigned>(map->keyFrame(1).pointCloud->points.size());
    // The minimum is edited after exact was created and still changes the outcome, so the ICP
    // object sees later edits to parameters.
    parameters.slam.icpMinPoints = count;
    EXPECT_TRUE(exact->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false).success);
    parameters.slam.icpMinPoints = count + 1;
    // One point more than the prepared count fails, so the count must be at least the minimum.
    EXPECT_FALSE(exact->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false).success);
}

TEST_F(IcpFailures, OverlapAboveTrimmedRatioIsNeverMet) {
    addPlainKeyFrames(2, boxCloud());
    auto icp = ICP::create(parameters, *search);
    // With default parameters, 0.8 as the fourth argument succeeds and 0.86 fails.
    EXPECT_TRUE(icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.8f, 0.1f, false).success);
    EXPECT_FALSE(icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.86f, 0.1f, false).success);
}

TEST_F(IcpFailures, DegenerateGeometryFailsTheEigenvalueRatio) {
    // A floor alone constrains neither x, y nor yaw.
    Cloud floor;
    addFace(floor, Eigen::Vector3f(-2, -2, 0), Eigen::Vector3f(2, 2, 0), 2, 0.0f, 1.0f, 0.05f);
    addPlainKeyFrames(2, floor);
    auto icp = ICP::create(parameters, *search);
    EXPECT_FALSE(icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false).success);
    // The same floor passes when the fifth argument is 0, so the degenerate geometry fails only
    // through that ratio.
    EXPECT_TRUE(icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.0f, false).success);
}

using IcpCache = IcpFixture;

TEST_F(IcpCache, EvictsSmallestIdBeyondCapacity) {
    // Capacity 200 evicts, while capacity 0 keeps every entry, as the final expectation shows.
    for (unsigned capacity : {200u, 0u}) {
        SCOPED_TRACE(capacity);
        // Clears the map so the second capacity starts from a fresh trail.
        map->clear();
        parameters.slam.icpCacheSize = capacity;
        addPlainKeyFrames(2, boxCloud());
        auto icp = ICP::create(parameters, *search);
        slam::KeyFrame filler;
        filler.pointCloud = keyFrameCloud(Cloud{{{0, 0, 1}}, {{0, 0, -1}}}, Eigen::Isometry3d::Identity());
        // The oldest entry has the largest id, so eviction by id and by age differ.
        filler.id = 300;
        // Comparing the filler with itself only serves to put its prepared set in the cache; the
        // result is ignored.
        icp->compute(filler, filler, {}, 0.3f, 0.1f, false);
        ASSERT_TRUE(icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false).success);
        // Key frame 1 now carries a tiny cloud; its cached set is used while it stays cached.
        map->keyFrame(1).pointCloud = filler.pointCloud;
        // Ids 300, 1 and 2 are cached; fillers 3..199 make 200 entries.
        for (int id = 3; id <= 199; ++id) {
            filler.id = id;
            icp->compute(filler, filler, {}, 0.3f, 0.1f, false);
        }
        // Still succeeds because key frame 1's prepared set comes from the cache, not from the
        // tiny cloud now attached.
        EXPECT_TRUE(icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false).success);
        filler.id = 201;
        // Id 201 makes a 201st entry. Evicting the smallest id drops key frame 1, so with capacity
        // 200 the next call prepares the tiny cloud and fails. Evicting the oldest entry would
        // have dropped 300 instead.
        icp->compute(filler, filler, {}, 0.3f, 0.1f, false);
        EXPECT_EQ(icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false).success, capacity == 0);
    }
}

using IcpProximity = IcpFixture;

TEST_F(IcpProximity, CandidateRulesAndRetryInterval) {
    addPlainKeyFrames(40, roomCloud(0.1f));
    // Reference points 0.05 m apart along x, key frame 40 at the origin: lower ids are nearer.
    for (slam::KeyFrame &keyFrame : map->keyFrames()) {
        // Key frame k's reference point lies at x = 0.05·k in the world and key frame 40's at the
        // origin, so key frame 1 (0.05 m away) is nearest.
        const Eigen::Vector3d world(keyFrame.id == 40 ? 0.0 : 0.05 * keyFrame.id, 0, 1);
        // meanPoint is stored in the key frame's own frame, hence the inverse of its pose.
        keyFrame.pointCloud->meanPoint = (toIsometry(keyFrame.pose).inverse() * world).cast<float>();
    }
    parameters.slam.icpProximityNeighborhood = 3;
    auto icp = ICP::create(parameters, *search);
    const slam::KeyFrame &current = map->keyFrame(40);
    const slam::KeyFrame *candidate = nullptr;
    ICP::Result result = icp->proximityDetection(*map, candidate, current);
    ASSERT_NE(candidate, nullptr);
    EXPECT_EQ(candidate->id, 1);
    ASSERT_TRUE(result.success);
    const auto [translation, degrees] = poseError(walkPoses(40)[0].inverse() * walkPoses(40)[39], result.pose);
    EXPECT_LT(translation, 0.01);
    EXPECT_LT(degrees, 0.5);

    // Less than 5 s after the success: no attempt, candidate untouched.
    const slam::KeyFrame sentinel;
    candidate = &sentinel;
    slam::KeyFrame soon = current;
    soon.time = current.time + 4.999;
    EXPECT_FALSE(icp->proximityDetection(*map, candidate, soon).success);
    EXPECT_EQ(candidate, &sentinel);
    // Exactly 5 s after the success an attempt is made and the candidate pointer is written again.
    soon.time = current.time + 5;
    icp->proximityDetection(*map, candidate, soon);
    ASSERT_NE(candidate, &sentinel);
    ASSERT_NE(candidate, nullptr);

    // The 30 key frames before the current one are excluded, clouds are required, distance is strict.
    map->keyFrame(1).pointCloud.reset();
    const struct {
        int excluded;
        float distance;
        int expected; // 0: none
    } cases[] = {{30, 3.0f, 2}, {38, 3.0f, 0}, {37, 3.0f, 2}, {30, 0.0f, 0}, {30, 0.12f, 2}, {30, 0.09f, 0},
        {0, 3.0f, 2}};
    for (const auto &c : cases) {
        parameters.slam.icpProximityExcludeRecent = c.excluded;
        parameters.slam.icpProximityMaxDistance = c.distance;
        // A fresh ICP per case, so the retry interval after an earlier success does not block the
        // attempt.
        auto fresh = ICP::create(parameters, *search);
        candidate = &sentinel;
        fresh->proximityDetection(*map, candidate, current);
        EXPECT_EQ(candidate ? candidate->id : 0, c.expected) << c.excluded << " " << c.distance;
    }
}

using IcpMessages = IcpFixture;

TEST_F(IcpMessages, ConfigurationContradictionsThrowThePartTexts) {
    addPlainKeyFrames(2, boxCloud());
    // Key frame 2's normals now cover only 10 points.
    map->keyFrame(2).pointCloud->normals.resize(10); // normals for some points only
    const struct {
        bool pointToPlane;
        float angle;
        const char *text;
    } cases[] = {{true, 0.78f, "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled"},
        {false, 0.78f, "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled"}};
    for (const auto &c : cases) {
        parameters.slam.icpPointToPlane = c.pointToPlane;
        parameters.slam.icpMaxCorrespondenceAngle = c.angle;
        auto icp = ICP::create(parameters, *search);
        EXPECT_THAT([&] { icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false); },
            ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(c.text)));
    }
    // Point to point without the angle filter does not need normals.
    parameters.slam.icpMaxCorrespondenceAngle = 0;
    // icpPointToPlane is still false from the last case, so with the angle at 0 no normals are
    // required.
    EXPECT_TRUE(ICP::create(parameters, *search)->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false).success);
}

TEST_F(IcpMessages, PartialNormalsAreEstimatedWhenEnabled) {
    addPlainKeyFrames(2, boxCloud());
    map->keyFrame(2).pointCloud->normals.resize(10);
    parameters.slam.pointCloudNormalsEnabled = true;
    auto icp = ICP::create(parameters, *search);
    // With estimation enabled, the partial normals no longer raise an error and compute succeeds.
    EXPECT_TRUE(icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, false).success);
}

TEST_F(IcpMessages, FourDofWithPointToPointWarnsAndUsesSix) {
    // The offset has roll, which only a 6-DoF registration removes.
    const std::vector<Eigen::Isometry3d> truth = {Eigen::Isometry3d::Identity(), Eigen::Isometry3d::Identity()};
    // The second stored pose is offset by small angles and 3 cm, while both true poses are the
    // identity.
    const std::vector<Eigen::Isometry3d> mapPoses = {truth[0], isometry(0.03, Eigen::Vector3d(0.03, 0, 0), 0.03)};
    addTrail(*map, truth, mapPoses, roomCloud());
    parameters.slam.icpPointToPlane = false;
    parameters.slam.icpMaxCorrespondenceAngle = 0;
    auto icp = ICP::create(parameters, *search);
    ::testing::internal::CaptureStderr();
    // The last argument asks for 4 DoF, which point to point refuses with the warning below before
    // running 6 DoF.
    const ICP::Result result = icp->compute(map->keyFrame(1), map->keyFrame(2), {}, 0.3f, 0.1f, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Murvex WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n");
    ASSERT_TRUE(result.success);
    const auto [translation, degrees] = poseError(Eigen::Isometry3d::Identity(), result.pose);
    EXPECT_LT(translation, 0.01);
    EXPECT_LT(degrees, 0.5);
}

TEST_F(IcpMessages, ApplyTransformationOrthogonalisesOrRefuses) {
    // Two points at distances 1 and 2 from the origin.
    registration::PointSet points = registration::makePointSet({{1, 0, 0}, {0, 2, 0}}, nullptr);
    // A quaternion of norm 1.2 gives a scaled, non-rigid matrix.
    const Pose scaled(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond(1.2 * std::cos(0.2), 0, 0, 1.2 * std::sin(0.2)));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ICP::applyTransformation(points, scaled));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Murvex WARN: ICP::applyTransformation(): transformation is not a valid rigid transformation! Projecting "
        "onto an orthogonal basis.\n");
    // After projection the transform is rigid: both points keep their original distances from the
    // translation (1, 0, 0).
    EXPECT_NEAR((points.features.col(0).head<3>() - Eigen::Vector3f(1, 0, 0)).norm(), 1.0f, 1e-5f);
    EXPECT_NEAR((points.features.col(1).head<3>() - Eigen::Vector3f(1, 0, 0)).norm(), 2.0f, 1e-5f);

    const registration::PointSet before = points;
    const Pose broken(Eigen::Vector3d(std::numeric_limits<double>::quiet_NaN(), 0, 0), Eigen::Quaterniond::Identity());
    ::testing::internal::CaptureStderr();
    // A NaN translation is refused, and the points are left exactly as before.
    EXPECT_FALSE(ICP::applyTransformation(points, broken));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
        ::testing::HasSubstr("Murvex WARN: ICP::applyTransformation() failed! Invalid transformation: "));
    EXPECT_EQ(points.features, before.features);
}

} // namespace
