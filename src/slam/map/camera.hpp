#ifndef MURVEX_SLAM_MAP_CAMERA_HPP
#define MURVEX_SLAM_MAP_CAMERA_HPP

#include <memory>

#include "util/se3.hpp"

namespace slam {

// One camera of the rig as the map stores it. The intrinsic model is declared here only, so
// that map users need not see the models (slam/optimization/camera_model.hpp).
class Camera {
public:
    class Model;

    Camera();
    ~Camera();
    Camera(Camera &&other) noexcept;
    Camera &operator=(Camera &&other) noexcept;

    // Copies id and pose into `destination` and gives it a plain model of this model's type and
    // parameter values (a wrapped model's tracker camera is not carried over); a camera without
    // a model leaves the destination without one.
    void copyTo(Camera &destination) const;

    int id = 0;
    // Key-frame frame to camera frame.
    util::SE3<double, double> pose;
    std::unique_ptr<Model> model; // empty right after Map::addCamera
};

} // namespace slam

#endif
