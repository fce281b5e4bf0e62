/*
 * Interpolates the odometry's pose at a past time t from its trail, which runs newest first with
 * index -1 standing for the current pose. It can also return that pose relative to a reference
 * pose.
 */
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "odometry/updates/filter_pose.hpp"
#include "odometry/updates/vio_adapter.hpp"
#include "util/se3.hpp"

namespace odometry {

bool VioAdapter::poseAtTime(bool followTrail, double t, double &referenceTime,
    util::SE3<double, double> *relativePose) const {
    referenceTime = getTrailTime(-1);
    std::int32_t older = -1;
    // Walks the trail newest first, returning false as soon as t is newer than the reference time,
    // and stops at the first entry older than t. Example: current time 10, trail times 8 and 6, t
    // = 7: at i = 0, 7 is not above 8; at i = 1, 7 is above 6, so older = 1 and newer = 0.
    for (std::int32_t i = 0; i < getTrailSize(); ++i) {
        if (followTrail) referenceTime = getTrailTime(i - 1);
        if (t > referenceTime) return false;
        if (t > getTrailTime(i)) {
            older = i;
            break;
        }
    }
    // A t at or before every trail time gives false.
    if (older < 0) return false;
    if (!relativePose) return true;

    // Weight against the newer end of the interval itself: without followTrail the reference
    // time is the current pose's, which need not be that end.
    const std::int32_t newer = older - 1;
    const double olderTime = getTrailTime(older);
    const double newerTime = getTrailTime(newer);
    // h is 0 at the older pose and 1 at the newer one, and equal times give 0; in the example, h =
    // (7 - 6) / (8 - 6) = 0.5.
    const double h = newerTime > olderTime ? (t - olderTime) / (newerTime - olderTime) : 0.0;
    const Eigen::Vector3d olderPosition = getTrailPosition(older);
    const Eigen::Vector3d position = olderPosition + h * (getTrailPosition(newer) - olderPosition);
    const Eigen::Vector4d a = getTrailOrientation(older);
    const Eigen::Vector4d b = getTrailOrientation(newer);
    const Eigen::Quaterniond q =
        Eigen::Quaterniond(a(0), a(1), a(2), a(3)).slerp(h, Eigen::Quaterniond(b(0), b(1), b(2), b(3)));

    // The result is relative to the newer end of the interval when following the trail, and
    // otherwise relative to the current pose.
    const std::int32_t reference = followTrail ? newer : -1;
    const Eigen::Matrix4d referencePose = imuToWorld(getTrailPosition(reference), getTrailOrientation(reference));
    const Eigen::Matrix4d poseAtT = imuToWorld(position, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
    *relativePose = util::SE3<double, double>::fromMatrix(referencePose.inverse() * poseAtT);
    return true;
}

} // namespace odometry
