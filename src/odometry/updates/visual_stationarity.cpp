#include "odometry/updates/visual_stationarity.hpp"

#include <cmath>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

VisualStationarityUpdate::VisualStationarityUpdate(const EKF &filter) {
    const int bga = filter.getStateLayout().index(EkfVariable::BGA);
    gyroscopeBiasJacobian = Eigen::MatrixXd::Zero(3, bga + 3);
    gyroscopeBiasJacobian.rightCols<3>().setIdentity();
}

bool VisualStationarityUpdate::apply(EKF &filter, const Eigen::Vector3d &gyroscope, double frameInterval,
    const Parameters &parameters) {
    const auto &p = parameters.odometry;
    if (!(frameInterval > 0.0)) return false;
    const double biasVariance = p.visualStationarityGyroBiasVariance / frameInterval;
    if (biasVariance > 0.0) {
        const Eigen::Vector3d bias = filter.getGyroscopeBias();
        if (filter.testMeasurementBlock(gyroscopeBiasJacobian, bias, gyroscope, std::sqrt(biasVariance), -1.0) != 0) {
            return false;
        }
    }
    filter.updateZeroVelocity(p.visualStationarityVelocityVariance / frameInterval);
    if (biasVariance > 0.0) filter.updateGyroscopeBias(gyroscope, biasVariance);
    filter.normalizeQuaternions(false);
    return true;
}

} // namespace odometry
