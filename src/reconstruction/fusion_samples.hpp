#ifndef MURVEX_RECONSTRUCTION_FUSION_SAMPLES_HPP
#define MURVEX_RECONSTRUCTION_FUSION_SAMPLES_HPP

#include <cstdint>
#include <vector>

#include <murvex/mapping.hpp>

#include "reconstruction/fusion_octree.hpp"

namespace odometry {
struct Parameters;
}

namespace reconstruction {

// Appends the world samples of the key frame's cloud seen from its primary camera: points
// outside the distance limits are left out, so are black points when only coloured points are
// wanted. Normals point away from the camera (the view direction for a cloud without normals);
// points of a cloud without colours are black. A key frame without a cloud or without a primary
// frame adds nothing.
// With a colour camera (texturing), coloured points it sees inside its image carry the key-frame
// id; the other coloured ones turn black (and are left out when only coloured points are
// wanted). Points of a cloud without colours are tied to no key frame.
struct SampleColorCamera {
    const murvex::Camera *camera = nullptr;
    int width = 0;
    int height = 0;
    std::int32_t keyFrameId = 0;
};
void appendKeyFrameSamples(const murvex::mapping::KeyFrame &keyFrame, const odometry::Parameters &parameters,
    std::vector<FusionSample> &samples, const SampleColorCamera *colorCamera = nullptr);

} // namespace reconstruction

#endif
