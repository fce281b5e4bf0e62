#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <murvex/camera.hpp>
#include <murvex/frame_input.hpp>
#include <murvex/types.hpp>

#include "api/camera_impl.hpp"
#include "api/conversions.hpp"
#include "api/feature_conversion.hpp"
#include "api/output.hpp"
#include "support/sdk_fixtures.hpp"
#include "support/test_cameras.hpp"

namespace {

using murvex::Matrix3d;
using murvex::Matrix4d;
using murvex::Pose;
using murvex::Quaternion;

constexpr double kHalfSqrt2 = 0.7071067811865476;

void expectMatrixNear(const Matrix4d &actual, const Matrix4d &expected, double tolerance) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(actual[r][c], expected[r][c], tolerance) << "(" << r << ", " << c << ")";
        }
    }
}

// q and -q are the same rotation.
void expectSameRotation(const Quaternion &a, const Quaternion &b) {
    const double dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    EXPECT_NEAR(std::abs(dot), 1.0, 1e-12);
}

Quaternion unit(double x, double y, double z, double w) {
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    return {x / n, y / n, z / n, w / n};
}

TEST(Pose, MatrixRoundTripKeepsPoseAndTime) {
    // Rotations with every branch of the matrix-to-quaternion conversion (positive trace and
    // each diagonal pivot), and a half turn where the trace is -1.
    const std::vector<Quaternion> orientations = {
        {0, 0, 0, 1}, unit(0.1, -0.2, 0.3, 0.9), unit(0.9, 0.1, -0.2, 0.1),
        unit(-0.1, 0.95, 0.2, 0.05), unit(0.2, 0.1, -0.97, 0.02), {0, 0, 1, 0}};
    for (const Quaternion &q : orientations) {
        SCOPED_TRACE(::testing::Message() << q.x << " " << q.y << " " << q.z << " " << q.w);
        const Pose pose{3.25, {1.5, -2, 0.25}, q};
        const Pose back = Pose::fromMatrix(7.5, pose.asMatrix());
        EXPECT_EQ(back.time, 7.5);
        EXPECT_NEAR(back.position.x, 1.5, 1e-15);
        EXPECT_NEAR(back.position.y, -2, 1e-15);
        EXPECT_NEAR(back.position.z, 0.25, 1e-15);
        expectSameRotation(back.orientation, q);
        expectMatrixNear(Pose::fromMatrix(0, pose.asMatrix()).asMatrix(), pose.asMatrix(), 1e-12);
    }
}

TEST(Pose, MatrixExamples) {
    const Pose pose{0, {1, 2, 3}, {0, 0, 0, 1}};
    const Matrix4d expected = {{{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}};
    EXPECT_EQ(pose.asMatrix(), expected);
    const murvex::CameraPose cameraPose{pose, nullptr};
    EXPECT_EQ(cameraPose.getCameraToWorldMatrix(), expected);
    const Matrix4d inverse = cameraPose.getWorldToCameraMatrix();
    EXPECT_EQ(inverse[0][3], -1);
    EXPECT_EQ(inverse[1][3], -2);
    EXPECT_EQ(inverse[2][3], -3);
    EXPECT_EQ(inverse[3][3], 1);
    EXPECT_EQ(cameraPose.getPosition().z, 3);

    // No normalisation: a quaternion of length 2 scales the rotation block by 4.
    const Matrix4d scaled = Pose{0, {0, 0, 0}, {0, 0, 0, 2}}.asMatrix();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scaled[i][i], 4);
    EXPECT_EQ(scaled[0][1], 0);

    // The last row of the input is not read.
    Matrix4d skewedRow = expected;
    skewedRow[3] = {5, 6, 7, 8};
    EXPECT_EQ(Pose::fromMatrix(0, skewedRow).asMatrix(), expected);
}

TEST(Conversions, RowMajorPublicColumnMajorInternal) {
    Eigen::Matrix4d m;
    for (int i = 0; i < 16; ++i) m(i / 4, i % 4) = i; // row r, column c holds 4r + c
    const Matrix4d rows = api::toArray4x4(m);
    EXPECT_EQ(rows[0][3], 3);
    EXPECT_EQ(rows[3][0], 12);
    EXPECT_EQ(api::fromArray4x4(rows), m);
    const Eigen::Matrix3d m3 = m.topLeftCorner<3, 3>();
    EXPECT_EQ(api::toArray3x3(m3)[1][2], 6);
    EXPECT_EQ(api::fromArray3x3(api::toArray3x3(m3)), m3);
    EXPECT_EQ(api::copyVector3d(api::copyVector3d(Eigen::Vector3d(1, 2, 3))), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(api::copyVector3f(murvex::Vector3f{4, 5, 6}), Eigen::Vector3f(4, 5, 6));
    const auto pixel = api::copyPixel(std::pair<float, float>(1.5f, 2.5f));
    EXPECT_EQ(pixel.x, 1.5f);
    EXPECT_EQ(api::copyPixel(pixel).second, 2.5f);
}

// Internal quaternions are (w, x, y, z) and rotate world into the local frame; public ones are
// (x, y, z, w) and rotate local into world.
TEST(Conversions, QuaternionConventionsWorkedExample) {
    // The IMU yawed +90 degrees: its x axis points along world y. Local-to-world that is
    // (w, x, y, z) = (cos 45, 0, 0, sin 45); the filter stores the world-to-local conjugate.
    const Eigen::Vector4d worldToImu(kHalfSqrt2, 0, 0, -kHalfSqrt2);

    // Plain reordering changes no sign.
    const Quaternion reordered = api::toPublicQuaternion(worldToImu);
    EXPECT_EQ(reordered.z, -kHalfSqrt2);
    EXPECT_EQ(reordered.w, kHalfSqrt2);
    EXPECT_EQ(api::fromPublicQuaternion(reordered), worldToImu);

    // A public pose conjugates: (x, y, z, w) = (0, 0, sin 45, cos 45).
    const Pose pose = api::makePublicPose(2.0, Eigen::Vector3d(1, 2, 3), worldToImu);
    EXPECT_EQ(pose.time, 2.0);
    EXPECT_EQ(pose.position.y, 2);
    EXPECT_EQ(pose.orientation.x, 0);
    EXPECT_EQ(pose.orientation.y, 0);
    EXPECT_EQ(pose.orientation.z, kHalfSqrt2);
    EXPECT_EQ(pose.orientation.w, kHalfSqrt2);

    // Its matrix takes the local x axis to world y, the local y axis to world -x.
    const Matrix4d m = pose.asMatrix();
    EXPECT_NEAR(m[0][0], 0, 1e-15);
    EXPECT_NEAR(m[1][0], 1, 1e-15);
    EXPECT_NEAR(m[0][1], -1, 1e-15);
    EXPECT_NEAR(m[1][1], 0, 1e-15);

    // The internal quaternion's own rotation goes the other way (world to IMU).
    const Eigen::Matrix3d worldToImuRotation = api::quaternionToRotation(worldToImu);
    EXPECT_TRUE(worldToImuRotation.transpose().isApprox(api::fromArray4x4(m).topLeftCorner<3, 3>()));
}

using test_support::sdkPinhole;

TEST(Camera, OpenGLProjectionExample) {
    const Matrix4d gl = sdkPinhole()->getProjectionMatrixOpenGL(0.1, 100);
    const Matrix4d expected = {{{1.5625, 0, 0, 0}, {0, -500.0 / 240, 0, 0},
        {0, 0, 100.1 / 99.9, -20.0 / 99.9}, {0, 0, 1, 0}}};
    expectMatrixNear(gl, expected, 1e-12);
    EXPECT_NEAR(gl[1][1], -2.0833333333, 1e-9);
    EXPECT_NEAR(gl[2][2], 1.002002002, 1e-9);
    EXPECT_NEAR(gl[2][3], -0.2002002002, 1e-9);

    // Clip depth -1 at the near plane and +1 at the far plane; pixel (0, 0) at the top left of
    // normalised device coordinates, pixel (w, h) at the bottom right.
    const auto ndc = [&](double u, double v, double z) {
        const Eigen::Vector4d camera((u - 320) / 500 * z, (v - 240) / 500 * z, z, 1);
        const Eigen::Vector4d clip = api::fromArray4x4(gl) * camera;
        return Eigen::Vector3d(clip.head<3>() / clip.w());
    };
    EXPECT_NEAR(ndc(100, 100, 0.1).z(), -1, 1e-12);
    EXPECT_NEAR(ndc(100, 100, 100).z(), 1, 1e-12);
    EXPECT_TRUE(ndc(0, 0, 5).head<2>().isApprox(Eigen::Vector2d(-1, 1)));
    EXPECT_TRUE(ndc(640, 480, 5).head<2>().isApprox(Eigen::Vector2d(1, -1)));
}

TEST(Camera, BuildPinholeReadsOnlyFocalLengthsAndPrincipalPoint) {
    const auto camera =
        murvex::Camera::buildPinhole({{{400, 7, 300}, {3, 410, 200}, {1, 2, 9}}}, 600, 400);
    const Matrix3d expected = {{{400, 0, 300}, {0, 410, 200}, {0, 0, 1}}};
    EXPECT_EQ(camera->getIntrinsicMatrix(), expected);

    murvex::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay({300, 200}, ray));
    EXPECT_NEAR(ray.x, 0, 1e-12);
    EXPECT_NEAR(ray.z, 1, 1e-12);
    murvex::PixelCoordinates pixel;
    ASSERT_TRUE(camera->rayToPixel({0.1, -0.2, 1}, pixel));
    EXPECT_FLOAT_EQ(pixel.x, 340);
    EXPECT_FLOAT_EQ(pixel.y, 118);
    EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));

    EXPECT_THROW(murvex::Camera::buildPinhole(expected, -1, 400), std::invalid_argument);
}

TEST(CameraPose, PixelAndWorldRoundTrip) {
    // Camera at (1, 2, 3) yawed 90 degrees about world z.
    const murvex::CameraPose cameraPose{
        {0, {1, 2, 3}, {0, 0, kHalfSqrt2, kHalfSqrt2}}, sdkPinhole()};
    murvex::Vector3d origin, direction;
    ASSERT_TRUE(cameraPose.pixelToWorld({320, 240}, origin, direction));
    EXPECT_EQ(origin.x, 1);
    // The optical axis (camera z) stays world z under a yaw.
    EXPECT_NEAR(direction.z, 1, 1e-12);
    ASSERT_TRUE(cameraPose.pixelToWorld({420, 140}, origin, direction));
    const murvex::Vector3d point{
        origin.x + 4 * direction.x, origin.y + 4 * direction.y, origin.z + 4 * direction.z};
    murvex::PixelCoordinates pixel;
    ASSERT_TRUE(cameraPose.worldToPixel(point, pixel));
    EXPECT_NEAR(pixel.x, 420, 1e-3);
    EXPECT_NEAR(pixel.y, 140, 1e-3);
    EXPECT_FALSE(cameraPose.worldToPixel({1, 2, 2}, pixel)); // behind the camera
}

TEST(Output, GetCameraPose) {
    api::InternalAPI::Output output;
    output.pose = {4.0, {1, 0, 0}, {0, 0, kHalfSqrt2, kHalfSqrt2}};
    const Matrix4d camera0ToOutput = api::toArray4x4(test_support::translation(0, 0.5, 0));
    const Matrix4d camera1ToOutput = api::toArray4x4(test_support::translation(0.1, 0, 0));
    output.outputCameras.cameraToOutput = {camera0ToOutput, camera1ToOutput};
    output.outputCameras.cameras = {sdkPinhole(), sdkPinhole()};

    const murvex::CameraPose camera1 = output.getCameraPose(1);
    EXPECT_EQ(camera1.pose.time, 4.0);
    EXPECT_EQ(camera1.camera, output.outputCameras.cameras[1]);
    const Eigen::Matrix4d expected =
        api::poseToMatrix(output.pose) * api::fromArray4x4(camera1ToOutput);
    expectMatrixNear(camera1.getCameraToWorldMatrix(), api::toArray4x4(expected), 1e-12);
    // Yawed 90 degrees: the camera's offset along output x lands on world y.
    EXPECT_NEAR(camera1.pose.position.x, 1, 1e-12);
    EXPECT_NEAR(camera1.pose.position.y, 0.1, 1e-12);

    for (int index : {-1, 2}) {
        try {
            output.getCameraPose(index);
            ADD_FAILURE() << "index " << index << " accepted";
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
    // Both lists must hold the camera.
    output.outputCameras.cameras.pop_back();
    EXPECT_THROW(output.getCameraPose(1), std::out_of_range);
    EXPECT_EQ(output.getCameraPose(0).camera, output.outputCameras.cameras[0]);
}

TEST(FeatureConversion, PublicFeaturesBecomeUntrackedRecords) {
    const murvex::StereoFeature stereo[] = {{7, 10, 20, 12, 20}, {8, 1, 2, 3, 4}};
    const murvex::MonocularFeature mono[] = {{7, 10, 20}};
    std::vector<tracker::Feature> features(5); // stale content is replaced
    api::stereoFeaturesToTracker(stereo, 2, features);
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[1].id, 8);
    EXPECT_EQ(features[1].point[1].y, 4);
    const auto expectUntracked = [](const tracker::Feature &f, float x2, float y2) {
        EXPECT_EQ(f.id, 7);
        EXPECT_EQ(f.point[0].x, 10);
        EXPECT_EQ(f.point[0].y, 20);
        EXPECT_EQ(f.point[1].x, x2);
        EXPECT_EQ(f.point[1].y, y2);
        for (int i : {0, 1}) {
            EXPECT_EQ(f.frameIndex[i], -1);
            EXPECT_EQ(f.status[i], tracker::Feature::UNSET);
            EXPECT_EQ(f.observationIndex[i], -1);
        }
        EXPECT_EQ(f.depth, -1);
        EXPECT_EQ(f.age, 0u);
        EXPECT_EQ(f.frameNumber, -1);
    };
    expectUntracked(features[0], 12, 20);
    api::monoFeaturesToTracker(mono, 1, features);
    ASSERT_EQ(features.size(), 1u);
    expectUntracked(features[0], -1, -1);
    api::monoFeaturesToTracker(nullptr, 0, features);
    EXPECT_TRUE(features.empty());
}

} // namespace
