#ifndef MURVEX_RECONSTRUCTION_FUSION_SAMPLES_HPP
#define MURVEX_RECONSTRUCTION_FUSION_SAMPLES_HPP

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
void appendKeyFrameSamples(const murvex::mapping::KeyFrame &keyFrame, const odometry::Parameters &parameters,
    std::vector<FusionSample> &samples);

} // namespace reconstruction

#endif
