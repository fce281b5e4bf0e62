#ifndef MURVEX_SLAM_REGISTRATION_ERROR_MINIMIZER_HPP
#define MURVEX_SLAM_REGISTRATION_ERROR_MINIMIZER_HPP

#include <memory>
#include <stdexcept>

#include <Eigen/Core>

#include "slam/registration/matching.hpp"
#include "slam/registration/point_set.hpp"

namespace registration {

// Registration could not go on (no matches, a degenerate step, a bound passed): a failure.
struct ConvergenceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A transformation that is not rigid reached a point set.
struct TransformationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One step of registration: the transformation that best moves the (already moved) reading
// onto the reference for the weighted matches, and the covariance of that estimate:
// kSensorNoise² · (JᵀWJ)⁺ over the matches, so directions the geometry leaves free get zero
// variance (a zero eigenvalue) instead of infinities.
class ErrorMinimizer {
public:
    virtual ~ErrorMinimizer() = default;
    // Throws ConvergenceError when no match has weight or the step is not finite.
    virtual Eigen::Matrix4f compute(const PointSet &reading, const PointSet &reference, const Matches &matches) = 0;
    // 6x6, rotation then translation, of the last compute (zero before).
    virtual Eigen::Matrix<double, 6, 6> covariance() const = 0;
};

// Point-to-plane error (needs the reference's normals); with force4Dof only a rotation about
// the z axis and a translation.
std::unique_ptr<ErrorMinimizer> createPointToPlaneMinimizer(bool force4Dof);
// Point-to-point error, six degrees of freedom.
std::unique_ptr<ErrorMinimizer> createPointToPointMinimizer();

} // namespace registration

#endif
