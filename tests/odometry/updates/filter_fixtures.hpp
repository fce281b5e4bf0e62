#ifndef MURVEX_TESTS_ODOMETRY_UPDATES_FILTER_FIXTURES_HPP
#define MURVEX_TESTS_ODOMETRY_UPDATES_FILTER_FIXTURES_HPP

// A real filter driven along a turning, accelerating path with its trail filled at 20 Hz, and a
// track store double for the modules that look frames and observations up.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace test_support {

// Runs 1 s of IMU samples (200 Hz) from rest, augmenting the trail every 50 ms. Deterministic:
// two filters built from equal parameters end in equal states.
inline std::unique_ptr<odometry::EKF> movingFilter(const odometry::Parameters &parameters) {
    auto ekf = odometry::EKF::build(parameters);
    ekf->initializeOrientation(Eigen::Vector3d(0.5, -0.3, 9.8));
    for (int k = 0; k <= 200; ++k) {
        ekf->predict(0.005 * k, Eigen::Vector3d(0.2, -0.1, 0.6), Eigen::Vector3d(0.8, 0.4, 9.9));
        ekf->normalizeQuaternions(true);
        if (k > 0 && k % 10 == 0) ekf->augmentPoseTrail(-1);
    }
    return ekf;
}

inline Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix();
}

inline Eigen::Vector4d quaternionOf(const Eigen::Matrix3d &R) {
    const Eigen::Quaterniond q(R);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Frame times and per-track observations of a track store, by frame index (0: in progress).
struct FakeTrackStore {
    struct Observation {
        std::int32_t camera = 0;
        Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
        bool hasPoint = false;
        Eigen::Vector3d point = Eigen::Vector3d::Zero();
    };
    std::vector<double> times{0.0};
    std::vector<std::int32_t> frameNumbers{0};
    std::vector<std::map<std::int32_t, Observation>> observations{{}};

    std::int32_t nearestFrameIndex(double time) const {
        std::int32_t best = 0;
        for (std::size_t i = 1; i < times.size(); ++i) {
            if (std::abs(times[i] - time) < std::abs(times[best] - time)) best = static_cast<std::int32_t>(i);
        }
        return best;
    }
    std::int32_t frameIndexOf(std::int32_t frameNumber) const {
        for (std::size_t i = 0; i < frameNumbers.size(); ++i) {
            if (frameNumbers[i] == frameNumber) return static_cast<std::int32_t>(i);
        }
        return -1;
    }
    bool findObservation(std::int32_t trackId, std::size_t &frameIndex, std::int32_t &camera, Eigen::Vector3d &point,
        std::size_t start, std::size_t end) const {
        if (end == 0) end = observations.size();
        for (std::size_t i = start; i < end; ++i) {
            const auto found = observations[i].find(trackId);
            if (found == observations[i].end()) {
                if (i == 0) continue;
                return false;
            }
            if (!found->second.hasPoint) continue;
            frameIndex = i;
            camera = found->second.camera;
            point = found->second.point;
            return true;
        }
        return false;
    }
    bool findFirstObservation(std::int32_t trackId, float pixel[2], std::size_t &frameIndex, std::int32_t &camera) const {
        for (std::size_t i = 0; i < 2 && i < observations.size(); ++i) {
            const auto found = observations[i].find(trackId);
            if (found == observations[i].end() || found->second.camera < 0) continue;
            camera = found->second.camera;
            pixel[0] = found->second.pixel.x();
            pixel[1] = found->second.pixel.y();
            frameIndex = i;
            return true;
        }
        return false;
    }
};

} // namespace test_support

#endif
