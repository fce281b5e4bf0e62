/*
 * Exercises a map optimizer that turns a map, or a slice of it, into a least-squares problem over
 * key-frame poses, map points, cameras and intrinsics. It solves the problem with optimize and
 * writes the result back into the same map. Most tests build a synthetic map, choose a slice whose
 * fixed set and anchor key frame hold the gauge, optimize, and compare the result with the known
 * truth; evaluate exposes cost, residuals and Jacobian so tests can count terms and free columns.
 * The check methods report through a callback how each odometry link, reprojection or landmark
 * fitted in the last optimize, and these reports can outlast the map items they describe.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "synthetic_map.hpp"

namespace {

using slam::Map;
using slam::MapOptimizer;
using slam::MapSlice;

// Slice items pair a kind with an id; this one names a key frame.
MapSlice::Item sliceKeyFrame(int id) { return {MapSlice::kKeyFrame, id}; }

// Lists no items, only key frame 1 as fixed; the tests passing it expect the whole map to be
// optimized with that key frame held, which pins the global pose so results can be compared with
// truth.
MapSlice fixedFirstKeyFrame() {
    MapSlice slice;
    slice.fixed.insert(sliceKeyFrame(1));
    return slice;
}

// Asks evaluate for the residual vector alone, leaving the other outputs null, and returns its
// length; tests compare these row counts to see which terms a slice adds.
int problemResidualCount(MapOptimizer &optimizer, Map &map, const MapSlice *slice) {
    Eigen::VectorXd residuals;
    optimizer.evaluate(map, slice, nullptr, &residuals, nullptr, nullptr);
    return static_cast<int>(residuals.size());
}

// One bundle-adjustment variant; the flags feed the synthetic map options and the intrinsics
// switches below.
struct BundleAdjustmentCase {
    const char *name;
    bool stereoDepth;
    bool pinhole;
    bool freeIntrinsics;
};

// Mono observations (both cameras compared as image points), stereo observations with depth,
// and pixel key points of pinhole cameras with free intrinsics, the first camera starting with a
// 2 % focal-length error.
TEST(SlamMapOptimizerBundleAdjustment, ReachesTheNoiseLevelAndRecoversPoses) {
    const BundleAdjustmentCase cases[] = {
        {"mono", false, false, false},
        {"stereo depth", true, false, false},
        {"pinhole, free intrinsics", false, true, true},
        {"pinhole, stereo depth, free intrinsics", true, true, true},
    };
    for (const BundleAdjustmentCase &c : cases) {
        odometry::Parameters parameters;
        // Free intrinsics set both switches; the non-pinhole cases leave both off.
        parameters.slam.optimizeIntrinsics = c.freeIntrinsics;
        parameters.slam.optimizeAllIntrinsics = c.freeIntrinsics;
        auto map = Map::create();
        synthetic_map::Options options;
        options.stereoDepth = c.stereoDepth;
        options.pinhole = c.pinhole;
        // Only pinhole cases start with the 2 % focal-length error that the free intrinsics must
        // then remove.
        options.focalLengthError = c.pinhole ? 0.02 : 0;
        const synthetic_map::Truth truth = synthetic_map::build(*map, options);
        const MapSlice slice = fixedFirstKeyFrame();

        const double rmsBefore = synthetic_map::reprojectionRms(*map);
        const double positionBefore = synthetic_map::largestPositionError(*map, truth);
        // Backend 0 works with default parameters; the last test shows it refused once the
        // alternative-backend switch is on.
        auto optimizer = MapOptimizer::create(parameters, 0);
        EXPECT_EQ(optimizer->optimize(*map, &slice), MapOptimizer::kImproved) << c.name;
        const double rmsAfter = synthetic_map::reprojectionRms(*map);
        const double positionAfter = synthetic_map::largestPositionError(*map, truth);
        const double rotationAfter = synthetic_map::largestRotationError(*map, truth);
        // The first model parameter of camera 1 is read as the focal length; cases without a
        // pinhole print 0.
        const double focalLength = c.pinhole ? map->camera(1).model->parameters()[0] : 0;
        // Values are multiplied by 400, the focal length the pinhole cases must recover, to print
        // pixels, and by 1e3 and 180/π for millimetres and degrees.
        std::printf("%s: reprojection RMS %.3f px -> %.3f px (noise %.3f px); largest key-frame error %.1f mm -> "
                    "%.2f mm, %.4f deg; focal length %.2f\n",
            c.name, rmsBefore * 400, rmsAfter * 400, options.observationNoise * 400, positionBefore * 1e3,
            positionAfter * 1e3, rotationAfter * 180 / M_PI, focalLength);

        // The start must be at least ten times the noise, so reaching the noise level is real
        // work.
        EXPECT_GT(rmsBefore, 10 * options.observationNoise) << c.name;
        // Together with the next check the final RMS is boxed between 0.7 and 1.1 times the
        // observation noise.
        EXPECT_LT(rmsAfter, 1.1 * options.observationNoise) << c.name;
        EXPECT_GT(rmsAfter, 0.7 * options.observationNoise) << c.name; // not fitted beyond the noise
        // Free principal points trade against small rotations on this short path.
        EXPECT_LT(positionAfter, c.freeIntrinsics ? 0.01 : 0.001) << c.name;
        // Rotation error is in radians: 0.005 with free intrinsics, 0.0001 otherwise.
        EXPECT_LT(rotationAfter, c.freeIntrinsics ? 0.005 : 0.0001) << c.name;
        // 400 ± 1.5, from a start 2 % off, that is 8 away.
        if (c.freeIntrinsics) EXPECT_NEAR(focalLength, 400, 1.5) << c.name;
        // No case may leave a NaN in the map.
        EXPECT_FALSE(map->containsNaN());
    }
}

TEST(SlamMapOptimizerBundleAdjustment, FailedSolveOnNanAndEmptyMapDoNotAbort) {
    odometry::Parameters parameters;
    // Backend 1 needs no switch in create; the same optimizer handles both the empty map and the
    // NaN pose.
    auto optimizer = MapOptimizer::create(parameters, 1);
    auto empty = Map::create();
    // An empty map with no slice gives kNotImproved rather than kFailed or a crash.
    EXPECT_EQ(optimizer->optimize(*empty, nullptr), MapOptimizer::kNotImproved);

    auto map = Map::create();
    synthetic_map::build(*map, {});
    // A NaN in key frame 3's position makes the solve fail; optimize reports kFailed instead of
    // aborting.
    map->keyFrame(3).pose.position.x() = std::numeric_limits<double>::quiet_NaN();
    const MapSlice slice = fixedFirstKeyFrame();
    EXPECT_EQ(optimizer->optimize(*map, &slice), MapOptimizer::kFailed);
}

// Only key frames 1-3 and map points, no odometry terms, so that the anchor and fixed rules are
// all that hold the gauge. Slices list their items: a slice without items keeps no anchor.
class SlamMapOptimizerGauge : public ::testing::Test {
protected:
    // Parameters must be set before create, which reads them; wholeMap with no given slice lists
    // every camera, key frame and map point and resets the anchor to -1, so each test only adds
    // its fixed items and anchor.
    void SetUp() override {
        parameters.slam.disableOdometryTerms = true;
        synthetic_map::Options options;
        options.keyFrames = 3;
        synthetic_map::build(*map, options);
        optimizer = MapOptimizer::create(parameters, 0);
        slice.wholeMap(*map, nullptr);
    }

    odometry::Parameters parameters;
    std::unique_ptr<Map> map = Map::create();
    std::unique_ptr<MapOptimizer> optimizer;
    MapSlice slice;
};

// Key frame 1 fixed, key frame 2 anchor: the fixed pose must not change at all, the anchor keeps
// its position exactly while its orientation still moves, and key frame 3 is free.
TEST_F(SlamMapOptimizerGauge, FixedKeyFrameStaysAndAnchorKeepsItsPosition) {
    slice.fixed.insert(sliceKeyFrame(1));
    slice.anchorKeyFrame = 2;
    const slam::Pose first = map->keyFrame(1).pose;
    const slam::Pose anchor = map->keyFrame(2).pose;
    const slam::Pose third = map->keyFrame(3).pose;
    optimizer->optimize(*map, &slice);
    EXPECT_EQ(map->keyFrame(1).pose.position, first.position);
    EXPECT_EQ(map->keyFrame(1).pose.orientation.coeffs(), first.orientation.coeffs());
    EXPECT_EQ(map->keyFrame(2).pose.position, anchor.position);
    EXPECT_NE(map->keyFrame(2).pose.orientation.coeffs(), anchor.orientation.coeffs());
    EXPECT_NE(map->keyFrame(3).pose.position, third.position);
}

TEST_F(SlamMapOptimizerGauge, GaugeTermOnlyOnAnAnchorInTheSlice) {
    slice.fixed.insert(sliceKeyFrame(1));
    // Base count with key frame 1 fixed and the anchor left at -1 by wholeMap.
    const int base = problemResidualCount(*optimizer, *map, &slice);
    // anchor, expected extra residuals (the one-row gauge term)
    const std::vector<std::tuple<int, int>> cases = {{-1, 0}, {2, 1}, {1, 1}, {99, 0}};
    // -1 means no anchor and 99 names a key frame outside the slice, so neither adds a row; an
    // anchor that is also fixed still adds its one row.
    for (const auto &[anchor, extra] : cases) {
        slice.anchorKeyFrame = anchor;
        EXPECT_EQ(problemResidualCount(*optimizer, *map, &slice), base + extra) << anchor;
    }
    // The fixed anchor keeps both blocks constant: its columns are absent from the Jacobian.
    Eigen::MatrixXd jacobian;
    // Anchor on the fixed key frame 1: its pose contributes no columns at all.
    slice.anchorKeyFrame = 1;
    optimizer->evaluate(*map, &slice, &jacobian, nullptr, nullptr, nullptr);
    // Six columns for each free key frame (2 and 3) plus three per map point; cameras add none
    // under the default parameters.
    const int freeColumns = 2 * 6 + 3 * static_cast<int>(map->mapPointCount());
    EXPECT_EQ(jacobian.cols(), freeColumns);
    slice.fixed.clear();
    slice.anchorKeyFrame = 2;
    optimizer->evaluate(*map, &slice, &jacobian, nullptr, nullptr, nullptr);
    // No fixed items and anchor 2: all three key frames give 18 columns, and the anchor drops only
    // its 3 position columns, so the total is 3 above the previous one.
    EXPECT_EQ(jacobian.cols(), freeColumns + 6 - 3);
}

// A pose graph (no map points) with odometry links and two loop closures from key frame 10.
TEST(SlamMapOptimizerLoopClosure, WrongClosureIsSwitchedOffAndRightOneKept) {
    // With no map points the problem holds key-frame terms only.
    odometry::Parameters parameters;
    auto map = Map::create();
    synthetic_map::Options options;
    options.points = 0;
    options.positionNoise = 0.01;
    options.rotationNoise = 0.002;
    const synthetic_map::Truth truth = synthetic_map::build(*map, options);
    // Pose of key frame a expressed in key frame b: inverse of b's true pose composed with a's;
    // ids start at 1, so truth indices are id - 1.
    const auto truePoseOfAInB = [&](int a, int b) {
        return slam::Pose::compose(slam::Pose::inverse(truth.keyFramePoses[b - 1]), truth.keyFramePoses[a - 1]);
    };
    // linkUncertainty takes the orientation variance first and the position variance second, as
    // the information test below shows: here 1e-5 and 1e-3.
    const slam::Uncertainty closureUncertainty = synthetic_map::linkUncertainty(1e-5f, 1e-3f);
    slam::LoopClosure &right = map->addLoopClosure(10, 1);
    right.keyFrameA = 10;
    right.keyFrameB = 1;
    right.relativePose = truePoseOfAInB(10, 1);
    right.uncertainty = closureUncertainty;
    slam::LoopClosure &wrong = map->addLoopClosure(10, 5);
    wrong.keyFrameA = 10;
    wrong.keyFrameB = 5;
    wrong.relativePose = truePoseOfAInB(10, 5);
    // Shifts the second closure about 1.16 m from the truth; its switch weight has to turn it off.
    wrong.relativePose.position += Eigen::Vector3d(1.0, -0.5, 0.3);
    wrong.uncertainty = closureUncertainty;

    const MapSlice slice = fixedFirstKeyFrame();
    auto optimizer = MapOptimizer::create(parameters, 0);
    // Either kImproved or kNotImproved passes; only a failed solve is rejected.
    EXPECT_NE(optimizer->optimize(*map, &slice), MapOptimizer::kFailed);
    std::printf("switch weights: right closure %.4f, wrong closure %.4f\n", map->loopClosure(10, 1).weight,
        map->loopClosure(10, 5).weight);
    // Switch weights are written back into the map's loop closures: the right one stays near 1,
    // the wrong one drops below 0.1 without going negative.
    EXPECT_GT(map->loopClosure(10, 1).weight, 0.9);
    EXPECT_LT(map->loopClosure(10, 5).weight, 0.1);
    EXPECT_GE(map->loopClosure(10, 5).weight, 0.0);
    EXPECT_LT(synthetic_map::largestPositionError(*map, truth), 0.01);

    // Every link fits the odometry that made it.
    int links = 0;
    // The callback gets each link as (previous, id, valid); key frames 1 to 10 form a chain, so
    // every link joins consecutive ids and nine are reported.
    optimizer->checkOdometryLinks(*map, [&](int previous, int id, bool valid) {
        EXPECT_EQ(previous + 1, id);
        EXPECT_TRUE(valid) << id;
        ++links;
    });
    EXPECT_EQ(links, 9);
}

// A loop closure of a key frame with itself (a damaged map can hold one) constrains nothing: the
// problem is the one without it, and so is the solution.
TEST(SlamMapOptimizerLoopClosure, ClosureOfAKeyFrameWithItselfIsLeftOut) {
    // Both maps are built from the same options; only maps[0] gets the self closure.
    odometry::Parameters parameters;
    synthetic_map::Options options;
    options.keyFrames = 5;
    options.points = 0;
    options.positionNoise = 0.01;
    std::unique_ptr<Map> maps[2] = {Map::create(), Map::create()};
    for (auto &map : maps) synthetic_map::build(*map, options);
    // A closure from key frame 3 to itself with a 0.5 m offset that no pose can satisfy.
    slam::LoopClosure &self = maps[0]->addLoopClosure(3, 3);
    self.relativePose.position = Eigen::Vector3d(0.5, 0, 0);
    self.uncertainty = synthetic_map::linkUncertainty(1e-5f, 1e-3f);

    const MapSlice slice = fixedFirstKeyFrame();
    auto optimizer = MapOptimizer::create(parameters, 0);
    // stderr is captured across evaluate and the first optimize; the text looked for afterwards
    // must be written during them.
    testing::internal::CaptureStderr();
    // Equal residual counts mean the self closure adds no term.
    EXPECT_EQ(problemResidualCount(*optimizer, *maps[0], &slice), problemResidualCount(*optimizer, *maps[1], &slice));
    EXPECT_NE(optimizer->optimize(*maps[0], &slice), MapOptimizer::kFailed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("parameter block twice"), std::string::npos);
    EXPECT_NE(optimizer->optimize(*maps[1], &slice), MapOptimizer::kFailed);
    for (int id = 1; id <= options.keyFrames; ++id) {
        // Poses must agree to 1e-12, so the self closure had no effect on the solution.
        EXPECT_TRUE(maps[0]->keyFrame(id).pose.position.isApprox(maps[1]->keyFrame(id).pose.position, 1e-12)) << id;
    }
}

TEST(SlamMapOptimizerLinks, LinkThatDisagreesIsReportedAndReportsOutliveTheMap) {
    odometry::Parameters parameters;
    auto map = Map::create();
    synthetic_map::Options options;
    options.keyFrames = 4;
    options.points = 0;
    synthetic_map::build(*map, options);
    slam::OdometryLink &bad = map->odometryLink(2, 3);
    slam::Pose moved = bad.relativePose();
    moved.position.x() += 0.5;
    // The relative pose is read through an accessor, so the link is rebuilt from the shifted pose
    // and its own uncertainty.
    bad = slam::OdometryLink(moved, bad.uncertainty());
    // Key frames at their true poses and held there, so the bad link cannot be absorbed.
    MapSlice slice;
    slice.wholeMap(*map, nullptr);
    for (int id : {1, 2, 3, 4}) {
        // Each key frame is put on its VIO pose and fixed there, so only link 2→3 disagrees.
        map->keyFrame(id).pose = map->keyFrame(id).vioPose;
        slice.fixed.insert(sliceKeyFrame(id));
    }

    auto optimizer = MapOptimizer::create(parameters, 0);
    // The result is ignored; only the link checks this run leaves behind matter.
    optimizer->optimize(*map, &slice);
    std::vector<std::tuple<int, int, bool>> reports;
    const auto collect = [&](int previous, int id, bool valid) { reports.emplace_back(previous, id, valid); };
    // Reports come in link order, with only the shifted link invalid.
    optimizer->checkOdometryLinks(*map, collect);
    const std::vector<std::tuple<int, int, bool>> expected = {{1, 2, true}, {2, 3, false}, {3, 4, true}};
    EXPECT_EQ(reports, expected);

    // After the link is removed from the map the same three reports return, so they come from the
    // last optimize, not from the current map.
    map->removeOdometryLink(2, 3);
    reports.clear();
    optimizer->checkOdometryLinks(*map, collect);
    EXPECT_EQ(reports, expected);
    // The callback is still invoked as a std::function, so an empty one throws bad_function_call.
    EXPECT_THROW(optimizer->checkOdometryLinks(*map, nullptr), std::bad_function_call);
}

TEST_F(SlamMapOptimizerGauge, ItemListedTwiceCountsOnce) {
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residuals;
    // Cost, residuals and Jacobian of the whole-map slice serve as the reference.
    const double cost = optimizer->evaluate(*map, &slice, &jacobian, &residuals, nullptr, nullptr);
    MapSlice twice = slice;
    // Key frame 2 and the first map point are listed a second time; the problem must stay the
    // same, down to the cost.
    twice.items.push_back(sliceKeyFrame(2));
    twice.items.push_back({MapSlice::kMapPoint, map->mapPoints().begin()->id});
    Eigen::MatrixXd jacobianTwice;
    Eigen::VectorXd residualsTwice;
    EXPECT_DOUBLE_EQ(optimizer->evaluate(*map, &twice, &jacobianTwice, &residualsTwice, nullptr, nullptr), cost);
    EXPECT_EQ(residualsTwice.size(), residuals.size());
    EXPECT_EQ(jacobianTwice.cols(), jacobian.cols());
}

TEST_F(SlamMapOptimizerGauge, CamerasLeftOutOfTheSliceStayFixed) {
    parameters.slam.optimizeCameraPositions = true;
    parameters.slam.optimizeCameraOrientations = true;
    // Recreated because create reads the parameters, and the optimizer from SetUp was made without
    // the camera switches.
    optimizer = MapOptimizer::create(parameters, 0);
    // Moves camera 2 by 1 cm so that a free camera would be pulled and change.
    map->camera(2).pose.position.x() -= 0.01; // would move were it free
    const slam::Pose camera = map->camera(2).pose;
    MapSlice withoutCameras;
    // The same slice without any camera item.
    for (const MapSlice::Item &item : slice.items) {
        if (item.kind != MapSlice::kCamera) withoutCameras.items.push_back(item);
    }
    withoutCameras.fixed.insert(sliceKeyFrame(1));
    EXPECT_NE(optimizer->optimize(*map, &withoutCameras), MapOptimizer::kFailed);
    // A camera outside the slice stays exactly as it was even with camera optimization switched
    // on.
    EXPECT_EQ(map->camera(2).pose.position, camera.position);
    EXPECT_EQ(map->camera(2).pose.orientation.coeffs(), camera.orientation.coeffs());

    slice.fixed.insert(sliceKeyFrame(1));
    // With cameras listed, camera 2 does move.
    EXPECT_NE(optimizer->optimize(*map, &slice), MapOptimizer::kFailed);
    EXPECT_NE(map->camera(2).pose.position, camera.position);
}

// poseInformation takes an uncertainty and two scale factors and returns an upper triangular U
// whose UᵀU is the information matrix.
TEST(SlamPoseInformation, InformationIsTheInverseOfTheCovariance) {
    // position variance, orientation variance, a, b, expected position weight², orientation weight²
    const std::vector<std::array<double, 6>> cases = {
        {1e-4, 1e-6, 1, 1, 1e4, 1 / (std::sqrt(3.0) * 1e-6)},
        {4e-4, 1e-6, 1, 1, 2.5e3, 1 / (std::sqrt(3.0) * 1e-6)},
        {1e-4, 4e-6, 0.25, 0.1, 1e4 / 0.0625, 1 / (std::sqrt(3.0) * 4e-6 * 0.01)},
        {0, 0, 1, 1, 0, 0},
    };
    // Third case traced: position weight² is 1 / (1e-4 · 0.25²) = 1.6e5 and orientation weight² is
    // 1 / (√3 · 4e-6 · 0.1²); zero variances give zero, not infinity, and U stays finite.
    for (const auto &c : cases) {
        const Eigen::Matrix<float, 6, 6> u = slam::poseInformation(
            synthetic_map::linkUncertainty(float(c[1]), float(c[0])), float(c[2]), float(c[3]));
        const Eigen::Matrix<double, 6, 6> a = (u.transpose() * u).cast<double>();
        // The tolerance is 0.1 % relative plus 1e-9, so the zero case must come out as zero.
        EXPECT_NEAR(a(0, 0), c[4], 1e-3 * c[4] + 1e-9) << c[0];
        // Diagonal entries 0 and 2 are position rows, entry 4 an orientation row.
        EXPECT_NEAR(a(2, 2), c[4], 1e-3 * c[4] + 1e-9) << c[0];
        EXPECT_NEAR(a(4, 4), c[5], 1e-3 * c[5] + 1e-9) << c[1];
        EXPECT_TRUE(u.isUpperTriangular());
        EXPECT_TRUE(u.allFinite());
    }
    // Correlated position block: UᵀU is its inverse.
    slam::Uncertainty values = synthetic_map::linkUncertainty(1e-6f, 2e-4f);
    // The position covariance is a 3×3 block stored from offset 9; entries 10 and 13 are its
    // symmetric pair (1, 0) and (0, 1), set to 1e-4 against variances of 2e-4.
    values[9 + 1] = values[9 + 3] = 1e-4f;
    const Eigen::Matrix<float, 6, 6> u = slam::poseInformation(values, 1, 1);
    const Eigen::Matrix3f covariance = Eigen::Map<const Eigen::Matrix3f>(values.data() + 9);
    // With correlation the whole 3×3 block is checked, not single diagonal entries.
    EXPECT_TRUE(((u.transpose() * u).topLeftCorner<3, 3>() * covariance).isApprox(Eigen::Matrix3f::Identity(), 1e-3f));
}

TEST(SlamBearingTangentBasis, TakesTheBearingOntoTheAxis) {
    Eigen::Matrix3f rotation;
    float weight = 0;
    // Point (0, 0) with numbers 4 and 0.001: the bearing is already the axis, and the weight is
    // 1/4.
    slam::bearingTangentBasis({0, 0}, 4, 0.001, rotation, weight);
    EXPECT_TRUE(rotation.isIdentity());
    EXPECT_FLOAT_EQ(weight, 0.25f);
    // Point (1, 0) is bearing (1, 0, 1) normalized, 45 degrees off the axis, so the rotation turns
    // −45 degrees about y; the weight is 1/0.001, and in both calls it is one over the larger of
    // the two numbers.
    slam::bearingTangentBasis({1, 0}, 0.0001, 0.001, rotation, weight);
    const Eigen::Matrix3f expected = Eigen::AngleAxisf(-M_PI / 4, Eigen::Vector3f::UnitY()).toRotationMatrix();
    EXPECT_TRUE(rotation.isApprox(expected, 1e-6f));
    EXPECT_FLOAT_EQ(weight, 1000);
    EXPECT_TRUE((rotation * Eigen::Vector3f(1, 0, 1).normalized()).isApprox(Eigen::Vector3f::UnitZ(), 1e-6f));
}

// One fixed key frame and camera, fixed map points straight ahead, observations at chosen
// offsets; noise σ 0.5 makes the weight 2, so an offset (1, 1) costs ½ · 4 · 2 = 4.
class SlamMapOptimizerChecks : public ::testing::Test {
protected:
    void SetUp() override {
        // σ 0.5 gives weight 2 per coordinate.
        parameters.slam.reprojectionNoiseSigma = 0.5f;
        // Gravity prior off, so only reprojection terms remain.
        parameters.slam.gravityPriorSigma = 0;
        // The offsets chosen below are measured from a point straight ahead, which this model
        // projects to (0, 0).
        map->addCamera(1).model = slam::Camera::Model::create(0, nullptr, 0);
        map->addKeyFrame(1);
        slice.items.push_back({MapSlice::kCamera, 1});
        slice.items.push_back(sliceKeyFrame(1));
        // The key frame is fixed; with every map point fixed too nothing can move, so each
        // residual is just the chosen offset.
        slice.fixed.insert(sliceKeyFrame(1));
    }

    // Adds map point id at (0, 0, 1), one key point on camera 1 at (x, y), and lists the point in
    // the slice as fixed.
    void observe(int id, float x, float y) {
        map->addMapPoint(id).position = {0, 0, 1};
        map->addObservation(1, id).keyPoints.push_back({1, x, y});
        slice.items.push_back({MapSlice::kMapPoint, id});
        slice.fixed.insert({MapSlice::kMapPoint, id});
    }

    odometry::Parameters parameters;
    std::unique_ptr<Map> map = Map::create();
    MapSlice slice;
};

TEST_F(SlamMapOptimizerChecks, OutlierBoundaryAndRemovedObservations) {
    observe(1, 1, 1);       // cost 4.0: at the limit, kept
    observe(2, 1, 1.0003f); // cost just above 4: removed
    observe(3, 0.1f, 0);    // clearly kept
    auto optimizer = MapOptimizer::create(parameters, 0);
    // The checks below read the costs left by this run.
    optimizer->optimize(*map, &slice);
    std::vector<std::pair<int, bool>> reports;
    // The callback receives key frame, map point, camera and outlier flag for each observation.
    optimizer->checkReprojectionErrors(*map, [&](int kf, int mp, int camera, bool outlier) {
        EXPECT_EQ(kf, 1);
        EXPECT_EQ(camera, 1);
        reports.emplace_back(mp, outlier);
    });
    // Observation 2 costs ½ · 4 · (1 + 1.0003²) ≈ 4.0012, above the limit of 4; observation 3
    // costs ½ · 4 · 0.01 = 0.02.
    EXPECT_EQ(reports, (std::vector<std::pair<int, bool>>{{1, false}, {2, true}, {3, false}}));

    // Unlike odometry links, a removed observation is no longer reported.
    map->removeObservation(1, 2);
    reports.clear();
    optimizer->checkReprojectionErrors(*map, [&](int, int mp, int, bool outlier) { reports.emplace_back(mp, outlier); });
    EXPECT_EQ(reports, (std::vector<std::pair<int, bool>>{{1, false}, {3, false}}));
    // A null callback throws bad_function_call.
    EXPECT_THROW(optimizer->checkReprojectionErrors(*map, nullptr), std::bad_function_call);
}

TEST_F(SlamMapOptimizerChecks, LandmarkCornersUseTheCostItself) {
    // Set before create, which reads it.
    parameters.slam.useLandmarks = true;
    slam::Landmark &landmark = map->addLandmark(7);
    // Both landmark corners sit straight ahead at (0, 0, 1).
    landmark.corners = {{0, 0, 1}, {0, 0, 1}};
    slam::LandmarkObservation &near = map->addLandmarkObservation(1, 7);
    near.cameraId = 1;
    near.corners = {{1, 1}, {1, 1}}; // cost 4 each: outlier only above t² = 4
    auto optimizer = MapOptimizer::create(parameters, 0);
    optimizer->optimize(*map, &slice);
    std::vector<std::pair<int, bool>> reports;
    const auto collect = [&](int kf, int id, bool outlier) {
        EXPECT_EQ(kf, 1);
        reports.emplace_back(id, outlier);
    };
    // One report per landmark observation, not per corner.
    optimizer->checkLandmarkErrors(*map, collect);
    EXPECT_EQ(reports, (std::vector<std::pair<int, bool>>{{7, false}}));

    // Only the second corner now costs just above 4, and that is enough to flag the whole
    // observation.
    map->landmarkObservation(1, 7).corners[1] = {1, 1.0003f};
    // Optimizing again refreshes the stored errors that the check reports.
    optimizer->optimize(*map, &slice);
    reports.clear();
    optimizer->checkLandmarkErrors(*map, collect);
    EXPECT_EQ(reports, (std::vector<std::pair<int, bool>>{{7, true}}));

    map->landmarkObservation(1, 7).corners.push_back({0, 0}); // more corners than the landmark has
    // Three observed corners against two on the landmark make optimize throw out_of_range.
    EXPECT_THROW(optimizer->optimize(*map, &slice), std::out_of_range);
}

// A single free key frame away from its priors.
class SlamMapOptimizerPriors : public ::testing::Test {
protected:
    void SetUp() override {
        // Gravity prior off, so only the pose priors act.
        parameters.slam.gravityPriorSigma = 0;
        map->addCamera(1).model = slam::Camera::Model::create(0, nullptr, 0);
        slam::KeyFrame &kf = map->addKeyFrame(1);
        kf.vioPose.position = {1, 2, 3};
        // The VIO pose differs from the default pose, and from the prior, in both position and
        // orientation.
        kf.vioPose.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 0).normalized()));
        kf.vioPriorEnabled = true;
        slam::Prior::Payload payload;
        payload.position = {-1, -2, -3};
        payload.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
        payload.orientation = {0, 0, 0, 1};
        payload.orientationCovariance = Eigen::Matrix3d::Identity() * 1e-4;
        // A prior built from a payload; it pulls toward position (-1, -2, -3).
        map->addPrior(1) = slam::Prior(payload);
    }

    // A new optimizer on each call so that parameter changes made by the test take effect; a null
    // slice optimizes the whole map, where key frame 1 is free.
    slam::Pose optimized() {
        auto optimizer = MapOptimizer::create(parameters, 0);
        optimizer->optimize(*map, nullptr);
        return map->keyFrame(1).pose;
    }

    odometry::Parameters parameters;
    std::unique_ptr<Map> map = Map::create();
};

// With default parameters the VIO prior acts and the pose prior does not, so the key frame lands
// on its VIO pose.
TEST_F(SlamMapOptimizerPriors, VioPriorPullsToTheVioPose) {
    const slam::Pose pose = optimized();
    EXPECT_TRUE(pose.position.isApprox(Eigen::Vector3d(1, 2, 3), 1e-6));
    EXPECT_LT(pose.orientation.angularDistance(map->keyFrame(1).vioPose.orientation), 1e-6);
}

TEST_F(SlamMapOptimizerPriors, VioPriorNeedsItsFlagAndOdometryTerms) {
    // Removes the pose prior so that only the VIO prior could act.
    map->removePriors(1);
    for (int step = 0; step < 2; ++step) {
        // Step 0 turns the flag off; step 1 turns it on but disables odometry terms. Both leave
        // the reset pose at the origin.
        if (step == 0) map->keyFrame(1).vioPriorEnabled = false;
        if (step == 1) {
            map->keyFrame(1).vioPriorEnabled = true;
            parameters.slam.disableOdometryTerms = true;
        }
        // Reset so that any movement can only come from the prior.
        map->keyFrame(1).pose = slam::Pose();
        EXPECT_TRUE(optimized().position.isZero()) << step;
    }
}

TEST_F(SlamMapOptimizerPriors, PosePriorTakesOverAndDisablesTheVioPriorWithAWarning) {
    // Turning on the pose prior makes create print a warning and switch the VIO prior off.
    parameters.slam.useAbsolutePosePrior = true;
    testing::internal::CaptureStderr();
    auto optimizer = MapOptimizer::create(parameters, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n");
    optimizer->optimize(*map, nullptr);
    // Now the pose prior decides the position.
    EXPECT_TRUE(map->keyFrame(1).pose.position.isApprox(Eigen::Vector3d(-1, -2, -3), 1e-6));

    // Horizontal only: x and y are pulled to (-1, -2), while z, reset to 0, has nothing pulling it
    // and stays exactly 0.
    parameters.slam.posePriorHorizontalOnly = true;
    map->keyFrame(1).pose = slam::Pose();
    const slam::Pose pose = optimized();
    EXPECT_TRUE(pose.position.head<2>().isApprox(Eigen::Vector2d(-1, -2), 1e-6));
    EXPECT_EQ(pose.position.z(), 0);
}

TEST_F(SlamMapOptimizerPriors, PosePriorSkippedWithoutItsSwitchAndUnknownKindsRefused) {
    // The pose prior switch is off by default and the VIO prior is now off too, so the pose stays
    // at the origin.
    parameters.slam.useVioAbsolutePrior = false;
    EXPECT_TRUE(optimized().position.isZero());
    // addPrior without a payload leaves kind 0, which optimize refuses with invalid_argument
    // naming the kind.
    map->addPrior(1); // kind 0
    try {
        optimized();
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "unsupported 0");
    }
}

TEST_F(SlamMapOptimizerPriors, GravityPriorMatchesTheVioTilt) {
    // Only the gravity prior, with σ 0.01, acts now.
    parameters.slam.useVioAbsolutePrior = false;
    parameters.slam.gravityPriorSigma = 0.01f;
    const slam::Pose pose = optimized();
    // The up axis as seen in the key frame must match the one seen in the VIO pose.
    const Eigen::Vector3d up = pose.orientation.inverse() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d vioUp = map->keyFrame(1).vioPose.orientation.inverse() * Eigen::Vector3d::UnitZ();
    EXPECT_LT((up - vioUp).norm(), 1e-6);
    EXPECT_GT(vioUp.z(), 0.9); // and the tilt is there to match: (0, 0, 1) would not
    EXPECT_GT((vioUp - Eigen::Vector3d::UnitZ()).norm(), 0.1);
}

TEST(SlamMapOptimizerCreate, UnsupportedBackendsThrow) {
    odometry::Parameters parameters;
    // Backends 5 and -1 are refused, with the number in the message.
    for (const auto &[backend, text] : {std::pair<int, std::string>{5, "built without support 5"}, {-1, "built without support -1"}}) {
        try {
            MapOptimizer::create(parameters, backend);
            FAIL() << backend;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(e.what(), text);
        }
    }
    // With the alternative-backend switch on, backend 0 is refused while 1 is accepted and
    // reported by backend().
    parameters.slam.optimizerAlternativeBackend = true;
    EXPECT_THROW(MapOptimizer::create(parameters, 0), std::invalid_argument);
    EXPECT_EQ(MapOptimizer::create(parameters, 1)->backend(), 1);
}

} // namespace
