/*
 * Writes a mesh as a Wavefront OBJ file, with an MTL file and one PNG per non-empty texture beside
 * it, all named after the OBJ's stem. Problems are collected as messages while writing carries on,
 * and the result is false if any step failed; the one-argument writeObj prints those messages to
 * stderr.
 */
#include "reconstruction/mesh.hpp"

#include <cstdio>
#include <fstream>
#include <locale>

#include "util/files.hpp"

namespace reconstruction {
namespace {

struct ObjPaths {
    // Up to and including the last '/'; empty for a bare file name.
    std::string directory;
    std::string stem;
};

ObjPaths splitObjPath(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    ObjPaths parts;
    std::string fileName = path;
    if (slash != std::string::npos) {
        parts.directory = path.substr(0, slash + 1);
        fileName = path.substr(slash + 1);
    }
    // Example: out/mesh.obj gives directory out/ and stem mesh; a name without a dot keeps its
    // whole name as the stem, since rfind's npos makes substr take everything.
    parts.stem = fileName.substr(0, fileName.rfind('.'));
    return parts;
}

std::string texturePngName(const std::string &stem, std::size_t i) { return stem + "_" + std::to_string(i) + ".png"; }

bool openForWriting(std::ofstream &file, const std::string &path, std::vector<std::string> &errors) {
    file.open(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        errors.push_back("Could not open " + path + " for writing.");
        return false;
    }
    // Numbers in the default stream format, independent of the global locale.
    file.imbue(std::locale::classic());
    return true;
}

bool closeChecked(std::ofstream &file, const std::string &path, std::vector<std::string> &errors) {
    file.close();
    // The stream's failure state also reflects earlier failed writes, not only the close.
    if (!file) {
        errors.push_back("Could not write " + path + ".");
        return false;
    }
    return true;
}

bool writeMaterials(const Mesh &mesh, const ObjPaths &parts, std::ostream &obj, std::vector<std::string> &errors) {
    const std::string mtlName = parts.stem + ".mtl";
    const std::string mtlPath = parts.directory + mtlName;
    std::ofstream mtl;
    if (!openForWriting(mtl, mtlPath, errors)) return false;
    obj << "mtllib " << mtlName << '\n';
    bool ok = true;
    for (std::size_t i = 0; i < mesh.textures.size(); ++i) {
        // Empty texture slots get no material or image, but the index still numbers the material
        // and file names.
        if (mesh.textures[i].empty()) continue;
        const std::string pngName = texturePngName(parts.stem, i);
        mtl << "newmtl texture" << i << '\n'
            << "Ka 1.000 1.000 1.000\n"
            << "Kd 1.000000 1.000000 1.000000\n"
            << "Tr 1.000000\n"
            << "illum 1\n"
            << "Ns 0.000000\n"
            << "map_Kd " << pngName << '\n';
        // Saving comes first in the expression, so every texture is attempted even after an
        // earlier failure.
        ok = saveTextureImage(mesh.textures[i], parts.directory + pngName, errors) && ok;
    }
    return closeChecked(mtl, mtlPath, errors) && ok;
}

void writeCorner(std::ostream &obj, const Mesh &mesh, std::size_t face, int k) {
    // OBJ indices are 1-based, and corners are written as v, v/vt, v//vn or v/vt/vn depending on
    // which index lists exist; e.g. vertex 4 with texture coordinate 2 gives 5/3.
    obj << ' ' << mesh.faces[face][k] + 1;
    if (mesh.faceTexCoords.empty() && mesh.faceNormals.empty()) return;
    obj << '/';
    if (!mesh.faceTexCoords.empty()) obj << mesh.faceTexCoords[face][k] + 1;
    if (!mesh.faceNormals.empty()) obj << '/' << mesh.faceNormals[face][k] + 1;
}

} // namespace

bool Mesh::writeObj(const std::string &path) const {
    std::vector<std::string> errors;
    const bool written = writeObj(path, errors);
    for (const std::string &error : errors) std::fprintf(stderr, "Murvex ERROR: %s\n", error.c_str());
    return written;
}

bool Mesh::writeObj(const std::string &path, std::vector<std::string> &errors) const {
    const ObjPaths parts = splitObjPath(path);
    // An empty directory part is the working directory.
    if (!parts.directory.empty() && !util::isDirectory(parts.directory) && !util::createDirectories(parts.directory)) {
        errors.push_back("Could not create directory: " + parts.directory);
        return false;
    }
    std::ofstream obj;
    if (!openForWriting(obj, path, errors)) return false;
    // A failed material file does not stop the geometry from being written.
    bool ok = textures.empty() || writeMaterials(*this, parts, obj, errors);

    for (const auto &v : vertices) obj << "v " << v.x() << ' ' << v.y() << ' ' << v.z() << '\n';
    for (const auto &n : normals) obj << "vn " << n.x() << ' ' << n.y() << ' ' << n.z() << '\n';
    for (const auto &t : texCoords) obj << "vt " << t.x() << ' ' << t.y() << '\n';
    for (const FaceGroup &group : getFacesGroupedByTextureId()) {
        // Materials are named by texture id, matching the newmtl names written above.
        if (!textures.empty()) obj << "usemtl texture" << group.first << '\n';
        for (std::uint64_t f : group.second) {
            obj << 'f';
            for (int k = 0; k < 3; ++k) writeCorner(obj, *this, static_cast<std::size_t>(f), k);
            obj << '\n';
        }
    }
    return closeChecked(obj, path, errors) && ok;
}

} // namespace reconstruction
