#ifndef MURVEX_RECONSTRUCTION_SURFACE_ASSEMBLY_HPP
#define MURVEX_RECONSTRUCTION_SURFACE_ASSEMBLY_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/iso_octree.hpp"

namespace reconstruction {

class FusionOctree;
class Mesh;

// Decides per triangle whether a face may stay and adds its texture to the mesh.
class FaceTexturer {
public:
    virtual ~FaceTexturer() = default;
    // Called for every triangle in increasing order, before its score is checked.
    virtual bool hasViews(std::size_t triangle) = 0;
    // Called after the face has been appended to the mesh.
    virtual void textureFace(std::size_t triangle, Mesh &mesh) = 0;
};

// Smooths an extracted surface towards the octree's local planes, gives its vertices normals,
// colours and confidences, and fills an untextured mesh with the faces that score above the
// threshold. Buffers are reused from one call to the next; single-threaded.
class SurfaceAssembler {
public:
    struct VertexAttributes {
        Eigen::Vector3f normal = Eigen::Vector3f::Zero();
        float confidence = 0.0f;
        std::array<std::uint8_t, 3> color{};
    };

    // Smooths `surface.vertices` in place.
    void smooth(isoOctree::IsoSurface &surface, const FusionOctree &octree);
    // Clears the mesh and fills its vertices and colours, and attributes().
    void computeVertexAttributes(const isoOctree::IsoSurface &surface, const FusionOctree &octree, Mesh &mesh);
    // Appends the faces that score above the threshold (and that the texturer keeps).
    void addFaces(const isoOctree::IsoSurface &surface, float faceThreshold, Mesh &mesh, FaceTexturer *texturer);
    void assemble(const isoOctree::IsoSurface &surface, const FusionOctree &octree, float faceThreshold, Mesh &mesh) {
        computeVertexAttributes(surface, octree, mesh);
        addFaces(surface, faceThreshold, mesh, nullptr);
    }

    const std::vector<VertexAttributes> &attributes() const { return vertexAttributes; }

private:
    void buildNeighbours(const isoOctree::IsoSurface &surface);

    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    // Per vertex [begin, end) into neighbourList.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> neighbourRanges;
    std::vector<std::uint32_t> neighbourList;
    std::vector<Eigen::Vector3f> firstPositions;
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3f> nextPositions;
    std::vector<VertexAttributes> vertexAttributes;
};

} // namespace reconstruction

#endif
