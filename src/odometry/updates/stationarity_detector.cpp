/*
 * Implements the accelerometer rest test. Each axis feeds its own RegressionWindow, which keeps
 * the last (previous sample, increment) pairs in a ring and refits a line through them once full.
 * StationarityDetector pushes one sample per axis at a time and declares rest only when all three
 * windows agree. The window size is checked when the detector is built.
 */
#include "odometry/updates/stationarity_detector.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "parameters/parameters.hpp"

namespace odometry {
namespace {

// The range test keeps the truncating cast defined: sizes in (-1, 2^31) fit an int32, and NaN
// fails. With detection disabled, any representable size is used truncated (10.7 gives 10); an
// unrepresentable one gives capacity 0.
std::int32_t windowCapacity(const Parameters &parameters) {
    const double size = parameters.odometry.stationarityWindowSize;
    const bool representable = size > -1.0 && size < static_cast<double>(std::numeric_limits<std::int32_t>::max()) + 1.0;
    if (parameters.odometry.stationarityDetectionEnabled && !(representable && size >= 3.0)) {
        throw std::invalid_argument("stationarityWindowSize must be at least 3.");
    }
    return representable ? static_cast<std::int32_t>(size) : 0;
}

} // namespace

RegressionWindow::RegressionWindow(std::int32_t capacity)
    : capacity(capacity), values(capacity > 0 ? capacity : 0), increments(capacity > 0 ? capacity : 0) {}

void RegressionWindow::push(double value) {
    if (capacity < 1) return;
    // The first value has no predecessor, so it only sets previous.
    if (nextIndex < 0) {
        previous = value;
        nextIndex = 0;
        return;
    }
    if (filled < capacity) ++filled;
    // Ring buffer that overwrites the oldest pair. With capacity 3, pushes 5, 6, 4, 7 store (5,
    // 1), (6, -2), (4, 3), and the fourth push runs the first fit.
    values[nextIndex] = previous;
    increments[nextIndex] = value - previous;
    if (++nextIndex == capacity) nextIndex = 0;
    previous = value;
    // Every push after filling refits over all pairs, at O(capacity) per push.
    if (filled == capacity) fit();
}

// Least squares increment = a + slope * value; SE(slope) = sqrt(SSR / (n - 2) / Sxx).
void RegressionWindow::fit() {
    const std::int32_t n = capacity;
    double sumX = 0, sumY = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        sumX += values[i];
        sumY += increments[i];
    }
    const double meanX = sumX / n;
    const double meanY = sumY / n;
    double sxy = 0, sxx = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const double dx = values[i] - meanX;
        sxy += dx * (increments[i] - meanY);
        sxx += dx * dx;
    }
    // Equal regressors make sxx zero and the slope non-finite.
    slope = sxy / sxx;
    const double intercept = meanY - slope * meanX;
    double ssr = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const double r = increments[i] - (slope * values[i] + intercept);
        ssr += r * r;
    }
    // n - 2 degrees of freedom for the two fitted coefficients.
    slopeStdError = std::sqrt(ssr / static_cast<double>(n - 2) / sxx);
    valueStdDev = n > 1 ? std::sqrt(sxx / (n - 1)) : 0.0;
}

// Each window calls windowCapacity, so an invalid size throws while the first window is built.
StationarityDetector::StationarityDetector(const Parameters &parameters)
    : parameters(parameters), x(windowCapacity(parameters)), y(windowCapacity(parameters)),
      z(windowCapacity(parameters)) {}

void StationarityDetector::push(double valueX, double valueY, double valueZ) {
    x.push(valueX);
    y.push(valueY);
    z.push(valueZ);
}

bool StationarityDetector::isStationary() const {
    const auto &odometry = parameters.odometry;
    // Checks run in order: fullness, then t-statistics, then spreads.
    for (const RegressionWindow *w : {&x, &y, &z}) {
        if (!w->isFull()) return false;
    }
    for (const RegressionWindow *w : {&x, &y, &z}) {
        if (!(w->tStatistic() < odometry.stationarityTStatThreshold)) return false;
    }
    for (const RegressionWindow *w : {&x, &y, &z}) {
        if (!(w->standardDeviation() < odometry.stationarityMaxStdDev)) return false;
    }
    return true;
}

} // namespace odometry
