#ifndef MURVEX_SLAM_OPTIMIZATION_CAMERA_MODEL_HPP
#define MURVEX_SLAM_OPTIMIZATION_CAMERA_MODEL_HPP

#include <memory>

#include <Eigen/Core>

#include "slam/map/camera.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class Camera;
}

namespace slam {

// Intrinsic model of a map camera: projects normalized points (X/Z, Y/Z) into the model's own
// coordinates, in which key points are stored and residuals compared. Types: 0 normalized (no
// parameters), 1 pinhole (fx, fy, cx, cy), 2 BAL (f, k1, k2). Plain models own their parameters
// and are what map files and slices hold; wrapped models also share the odometry's calibrated
// tracker::Camera and use its undistorted normalized coordinates as model coordinates.
//
// Jacobians are written column by column: the point Jacobian as 2x2 (first column d/dx), the
// parameter Jacobian as 2xN, one column per parameter in parameter order.
class Camera::Model {
public:
    virtual int type() const = 0;
    virtual int parameterCount() const = 0;
    // The model's own parameter array (null for type 0); the optimiser writes solved values here.
    virtual double *parameters() = 0;
    // Model coordinates to an image pixel of the real camera and back.
    virtual bool normalizedToPixel(const Eigen::Vector2f &modelPoint, Eigen::Vector2f &pixel) const = 0;
    virtual bool pixelToNormalized(const Eigen::Vector2f &pixel, Eigen::Vector2f &modelPoint) const = 0;
    // `parameters` (N doubles) replaces the model's own when not null; either Jacobian may be
    // null. Always true.
    virtual bool project(const Eigen::Vector2d &point, Eigen::Vector2d &out, const double *parameters,
        double *pointJacobian, double *parameterJacobian) const = 0;
    // Inverse of project at the model's own parameters; false when it cannot be inverted.
    virtual bool unproject(const Eigen::Vector2f &modelPoint, Eigen::Vector2d &out) const = 0;
    // Converts model-coordinate units into pixel units for weighting residuals; the point does
    // not change the result.
    virtual Eigen::Matrix2f pixelScale(const Eigen::Vector2f &modelPoint) const = 0;
    virtual ~Model() = default;

    // A plain model; a type other than 0, 1, 2 is fatal ("not implemented"), a count that does
    // not match the type an internal assertion.
    static std::unique_ptr<Model> create(int type, const double *parameters, int count);
    // A wrapped model starting at the identity correction; other types are fatal ("not supported").
    static std::unique_ptr<Model> createWrapped(int type, std::shared_ptr<const tracker::Camera> camera);
    // createWrapped with the kind that the slamCameraModel setting selects.
    static std::unique_ptr<Model> wrap(const odometry::Parameters &parameters,
        std::shared_ptr<const tracker::Camera> camera);

    // Unit bearing (positive z) of a point in model coordinates; false when unproject fails.
    bool pixelToBearing(const Eigen::Vector2f &modelPoint, Eigen::Vector3d &bearing) const;
    // A camera-frame point into model coordinates; false when its depth is below 1e-6.
    bool projectPoint(const Eigen::Vector3d &point, Eigen::Vector2f &modelPoint) const;
};

} // namespace slam

#endif
