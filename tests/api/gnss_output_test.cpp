#include <cmath>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include <murvex/camera.hpp>

#include "api/conversions.hpp"
#include "api/gnss_output.hpp"
#include "api/output.hpp"
#include "support/sdk_fixtures.hpp"
#include "support/test_cameras.hpp"
#include "util/gnss_converter.hpp"

namespace {

using Output = api::InternalAPI::Output;

using test_support::sdkPinhole;

struct GnssFixture : ::testing::Test {
    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::create();
    std::shared_ptr<Output> output = std::make_shared<Output>();

    GnssFixture() {
        converter->toEnu({60.0, 25.0, 30.0}, 1, -1); // fixes the origin
        output->pose.time = 5.0;
        output->outputCameras.cameraToOutput = {
            api::toArray4x4(test_support::translation(0, 0, 0.2)),
            api::toArray4x4(test_support::translation(0.1, 0, 0.2))};
        output->outputCameras.cameras = {sdkPinhole(), sdkPinhole()};
    }

    std::shared_ptr<const murvex::GnssVioOutput> makeGlobal(const Eigen::Vector3d &enu) {
        murvex::Pose enuPose{output->pose.time, api::copyVector3d(enu), {0, 0, 0, 1}};
        return api::makeGnssVioOutput(output->outputCameras, enuPose, Eigen::Vector3d(1, 2, 3),
            Eigen::Matrix3d::Identity() * 4, Eigen::Matrix3d::Identity() * 0.5, *converter);
    }
};

TEST_F(GnssFixture, FieldsFromConverterAndCoreRecord) {
    const auto global = makeGlobal(Eigen::Vector3d(100, 200, 5));
    const murvex::WgsCoordinates expected = converter->fromEnu(Eigen::Vector3d(100, 200, 5));
    EXPECT_EQ(global->coordinates.latitude, expected.latitude);
    EXPECT_EQ(global->coordinates.longitude, expected.longitude);
    EXPECT_EQ(global->coordinates.altitude, 35.0);
    EXPECT_EQ(global->velocity.z, 3);
    EXPECT_EQ(global->enuPositionCovariance[1][1], 4);
    EXPECT_EQ(global->velocityCovariance[2][2], 0.5);
    EXPECT_EQ(global->velocityCovariance[0][1], 0);
}

TEST_F(GnssFixture, EnuCameraPoseAroundTheConverterOrigin) {
    const auto global = makeGlobal(Eigen::Vector3d(100, 200, 5));
    const murvex::CameraPose camera1 = global->getEnuCameraPose(1, {60.0, 25.0, 30.0});
    EXPECT_EQ(camera1.pose.time, 5.0);
    // The converter's flat approximation gives back its own east and north offsets, then the
    // camera's offset from the output frame is added.
    EXPECT_NEAR(camera1.pose.position.x, 100.1, 1e-6);
    EXPECT_NEAR(camera1.pose.position.y, 200, 1e-6);
    EXPECT_NEAR(camera1.pose.position.z, 5.2, 1e-9);
    EXPECT_EQ(camera1.camera, output->outputCameras.cameras[1]);
    // Any other origin shifts the pose by that origin's flat offset.
    const murvex::CameraPose shifted = global->getEnuCameraPose(0, {60.0, 25.001, 31.0});
    EXPECT_NEAR(shifted.pose.position.x, 100 - 0.001 * converter->metersPerDegreeLongitude(), 1e-6);
    EXPECT_NEAR(shifted.pose.position.z, 4.2, 1e-9);
    EXPECT_THROW(global->getEnuCameraPose(2, {}), std::out_of_range);
    EXPECT_THROW(global->getEnuCameraPose(-1, {}), std::out_of_range);
}

// The engine recycles pooled outputs while a caller may still hold their global pose: the
// global pose must not read the output it came from.
TEST_F(GnssFixture, KeepsWhatItNeedsByValue) {
    const auto global = makeGlobal(Eigen::Vector3d(10, 20, 0));
    output->globalPose = global;
    const murvex::CameraPose before = global->getEnuCameraPose(1, {60.0, 25.0, 30.0});

    // The pool hands the same object out again for a later frame...
    output->pose.time = 9.0;
    output->outputCameras.cameraToOutput.clear();
    output->outputCameras.cameras.clear();
    output->globalPose.reset();
    const murvex::CameraPose recycled = global->getEnuCameraPose(1, {60.0, 25.0, 30.0});
    EXPECT_EQ(recycled.pose.time, before.pose.time);
    EXPECT_EQ(recycled.pose.position.x, before.pose.position.x);
    EXPECT_EQ(recycled.camera, before.camera);

    // ... or releases it altogether.
    output.reset();
    EXPECT_EQ(global->getEnuCameraPose(0, {60.0, 25.0, 30.0}).pose.time, 5.0);
}

TEST(GnssAccuracy, CovarianceFromAccuracy) {
    const murvex::Matrix3d c = api::covarianceFromAccuracy(2.0, 3.0);
    const murvex::Matrix3d expected = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
    EXPECT_EQ(c, expected);
}

TEST(GnssAccuracy, HorizontalAccuracyInvertsCovarianceFromAccuracy) {
    for (double h : {0.0, 0.5, 2.0, 17.25}) {
        for (double v : {0.0, 1.0, 40.0}) {
            EXPECT_DOUBLE_EQ(
                api::horizontalAccuracyFromCovariance(api::covarianceFromAccuracy(h, v)), h);
        }
    }
    // Unequal axes give the root of their mean variance; off-diagonal terms do not count.
    const murvex::Matrix3d c = {{{1, 0.5, 0}, {0.5, 9, 0}, {0, 0, 100}}};
    EXPECT_DOUBLE_EQ(api::horizontalAccuracyFromCovariance(c), std::sqrt(5.0));
}

} // namespace
