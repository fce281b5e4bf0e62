#ifndef MURVEX_CAMERAS_STEREO_RECTIFIER_HPP
#define MURVEX_CAMERAS_STEREO_RECTIFIER_HPP

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "api/camera_parameters.hpp"
#include "parameters/parameters.hpp"

namespace tracker {

class Camera;

// Two rectified cameras of a stereo pair, whose image rows are aligned, and the matrix that
// maps a first-image pixel (x, y) with disparity d, as (x, y, d, 1), to the homogeneous 3-D
// point in the first camera's (unrectified) frame. The rectified cameras carry their
// rectifying rotation, so they project points given in the unrectified camera frames.
class StereoRectifier {
public:
    virtual ~StereoRectifier();
    virtual std::array<std::shared_ptr<const Camera>, 2> getCameras() const = 0;
    virtual Eigen::Matrix4d getReprojectionMatrix() const = 0;

    // The calibrations' distortion is not used: only their intrinsics. imuToCamera needs the
    // first two cameras (std::out_of_range "invalid vector subscript" otherwise). Throws
    // std::invalid_argument "Stereo rectifier requires non-zero translation between cameras."
    // when the camera centres coincide.
    static std::unique_ptr<StereoRectifier> build(int width, int height,
        const api::CameraModelParameters &first, const api::CameraModelParameters &second,
        const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
