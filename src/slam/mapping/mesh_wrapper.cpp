/*
 * Exposes an internal reconstruction mesh through the public mapping Mesh interface, also defining
 * that interface's destructor. Counts and flags are read straight from the mesh's arrays, getFace
 * converts one face's corners to public vectors, and the raw-data getters hand out pointers into
 * the mesh's own storage, or null where the array is empty.
 */
#include "slam/mapping/mapping_objects.hpp"

#include "reconstruction/mesh.hpp"

namespace murvex {
namespace mapping {
Mesh::~Mesh() = default;
} // namespace mapping
} // namespace murvex

namespace slam {

namespace {

// Copies the three components of an Eigen vector into the public vector type.
murvex::Vector3f meshVector(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

} // namespace

MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh) : mesh(std::move(mesh)) {}

bool MeshWrapper::empty() const { return mesh->empty(); }
bool MeshWrapper::hasNormals() const { return !mesh->normals.empty(); }
std::size_t MeshWrapper::vertexCount() const { return mesh->vertices.size(); }
std::size_t MeshWrapper::normalCount() const { return mesh->normals.size(); }
std::size_t MeshWrapper::faceCount() const { return mesh->faces.size(); }

murvex::mapping::Mesh::Face MeshWrapper::getFace(std::size_t index) const {
    // Each returned face has three corners, each with a position and a normal.
    const reconstruction::Mesh::Face face = mesh->face(index, false);
    Face result;
    for (int i = 0; i < 3; ++i) {
        result.positions[i] = meshVector(face.positions[i]);
        result.normals[i] = meshVector(face.normals[i]);
    }
    return result;
}

const float *MeshWrapper::getPositionData() const {
    // Null for an empty array, since front() of an empty vector may not be called.
    return mesh->vertices.empty() ? nullptr : mesh->vertices.front().data();
}

const float *MeshWrapper::getNormalData() const { return mesh->normals.empty() ? nullptr : mesh->normals.front().data(); }

const std::uint32_t *MeshWrapper::getFaceVertices() const {
    return mesh->faces.empty() ? nullptr : mesh->faces.front().data();
}

const std::uint32_t *MeshWrapper::getFaceNormals() const {
    return mesh->faceNormals.empty() ? nullptr : mesh->faceNormals.front().data();
}

bool MeshWrapper::writeObj(const std::string &path) const {
    // An empty mesh counts as written without calling the mesh's own writer.
    if (mesh->empty()) return true;
    return mesh->writeObj(path);
}

} // namespace slam
