/*
 * Builds the global-coordinate view of an output. makeGnssVioOutput converts the ENU position to
 * WGS coordinates once through the converter and fills the remaining fields. A private
 * implementation keeps copies of the converter's metres-per-degree scales and of the output's
 * camera lists. Camera poses in a local ENU frame around any origin are then computed from the
 * stored coordinates without the converter. Two helpers map accuracies to diagonal covariances and
 * back.
 */
#include "api/gnss_output.hpp"

#include <cmath>

#include "api/conversions.hpp"
#include "util/gnss_converter.hpp"

namespace api {
namespace {

class GnssVioOutputImpl : public murvex::GnssVioOutput {
public:
    GnssVioOutputImpl(const OutputCameras &cameras, double time, double metersPerDegreeLatitude,
        double metersPerDegreeLongitude)
        : cameras(cameras), time(time), metersPerDegreeLatitude(metersPerDegreeLatitude),
          metersPerDegreeLongitude(metersPerDegreeLongitude) {}

    murvex::CameraPose getEnuCameraPose(
        int cameraIndex, const murvex::WgsCoordinates &origin) const override {
        // The converter's flat approximation around `origin`, which need not be its own origin.
        murvex::Pose pose;
        pose.time = time;
        // East and north are degree differences times the stored scales, and up is the altitude
        // difference. For example, 0.001° of longitude at 70000 m per degree gives 70 m east.
        pose.position = {(coordinates.longitude - origin.longitude) * metersPerDegreeLongitude,
            (coordinates.latitude - origin.latitude) * metersPerDegreeLatitude,
            coordinates.altitude - origin.altitude};
        pose.orientation = orientation;
        // Throws std::out_of_range for a bad index or a camera not yet set up.
        return cameras.cameraPose(pose, cameraIndex);
    }

private:
    OutputCameras cameras;
    double time;
    double metersPerDegreeLatitude;
    double metersPerDegreeLongitude;
};

} // namespace

std::shared_ptr<const murvex::GnssVioOutput> makeGnssVioOutput(const OutputCameras &cameras,
    const murvex::Pose &enuPose, const Eigen::Vector3d &velocity,
    const Eigen::Matrix3d &positionCovariance, const Eigen::Matrix3d &velocityCovariance,
    const util::GnssConverter &converter) {
    // The scales are copied as numbers, so the result keeps no reference to the converter.
    auto out = std::make_shared<GnssVioOutputImpl>(cameras, enuPose.time,
        converter.metersPerDegreeLatitude(), converter.metersPerDegreeLongitude());
    out->coordinates = converter.fromEnu(copyVector3d(enuPose.position));
    out->orientation = enuPose.orientation;
    out->velocity = copyVector3d(velocity);
    out->enuPositionCovariance = toArray3x3(positionCovariance);
    out->velocityCovariance = toArray3x3(velocityCovariance);
    return out;
}

murvex::Matrix3d covarianceFromAccuracy(double horizontalAccuracy, double verticalAccuracy) {
    const double h2 = horizontalAccuracy * horizontalAccuracy;
    // For example, h = 2 and v = 3 give diag(4, 4, 9).
    return {{{h2, 0, 0}, {0, h2, 0}, {0, 0, verticalAccuracy * verticalAccuracy}}};
}

double horizontalAccuracyFromCovariance(const murvex::Matrix3d &covariance) {
    // Averages the two horizontal variances: 4 and 4 give 2, while 1 and 9 give sqrt(5) ≈ 2.24.
    return std::sqrt((covariance[0][0] + covariance[1][1]) / 2);
}

} // namespace api
