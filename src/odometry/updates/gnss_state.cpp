/*
 * Links the odometry world frame to the ENU frame of GNSS fixes through a three-state machine that
 * only moves forward. The first fix stores a reference pair: the fix and the antenna's odometry
 * position. A later fix far enough away fixes a yaw rotation and translation in enuFromVio. After
 * that, fixes become isotropic position updates on the filter, and createEnuOutput maps the
 * filter's state through enuFromVio into pooled records. Accepted fixes are queued for
 * popGnssSample whether or not a filter is given.
 */
#include "odometry/updates/gnss_state.hpp"

#include <cmath>
#include <deque>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "odometry/filter/ekf.hpp"
#include "odometry/output.hpp"
#include "odometry/updates/filter_pose.hpp"
#include "parameters/parameters.hpp"
#include "util/allocator.hpp"

namespace odometry {
namespace {

// The oldest fix is dropped once an 11th is pushed.
constexpr std::size_t kMaxQueuedFixes = 10;

// Advances NO_FIX, then REFERENCE_STORED, then ALIGNED; nothing in this class moves it back.
enum State { NO_FIX, REFERENCE_STORED, ALIGNED };

class GnssStateImplementation final : public GnssState {
public:
    explicit GnssStateImplementation(const Parameters &parameters)
        : parameters(parameters),
          outputPool([] { return std::make_unique<EnuVioOutput>(); }, "GNSS output", 0) {}

    void addGnssSample(const GnssSample &fix, EKF *filter) override {
        const auto &o = parameters.odometry;
        const double accuracy = horizontalAccuracy(fix.covariance);
        if (o.gnssMaxAccuracy > 0 && accuracy > o.gnssMaxAccuracy) return;
        queue.push_back(fix);
        if (queue.size() > kMaxQueuedFixes) queue.pop_front();
        // Without a filter the state machine does not advance.
        if (!filter) return;

        // The antenna offset is rotated from the IMU frame into the world frame using the filter's
        // current orientation.
        const Eigen::Vector3d antennaOffset = rotationOf(filter->getOrientation()).transpose() * parameters.imuToGnss;
        const Eigen::Vector3d antenna = filter->getPosition() + antennaOffset;
        switch (state) {
        case NO_FIX:
            referenceGnssPosition = fix.position;
            referenceAntennaPosition = antenna;
            state = REFERENCE_STORED;
            return;
        case REFERENCE_STORED:
            // The test uses the full 3D distance. With a 5 m minimum, a fix 6 m from the reference
            // aligns; one 3 m away leaves the reference in place.
            if ((fix.position - referenceGnssPosition).norm() > o.gnssAlignmentMinDistance) align(fix, antenna);
            return;
        case ALIGNED:
            // The antenna offset used here comes from the orientation at this call.
            if (o.gnssPositionUpdateEnabled) updatePosition(fix, accuracy, antennaOffset, *filter);
            return;
        }
    }

    std::shared_ptr<EnuVioOutput> createEnuOutput(const EKF &filter) override {
        // Null until aligned, so callers must handle an empty pointer.
        if (state != ALIGNED) return nullptr;
        const Eigen::Matrix3d R = enuFromVio.topLeftCorner<3, 3>();
        // Composing the IMU-to-world pose with enuFromVio gives the IMU-to-ENU pose.
        const Eigen::Matrix4d imuToEnu = enuFromVio * imuToWorld(filter.getPosition(), filter.getOrientation());
        std::shared_ptr<EnuVioOutput> output = outputPool.allocate();
        output->position = imuToEnu.block<3, 1>(0, 3);
        output->orientation = quaternionOf(imuToEnu.topLeftCorner<3, 3>());
        // Velocities and covariances take only the rotation; the translation does not apply to
        // them.
        output->velocity = R * filter.getVelocity();
        output->positionCovariance = R * filter.getPositionCovariance() * R.transpose();
        output->velocityCovariance = R * filter.getVelocityCovariance() * R.transpose();
        return output;
    }

    std::optional<GnssSample> popGnssSample(double t) override {
        return popSamplesUpTo(queue, t);
    }

private:
    // The IMU position that puts the antenna on the fix, std = accuracy x gnssUncertaintyScale.
    void updatePosition(const GnssSample &fix, double accuracy, const Eigen::Vector3d &antennaOffset, EKF &filter) {
        // Maps the fix from ENU into the odometry world by inverting the alignment.
        const Eigen::Vector3d fixInWorld = (enuFromVio.inverse() * fix.position.homogeneous()).head<3>();
        const double std = accuracy * parameters.odometry.gnssUncertaintyScale;
        // Removing the antenna offset gives the IMU position that places the antenna on the fix.
        filter.updatePositionIsotropic(fixInWorld - antennaOffset, std * std, -1);
    }

    // Heading of the GNSS displacement minus that of the antenna's odometry displacement; the
    // translation puts the current antenna position exactly on the current fix.
    void align(const GnssSample &fix, const Eigen::Vector3d &antenna) {
        const Eigen::Vector3d gnssStep = fix.position - referenceGnssPosition;
        const Eigen::Vector3d antennaStep = antenna - referenceAntennaPosition;
        // Example: a GNSS step due east (angle 0) against an odometry step due north (pi/2) gives
        // psi = -pi/2. The difference is not wrapped, which does not affect the cos and sin below.
        const double psi = std::atan2(gnssStep.y(), gnssStep.x()) - std::atan2(antennaStep.y(), antennaStep.x());
        Eigen::Matrix3d rotation;
        // A rotation about the vertical axis only; roll and pitch stay the odometry's.
        rotation << std::cos(psi), -std::sin(psi), 0, std::sin(psi), std::cos(psi), 0, 0, 0, 1;
        enuFromVio.setIdentity();
        enuFromVio.topLeftCorner<3, 3>() = rotation;
        // Chosen so that rotation x antenna + translation equals the fix exactly.
        enuFromVio.block<3, 1>(0, 3) = fix.position - rotation * antenna;
        state = ALIGNED;
    }

    const Parameters &parameters;
    Eigen::Vector3d referenceGnssPosition = Eigen::Vector3d::Zero();
    Eigen::Vector3d referenceAntennaPosition = Eigen::Vector3d::Zero();
    Eigen::Matrix4d enuFromVio = Eigen::Matrix4d::Identity();
    util::Allocator<EnuVioOutput> outputPool;
    std::deque<GnssSample> queue;
    State state = NO_FIX;
};

} // namespace

std::unique_ptr<GnssState> GnssState::build(const Parameters &parameters) {
    return std::make_unique<GnssStateImplementation>(parameters);
}

} // namespace odometry
