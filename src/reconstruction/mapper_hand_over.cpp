/*
 * Hands a mapper output to the reconstruction: first the newest key frame for texturing, then the
 * key frames themselves.
 */
#include "reconstruction/reconstruction.hpp"

#include "parameters/parameters.hpp"

namespace reconstruction {

void handOverMapperOutput(Reconstruction &reconstruction, const odometry::Parameters &parameters,
    std::shared_ptr<const murvex::mapping::MapperOutput> output) {
    if (!output || !output->map) return;
    const auto &slam = parameters.slam;
    const auto &keyFrames = output->map->keyFrames;
    if (slam.reconstructionTexturing && !keyFrames.empty() && keyFrames.rbegin()->second) {
        reconstruction.addKeyFrame(*keyFrames.rbegin()->second);
    }
    // While a build runs, intermediate outputs are dropped. A final map with a mesh path instead
    // waits for the build to finish.
    if (reconstruction.isBusy()) {
        if (!output->finalMap || slam.reconstructionMeshOutputPath.empty()) return;
        reconstruction.waitUntilDone();
    }
    reconstruction.updateKeyFrames(std::move(output));
}

} // namespace reconstruction
