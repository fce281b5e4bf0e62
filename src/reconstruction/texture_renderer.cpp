/*
 * Holds the key frames' colour images in one atlas whose slots sit on an n × n grid, and paints a
 * separate texture image from that atlas for each rendering pass. addImage puts each image in a
 * released or a new slot. When every slot is taken, it doubles the grid and shrinks the existing
 * content into the top-left quarter. Slot numbers keep their place because gridPosition walks
 * blocks of n0 × n0 slots in Z order. A pass starts with beginRendering, which copies the atlas
 * into the texture; then come reserveColorCells, renderFace for image-textured triangles and
 * renderVertexColors for 2 × 2 vertex-colour cells placed in slots that no image uses.
 */
#include "reconstruction/texture_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace reconstruction {
namespace {

// Side of a vertex-colour cell in pixels.
constexpr int kCellSide = 2;

class TextureRendererImpl final : public TextureRenderer {
public:
    explicit TextureRendererImpl(const odometry::Parameters &parameters) : parameters(parameters) {}

    // Released slots are reused last in, first out, before fresh numbers are taken from usedCount;
    // the grid grows only when neither is left.
    void addImage(int keyFrameId, const murvex::Bitmap &image) override {
        toBgr(image);
        int slot;
        if (freeSlots.empty()) {
            // The first image sizes the atlas; later calls double the grid instead.
            if (atlasImage.empty() || usedCount >= n * n) grow(&converted);
            slot = usedCount++;
        } else {
            slot = freeSlots.back();
            freeSlots.pop_back();
        }
        slots[keyFrameId] = slot;
        // The slot is a view into atlasImage, so copyTo and resize write the atlas pixels in
        // place.
        cv::Mat target = atlasImage(slotRect(slot));
        // Images of another size than the slot (later scales, or another camera) are resized.
        if (converted.size() == target.size()) {
            converted.copyTo(target);
        } else {
            cv::resize(converted, target, target.size(), 0, 0, cv::INTER_LINEAR);
        }
    }

    void removeImage(int keyFrameId) override {
        const auto it = slots.find(keyFrameId);
        if (it == slots.end()) return;
        freeSlots.push_back(it->second);
        slots.erase(it);
    }

    // Adds the image coordinates scaled by 1/n to the slot's grid cell, with v measured from the
    // bottom. Example: n = 2, slot at (1, 0), uv (0.5, 1) gives (0.75, 1), the top edge of the
    // upper right slot.
    UV atlasUV(int keyFrameId, const UV &uv) const override {
        if (keyFrameId == 0) return {0.0f, 0.0f};
        const auto g = gridPosition(slots.at(keyFrameId));
        const float side = static_cast<float>(n);
        return {(static_cast<float>(g[0]) + uv[0]) / side, 1.0f - (1.0f - uv[1] + static_cast<float>(g[1])) / side};
    }

    void beginRendering() override {
        // Resetting the cursor makes vertex-colour cells start again from the first released or
        // unused slot.
        slotCursor = 0;
        cellNumber = 0;
        if (atlasImage.empty()) return;
        // Releasing a still-shared texture first makes copyTo allocate a fresh buffer instead of
        // overwriting pixels a published mesh holds.
        ownTexture();
        atlasImage.copyTo(textureImage);
    }

    void reserveColorCells(std::size_t count) override {
        if (count == 0 || atlasImage.empty()) return;
        // Grow until the cells fit (the first cell of the first slot is skipped), as long as
        // slots can still hold a 2 x 2 cell.
        while (colorCellCapacity() < count + 1 && slotWidth() >= 4 && slotHeight() >= 4) grow(nullptr);
    }

    // Works inside the target triangle's bounding box. Each view's triangle is affine-warped onto
    // the box, scaled by the view's score and summed, and then only the pixels inside the triangle
    // are copied into the texture.
    void renderFace(const FaceView &target, const std::vector<FaceView> &views) override {
        if (atlasImage.empty() || textureImage.empty()) return;
        for (int i = 0; i < 3; ++i) targetPoints[i] = pixelPoint(atlasUV(target.keyFrameId, target.uv[i]));
        const cv::Rect targetRect = cv::boundingRect(targetPoints);
        if (targetRect.width <= 0 || targetRect.height <= 0) return;
        // The scratch buffers only grow, and are used through top-left views sized to the box, so
        // most faces need no reallocation.
        enlargeWorkImages(targetRect.size());
        for (auto &p : targetPoints) p -= cv::Point2f(static_cast<float>(targetRect.x), static_cast<float>(targetRect.y));

        cv::Mat warped = warpBuffer(cv::Rect(0, 0, targetRect.width, targetRect.height));
        cv::Mat accumulated = accumulator(cv::Rect(0, 0, targetRect.width, targetRect.height));
        cv::Mat triangleMask = mask(cv::Rect(0, 0, targetRect.width, targetRect.height));
        accumulated.setTo(cv::Scalar::all(0));
        triangleMask.setTo(cv::Scalar::all(0));
        std::array<cv::Point, 3> corners;
        // The mask uses the box-relative corners truncated to whole pixels.
        for (int i = 0; i < 3; ++i) corners[i] = cv::Point(static_cast<int>(targetPoints[i].x), static_cast<int>(targetPoints[i].y));
        cv::fillConvexPoly(triangleMask, corners.data(), 3, cv::Scalar::all(1), cv::LINE_8);

        for (const FaceView &view : views) {
            // Refilled for every view, but read only when the view is vertex-coloured.
            fillVertexColorImage(view);
            for (int i = 0; i < 3; ++i) sourcePoints[i] = pixelPoint(atlasUV(view.keyFrameId, view.uv[i]));
            const cv::Rect sourceRect = cv::boundingRect(sourcePoints);
            if (sourceRect.width <= 0 || sourceRect.height <= 0) {
                util::warn("empty src rect");
                // Ends the whole face: nothing accumulated so far is copied, so the texture keeps
                // its previous pixels for this triangle.
                return;
            }
            cv::Mat source;
            if (view.vertexColor) {
                source = vertexColorImage;
                // These three points are the pixels of the 2 × 2 image holding vertex colours 0, 1
                // and 2, so the warp spreads the vertex colours over the triangle.
                sourcePoints = {cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
            } else {
                source = atlasImage(sourceRect);
                for (auto &p : sourcePoints) {
                    p -= cv::Point2f(static_cast<float>(sourceRect.x), static_cast<float>(sourceRect.y));
                }
            }
            const cv::Mat transform = cv::getAffineTransform(sourcePoints.data(), targetPoints.data());
            // Reflected borders give edge pixels source colours instead of black.
            cv::warpAffine(source, warped, transform, warped.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101,
                cv::Scalar::all(0));
            // convertTo and add both saturate, so score-weighted sums above 255 clip at 255.
            warped.convertTo(warped, CV_8UC3, view.score);
            cv::add(accumulated, warped, accumulated);
        }
        accumulated.copyTo(textureImage(targetRect), triangleMask);
    }

    TriangleUV renderVertexColors(const FaceView &view) override {
        // Vertex i goes to pixel (x + i % 2, y + i / 2) of the next cell: 0 top left, 1 top right,
        // 2 bottom left. Its UV points at the pixel centre, with v flipped.
        const cv::Point cell = nextColorCell();
        TriangleUV result;
        for (int i = 0; i < 3; ++i) {
            const int x = cell.x + i % 2;
            const int y = cell.y + i / 2;
            textureImage.at<cv::Vec3b>(y, x) = bgr(view.rgb[i]);
            result[i] = {(static_cast<float>(x) + 0.5f) / static_cast<float>(textureImage.cols),
                1.0f - (static_cast<float>(y) + 0.5f) / static_cast<float>(textureImage.rows)};
        }
        // The unused fourth pixel gets the mean of vertices 1 and 2 instead of whatever the atlas
        // held there.
        textureImage.at<cv::Vec3b>(cell.y + 1, cell.x + 1) =
            halfSum(textureImage.at<cv::Vec3b>(cell.y, cell.x + 1), textureImage.at<cv::Vec3b>(cell.y + 1, cell.x));
        return result;
    }

    const cv::Mat &texture() const override { return textureImage; }
    const cv::Mat &atlas() const override { return atlasImage; }
    int gridSide() const override { return n; }

    // Slots are numbered in blocks of n0 × n0, filled row by row. The block index is
    // de-interleaved in Z order, with even bits going to x and odd bits to y. Example with n0 = 2:
    // slot 9 is block 2, position 1 inside it, so block (0, 1) and grid position (1, 2).
    std::array<int, 2> gridPosition(int slot) const override {
        const int blockSize = n0 * n0;
        const int block = slot / blockSize;
        const int inside = slot % blockSize;
        int bx = 0;
        int by = 0;
        for (int k = 0; (block >> (2 * k)) != 0; ++k) {
            bx |= ((block >> (2 * k)) & 1) << k;
            by |= ((block >> (2 * k + 1)) & 1) << k;
        }
        return {bx * n0 + inside % n0, by * n0 + inside / n0};
    }

    int slotOf(int keyFrameId) const override { return slots.at(keyFrameId); }

private:
    static cv::Vec3b bgr(const std::array<std::uint8_t, 3> &rgb) { return {rgb[2], rgb[1], rgb[0]}; }

    // Each half is rounded before adding, and the sum is capped: 255 and 255 give 128 + 128,
    // capped to 255.
    static cv::Vec3b halfSum(const cv::Vec3b &a, const cv::Vec3b &b) {
        cv::Vec3b out;
        for (int c = 0; c < 3; ++c) {
            const int sum = static_cast<int>(std::nearbyint(a[c] * 0.5)) + static_cast<int>(std::nearbyint(b[c] * 0.5));
            out[c] = static_cast<std::uint8_t>(std::min(255, sum));
        }
        return out;
    }

    // The image as 3-channel blue-first pixels in `converted`.
    void toBgr(const murvex::Bitmap &image) {
        const auto *own = dynamic_cast<const util::Bitmap *>(&image);
        // Only read: a header over the pixels, converted into our own buffer below.
        const cv::Mat source = own ? own->getMat() : const_cast<murvex::Bitmap &>(image).asOpenCV(false);
        // Depth is checked first, so the channel switch only ever sees 8-bit data.
        if (source.depth() != CV_8U) util::raiseError("invalid channels");
        switch (source.channels()) {
        case 1: cv::cvtColor(source, converted, cv::COLOR_GRAY2BGR); break;
        case 3:
            // Three channels count as red-first unless the bitmap reports BGR.
            if (image.getColorFormat() == murvex::ColorFormat::BGR) {
                source.copyTo(converted);
            } else {
                cv::cvtColor(source, converted, cv::COLOR_RGB2BGR);
            }
            break;
        case 4:
            cv::cvtColor(source, converted,
                image.getColorFormat() == murvex::ColorFormat::BGRA ? cv::COLOR_BGRA2BGR : cv::COLOR_RGBA2BGR);
            break;
        default: util::raiseError("invalid channels");
        }
    }

    // A texture buffer still shared with a published mesh is left to it. Other threads can only
    // drop their references, so a count of 1 read atomically means the buffer is ours alone.
    void ownTexture() {
        if (textureImage.u && CV_XADD(&textureImage.u->refcount, 0) > 1) textureImage.release();
    }

    // With no atlas yet, sizes it from `image` as n0 × n0 slots of the image's possibly downscaled
    // size. Otherwise it halves every slot by doubling n, and `image` is not read.
    void grow(const cv::Mat *image) {
        const int textureSize = parameters.slam.reconstructionTextureSize;
        if (atlasImage.empty()) {
            int width = image->cols;
            int height = image->rows;
            const int larger = std::max(width, height);
            if (larger > textureSize) {
                // Shrunk to fit rather than refused: one large camera must not end texturing.
                util::warn("colour image %dx%d is larger than the texture size %d, downscaled", width, height,
                    textureSize);
                // 64-bit products keep width × textureSize from overflowing. Example: 5000 × 3000
                // with texture size 4096 becomes 4096 × 2457, so n0 = 1.
                width = static_cast<int>(static_cast<long long>(width) * textureSize / larger);
                height = static_cast<int>(static_cast<long long>(height) * textureSize / larger);
            }
            // Each side keeps room for a vertex-colour cell, also for a one-pixel-high picture;
            // the smallest accepted texture size allows it.
            width = std::max(kCellSide, width);
            height = std::max(kCellSide, height);
            // As many whole images per side as fit, and at least one. Example: 640 × 480 with size
            // 4096 gives n0 = 6 and a 3840 × 2880 atlas.
            n0 = std::max(1, textureSize / std::max(width, height));
            n = n0;
            scale = 1;
            atlasImage = cv::Mat::zeros(n * height, n * width, CV_8UC3);
            ownTexture();
            atlasImage.copyTo(textureImage);
            return;
        }
        scale *= 2;
        n *= 2;
        // Integer division drops slot sides to zero once n exceeds the atlas side.
        if (!sharedPixelsWarned && (slotWidth() == 0 || slotHeight() == 0)) {
            util::warn("texture atlas of %dx%d pixels is full: further key-frame images share its pixels",
                atlasImage.cols, atlasImage.rows);
            sharedPixelsWarned = true;
        }
        ownTexture();
        // The new atlas is built in the texture buffer, taken over first if it is shared, and then
        // swapped in; the texture holds the old atlas until the next beginRendering.
        textureImage.create(atlasImage.size(), CV_8UC3);
        textureImage.setTo(cv::Scalar::all(0));
        cv::Mat quarter = textureImage(cv::Rect(0, 0, atlasImage.cols / 2, atlasImage.rows / 2));
        // Old content shrinks into the top-left quarter, which is where gridPosition puts every
        // existing slot once n doubles.
        cv::resize(atlasImage, quarter, quarter.size(), 0, 0, cv::INTER_LINEAR);
        cv::swap(atlasImage, textureImage);
    }

    // Integer division, so the last few pixel columns and rows may belong to no slot.
    int slotWidth() const { return atlasImage.cols / n; }
    int slotHeight() const { return atlasImage.rows / n; }

    // Width and height are at least 1, so a grid finer than the atlas still yields a valid
    // one-pixel rectangle.
    cv::Rect slotRect(int slot) const {
        const auto g = gridPosition(slot);
        return {slotStart(g[0], slotWidth(), atlasImage.cols), slotStart(g[1], slotHeight(), atlasImage.rows),
            std::max(1, slotWidth()), std::max(1, slotHeight())};
    }

    // A grid with more slots on a side than the atlas has pixels gives each slot the one pixel
    // that the middle of its atlas coordinates falls in, shared with its neighbours.
    int slotStart(int position, int length, int side) const {
        if (length > 0) return position * length;
        // Example: side 100, n 128, position 5 gives 11 × 100 / 256, pixel 4.
        const std::int64_t middle = (2 * static_cast<std::int64_t>(position) + 1) * side;
        return static_cast<int>(middle / (2 * static_cast<std::int64_t>(n)));
    }

    std::size_t cellsPerSlot() const {
        // Counts whole 2 × 2 cells; for example, a 5 × 3 slot holds 2 × 1 = 2.
        return static_cast<std::size_t>(slotHeight() / 2) * static_cast<std::size_t>(slotWidth() / 2);
    }

    std::size_t colorCellCapacity() const {
        // Slots never handed out, plus released ones.
        const std::size_t slotsLeft = static_cast<std::size_t>(n) * n - usedCount + freeSlots.size();
        return slotsLeft * cellsPerSlot();
    }

    // Advances before reading, so the first call moves from cell 0 to cell 1 of the first slot,
    // and that cell 0 is never used. Released slots are filled first, in list order, then
    // untouched slots from usedCount upward.
    cv::Point nextColorCell() {
        const std::size_t perSlot = cellsPerSlot();
        if (perSlot == 0 || cellNumber + 1 == perSlot) {
            ++slotCursor;
            cellNumber = 0;
        } else {
            ++cellNumber;
        }
        const int slot = slotCursor < freeSlots.size() ? freeSlots[slotCursor]
                                                       : usedCount + static_cast<int>(slotCursor - freeSlots.size());
        // Out of cells or slots, every further cell falls back to the 2 × 2 pixels at the atlas
        // origin.
        if (perSlot == 0 || slot >= n * n) return {0, 0};
        const auto g = gridPosition(slot);
        const int perRow = slotWidth() / 2;
        // Example: a 6 × 4 slot has 3 cells per row, so cell 4 sits 2 pixels right of and 2 pixels
        // below the slot's corner.
        return {g[0] * slotWidth() + 2 * static_cast<int>(cellNumber % perRow),
            g[1] * slotHeight() + 2 * static_cast<int>(cellNumber / perRow)};
    }

    cv::Point2f pixelPoint(const UV &q) const {
        const float x = static_cast<float>(atlasImage.cols) * q[0];
        // y counts from the top: v = 1 gives -1, which is clamped to row 0, and v = 0 gives the
        // last row.
        const float y = (1.0f - q[1]) * static_cast<float>(atlasImage.rows) - 1.0f;
        return {std::clamp(x, 0.0f, static_cast<float>(atlasImage.cols - 1)),
            std::clamp(y, 0.0f, static_cast<float>(atlasImage.rows - 1))};
    }

    void enlargeWorkImages(const cv::Size &size) {
        if (size.width <= warpBuffer.cols && size.height <= warpBuffer.rows) return;
        const cv::Size larger(std::max(size.width, warpBuffer.cols), std::max(size.height, warpBuffer.rows));
        warpBuffer.create(larger, CV_8UC3);
        accumulator.create(larger, CV_8UC3);
        mask.create(larger, CV_8UC1);
    }

    void fillVertexColorImage(const FaceView &view) {
        // Laid out like a renderVertexColors cell, so renderFace can map pixels (0, 0), (1, 0) and
        // (0, 1) onto the triangle's corners.
        vertexColorImage.create(2, 2, CV_8UC3);
        vertexColorImage.at<cv::Vec3b>(0, 0) = bgr(view.rgb[0]);
        vertexColorImage.at<cv::Vec3b>(0, 1) = bgr(view.rgb[1]);
        vertexColorImage.at<cv::Vec3b>(1, 0) = bgr(view.rgb[2]);
        vertexColorImage.at<cv::Vec3b>(1, 1) =
            halfSum(vertexColorImage.at<cv::Vec3b>(0, 1), vertexColorImage.at<cv::Vec3b>(1, 0));
    }

    const odometry::Parameters &parameters;
    cv::Mat atlasImage;
    cv::Mat textureImage;
    // Slots per side of the base block, set by the first image. n is the current grid side, always
    // n0 times a power of two.
    int n0 = 1;
    int n = 1;
    int scale = 1;
    bool sharedPixelsWarned = false;
    // Key-frame id to slot number.
    absl::flat_hash_map<int, int> slots;
    std::vector<int> freeSlots;
    // Count of slot numbers taken fresh so far; numbers from here up to n × n - 1 are untouched.
    int usedCount = 0;
    // Per-pass cursor over released and then unused slots, and the cell reached within the current
    // slot.
    std::size_t slotCursor = 0;
    std::size_t cellNumber = 0;

    // Scratch images kept between calls to avoid reallocating.
    cv::Mat converted;
    cv::Mat vertexColorImage;
    cv::Mat warpBuffer;
    cv::Mat accumulator;
    cv::Mat mask;
    std::array<cv::Point2f, 3> targetPoints;
    std::array<cv::Point2f, 3> sourcePoints;
};

} // namespace

TextureRenderer::~TextureRenderer() = default;

std::unique_ptr<TextureRenderer> TextureRenderer::create(const odometry::Parameters &parameters) {
    return std::make_unique<TextureRendererImpl>(parameters);
}

} // namespace reconstruction
