#ifndef MURVEX_ODOMETRY_UPDATES_STATIONARITY_DETECTOR_HPP
#define MURVEX_ODOMETRY_UPDATES_STATIONARITY_DETECTOR_HPP

// Rest detection from the accelerometer alone: per axis, a sliding window regresses each
// sample's increment on the previous sample (a unit-root test). Noise around a fixed level pulls
// back to its mean (slope near -1, large negative t-statistic); a drifting signal gives a slope
// near 0. Used per IMU sample on the processing thread; allocates only in its constructor.

#include <cstdint>
#include <vector>

namespace odometry {

struct Parameters;

class RegressionWindow {
public:
    // A capacity below 1 gives a window that never fills.
    explicit RegressionWindow(std::int32_t capacity);

    // The first value only becomes the previous one; later values store (previous, increment).
    // Once full, the fit and the spread are refreshed on every push.
    void push(double value);
    bool isFull() const { return capacity > 0 && filled == capacity; }
    // Slope over its standard error when full, else 0. Non-finite for degenerate windows.
    double tStatistic() const { return isFull() ? slope / slopeStdError : 0.0; }
    // Sample standard deviation of the regressors when full, else 0.
    double standardDeviation() const { return isFull() ? valueStdDev : 0.0; }

private:
    void fit();

    std::int32_t capacity;
    double previous = 0;
    std::vector<double> values;     // regressor: the previous sample of each pair
    std::vector<double> increments; // regressand: sample minus previous
    std::int32_t filled = 0;
    std::int32_t nextIndex = -1; // -1 until the first value
    double slope = 0;
    double slopeStdError = 0;
    double valueStdDev = 0;
};

class StationarityDetector {
public:
    // Windows of stationarityWindowSize samples (truncated). Throws std::invalid_argument when
    // the detection is enabled and the size is below 3 (such a window can never decide) or is
    // not a representable count. The parameters must outlive the detector.
    explicit StationarityDetector(const Parameters &parameters);

    void push(double x, double y, double z);
    // All three windows full, each t-statistic below stationarityTStatThreshold and each
    // standard deviation below stationarityMaxStdDev. A NaN statistic fails the test.
    bool isStationary() const;

private:
    const Parameters &parameters;
    RegressionWindow x;
    RegressionWindow y;
    RegressionWindow z;
};

} // namespace odometry

#endif
