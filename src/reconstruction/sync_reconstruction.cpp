#include "reconstruction/sync_reconstruction.hpp"

#include "parameters/parameters.hpp"
#include "reconstruction/fusion_octree.hpp"
#include "reconstruction/fusion_samples.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/mesh_texturing.hpp"
#include "reconstruction/surface_assembly.hpp"
#include "util/logging.hpp"
#include "util/timing_statistics.hpp"

namespace reconstruction {
namespace {

class SyncReconstructionImpl final : public SyncReconstruction {
public:
    explicit SyncReconstructionImpl(const odometry::Parameters &parameters)
        : parameters(parameters), octree(parameters) {
        if (parameters.slam.reconstructionTexturing) texturing = std::make_unique<MeshTexturing>(parameters);
    }

    void reconstruct(const std::vector<JobKeyFrame> &keyFrames, Mesh &mesh) override {
        if (const auto statistics = util::globalTimingStatistics(util::GlobalTimingStatistics::Reconstruction)) {
            statistics->nextFrame();
        }
        mesh.clear();
        if (keyFrames.empty()) return;
        octree.samples().clear();
        for (const JobKeyFrame &job : keyFrames) {
            if (texturing) {
                const SampleColorCamera colorCamera = texturing->takeKeyFrame(job);
                appendKeyFrameSamples(job.keyFrame, parameters, octree.samples(), &colorCamera);
            } else {
                appendKeyFrameSamples(job.keyFrame, parameters, octree.samples());
            }
        }
        if (texturing && !texturing->hasColorData()) {
            util::warn("no color data for texturization");
            return;
        }
        octree.build();
        isoOctree::Octree<float>::extractIsoSurface(octree, surface);
        assembler.smooth(surface, octree);
        const float threshold = parameters.slam.reconstructionFaceThreshold;
        if (!texturing) {
            assembler.assemble(surface, octree, threshold, mesh);
            return;
        }
        assembler.computeVertexAttributes(surface, octree, mesh);
        octree.buildNodeViews();
        texturing->selectViews(surface, octree, assembler.attributes());
        assembler.addFaces(surface, threshold, mesh, texturing.get());
        texturing->finishMesh(mesh);
        texturing->updateState(keyFrames);
    }

private:
    const odometry::Parameters &parameters;
    FusionOctree octree;
    isoOctree::IsoSurface surface;
    SurfaceAssembler assembler;
    std::unique_ptr<MeshTexturing> texturing;
};

} // namespace

SyncReconstruction::~SyncReconstruction() = default;

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(const odometry::Parameters &parameters) {
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

} // namespace reconstruction
