#ifndef MURVEX_SLAM_MAPPING_ALIGNER_HPP
#define MURVEX_SLAM_MAPPING_ALIGNER_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include <murvex/mapping.hpp>

namespace slam {

// Re-projects depth maps of one depth camera into one target camera. Each depth point is
// splatted over as many target pixels as one depth pixel covers; the nearest surface wins.
class Aligner {
public:
    Aligner(std::shared_ptr<const murvex::Camera> depthCamera, const Eigen::Matrix4d &depthToTarget, int targetWidth,
        int targetHeight, int depthWidth, int depthHeight);

    // A GRAY16 depth frame of the target's size and pose with the depth frame's scale. Throws
    // std::invalid_argument for a depth picture of another size or format than expected.
    std::shared_ptr<const murvex::mapping::Frame> align(
        const murvex::mapping::Frame &target, const murvex::mapping::Frame &depth) const;

    int splatRadiusX() const { return radiusX; }
    int splatRadiusY() const { return radiusY; }

private:
    std::shared_ptr<const murvex::Camera> depthCamera;
    std::vector<Eigen::Vector2d> rays; // per depth pixel, row-major: ray / z, or (-1, -1)
    Eigen::Matrix4d depthToTarget;
    int targetWidth, targetHeight, depthWidth, depthHeight;
    int radiusX, radiusY;
};

} // namespace slam

#endif
