#ifndef MURVEX_TESTS_SUPPORT_TRACK_ACCURACY_HPP
#define MURVEX_TESTS_SUPPORT_TRACK_ACCURACY_HPP

// How well tracker output on a recording with ground truth follows the true camera motion.

#include <cmath>
#include <map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>

#include "support/legacy_frame_sets.hpp"
#include "tracker/feature.hpp"

namespace test_support {

// Sampson distance, in pixels at the focal length, of each observation-0 pair of a track kept
// from one frame set to the next (from frame set 3 on), under the true motion of camera 0.
// outputs[k] holds the tracks of frame set k; a pixel without a ray counts as 1e9.
inline std::vector<double> temporalEpipolarErrors(
    const Recording &recording, const std::vector<std::vector<tracker::Feature>> &outputs) {
    std::vector<double> errors;
    const auto &camera = *recording.rig.cameras[0];
    for (size_t k = 3; k < outputs.size(); ++k) {
        const Eigen::Matrix4d previousToCurrent =
            recording.cameraToWorld(k, 0).inverse() * recording.cameraToWorld(k - 1, 0);
        const Eigen::Vector3d t = previousToCurrent.block<3, 1>(0, 3);
        Eigen::Matrix3d tx;
        tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
        const Eigen::Matrix3d E = tx * previousToCurrent.topLeftCorner<3, 3>();
        std::map<int, tracker::Feature> before;
        for (const tracker::Feature &f : outputs[k - 1]) before[f.id] = f;
        for (const tracker::Feature &f : outputs[k]) {
            const auto it = before.find(f.id);
            if (it == before.end()) continue;
            Eigen::Vector2d a, b;
            if (!camera.pixelToNormalized(Eigen::Vector2d(it->second.point[0].x, it->second.point[0].y), a) ||
                !camera.pixelToNormalized(Eigen::Vector2d(f.point[0].x, f.point[0].y), b)) {
                errors.push_back(1e9);
                continue;
            }
            const Eigen::Vector3d x1 = a.homogeneous(), x2 = b.homogeneous();
            const Eigen::Vector3d Ex1 = E * x1, Etx2 = E.transpose() * x2;
            const double r = x2.dot(Ex1);
            const double denominator = Ex1.head<2>().squaredNorm() + Etx2.head<2>().squaredNorm();
            errors.push_back(std::sqrt(r * r / denominator) * camera.getFocalLength());
        }
    }
    return errors;
}

} // namespace test_support

#endif
