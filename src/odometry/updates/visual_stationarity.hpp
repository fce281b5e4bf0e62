#ifndef MURVEX_ODOMETRY_UPDATES_VISUAL_STATIONARITY_HPP
#define MURVEX_ODOMETRY_UPDATES_VISUAL_STATIONARITY_HPP

#include <Eigen/Core>

namespace odometry {

class EKF;
struct Parameters;

// The pseudo-measurements of a frame the tracker reports still: zero velocity and, when
// visualStationarityGyroBiasVariance is positive, the frame's gyroscope sample as the gyroscope
// bias, both with their variance divided by the frame interval.
//
// The still-image test cannot see a turn smaller than its angle threshold, so it still reports
// "still" at the start of a turn; taken then, the bias measurement learns the turn rate as bias.
// So both are skipped when the gyroscope sample fails the bias measurement's own chi-square gate:
// a turn the bias estimate and the measurement noise cannot explain.
class VisualStationarityUpdate {
public:
    explicit VisualStationarityUpdate(const EKF &filter);
    // Returns whether the updates were applied.
    bool apply(EKF &filter, const Eigen::Vector3d &gyroscope, double frameInterval, const Parameters &parameters);

private:
    Eigen::MatrixXd gyroscopeBiasJacobian; // 3 rows, identity on the bias block
};

} // namespace odometry

#endif
