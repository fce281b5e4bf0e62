/*
 * Declares the adapters that present internal mapping data through the public mapping interfaces.
 * FrameSetWrapper adds, on top of the public frame set, a flag telling whether the depth camera
 * shares the primary camera and a MappingCaches object that every copy of the wrapper keeps
 * pointing to, so precomputed aligners and undistorters are made once per camera.
 * PointCloudWrapper and MeshWrapper keep a shared pointer to an internal point cloud or mesh and
 * answer the public queries from it, so the wrapped data lives as long as any wrapper does.
 */
#ifndef MURVEX_SLAM_MAPPING_MAPPING_OBJECTS_HPP
#define MURVEX_SLAM_MAPPING_MAPPING_OBJECTS_HPP

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <murvex/mapping.hpp>

namespace reconstruction {
class Mesh;
}
namespace util {
struct PointCloud;
}

namespace slam {

class Undistorter;
class Aligner;

// The per-camera precomputations that every frame set of one mapper shares. Frame sets may be
// used from several threads at once, hence the lock; an entry, once made, stays.
struct MappingCaches {
    using CameraPointer = std::shared_ptr<const murvex::Camera>;

    std::mutex mutex;
    // Keyed by the camera pointer, so two camera objects with equal values still get separate
    // entries.
    std::map<CameraPointer, std::shared_ptr<const Aligner>> aligners;
    std::map<CameraPointer, std::shared_ptr<const Undistorter>> undistorters;
};

// A public frame set that can align depth frames and undistort frames, drawing on the caches
// shared by every frame set of one mapper.
class FrameSetWrapper : public murvex::mapping::FrameSet {
public:
    FrameSetWrapper(bool depthSharesPrimaryCamera, std::shared_ptr<MappingCaches> caches);
    // A copy shares the same caches object rather than getting fresh ones.
    FrameSetWrapper(const FrameSetWrapper &other) = default;

    std::shared_ptr<const murvex::mapping::Frame> getAlignedDepthFrame(
        std::shared_ptr<const murvex::mapping::Frame> target) const override;
    std::shared_ptr<const murvex::mapping::Frame> getUndistortedFrame(
        std::shared_ptr<const murvex::mapping::Frame> frame) const override;

    bool depthSharesPrimaryCamera() const { return depthSharesPrimary; }
    // Shared with every copy of this frame set, so an entry added through one copy is seen by all.
    const std::shared_ptr<MappingCaches> &caches() const { return sharedCaches; }

private:
    bool depthSharesPrimary;
    std::shared_ptr<MappingCaches> sharedCaches;
};

class PointCloudWrapper : public murvex::mapping::PointCloud {
public:
    // Holds the cloud, so it outlives the cloud's other owners as long as this wrapper lives.
    explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

    std::size_t size() const override;
    bool empty() const override;
    bool hasNormals() const override;
    bool hasColors() const override;
    murvex::Vector3f getPosition(std::size_t index) const override;
    murvex::Vector3f getNormal(std::size_t index) const override;
    std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    const std::uint8_t *getRGB24Data() const override;

private:
    std::shared_ptr<const util::PointCloud> cloud;
    // Filled once, on the first getRGB24Data, from whichever thread asks first.
    mutable std::once_flag rgbFilled;
    // Packed bytes of three per point, empty until getRGB24Data first runs.
    mutable std::vector<std::uint8_t> rgb;
};

class MeshWrapper : public murvex::mapping::Mesh {
public:
    explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

    bool empty() const override;
    bool hasNormals() const override;
    std::size_t vertexCount() const override;
    std::size_t normalCount() const override;
    std::size_t faceCount() const override;
    Face getFace(std::size_t index) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    const std::uint32_t *getFaceVertices() const override;
    const std::uint32_t *getFaceNormals() const override;
    bool writeObj(const std::string &path) const override;

    // The internal mesh, for code that needs more than the public interface gives.
    const std::shared_ptr<const reconstruction::Mesh> &wrapped() const { return mesh; }

private:
    std::shared_ptr<const reconstruction::Mesh> mesh;
};

} // namespace slam

#endif
