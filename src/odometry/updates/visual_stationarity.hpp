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
// The still-image test cannot see the start of a slow turn or of a slow move: it still reports
// "still" then. Taken then, the bias measurement learns the turn rate as bias, and the
// zero-velocity update holds the rig while the filter explains the measured acceleration with a
// tilt and biases (which sets a wrong scale with a single camera). So the updates are skipped
// when the mean gyroscope or accelerometer reading since the previous frame departs from the mean
// of the still run so far by more than the run's own sample scatter allows (chi-square, 95 %).
// A constant reading, whatever the sensor's bias, is no motion. The first frame of a run is taken
// untested and starts the run. The gyroscope is tested only with the bias measurement on.
class VisualStationarityUpdate {
public:
    // Every IMU sample the filter integrated.
    void addImuSample(const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer);
    // A frame the tracker reports still. Returns whether the updates were applied.
    bool apply(EKF &filter, const Eigen::Vector3d &gyroscope, double frameInterval, const Parameters &parameters);
    // A frame without the updates: the still run ends.
    void endStillRun();

private:
    // Count, mean and sum of squared deviations of 3-axis samples (merged stably).
    struct Moments {
        double count = 0;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        Eigen::Vector3d squares = Eigen::Vector3d::Zero();
        void add(const Eigen::Vector3d &sample);
        void add(const Moments &other);
    };
    static bool agrees(const Moments &frame, const Moments &run);

    Moments gyroscopeSinceFrame;
    Moments accelerometerSinceFrame;
    Moments gyroscopeRun;
    Moments accelerometerRun;
};

} // namespace odometry

#endif
