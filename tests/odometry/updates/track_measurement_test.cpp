// Observation cameras from the filter's trail, the stacked track measurement and its Jacobian
// against central differences, and the in-front test.

#include <vector>

#include <gtest/gtest.h>

#include "odometry/updates/track_measurement.hpp"
#include "odometry/updates/track_triangulation.hpp"
#include "support/track_scene.hpp"

namespace {

using odometry::ObservationCamera;
using odometry::ObservationKey;
using test_support::TrackScene;

// Central-difference step, used here for the time-shift column.
constexpr double kStep = 1e-6;

// Entry-wise: |analytic − numeric| within 1e-6 of the larger of the two columns' scale.
void expectClose(const Eigen::VectorXd &analytic, const Eigen::VectorXd &numeric, const std::string &what) {
    // The tolerance scales with the larger column norm, with a floor of 1e-3. So columns that are
    // almost zero are compared to an absolute 1e-9.
    const double scale = std::max({analytic.norm(), numeric.norm(), 1e-3});
    EXPECT_LE((analytic - numeric).norm(), 1e-6 * scale) << what << "\nanalytic " << analytic.transpose()
                                                         << "\nnumeric  " << numeric.transpose();
}

TEST(ObservationCameras, PoseFromTrailAndImuToCamera) {
    TrackScene scene;
    // Keys are {frameIndex, cameraIndex}. Trail slot is frameIndex − 1, so frame 0 maps to slot
    // −1, the frame in progress.
    const std::vector<ObservationKey> keys = {{0, 0}, {3, 1}, {7, 0}};
    const std::vector<ObservationCamera> cameras = scene.cameras(keys);
    ASSERT_EQ(cameras.size(), 3u);
    const Eigen::Vector3d X(0.4, -0.3, 5.0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // World to camera: C [R(q), −R(q) p; 0 1] with R(q) world to IMU.
        const int slot = keys[i].frameIndex - 1;
        const Eigen::Vector4d q = scene.filter->getTrailOrientation(slot);
        const Eigen::Matrix3d R = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
        Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
        worldToImu.topLeftCorner<3, 3>() = R;
        worldToImu.block<3, 1>(0, 3) = -R * scene.filter->getTrailPosition(slot);
        const Eigen::Matrix4d worldToCamera = scene.frames.frames[static_cast<std::size_t>(keys[i].cameraIndex)]->getCameraPose() * worldToImu;
        const Eigen::Vector3d expected = (worldToCamera * X.homogeneous()).head<3>();
        // A camera's rotation maps camera directions to world, so its transpose brings the world
        // offset from the centre into the camera frame.
        EXPECT_TRUE((cameras[i].rotation.transpose() * (X - cameras[i].centre)).isApprox(expected, 1e-12)) << i;
        EXPECT_FALSE(cameras[i].hasStereoPoint);

        Eigen::Vector3d centre;
        Eigen::Matrix3d W;
        // The single-key call must give the same centre, with W already transposed to
        // world-to-camera.
        odometry::observationCameraPose(*scene.filter, scene.frames, keys[i], centre, W);
        EXPECT_TRUE(centre.isApprox(cameras[i].centre, 1e-14));
        EXPECT_TRUE(W.isApprox(cameras[i].rotation.transpose(), 1e-14));

        // Rotation derivatives by the raw quaternion components.
        for (int j = 0; j < 4; ++j) {
            // Differentiates the nine rotation entries, column-major, by one raw quaternion
            // component of this slot, and compares them with the stored analytic derivative.
            const Eigen::VectorXd numeric = scene.byEntry(scene.layout().orientationIndex(slot) + j, [&] {
                return Eigen::Map<const Eigen::VectorXd>(scene.cameras({keys[i]})[0].rotation.data(), 9).eval();
            });
            const auto &analytic = cameras[i].rotationDerivatives[static_cast<std::size_t>(j)];
            EXPECT_LE((Eigen::Map<const Eigen::VectorXd>(analytic.data(), 9) - numeric).norm(), 1e-8);
        }
    }
    std::vector<ObservationCamera> out(5);
    // A key with camera index 2 must throw out_of_range instead of writing into out.
    EXPECT_THROW(odometry::computeObservationCameras(*scene.filter, scene.frames, {{1, 2}}, out), std::out_of_range);
}

// Predictions of `keys` for the current state; the point from `pointOf`, minus shift·v as the
// measurement model has it.
template <class PointOf>
Eigen::VectorXd predictions(TrackScene &scene, const std::vector<ObservationKey> &keys, PointOf pointOf,
    const std::vector<Eigen::Vector2d> &velocities, double shift) {
    const auto cameras = scene.cameras(keys);
    const Eigen::Vector3d X = pointOf(cameras, shift);
    // For p = (0.5, 0.2, 2), shift 0.01 and v = (0.3, −0.1), the entry is (0.25 − 0.003, 0.1 +
    // 0.001) = (0.247, 0.101).
    Eigen::VectorXd out(2 * keys.size());
    for (std::size_t t = 0; t < keys.size(); ++t) {
        const Eigen::Vector3d p = cameras[t].rotation.transpose() * (X - cameras[t].centre);
        out.segment<2>(2 * static_cast<Eigen::Index>(t)) = p.head<2>() / p.z() - shift * velocities[t];
    }
    return out;
}

// H against central differences by the trail positions, the tangent turns of the trail
// orientations, and `extra` state columns (time shift or state point).
template <class PointOf>
void checkJacobian(TrackScene &scene, const std::vector<ObservationKey> &keys, const Eigen::MatrixXd &H,
    PointOf pointOf, const std::vector<Eigen::Vector2d> &velocities, const std::vector<int> &pointColumns, bool timeShift) {
    std::vector<int> slots;
    // Distinct trail slots, in the order keys first reach them, so each slot's columns are checked
    // once.
    for (const auto &key : keys) {
        if (std::find(slots.begin(), slots.end(), key.frameIndex - 1) == slots.end()) slots.push_back(key.frameIndex - 1);
    }
    // The shift defaults to 0, so byEntry and byTurn can call f with no arguments.
    auto f = [&](double shift = 0) { return predictions(scene, keys, pointOf, velocities, shift); };
    for (int slot : slots) {
        for (int k = 0; k < 3; ++k) {
            const int column = scene.layout().positionIndex(slot) + k;
            expectClose(H.col(column), scene.byEntry(column, f), "position of slot " + std::to_string(slot));
            // Orientation columns are four quaternion components. Multiplying them by
            // turnDirection(slot, k) gives the derivative along a small turn about axis k, which
            // byTurn measures numerically.
            expectClose(H.middleCols<4>(scene.layout().orientationIndex(slot)) * scene.turnDirection(slot, k),
                scene.byTurn(slot, k, f), "turn of slot " + std::to_string(slot));
        }
    }
    for (int column : pointColumns) expectClose(H.col(column), scene.byEntry(column, f), "state point");
    if (timeShift) {
        const int column = scene.layout().index(odometry::EkfVariable::SFT);
        // The time shift enters only through shift·v and the point, so it is differenced directly
        // by ±kStep.
        expectClose(H.col(column), (f(kStep) - f(-kStep)) / (2 * kStep), "time shift");
    }
}

TEST(StackTrackMeasurement, StatePointJacobianMatchesCentralDifferences) {
    // Four keys give 8 rows. Without compactColumns, H spans the whole state.
    TrackScene scene(1);
    scene.filter->setStatePoint(0, Eigen::Vector3d(0.3, -0.2, 4.0));
    const std::vector<ObservationKey> keys = {{0, 0}, {2, 0}, {2, 1}, {5, 1}};
    const auto cameras = scene.cameras(keys);
    // The point is the state point itself. The remaining fields are empty or zero.
    const odometry::TriangulationResult point{scene.filter->getStatePoint(0), {}, {}, Eigen::Vector3d::Zero()};
    const std::vector<Eigen::Vector2d> velocities(keys.size(), Eigen::Vector2d(0.3, -0.1));
    odometry::TrackMeasurementRequest request = scene.measurementRequest(point, velocities, cameras, keys);
    request.statePointIndex = scene.filter->getStatePointIndex(0);
    Eigen::MatrixXd H;
    Eigen::VectorXd prediction;
    ASSERT_EQ(odometry::stackTrackMeasurement(request, H, prediction, scene.layout()), 0);
    ASSERT_EQ(H.rows(), 8);
    ASSERT_EQ(H.cols(), scene.filter->getStateSize());
    const int s = request.statePointIndex;
    // The state point depends on neither the cameras nor the shift, so both arguments are ignored.
    auto statePoint = [&](const std::vector<ObservationCamera> &, double) { return scene.filter->getStatePoint(0); };
    EXPECT_TRUE(prediction.isApprox(predictions(scene, keys, statePoint, velocities, 0), 1e-14));
    checkJacobian(scene, keys, H, statePoint, velocities, {s, s + 1, s + 2}, false);
    EXPECT_TRUE(H.col(scene.layout().index(odometry::EkfVariable::SFT)).isZero(0.0)) << "untriangulated: no time shift";

    request.compactColumns = true;
    // With compactColumns, H is cut after the last column used, here the state point's third
    // column.
    ASSERT_EQ(odometry::stackTrackMeasurement(request, H, prediction, scene.layout()), 0);
    EXPECT_EQ(H.cols(), s + 3);
}

TEST(StackTrackMeasurement, TriangulatedPointJacobianChainsThroughTheTriangulation) {
    TrackScene scene;
    const std::vector<ObservationKey> keys = test_support::trackKeys(10, false);
    const Eigen::Vector3d truth(0.3, -0.2, 5.0);
    const std::vector<Eigen::Vector2d> observed = test_support::observe(scene.cameras(keys), truth, 0.5 / 400);
    std::vector<Eigen::Vector2d> velocities;
    for (std::size_t i = 0; i < keys.size(); ++i) velocities.emplace_back(0.2 - 0.03 * i, 0.1);

    odometry::TrackTriangulator triangulator(scene.parameters);
    // Re-triangulates from observations moved by +shift·v. The prediction then subtracts shift·v,
    // so the time shift reaches H through the triangulated point.
    auto triangulate = [&](const std::vector<ObservationCamera> &cameras, double shift, odometry::TriangulationResult &result) {
        std::vector<Eigen::Vector2d> coordinates;
        for (std::size_t i = 0; i < observed.size(); ++i) coordinates.push_back(observed[i] + shift * velocities[i]);
        odometry::TriangulationRequest request{keys, &coordinates, &velocities, &cameras, 0, false, true, true};
        return triangulator.triangulate(request, result, nullptr);
    };
    const auto cameras = scene.cameras(keys);
    odometry::TriangulationResult track;
    ASSERT_EQ(triangulate(cameras, 0, track), 0);

    odometry::TrackMeasurementRequest request = scene.measurementRequest(track, velocities, cameras, keys);
    request.compactColumns = true;
    Eigen::MatrixXd H;
    Eigen::VectorXd prediction;
    ASSERT_EQ(odometry::stackTrackMeasurement(request, H, prediction, scene.layout()), 0);
    // The oldest key is frame 9, trail slot 8.
    EXPECT_EQ(H.cols(), scene.layout().orientationIndex(8) + 4);
    auto pointOf = [&](const std::vector<ObservationCamera> &c, double shift) {
        odometry::TriangulationResult result;
        // Every perturbed re-triangulation must succeed. Otherwise its point would corrupt the
        // numeric column.
        EXPECT_EQ(triangulate(c, shift, result), 0);
        return result.point;
    };
    checkJacobian(scene, keys, H, pointOf, velocities, {}, true);
}

TEST(StackTrackMeasurement, DepthZeroAndBehind) {
    TrackScene scene;
    const std::vector<ObservationKey> keys = {{1, 0}, {0, 0}};
    const auto cameras = scene.cameras(keys);
    const std::vector<Eigen::Vector2d> velocities(2, Eigen::Vector2d::Zero());
    odometry::TriangulationResult point;
    odometry::TrackMeasurementRequest request = scene.measurementRequest(point, velocities, cameras, keys);
    request.compactColumns = true;
    Eigen::MatrixXd H;
    Eigen::VectorXd prediction;

    // In the image plane of the first camera (depth exactly 0): nothing written.
    std::vector<ObservationCamera> inLine(2);
    inLine[1].centre = Eigen::Vector3d(0, 0, 2);
    request.cameras = &inLine;
    point.point = Eigen::Vector3d(1, 0.5, 0);
    // The point has depth exactly 0 in the first camera, so nothing is stacked. The return of 1
    // here is one more than the index of the failing observation.
    EXPECT_EQ(odometry::stackTrackMeasurement(request, H, prediction, scene.layout()), 1);
    EXPECT_TRUE(H.isZero(0.0));
    EXPECT_TRUE(prediction.isZero(0.0));
    // The in-front test accepts depth 0 even though the stacking refuses it.
    EXPECT_FALSE(odometry::pointBehindCameras(point.point, {inLine[0]})) << "depth 0 counts as in front";

    // In front of the first camera, behind the second: the first rows stay.
    point.point = Eigen::Vector3d(0.1, 0, 1);
    EXPECT_TRUE(odometry::pointBehindCameras(point.point, inLine));
    EXPECT_FALSE(odometry::pointBehindCameras(point.point, {inLine[0]}));
    // The second observation fails and returns 2. The first observation's rows are kept, with
    // prediction x/z = 0.1/1 and zero velocity, and the second's rows are zeroed.
    EXPECT_EQ(odometry::stackTrackMeasurement(request, H, prediction, scene.layout()), 2);
    EXPECT_NEAR(prediction(0), 0.1, 1e-15);
    EXPECT_FALSE(H.topRows<2>().isZero(0.0));
    EXPECT_TRUE(H.bottomRows<2>().isZero(0.0));

    // A track seen only in the frame in progress ends at the current pose's ORI block.
    point.point = cameras[1].centre + 2.0 * cameras[1].rotation.col(2);
    const std::vector<ObservationKey> current = {{0, 0}, {0, 1}};
    const auto currentCameras = scene.cameras(current);
    request.cameras = &currentCameras;
    request.observations = &current;
    ASSERT_EQ(odometry::stackTrackMeasurement(request, H, prediction, scene.layout()), 0);
    EXPECT_EQ(H.cols(), scene.layout().index(odometry::EkfVariable::ORI) + 4);
}

TEST(WorldPointFromInverseDepth, RoundTrip) {
    TrackScene scene;
    const auto camera = scene.cameras({{2, 1}})[0];
    const Eigen::Vector3d X(0.2, 0.1, 3.0);
    Eigen::Matrix3d J;
    // inverseDepth takes a camera-frame point, and worldPointFromInverseDepth must return the
    // original world point within 1e-14.
    const Eigen::Vector3d u = odometry::inverseDepth(camera.rotation.transpose() * (X - camera.centre), J);
    EXPECT_TRUE(odometry::worldPointFromInverseDepth(u, camera).isApprox(X, 1e-14));
}

} // namespace
