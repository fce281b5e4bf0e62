#ifndef MURVEX_TESTS_SUPPORT_TEST_CAMERAS_HPP
#define MURVEX_TESTS_SUPPORT_TEST_CAMERAS_HPP

// Small camera and transform fixtures shared by the image and tracker tests.

#include <memory>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "api/camera_parameters.hpp"
#include "cameras/camera.hpp"

namespace test_support {

// Pinhole camera with fx = fy = focal and principal point (cx, cy), no distortion.
inline std::shared_ptr<const tracker::Camera> pinholeCamera(int width, int height, double focal, double cx, double cy) {
    api::CameraModelParameters p;
    p.fx = p.fy = focal;
    p.cx = cx;
    p.cy = cy;
    return tracker::Camera::build(p, width, height);
}

// Homogeneous transform that only translates.
inline Eigen::Matrix4d translation(double x, double y = 0, double z = 0) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) << x, y, z;
    return m;
}

// Rotation by angle (radians) about axis, which need not be unit length.
inline Eigen::Matrix3d rotationAbout(double angle, const Eigen::Vector3d &axis) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

} // namespace test_support

#endif
