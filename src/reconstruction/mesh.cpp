/*
 * Resolves a single face's indexed attributes and iterates face indices lazily, skipping those a
 * predicate rejects. It groups faces by texture id through iterators that build each group only
 * when dereferenced.
 */
#include "reconstruction/mesh.hpp"

#include <Eigen/Geometry>

#include "util/checked_index.hpp"

namespace reconstruction {

Mesh::IndexIterator::IndexIterator(std::uint64_t index, std::uint64_t end, const Mesh &mesh, Predicate predicate)
    : index(index), end(end), mesh(&mesh), predicate(std::move(predicate)) {
    // Skipping here makes a begin iterator land on the first accepted face, or on end.
    skipRejected();
}

Mesh::IndexIterator &Mesh::IndexIterator::operator++() {
    ++index;
    skipRejected();
    return *this;
}

void Mesh::IndexIterator::skipRejected() {
    // Equality compares only the index, so an end iterator without a predicate matches once
    // skipping reaches `end`.
    if (!predicate) return;
    while (index < end && !predicate(*mesh, index)) ++index;
}

void Mesh::clear() {
    vertices.clear();
    normals.clear();
    texCoords.clear();
    colors.clear();
    faces.clear();
    faceNormals.clear();
    faceColors.clear();
    faceTexCoords.clear();
    faceConfidence.clear();
    faceTextureIds.clear();
    textures.clear();
}

Mesh::Face Mesh::face(std::uint64_t index, bool computeNormal) const {
    const auto i = static_cast<std::size_t>(index);
    Face f;
    const auto &corners = util::checkedAt(faces, i);
    for (int k = 0; k < 3; ++k) {
        f.positions[k] = util::checkedAt(vertices, corners[k]);
        f.normals[k].setZero();
        f.colors[k].setZero();
        f.texCoords[k].setZero();
    }
    if (!faceNormals.empty()) {
        for (int k = 0; k < 3; ++k) f.normals[k] = util::checkedAt(normals, util::checkedAt(faceNormals, i)[k]);
        if (computeNormal) {
            const Eigen::Vector3f n = (f.positions[1] - f.positions[0]).cross(f.positions[2] - f.positions[0]);
            const float length = n.norm();
            // Overrides the stored normals only when faceNormals is present and the triangle has
            // non-zero area.
            if (length > 0.0f) f.normals.fill(n / length);
        }
    }
    if (!faceColors.empty()) {
        for (int k = 0; k < 3; ++k) {
            // Only the first three colour channels are kept.
            const auto c = colors.getFloat(util::checkedAt(faceColors, i)[k]);
            f.colors[k] = Eigen::Vector3f(c[0], c[1], c[2]);
        }
    }
    if (!faceTexCoords.empty()) {
        for (int k = 0; k < 3; ++k) f.texCoords[k] = util::checkedAt(texCoords, util::checkedAt(faceTexCoords, i)[k]);
    }
    if (!faceConfidence.empty()) f.confidence = util::checkedAt(faceConfidence, i);
    if (!faceTextureIds.empty()) f.textureId = util::checkedAt(faceTextureIds, i);
    return f;
}

Mesh::FaceGroupRange Mesh::getFacesGroupedByTextureId() const {
    const std::uint64_t groups = textures.empty() ? 1 : textures.size();
    const auto group = [](const Mesh &mesh, std::uint64_t t) -> FaceGroup {
        const std::uint64_t n = mesh.faces.size();
        const int id = static_cast<int>(t);
        if (mesh.textures.empty()) return {id, FaceRange{IndexIterator(0, n, mesh), IndexIterator(n, n, mesh)}};
        // Faces whose id lies outside the textures (such as -1), or that have no id entry, belong
        // to no group. Example: ids 1, 0, 1 with two textures give group 0 = {1} and group 1 = {0,
        // 2}. Each group scans every face.
        auto onTexture = [id](const Mesh &m, std::uint64_t f) {
            return f < m.faceTextureIds.size() && m.faceTextureIds[f] == id;
        };
        return {id, FaceRange{IndexIterator(0, n, mesh, onTexture), IndexIterator(n, n, mesh)}};
    };
    return {MappedIterator<FaceGroup>(0, *this, group), MappedIterator<FaceGroup>(groups, *this, group)};
}

} // namespace reconstruction
