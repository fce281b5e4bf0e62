#include "odometry/updates/gnss_state.hpp"

#include <cmath>
#include <deque>

#include <Eigen/LU>

#include "odometry/filter/ekf.hpp"
#include "odometry/output.hpp"
#include "odometry/updates/filter_pose.hpp"
#include "parameters/parameters.hpp"
#include "util/allocator.hpp"

namespace odometry {
namespace {

constexpr std::size_t kMaxQueued = 10;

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
        if (queue.size() > kMaxQueued) queue.pop_front();
        if (!filter) return;

        const Eigen::Vector3d imuPosition = filter->getPosition();
        const Eigen::Matrix4d imuToWorldPose = imuToWorld(imuPosition, filter->getOrientation());
        const Eigen::Vector3d antenna = imuToWorldPose.topLeftCorner<3, 3>() * parameters.imuToGnss + imuPosition;
        switch (state) {
        case NO_FIX:
            referenceGnssPosition = fix.position;
            referenceAntennaPosition = antenna;
            state = REFERENCE_STORED;
            return;
        case REFERENCE_STORED:
            if ((fix.position - referenceGnssPosition).norm() > o.gnssAlignmentMinDistance) align(fix, antenna);
            return;
        case ALIGNED:
            if (!o.gnssPositionUpdateEnabled) return;
            {
                const Eigen::Vector4d fixInEnu(fix.position.x(), fix.position.y(), fix.position.z(), 1.0);
                const Eigen::Vector3d fixInWorld = (enuFromVio.inverse() * fixInEnu).head<3>();
                // The IMU position that puts the antenna on the fix.
                const Eigen::Vector3d imuFromFix = fixInWorld - (antenna - imuPosition);
                const double std = accuracy * o.gnssUncertaintyScale;
                filter->updatePositionIsotropic(imuFromFix, std * std, -1);
            }
            return;
        }
    }

    std::shared_ptr<EnuVioOutput> createEnuOutput(const EKF &filter) override {
        if (state != ALIGNED) return nullptr;
        const Eigen::Matrix3d R = enuFromVio.topLeftCorner<3, 3>();
        const Eigen::Matrix4d imuToEnu = enuFromVio * imuToWorld(filter.getPosition(), filter.getOrientation());
        std::shared_ptr<EnuVioOutput> output = outputPool.allocate();
        output->position = imuToEnu.block<3, 1>(0, 3);
        output->orientation = quaternionOf(imuToEnu.topLeftCorner<3, 3>());
        output->velocity = R * filter.getVelocity();
        output->positionCovariance = R * filter.getPositionCovariance() * R.transpose();
        output->velocityCovariance = R * filter.getVelocityCovariance() * R.transpose();
        return output;
    }

    std::optional<GnssSample> popGnssSample(double t) override {
        return popSamplesUpTo(queue, t);
    }

private:
    // Heading of the GNSS displacement minus that of the antenna's odometry displacement; the
    // translation puts the current antenna position exactly on the current fix.
    void align(const GnssSample &fix, const Eigen::Vector3d &antenna) {
        const Eigen::Vector3d gnssStep = fix.position - referenceGnssPosition;
        const Eigen::Vector3d antennaStep = antenna - referenceAntennaPosition;
        const double psi = std::atan2(gnssStep.y(), gnssStep.x()) - std::atan2(antennaStep.y(), antennaStep.x());
        Eigen::Matrix3d rotation;
        rotation << std::cos(psi), -std::sin(psi), 0, std::sin(psi), std::cos(psi), 0, 0, 0, 1;
        enuFromVio.setIdentity();
        enuFromVio.topLeftCorner<3, 3>() = rotation;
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
