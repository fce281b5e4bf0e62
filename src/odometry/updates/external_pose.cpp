/*
 * Gates absolute device poses from the application and queues them for later collection. With a
 * filter, the first kept sample aligns the filter onto the external frame and later ones become
 * position updates. Each sample is matched to the store frame nearest in time, and that frame's
 * trail pose receives the update. The aligned flag is the only state shared between adding, reset
 * and hasPoseSamples; popPoseSample only drains the bounded queue.
 */
#include "odometry/updates/external_pose.hpp"

#include <cstdint>
#include <deque>

#include "odometry/filter/ekf.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/filter_pose.hpp"
#include "parameters/parameters.hpp"
#include "util/se3.hpp"

namespace odometry {
namespace {

// Pushing a 31st sample drops the oldest, so at most 30 stay queued.
constexpr std::size_t kMaxQueued = 30;

class ExternalPoseStateImplementation final : public ExternalPoseState {
public:
    explicit ExternalPoseStateImplementation(const Parameters &parameters) : parameters(parameters) {}

    void addPoseSample(const PoseSample &sample, EKF *filter, const TrackStore *store) override {
        const auto &o = parameters.odometry;
        // Once aligned with resetExternalPoseOnVps set, every sample is ignored, queue included,
        // until reset clears the flag.
        if (aligned && o.resetExternalPoseOnVps) return;
        std::int32_t frameIndex = -1;
        if (filter) {
            // Without a store the frame index is 0, which becomes trail index -1 below.
            frameIndex = store ? store->nearestFrameIndex(sample.time) : 0;
            if (frameIndex == filter->getCamPoseCount()) return;
        }
        if (o.externalPoseMaxAccuracy > 0 && horizontalAccuracy(sample.positionCovariance) > o.externalPoseMaxAccuracy) {
            return;
        }
        // Equal times pass; only samples strictly older than the newest queued one are dropped.
        if (!queue.empty() && queue.back().time > sample.time) return;
        queue.push_back(sample);
        if (queue.size() > kMaxQueued) queue.pop_front();

        if (!o.externalPoseImmediateUpdate || !filter) return;
        // Frame k of the store is trail pose k - 1, so frame 0 maps to index -1.
        const std::int32_t trailIndex = frameIndex - 1;
        if (!aligned || o.externalPoseAlwaysRealign) {
            align(sample, *filter, trailIndex);
        } else {
            const double s = static_cast<double>(o.externalPoseUncertaintyScale);
            // The covariance is multiplied by s squared so each standard deviation scales by s; s
            // = 2 quadruples the covariance.
            filter->updatePosition(sample.position, sample.positionCovariance * (s * s), trailIndex);
        }
    }

    // Reports alignment, not the queue: samples can be queued while this is false.
    bool hasPoseSamples() const override { return aligned; }

    void reset() override {
        aligned = false;
        queue.clear();
    }

    std::optional<PoseSample> popPoseSample(double t) override {
        return popSamplesUpTo(queue, t);
    }

private:
    // Moves the filter so that the trail pose takes the sample's position and the heading the
    // sample implies; roll and pitch stay the filter's (its world frame is gravity-aligned).
    void align(const PoseSample &sample, EKF &filter, std::int32_t trailIndex) {
        const Eigen::Matrix3d worldToImu = rotationOf(filter.getTrailOrientation(trailIndex));
        const Eigen::Matrix3d yaw = util::yawRotation(rotationOf(sample.orientation) * worldToImu);
        filter.transformToPose(sample.position, quaternionOf(worldToImu * yaw.transpose()), trailIndex);
        // Set only here and cleared only by reset.
        aligned = true;
    }

    const Parameters &parameters;
    std::deque<PoseSample> queue;
    bool aligned = false;
};

} // namespace

std::unique_ptr<ExternalPoseState> ExternalPoseState::build(const Parameters &parameters) {
    return std::make_unique<ExternalPoseStateImplementation>(parameters);
}

} // namespace odometry
