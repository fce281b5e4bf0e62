#ifndef MURVEX_ODOMETRY_FILTER_EKF_INERTIAL_HPP
#define MURVEX_ODOMETRY_FILTER_EKF_INERTIAL_HPP

// IMU predictors of the filter core (private to it): propagate the state vector and the
// covariance over one IMU step, readings held constant over the step.

#include <memory>

#include <Eigen/Core>

#include "odometry/filter/ekf_state_layout.hpp"

namespace odometry {

struct Parameters;

class EKFInertial {
public:
    virtual ~EKFInertial();
    // dt > 0 seconds; raw readings in the IMU frame. Updates state and covariance in place.
    virtual void predict(double dt, const Eigen::Vector3d &gyroscope,
        const Eigen::Vector3d &accelerometer, bool stationary, Eigen::VectorXd &state,
        Eigen::MatrixXd &covariance, const EkfStateLayout &layout) = 0;
    // n x n Jacobian of the last prediction (identity outside the inertial block), or an
    // empty matrix when the predictor has none.
    virtual Eigen::MatrixXd getPredictionJacobian() const = 0;
};

// Linearised predictor with fixed-size inertial algebra for N = 16, 17, 19 or 20; null for any
// other N. `covariance` gives the state size.
std::unique_ptr<EKFInertial> buildEkfInertial(int inertialSize, const Parameters &parameters,
    const Eigen::MatrixXd &covariance);

// Sigma-point predictor over the whole state plus the IMU noise.
std::unique_ptr<EKFInertial> buildUkfInertial(const Parameters &parameters,
    const Eigen::MatrixXd &covariance);

} // namespace odometry

#endif
