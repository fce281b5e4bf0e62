#ifndef MURVEX_ODOMETRY_UPDATES_GNSS_STATE_HPP
#define MURVEX_ODOMETRY_UPDATES_GNSS_STATE_HPP

// Ties the odometry's world frame to the local east-north-up frame of the GNSS fixes: a heading
// and a translation estimated once from two fixes far enough apart (the odometry is already
// gravity-aligned), then position updates from every further fix and ENU copies of the outputs.
// Processing thread only; the ENU records come from a pool and may be held on any thread.

#include <memory>
#include <optional>

#include "odometry/updates/auxiliary_samples.hpp"

namespace odometry {

class EKF;
struct EnuVioOutput;
struct Parameters;

struct GnssState {
    // The parameters (gnss* settings and imuToGnss, the antenna in the IMU frame) must outlive it.
    static std::unique_ptr<GnssState> build(const Parameters &parameters);
    virtual ~GnssState() = default;

    // Drops fixes whose horizontal accuracy is worse than gnssMaxAccuracy (when > 0); keeps the
    // newest 10. With a filter: the first fix is the reference; the first later fix more than
    // gnssAlignmentMinDistance from it aligns; each fix after that updates the filter position
    // (gnssPositionUpdateEnabled). Without a filter the fix is only queued.
    virtual void addGnssSample(const GnssSample &fix, EKF *filter) = 0;
    // The filter's current state in ENU; empty until aligned.
    virtual std::shared_ptr<EnuVioOutput> createEnuOutput(const EKF &filter) = 0;
    // Removes every queued fix not newer than t and returns the newest of them.
    virtual std::optional<GnssSample> popGnssSample(double t) = 0;
};

} // namespace odometry

#endif
