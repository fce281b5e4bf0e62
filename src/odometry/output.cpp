/*
 * Implements the trail accessors of the output record, its filling from the EKF, the mapping of
 * internal status numbers to the public ones, and the angular rate between two orientations.
 * setFromFilter lines the filter's pose trail up with the track store's frame records by index, so
 * trail pose k is matched with the time and frame number of frame record k + 1.
 */
#include "odometry/output.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/quaternion_math.hpp"
#include "odometry/track_store.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// Shared by every trail getter, so a null trail and an index past the end both throw the same
// std::out_of_range.
const Output::PoseTrailPose &trailPose(const std::shared_ptr<Output::PoseTrail> &trail, std::size_t i) {
    if (!trail || i >= trail->size()) throw std::out_of_range("pose trail index out of range");
    return (*trail)[i];
}

} // namespace

std::size_t Output::getPoseTrailSize() const { return poseTrail ? poseTrail->size() : 0; }

double Output::getPoseTrailTime(std::size_t i) const { return trailPose(poseTrail, i).time; }

Eigen::Vector3d Output::getPoseTrailPosition(std::size_t i) const {
    return trailPose(poseTrail, i).position;
}

Eigen::Vector4d Output::getPoseTrailOrientation(std::size_t i) const {
    return trailPose(poseTrail, i).orientation;
}

std::int32_t Output::getPoseTrailFrameNumber(std::size_t i) const {
    return trailPose(poseTrail, i).frameNumber;
}

void Output::setPoseTrailPose(std::size_t i, double time, const Eigen::Vector3d &position,
    const Eigen::Vector4d &orientation) {
    if (!poseTrail) return;
    // resize keeps the existing entries and adds default poses, so entries between the old end and
    // i get time 0, frame number 0 and zero vectors.
    if (poseTrail->size() <= i) poseTrail->resize(i + 1);
    PoseTrailPose &entry = (*poseTrail)[i];
    entry.time = time;
    entry.position = position;
    entry.orientation = orientation;
}

void Output::setFromFilter(const EKF &filter, const TrackStore &frames, std::shared_ptr<PoseTrail> trail) {
    velocity = filter.getVelocity();
    positionCovariance = filter.getPositionCovariance();
    velocityCovariance = filter.getVelocityCovariance();
    // The orientation covariance is the 4 by 4 block on the diagonal, starting at the orientation
    // index the filter's state layout gives.
    const int ori = filter.getStateLayout().orientationIndex(-1);
    orientationCovariance = filter.getCovariance().block<4, 4>(ori, ori);
    gyroscopeBias = filter.getGyroscopeBias();
    accelerometerBias = filter.getAccelerometerBias();
    accelerometerTransform = filter.getAccelerometerScale();
    gyroscopeBiasVariance = filter.getGyroscopeBiasVariance();
    accelerometerBiasVariance = filter.getAccelerometerBiasVariance();
    accelerometerTransformVariance = filter.getAccelerometerScaleVariance();
    pose.position = filter.getPosition();
    pose.orientation = filter.getOrientation();

    // Store frame 0 is the frame in progress, frame k + 1 belongs to filter trail pose k.
    const int frameCount = static_cast<int>(frames.frameCount());
    if (trail) {
        trail->clear();
        // Filter trail pose k belongs to frame record k + 1.
        const int trailSize = filter.getPoseTrailSize();
        // Starts at k = 1, so filter pose 0 is never copied, and stops at the shorter of the two
        // lists: with 5 filter trail poses and 4 frame records, k runs 1 and 2, using frame
        // records 2 and 3.
        for (int k = 1; k < trailSize && k + 1 < frameCount; ++k) {
            trail->push_back({frames.timeAt(k + 1), frames.frameNumberAt(k + 1),
                filter.getTrailPosition(k), filter.getTrailOrientation(k)});
        }
    }
    poseTrail = std::move(trail);

    // With fewer than two frame records there is no earlier frame time to form a time step from.
    if (frameCount < 2) {
        angularVelocity.setZero();
    } else {
        // Filter trail pose 0 belongs to frame record 1 and the current pose to frame record 0, so
        // the rate spans the last two frame times.
        angularVelocity = orientationRate(filter.getTrailOrientation(0), pose.orientation,
            frames.timeAt(0) - frames.timeAt(1)).cast<float>();
    }
}

murvex::TrackingStatus toTrackingStatus(std::int32_t status) {
    switch (status) {
    case 0:
    case 1:
        return murvex::TrackingStatus::INIT;
    case 2:
        return murvex::TrackingStatus::TRACKING;
    case 3:
        return murvex::TrackingStatus::LOST_TRACKING;
    default:
        util::fatal("invalid label");
    }
}

Eigen::Vector3d orientationRate(const Eigen::Vector4d &earlier, const Eigen::Vector4d &later, double dt) {
    if (dt <= 0) return Eigen::Vector3d::Zero();
    Eigen::Vector4d p = quaternion::multiply(quaternion::conjugate(later), earlier);
    // Choosing the sign with w >= 0 makes q and -q give the same, shortest rotation.
    if (p(0) < 0) p = -p;
    // Rounding can put |w| just above 1, where acos is undefined.
    const double theta = 2 * std::acos(std::min(p(0), 1.0));
    // The vector part is sin(theta/2) times the axis, so k turns it into axis times theta; as
    // theta goes to 0, theta / sin(theta/2) tends to 2. Example: a 90 degree turn in 0.5 s gives
    // theta 1.5708 and a vector part of length 0.7071, so k is 2.2214 and the rate has magnitude
    // 3.14 rad/s.
    const double k = theta > 1e-6 ? theta / std::sin(theta / 2) : 2.0;
    return k * p.tail<3>() / dt;
}

} // namespace odometry
