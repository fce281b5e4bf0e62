#ifndef MURVEX_RECONSTRUCTION_SURFACE_ASSEMBLY_HPP
#define MURVEX_RECONSTRUCTION_SURFACE_ASSEMBLY_HPP

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/iso_octree.hpp"

namespace reconstruction {

class FusionOctree;
class Mesh;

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
    void assemble(const isoOctree::IsoSurface &surface, const FusionOctree &octree, float faceThreshold, Mesh &mesh);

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
