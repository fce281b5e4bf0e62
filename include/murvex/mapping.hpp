#ifndef MURVEX_MAPPING_HPP
#define MURVEX_MAPPING_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <murvex/bitmap.hpp>
#include <murvex/camera.hpp>
#include <murvex/types.hpp>

// What a mapper callback receives. Every object reached from a MapperOutput is immutable once
// handed out and may be kept and read from any thread for as long as the caller likes; later
// outputs hold new records where something changed. With reconstruction texturing, the output
// that hands a key frame to a mesh job carries the reconstruction's copy of its picture as the
// key frame's rgbFrame.
namespace murvex {
namespace mapping {

// One camera picture of a key frame.
struct Frame {
    CameraPose cameraPose; // local-to-world pose of the camera and its model
    // Empty when the frame has no picture; a key frame's pictures come only with the first
    // output that lists it.
    std::shared_ptr<const Bitmap> image;
    // Metres per stored unit of a GRAY16 depth map; -1 for pictures that are not depth maps.
    double depthScale = 0;
};

// The frames of one key frame, and two views computed from them.
class FrameSet {
public:
    std::shared_ptr<const Frame> primaryFrame;
    std::shared_ptr<const Frame> secondaryFrame;
    std::shared_ptr<const Frame> rgbFrame;
    std::shared_ptr<const Frame> depthFrame;

    // The depth map re-projected into the target's camera (GRAY16, the target's picture size;
    // where several depth points meet a pixel the nearest wins). Throws std::invalid_argument
    // for a null target, when the set has no depth frame with a picture, and for a target
    // without picture whose camera was never aligned to before (its picture gives the size).
    virtual std::shared_ptr<const Frame> getAlignedDepthFrame(std::shared_ptr<const Frame> target) const = 0;
    // The frame resampled into a distortion-free pinhole camera with its principal point at
    // the picture centre; the frame itself when its camera is already such a camera. Throws
    // std::invalid_argument for a null frame or image, and for a picture of another size than
    // the first one seen with that camera.
    virtual std::shared_ptr<const Frame> getUndistortedFrame(std::shared_ptr<const Frame> frame) const = 0;
    virtual ~FrameSet();
};

// Point positions in the key frame's primary-camera coordinates.
class PointCloud {
public:
    virtual std::size_t size() const = 0;
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual bool hasColors() const = 0;
    // Throw std::out_of_range for an index outside the positions (normals).
    virtual Vector3f getPosition(std::size_t index) const = 0;
    virtual Vector3f getNormal(std::size_t index) const = 0;
    // Red, green, blue; a grey colour gives its value three times.
    virtual std::array<std::uint8_t, 3> getRGB24(std::size_t index) const = 0;
    // size() x 3 values each, null when there is nothing.
    virtual const float *getPositionData() const = 0;
    virtual const float *getNormalData() const = 0;
    virtual const std::uint8_t *getRGB24Data() const = 0;
    virtual ~PointCloud();
};

// The dense triangle mesh, in world coordinates.
class Mesh {
public:
    struct Face {
        std::array<Vector3f, 3> positions;
        std::array<Vector3f, 3> normals; // zero when the mesh has no normals
    };

    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual std::size_t vertexCount() const = 0;
    virtual std::size_t normalCount() const = 0;
    virtual std::size_t faceCount() const = 0;
    // Throws std::out_of_range for an index at or above faceCount().
    virtual Face getFace(std::size_t index) const = 0;
    // vertexCount() x 3, normalCount() x 3 and faceCount() x 3 values; null when there is none.
    virtual const float *getPositionData() const = 0;
    virtual const float *getNormalData() const = 0;
    virtual const std::uint32_t *getFaceVertices() const = 0;
    virtual const std::uint32_t *getFaceNormals() const = 0;
    // Writes an OBJ file with its MTL and PNG textures; nothing for an empty mesh. Returns
    // false when the files could not be written.
    virtual bool writeObj(const std::string &path) const = 0;
    virtual ~Mesh();
};

struct KeyFrame {
    std::int64_t id = 0;
    std::shared_ptr<const FrameSet> frameSet;
    std::shared_ptr<const PointCloud> pointCloud; // empty when the key frame has none
};

struct Map {
    std::map<std::int64_t, std::shared_ptr<const KeyFrame>> keyFrames; // by id
};

// One mapping step's output.
class MapperOutput {
public:
    std::shared_ptr<const Map> map;
    // Key frames created, moved or removed since the previous output, in ascending order; a
    // removed id is not in `map`.
    std::vector<std::int64_t> updatedKeyFrames;
    std::shared_ptr<const Mesh> mesh; // empty until the reconstruction made one
    bool finalMap = false;            // the last output of the run
};

} // namespace mapping
} // namespace murvex

#endif
