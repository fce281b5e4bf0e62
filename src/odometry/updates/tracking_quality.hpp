#ifndef MURVEX_ODOMETRY_UPDATES_TRACKING_QUALITY_HPP
#define MURVEX_ODOMETRY_UPDATES_TRACKING_QUALITY_HPP

// Tracking status from the per-frame outcome of the visual update: INIT until the odometry has
// shown that it tracks, TRACKING, DEGRADED when too few recent frames were good, LOST when almost
// none were. A short success window decides entering TRACKING, a long one falling out of it.
// Fed once per processed frame on the processing thread; allocates only when built.

#include <cstdint>
#include <memory>

namespace odometry {

struct Parameters;

struct TrackingQualityEstimator {
    // Windows of rate / visualUpdateFrameStride x seconds entries (rate = cameraFrameRate, or 30
    // when that is <= 0), truncated, at least 1. Throws std::invalid_argument for a stride below 1
    // or window lengths or a frame rate that are negative or not finite. The parameters must
    // outlive the estimator.
    static std::unique_ptr<TrackingQualityEstimator> build(const Parameters &parameters);

    virtual ~TrackingQualityEstimator() = default;
    // Odometry status code: INIT 0, TRACKING and DEGRADED 2, LOST 3.
    virtual std::int32_t getState() const = 0;
    // True only in TRACKING.
    virtual bool isGood() const = 0;
    // One processed frame: counts[0] tracks tried, counts[1] accepted; time in seconds. A forced
    // success (a still camera) counts as a good frame whatever the counts.
    virtual void update(bool forcedSuccess, const std::int32_t counts[2], double time) = 0;
    // "INIT", "" (TRACKING), "DEGRADED" or "LOST".
    virtual const char *getStatusText() const = 0;
};

} // namespace odometry

#endif
