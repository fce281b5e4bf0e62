#ifndef MURVEX_RECONSTRUCTION_MESH_HPP
#define MURVEX_RECONSTRUCTION_MESH_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "util/color_array.hpp"

namespace reconstruction {

// The reconstructed triangle mesh. Per-face arrays (faceNormals .. faceTextureIds) are either
// empty or hold one entry per face; every index names an existing entry of its target array.
// No lock: filled by one thread, read-only once published.
class Mesh {
public:
    // World positions, metres.
    std::vector<Eigen::Vector3f> vertices;
    // Unit normals; reconstruction stores one per face.
    std::vector<Eigen::Vector3f> normals;
    // (u, v) in 0..1 of the texture image, v pointing up.
    std::vector<Eigen::Vector2f> texCoords;
    // Per-vertex colours (reconstruction stores RGB).
    util::ColorArray colors;
    std::vector<std::array<std::uint32_t, 3>> faces;
    std::vector<std::array<std::uint32_t, 3>> faceNormals;
    std::vector<std::array<std::uint32_t, 3>> faceColors;
    std::vector<std::array<std::uint32_t, 3>> faceTexCoords;
    std::vector<float> faceConfidence;
    // Index into `textures` per face.
    std::vector<std::int32_t> faceTextureIds;
    // CV_8UC1, CV_8UC3 / CV_8UC4 (blue first) or CV_16UC1.
    std::vector<cv::Mat> textures;

    // One face with its attributes resolved; absent attributes read as zeros, confidence 1
    // and texture id -1.
    struct Face {
        std::array<Eigen::Vector3f, 3> positions;
        std::array<Eigen::Vector3f, 3> normals;
        std::array<Eigen::Vector3f, 3> colors;
        std::array<Eigen::Vector2f, 3> texCoords;
        float confidence = 1.0f;
        int textureId = -1;
    };

    // Face indices from `index` to `end`, visiting only those the predicate accepts (all
    // without one).
    class IndexIterator {
    public:
        using Predicate = std::function<bool(const Mesh &, std::uint64_t)>;
        IndexIterator(std::uint64_t index, std::uint64_t end, const Mesh &mesh, Predicate predicate = {});
        std::uint64_t operator*() const { return index; }
        IndexIterator &operator++();
        bool operator==(const IndexIterator &other) const { return index == other.index; }
        bool operator!=(const IndexIterator &other) const { return index != other.index; }

    private:
        void skipRejected();

        std::uint64_t index;
        std::uint64_t end;
        const Mesh *mesh;
        Predicate predicate;
    };

    // An index whose value is computed on dereference.
    template <typename T> class MappedIterator {
    public:
        using Mapping = std::function<T(const Mesh &, std::uint64_t)>;
        MappedIterator(std::uint64_t index, const Mesh &mesh, Mapping mapping)
            : index(index), mesh(&mesh), mapping(std::move(mapping)) {}
        T operator*() const { return mapping(*mesh, index); }
        MappedIterator &operator++() {
            ++index;
            return *this;
        }
        bool operator==(const MappedIterator &other) const { return index == other.index; }
        bool operator!=(const MappedIterator &other) const { return index != other.index; }

    private:
        std::uint64_t index;
        const Mesh *mesh;
        Mapping mapping;
    };

    template <typename It> struct Range {
        It first;
        It last;
        It begin() const { return first; }
        It end() const { return last; }
    };

    using FaceRange = Range<IndexIterator>;
    using FaceGroup = std::pair<int, FaceRange>;
    using FaceGroupRange = Range<MappedIterator<FaceGroup>>;

    // Empties every array and releases the textures; capacities stay for reuse.
    void clear();
    bool empty() const { return vertices.empty(); }
    // Throws std::out_of_range ("invalid vector subscript") for a face or attribute index
    // beyond its array. With `computeNormal`, and when faceNormals is not empty, the three
    // normals become the unit triangle normal (kept when the triangle is degenerate).
    Face face(std::uint64_t index, bool computeNormal) const;
    // Group t = faces on texture t, one group per texture image; without textures a single
    // group 0 of all faces. Computed while iterating.
    FaceGroupRange getFacesGroupedByTextureId() const;
    // Writes the OBJ at `path`, its MTL and one PNG per non-empty texture beside it, creating
    // missing folders; a path without '/' writes into the working folder. Prints a
    // "Murvex ERROR: " line and returns false when anything cannot be written.
    bool writeObj(const std::string &path) const;
    // The same, with the failures added to `errors` (one message each) instead of printed.
    bool writeObj(const std::string &path, std::vector<std::string> &errors) const;
};

// Writes one texture as PNG (8-bit grey, RGB, RGBA from blue-first, or 16-bit grey). Prints a
// "Murvex ERROR: " line and returns false for another image type or a failed write.
bool saveTextureImage(const cv::Mat &image, const std::string &path);
bool saveTextureImage(const cv::Mat &image, const std::string &path, std::vector<std::string> &errors);

} // namespace reconstruction

#endif
