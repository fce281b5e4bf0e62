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
//
// Nor can it see the first centimetres of a slow start: held at zero velocity then, the filter
// explains the measured acceleration with a tilt and biases, which sets a wrong scale on a single
// camera. So both are also skipped when the mean accelerometer reading since the previous frame
// departs from the mean of the still run so far by more than the run's own sample scatter allows
// (the same chi-square level). The first frame of a run is taken untested and starts the run.
class VisualStationarityUpdate {
public:
    explicit VisualStationarityUpdate(const EKF &filter);
    // Every accelerometer sample the filter integrated.
    void addAccelerometer(const Eigen::Vector3d &accelerometer);
    // A frame the tracker reports still. Returns whether the updates were applied.
    bool apply(EKF &filter, const Eigen::Vector3d &gyroscope, double frameInterval, const Parameters &parameters);
    // A frame without the updates: the still run ends.
    void endStillRun();

private:
    // Count, mean and sum of squared deviations of accelerometer samples (merged stably).
    struct Moments {
        double count = 0;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        Eigen::Vector3d squares = Eigen::Vector3d::Zero();
        void add(const Eigen::Vector3d &sample);
        void add(const Moments &other);
    };

    bool accelerometerAgrees(const Moments &frame) const;

    Eigen::MatrixXd gyroscopeBiasJacobian; // 3 rows, identity on the bias block
    Moments sinceFrame;
    Moments stillRun;
};

} // namespace odometry

#endif
