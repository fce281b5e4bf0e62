/*
 * Builds a SLAM pose prior from an external pose or GNSS sample, timed at the trail pose that the
 * adapter finds for the sample time. The position covariance is the sample's, scaled by the square
 * of an uncertainty factor. With orientation, the sample pose is carried through the adapter's
 * relative pose and an optional camera correction. Otherwise the sample position is used as is and
 * the orientation is left unconstrained.
 */
#include "odometry/updates/slam_pose_prior.hpp"

#include <limits>

#include <Eigen/LU>

#include "cameras/frame_set.hpp"
#include "odometry/updates/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/se3.hpp"

namespace odometry {

SlamPosePrior makeSlamPosePrior(const SlamPosePriorRequest &request) {
    using Pose = util::SE3<double, double>;
    const PoseSample &sample = *request.sample;
    const Parameters &parameters = *request.parameters;
    SlamPosePrior prior;
    // GNSS never supplies orientation, whatever the parameter says.
    const bool useOrientation = !request.isGnss && parameters.slam.slamPosePriorUseOrientation;
    double referenceTime = 0;
    Pose relativePose;
    // The relative pose is requested only when orientation is used; a false return leaves the
    // prior empty.
    if (!request.adapter->poseAtTime(request.followTrail, sample.time, referenceTime,
            useOrientation ? &relativePose : nullptr)) {
        return prior;
    }
    prior.hasValue = true;
    prior.time = referenceTime;
    prior.hasOrientation = useOrientation;
    const double f = request.isGnss ? parameters.odometry.gnssUncertaintyScale
                                    : static_cast<double>(parameters.odometry.externalPoseUncertaintyScale);
    // The factor applies squared, as it would to a standard deviation: a factor of 2 quadruples
    // the covariance.
    prior.positionCovariance = sample.positionCovariance * (f * f);

    // Infinite variance leaves the identity orientation unconstrained.
    double variance = std::numeric_limits<double>::infinity();
    if (useOrientation) {
        Eigen::Matrix4d correction = Eigen::Matrix4d::Identity();
        // For the current pose, the first tracked frame's IMU-to-camera matrix is inverted and
        // composed on the right.
        if (!request.followTrail) correction = request.frames->at(0)->getCameraPose().inverse();
        const Eigen::Vector4d &q = sample.orientation;
        // Eigen's quaternion constructor takes w, x, y, z, which is the order of the sample's
        // components.
        const Pose samplePose(sample.position, Eigen::Quaterniond(q(0), q(1), q(2), q(3)));
        // The sample pose, then the inverse of the adapter's relative pose, then the correction.
        const Pose pose = Pose::compose(
            Pose::compose(samplePose, Pose::inverse(relativePose)), Pose::fromMatrix(correction));
        prior.position = pose.position;
        prior.orientation = pose.orientation;
        variance = sample.orientationVariance * f * f;
    } else {
        prior.position = sample.position;
    }
    prior.orientationCovariance = Eigen::Vector3d::Constant(variance).asDiagonal();
    return prior;
}

} // namespace odometry
