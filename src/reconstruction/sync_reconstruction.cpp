/*
 * Rebuilds the mesh from scratch on each reconstruct call. Samples from every key frame are
 * gathered into the octree, which is then built, turned into an iso-surface, smoothed and
 * assembled into the faces above the configured threshold. An empty key-frame list leaves an empty
 * mesh. The octree, surface and assembler are members and are reused between calls.
 */
#include "reconstruction/sync_reconstruction.hpp"

#include "parameters/parameters.hpp"
#include "reconstruction/fusion_octree.hpp"
#include "reconstruction/fusion_samples.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/surface_assembly.hpp"
#include "util/timing_statistics.hpp"

namespace reconstruction {
namespace {

class SyncReconstructionImpl final : public SyncReconstruction {
public:
    explicit SyncReconstructionImpl(const odometry::Parameters &parameters)
        : parameters(parameters), octree(parameters) {}

    void reconstruct(const std::vector<JobKeyFrame> &keyFrames, Mesh &mesh) override {
        if (const auto statistics = util::globalTimingStatistics(util::GlobalTimingStatistics::Reconstruction)) {
            // Counted as a frame even when the job turns out to be empty.
            statistics->nextFrame();
        }
        mesh.clear();
        if (keyFrames.empty()) return;
        // Samples from the previous call are cleared first.
        octree.samples().clear();
        for (const JobKeyFrame &job : keyFrames) appendKeyFrameSamples(job.keyFrame, parameters, octree.samples());
        octree.build();
        isoOctree::Octree<float>::extractIsoSurface(octree, surface);
        assembler.smooth(surface, octree);
        assembler.assemble(surface, octree, parameters.slam.reconstructionFaceThreshold, mesh);
    }

private:
    const odometry::Parameters &parameters;
    FusionOctree octree;
    isoOctree::IsoSurface surface;
    SurfaceAssembler assembler;
};

} // namespace

SyncReconstruction::~SyncReconstruction() = default;

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(const odometry::Parameters &parameters) {
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

} // namespace reconstruction
