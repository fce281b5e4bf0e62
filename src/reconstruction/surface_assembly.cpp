/*
 * Turns an extracted iso-surface into a mesh. smooth builds vertex adjacency from the triangle
 * edges and runs five averaging passes with falling gain; the first four are also pulled slightly
 * back toward the original positions and toward the octree's local planes. assemble copies the
 * vertices, gives each a normal, colour and confidence from the octree, and keeps only the faces
 * whose facing-times-confidence score exceeds the threshold, each with its own flat normal.
 */
#include "reconstruction/surface_assembly.hpp"

#include <algorithm>

#include <Eigen/Geometry>

#include "reconstruction/fusion_octree.hpp"
#include "reconstruction/mesh.hpp"

namespace reconstruction {
namespace {

constexpr int kSmoothingIterations = 5;
// Iterations before this one pull towards the first positions and the local planes.
constexpr int kPlanePullIterations = 4;

// Keeps the low 32 bits of a surface index as the vertex number.
std::uint32_t vertexIndex(std::int64_t index) { return static_cast<std::uint32_t>(index & 0xffffffff); }

Eigen::Vector3f unitOrSame(const Eigen::Vector3f &v) {
    const float length = v.norm();
    return length > 0.0f ? Eigen::Vector3f(v / length) : v;
}

} // namespace

void SurfaceAssembler::buildNeighbours(const isoOctree::IsoSurface &surface) {
    edges.clear();
    for (const auto &t : surface.triangles) {
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = vertexIndex(t[k]);
            const std::uint32_t b = vertexIndex(t[(k + 1) % 3]);
            edges.emplace_back(a, b);
            edges.emplace_back(b, a);
        }
    }
    std::sort(edges.begin(), edges.end());
    // Each edge is stored both ways; sorting groups each vertex's neighbours together, and unique
    // drops edges shared by two triangles.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    neighbourRanges.assign(surface.vertices.size(), {0, 0});
    neighbourList.clear();
    for (const auto &edge : edges) {
        auto &range = neighbourRanges[edge.first];
        // Vertices without edges keep the empty range {0, 0}.
        if (range.first == range.second) range.first = static_cast<std::uint32_t>(neighbourList.size());
        neighbourList.push_back(edge.second);
        range.second = static_cast<std::uint32_t>(neighbourList.size());
    }
}

void SurfaceAssembler::smooth(isoOctree::IsoSurface &surface, const FusionOctree &octree) {
    buildNeighbours(surface);
    const std::size_t n = surface.vertices.size();
    firstPositions.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        firstPositions[i] = Eigen::Vector3f(surface.vertices[i][0], surface.vertices[i][1], surface.vertices[i][2]);
    }
    positions = firstPositions;
    nextPositions.resize(n);
    Eigen::Vector3f planeNormal;
    Eigen::Vector3f planePoint;
    for (int k = 0; k < kSmoothingIterations; ++k) {
        // Gain falls from 0.5 in the first pass to 0.1 in the fifth.
        const float gain = 0.5f / static_cast<float>(k + 1);
        for (std::size_t i = 0; i < n; ++i) {
            const auto range = neighbourRanges[i];
            const Eigen::Vector3f &p = positions[i];
            if (range.first == range.second) {
                nextPositions[i] = p;
                continue;
            }
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            for (std::uint32_t j = range.first; j < range.second; ++j) {
                mean += positions[neighbourList[j]];
            }
            mean /= static_cast<float>(range.second - range.first);
            Eigen::Vector3f p1 = p + gain * (mean - p);
            if (k < kPlanePullIterations) {
                p1 = 0.05f * firstPositions[i] + 0.95f * p1;
                if (octree.localPlane(p1, planeNormal, planePoint)) {
                    // Moves 0.375 of the distance to the plane, capped at 1.5 times this pass's
                    // step: a point 0.04 off the plane after a 0.01 step moves 0.015.
                    Eigen::Vector3f d = planeNormal * planeNormal.dot(p1 - planePoint) * 0.5f;
                    const float limit = 2.0f * (p1 - p).norm();
                    if (d.squaredNorm() > limit * limit) d = d.normalized() * limit;
                    p1 -= 0.75f * d;
                }
            }
            nextPositions[i] = p1;
        }
        // Every vertex in a pass reads only the previous pass's positions.
        positions.swap(nextPositions);
    }
    for (std::size_t i = 0; i < n; ++i) {
        surface.vertices[i] = {positions[i][0], positions[i][1], positions[i][2]};
    }
}

void SurfaceAssembler::assemble(
    const isoOctree::IsoSurface &surface, const FusionOctree &octree, float faceThreshold, Mesh &mesh) {
    mesh.clear();
    vertexAttributes.clear();
    Eigen::Vector3f planePoint;
    for (const auto &vertex : surface.vertices) {
        const Eigen::Vector3f v(vertex[0], vertex[1], vertex[2]);
        mesh.vertices.push_back(v);
        VertexAttributes attributes;
        // Vertices without a local plane get a zero normal, which adds nothing to their faces'
        // facing.
        if (!octree.localPlane(v, attributes.normal, planePoint)) attributes.normal.setZero();
        attributes.confidence = octree.vertexColor(v, attributes.color);
        mesh.colors.addRgb(attributes.color.data());
        vertexAttributes.push_back(attributes);
    }
    for (const auto &t : surface.triangles) {
        const std::array<std::uint32_t, 3> corners = {vertexIndex(t[0]), vertexIndex(t[1]), vertexIndex(t[2])};
        const Eigen::Vector3f &a = mesh.vertices[corners[0]];
        const Eigen::Vector3f faceNormal =
            unitOrSame((mesh.vertices[corners[1]] - a).cross(mesh.vertices[corners[2]] - a));
        float facing = 0.0f;
        float confidence = 0.0f;
        for (const std::uint32_t corner : corners) {
            // A corner normal within 60 degrees of the face normal (dot 0.5 or more) already gives
            // full facing, and the best corner counts.
            facing = std::max(facing, std::min(1.0f, 2.0f * faceNormal.dot(vertexAttributes[corner].normal)));
            confidence += vertexAttributes[corner].confidence;
        }
        // Example: facing 1 with corner confidences 0.3, 0.6 and 0.9 scores 0.6; the negated
        // comparison below also drops NaN scores.
        const float score = facing * confidence / 3.0f;
        if (!(score > faceThreshold)) continue;
        const auto normalIndex = static_cast<std::uint32_t>(mesh.normals.size());
        mesh.normals.push_back(faceNormal);
        mesh.faces.push_back(corners);
        mesh.faceNormals.push_back({normalIndex, normalIndex, normalIndex});
        // Colour indices equal vertex indices, because one colour was added per vertex.
        mesh.faceColors.push_back(corners);
        mesh.faceConfidence.push_back(score);
    }
}

} // namespace reconstruction
