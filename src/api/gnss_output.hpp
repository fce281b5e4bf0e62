#ifndef MURVEX_API_GNSS_OUTPUT_HPP
#define MURVEX_API_GNSS_OUTPUT_HPP

#include <memory>

#include <Eigen/Core>

#include <murvex/vio_output.hpp>

#include "api/output.hpp"

namespace util {
struct GnssConverter;
}

namespace api {

// The global pose of an output. `enuPose` is the output's pose in the east-north-up frame (its
// time is the output's time); `cameras` are the output's own camera lists, copied: the result
// keeps no reference to the output, which the engine may recycle while the caller still holds
// this. Coordinates come from the converter's fromEnu, the two covariances and the velocity are
// copied.
std::shared_ptr<const murvex::GnssVioOutput> makeGnssVioOutput(const OutputCameras &cameras,
    const murvex::Pose &enuPose, const Eigen::Vector3d &velocity,
    const Eigen::Matrix3d &positionCovariance, const Eigen::Matrix3d &velocityCovariance,
    const util::GnssConverter &converter);

// Zero except h² at (0, 0) and (1, 1) and v² at (2, 2); h, v are standard deviations in metres.
murvex::Matrix3d covarianceFromAccuracy(double horizontalAccuracy, double verticalAccuracy);
// The per-axis horizontal standard deviation sqrt((c00 + c11) / 2): the inverse of
// covarianceFromAccuracy, so accuracies survive a record/replay round trip unchanged.
double horizontalAccuracyFromCovariance(const murvex::Matrix3d &covariance);

} // namespace api

#endif
