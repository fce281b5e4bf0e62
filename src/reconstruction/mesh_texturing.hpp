#ifndef MURVEX_RECONSTRUCTION_MESH_TEXTURING_HPP
#define MURVEX_RECONSTRUCTION_MESH_TEXTURING_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/face_view.hpp"
#include "reconstruction/fusion_samples.hpp"
#include "reconstruction/surface_assembly.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "reconstruction/texture_renderer.hpp"
#include "reconstruction/uv_mapper.hpp"

namespace reconstruction {

// Textures the reconstructed mesh from the key frames' colour images. Keeps the colour cameras,
// world-to-camera transforms and the renderer's images from one reconstruction to the next,
// following the key frames of the latest job. Single-threaded.
class MeshTexturing final : public FaceTexturer {
public:
    explicit MeshTexturing(const odometry::Parameters &parameters);

    // Notes the key frame's colour image (once per id) and pose; returns the colour camera with
    // which its samples are tagged (no camera when none is known for the id).
    SampleColorCamera takeKeyFrame(const JobKeyFrame &job);
    bool hasColorData() const { return !cameras.empty(); }
    // Picks the views per triangle and prepares the renderer.
    void selectViews(const isoOctree::IsoSurface &surface, const FusionOctree &octree,
        const std::vector<SurfaceAssembler::VertexAttributes> &attributes);
    bool hasViews(std::size_t triangle) override;
    void textureFace(std::size_t triangle, Mesh &mesh) override;
    // Gives the mesh its texture images, sharing the renderer's texture buffer.
    void finishMesh(Mesh &mesh) const;
    // Releases the images the next reconstructions will not need.
    void updateState(const std::vector<JobKeyFrame> &job);

    const TextureRenderer &renderer() const { return *textureRenderer; }

private:
    void findCandidates(std::size_t triangle, const isoOctree::IsoSurface &surface, const FusionOctree &octree,
        const std::vector<SurfaceAssembler::VertexAttributes> &attributes);

    const odometry::Parameters &parameters;
    int colorWidth = -1;
    int colorHeight = -1;
    std::map<std::int32_t, std::shared_ptr<const murvex::Camera>> cameras;
    std::map<std::int32_t, Eigen::Matrix4f> worldToCamera;
    std::unique_ptr<UVMapper> uvMapper;
    std::unique_ptr<TextureRenderer> textureRenderer;

    std::vector<std::pair<std::uint64_t, FaceView>> facePatches;
    std::size_t patchCursor = 0;
    std::vector<FaceView> views;
    std::vector<FaceView> candidates;
    std::vector<std::int32_t> keyFrameIds;
    std::vector<int> removedIds;
};

} // namespace reconstruction

#endif
