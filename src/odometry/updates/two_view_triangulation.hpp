#ifndef MURVEX_ODOMETRY_UPDATES_TWO_VIEW_TRIANGULATION_HPP
#define MURVEX_ODOMETRY_UPDATES_TWO_VIEW_TRIANGULATION_HPP

// Closed-form placement of one point from two viewing rays. Pure functions, safe on any
// thread; fixed-size algebra only, no allocation.

#include <Eigen/Core>

#include "odometry/updates/track_observations.hpp"

namespace odometry {

// A feature seen by the two cameras of one frame. `first` and `second` are normalised
// coordinates in the first and the second camera; `secondToFirst` maps second-camera points
// into the first camera (only its rotation block and translation are read). Writes the point
// as inverse depth (alpha, beta, rho) in the first camera.
// With `dPointDCoordinates` (3x4, columns x0, y0, x1, y1) also writes that exact derivative
// and `covariance` = D Dᵀ, the covariance for unit noise on the four coordinates; give both
// or neither.
// False, with the outputs not to be used, when the baseline is shorter than 1 mm
// (|t|² < 1e-6), the rays are exactly parallel, the rays meet behind a camera, or an output
// is not finite.
bool triangulateStereo(const Eigen::Vector2d &first, const Eigen::Vector2d &second,
    const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &point, Eigen::Matrix3d *covariance,
    Eigen::Matrix<double, 3, 4> *dPointDCoordinates);

// Two observations of a track at two trail poses.
struct TwoViewInput {
    const ObservationCamera *firstCamera = nullptr;
    const ObservationCamera *secondCamera = nullptr;
    const Eigen::Vector2d *firstCoordinates = nullptr;  // normalised
    const Eigen::Vector2d *secondCoordinates = nullptr; // normalised
    // Normalised-coordinate velocities per unit time shift; read only for the time-shift
    // column (null counts as zero velocity).
    const Eigen::Vector2d *firstVelocity = nullptr;
    const Eigen::Vector2d *secondVelocity = nullptr;
    bool withDerivative = false;
    bool withTimeShift = false;
};

// Columns: 0-2 first trail position, 3-6 first trail quaternion (w, x, y, z), 7-9 second
// position, 10-13 second quaternion, 14 time shift.
using TwoViewDerivative = Eigen::Matrix<double, 3, 15>;

// The point of the first ray closest to the second ray, in the first camera's frame, from
// least-squares depths through the pseudo-inverse of [d0, −M d1, 0] (parallel rays give the
// minimum-norm depths, not a failure). The camera centres depend on the trail positions only
// (the records' offsets are not used). With input.withDerivative and `derivative`, writes the
// exact derivative (time-shift column zero unless input.withTimeShift). The point's sign is
// not judged: callers decide what a point behind the camera means.
// False, with the outputs not to be used, when the two camera centres coincide (no baseline
// gives no depth) or an output is not finite.
bool triangulateTwoView(const TwoViewInput &input, Eigen::Vector3d &point, TwoViewDerivative *derivative);

} // namespace odometry

#endif
