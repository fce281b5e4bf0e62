#ifndef MURVEX_ODOMETRY_UPDATES_EXTERNAL_POSE_HPP
#define MURVEX_ODOMETRY_UPDATES_EXTERNAL_POSE_HPP

// Absolute device poses from the application: gated, queued for the SLAM hand-over and, with a
// filter, used once to move the filter's world frame onto the external frame (position and
// heading; the filter keeps its own roll and pitch), then as position measurements.
// Processing thread only.

#include <memory>
#include <optional>

#include "odometry/updates/auxiliary_samples.hpp"

namespace odometry {

class EKF;
struct Parameters;
class TrackStore;

struct ExternalPoseState {
    // The parameters must outlive the module.
    static std::unique_ptr<ExternalPoseState> build(const Parameters &parameters);
    virtual ~ExternalPoseState() = default;

    // Drops samples whose horizontal accuracy is worse than externalPoseMaxAccuracy (when > 0),
    // that are older than the newest queued one, or (with a filter) nearest to the oldest frame
    // the store can hold. Keeps the newest 30. With a filter (and externalPoseImmediateUpdate)
    // the first sample aligns the filter, later ones update its position at the trail pose of
    // the frame nearest in time. A filter without a store uses the current pose.
    virtual void addPoseSample(const PoseSample &sample, EKF *filter, const TrackStore *store) = 0;
    // True once the filter has been aligned onto the external frame.
    virtual bool hasPoseSamples() const = 0;
    // Not aligned, queue empty.
    virtual void reset() = 0;
    // Removes every queued sample not newer than t and returns the newest of them.
    virtual std::optional<PoseSample> popPoseSample(double t) = 0;
};

} // namespace odometry

#endif
