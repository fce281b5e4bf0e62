#ifndef MURVEX_RECONSTRUCTION_TEXTURE_RENDERER_HPP
#define MURVEX_RECONSTRUCTION_TEXTURE_RENDERER_HPP

#include <array>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "reconstruction/face_view.hpp"

namespace murvex {
class Bitmap;
}
namespace odometry {
struct Parameters;
}

namespace reconstruction {

// Keeps the key frames' colour images in one atlas of fixed pixel size (a square grid of equal
// slots that halves its slots when full) and paints the mesh texture over a copy of it.
// Images and textures are 8-bit blue-green-red. Single-threaded.
class TextureRenderer {
public:
    using UV = std::array<float, 2>;
    using TriangleUV = std::array<UV, 3>;

    // Reads `reconstructionTextureSize` of `parameters.slam`, which must outlive the object.
    static std::unique_ptr<TextureRenderer> create(const odometry::Parameters &parameters);
    virtual ~TextureRenderer();

    // Stores the image in a slot, resized to the slot when its size differs. Once the grid has
    // more slots on a side than the atlas has pixels, a slot is the one pixel its atlas
    // coordinates point into, shared with its neighbours (warned once). Throws
    // std::runtime_error ("Murvex invalid channels") for images that are not 8-bit with 1, 3 or
    // 4 channels (3 and 4 in the order the image's colour format gives).
    virtual void addImage(int keyFrameId, const murvex::Bitmap &image) = 0;
    // Releases the slot for reuse; its pixels stay until overwritten.
    virtual void removeImage(int keyFrameId) = 0;
    // Image texture coordinates of a key frame -> atlas coordinates; id 0 gives (0, 0). Throws
    // std::out_of_range for an id without a slot.
    virtual UV atlasUV(int keyFrameId, const UV &uv) const = 0;
    virtual void beginRendering() = 0;
    // Grows the atlas until `count` vertex-colour cells fit in the unused slots.
    virtual void reserveColorCells(std::size_t count) = 0;
    // Paints the triangle of `target` (its best view) as the score-weighted blend of `views`.
    virtual void renderFace(const FaceView &target, const std::vector<FaceView> &views) = 0;
    // Paints a 2 x 2 cell with the vertex colours; returns the corners' atlas coordinates.
    virtual TriangleUV renderVertexColors(const FaceView &view) = 0;
    // Shares its pixels with the caller: the next rendering writes into a new buffer while a
    // header taken from here is still alive.
    virtual const cv::Mat &texture() const = 0;

    // Layout, for inspection.
    virtual const cv::Mat &atlas() const = 0;
    virtual int gridSide() const = 0;
    // (gx, gy) of a slot number.
    virtual std::array<int, 2> gridPosition(int slot) const = 0;
    virtual int slotOf(int keyFrameId) const = 0;
};

} // namespace reconstruction

#endif
