/*
 * Builds debug pictures, each an image plus one rectangle per camera view, from single bitmaps,
 * bitmap pairs, frame sets, RGB-D pairs and depth images. The last result is copied into the video
 * matrix, whose shape createRenderTarget copies. One implementation object per width and height
 * keeps scratch matrices that are reused from call to call, so calls on one object share these
 * buffers. Depth becomes grey through kGreyPerMetre, and pairs are arranged by visualizationLayout
 * taken modulo 4.
 */
#include "api/visualization_helper.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cameras/frame_set.hpp"
#include "parameters/parameters.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace api_visualization_helpers {
namespace {

// With a depth scale in metres per unit, 4 m becomes white.
constexpr double kGreyPerMetre = 63.75;

void depthToGrey(const cv::Mat &depth, double depthScale, cv::Mat &grey) {
    // convertTo multiplies and saturates. With depthScale 0.001, 1000 units (1 m) give 63.75,
    // stored as 64, and 4000 units or more give 255.
    depth.convertTo(grey, CV_8U, depthScale * kGreyPerMetre);
}

// Any 8-bit image as three channels; other element types are saturated into 8 bits first.
void toThreeChannels(const cv::Mat &image, cv::Mat &out) {
    cv::Mat bytes = image;
    // This conversion does not scale, so a 16-bit value of 300 saturates to 255.
    if (image.depth() != CV_8U) image.convertTo(bytes, CV_8U);
    switch (bytes.channels()) {
    case 1: cv::cvtColor(bytes, out, cv::COLOR_GRAY2BGR); break;
    case 4: cv::cvtColor(bytes, out, cv::COLOR_BGRA2BGR); break;
    // Other channel counts, normally three, are copied unchanged.
    default: bytes.copyTo(out); break;
    }
}

void toFourChannels(const cv::Mat &image, cv::Mat &out) {
    switch (image.channels()) {
    case 1: cv::cvtColor(image, out, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(image, out, cv::COLOR_BGR2BGRA); break;
    // Four-channel input is copied as is.
    default: image.copyTo(out); break;
    }
}

// Copies as much of `image` as fits into the top-left of `region`.
void pasteTopLeft(const cv::Mat &image, cv::Mat region) {
    // Clipped to the smaller of both sizes, so a large image is cropped and a small one leaves the
    // rest of the region untouched.
    const int width = std::min(image.cols, region.cols);
    const int height = std::min(image.rows, region.rows);
    image(cv::Rect(0, 0, width, height)).copyTo(region(cv::Rect(0, 0, width, height)));
}

// (columns, rows) of the mosaic for n frames, and the grid cell of each frame position.
cv::Size mosaicGrid(size_t n) {
    // For example, 3 or 4 frames give 2x2, 5 give 3x2, and 7 to 9 give 3x3.
    if (n == 1) return {1, 1};
    if (n == 2) return {2, 1};
    if (n <= 4) return {2, 2};
    if (n <= 6) return {3, 2};
    return {3, 3};
}

// The 2x2 cells come first, then the third column, then the third row, so every index lands inside
// its grid: index 4 is at (2,0) in a 3x2 grid and index 6 is at (0,2) in a 3x3 grid.
const cv::Point kMosaicCells[9] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}};

class VisualizationHelperImplementation : public VisualizationHelper {
public:
    VisualizationHelperImplementation(const odometry::Parameters &parameters, int width, int height)
        : parameters(parameters), width(width), height(height) {}

    std::unique_ptr<util::Bitmap> createRenderTarget() override {
        // video is only filled by a visualize or compose call, so a target requested earlier would
        // have no shape.
        if (video.empty()) {
            util::fatal("The VIDEO visualization render target must not be created before first output from VIO API.");
        }
        return util::Bitmap::createLike(video);
    }

    std::unique_ptr<FrameVisualization> visualizeBitmap(std::shared_ptr<util::Bitmap> bitmap) override {
        const cv::Mat &pixels = bitmap->getMat();
        // The first bitmap fixes the video shape as four channels; later bitmaps do not change it.
        if (video.empty()) video.create(pixels.rows, pixels.cols, CV_8UC4);
        auto record = std::make_unique<FrameVisualization>();
        record->image = pixels.clone();
        // The rectangle uses the helper's size, not the bitmap's.
        record->rects.emplace_back(0, 0, width, height);
        return record;
    }

    std::unique_ptr<FrameVisualization> composeBitmaps(
        std::shared_ptr<util::Bitmap> a, std::shared_ptr<util::Bitmap> b) override {
        return compose(a->getMat(), b->getMat());
    }

    std::unique_ptr<FrameVisualization> visualizeFrameSet(const tracker::FrameSet &frameSet) override {
        if (frameSet.isMultiCamera()) {
            // frames is a member buffer, refilled on every call.
            frameSet.getMultiCameraFrames(frames);
        } else {
            frames.clear();
            for (const auto &frame : frameSet.frames) frames.push_back(frame.get());
        }
        const size_t n = frames.size();
        // Nine is the number of cells in kMosaicCells.
        if (n < 1 || n > 9) throw std::out_of_range("visualizeFrameSet: a mosaic holds 1 to 9 frames");
        int cellWidth = 0, cellHeight = 0;
        // Every cell takes the largest width and height of all frames, so smaller frames leave
        // black borders.
        for (const tracker::Frame *frame : frames) {
            cellWidth = std::max(cellWidth, frame->getWidth());
            cellHeight = std::max(cellHeight, frame->getHeight());
        }
        const cv::Size grid = mosaicGrid(n);
        auto record = std::make_unique<FrameVisualization>();
        record->image = cv::Mat::zeros(grid.height * cellHeight, grid.width * cellWidth, CV_8UC3);
        for (size_t i = 0; i < n; ++i) {
            const cv::Rect cell(kMosaicCells[i].x * cellWidth, kMosaicCells[i].y * cellHeight, cellWidth, cellHeight);
            const tracker::Frame &frame = *frames[i];
            // The colour bitmap is preferred, then depth; a frame with neither leaves its cell
            // black but still gets a rectangle.
            const util::Bitmap *image = frame.bitmap ? frame.bitmap.get() : frame.depthBitmap.get();
            if (image && !image->isEmpty()) {
                toThreeChannels(image->getMat(), cellImage);
                pasteTopLeft(cellImage, record->image(cell));
            }
            record->rects.push_back(cell);
        }
        // The video target is replaced on every frame-set call, unlike the calls that fill it only
        // when empty.
        record->image.copyTo(video);
        return record;
    }

    std::unique_ptr<FrameVisualization> visualizeRgbd(
        const cv::Mat &color, const cv::Mat &depth, double depthScale, bool aligned) override {
        // The colour switch is configuration, so it is refused rather than asserted.
        if (!parameters.odometry.visualizationColor) {
            throw std::invalid_argument("visualizeRgbd: the visualisation colour switch (visualizationColor) is off");
        }
        if (color.empty() || depth.empty()) {
            throw std::invalid_argument("visualizeRgbd: needs a colour image and a depth image, both non-empty");
        }
        // Aligned depth of the same size is used directly. Otherwise both images are pasted
        // top-left onto zeroed canvases of the larger size, so compose sees equal sizes.
        if (aligned && color.size() == depth.size()) {
            depthToGrey(depth, depthScale, depthGrey);
            toFourChannels(color, colorView);
        } else {
            const int canvasWidth = std::max(color.cols, depth.cols);
            const int canvasHeight = std::max(color.rows, depth.rows);
            depthGrey.create(canvasHeight, canvasWidth, CV_8UC1);
            depthGrey.setTo(0);
            // The canvas keeps the colour image's type, so toFourChannels still sees its channel
            // count.
            colorCanvas.create(canvasHeight, canvasWidth, color.type());
            colorCanvas.setTo(0);
            depthToGrey(depth, depthScale, depthPanelGrey);
            depthPanelGrey.copyTo(depthGrey(cv::Rect(0, 0, depth.cols, depth.rows)));
            color.copyTo(colorCanvas(cv::Rect(0, 0, color.cols, color.rows)));
            toFourChannels(colorCanvas, colorView);
        }
        cv::cvtColor(depthGrey, depthView, cv::COLOR_GRAY2BGRA);
        auto record = compose(colorView, depthView);
        // With aligned depth the second rectangle becomes empty.
        if (aligned) record->rects[1] = cv::Rect(0, 0, 0, 0);
        return record;
    }

    std::unique_ptr<FrameVisualization> visualizeDepth(const cv::Mat &depth, double depthScale, bool aligned,
        const cv::Mat &imageA, const cv::Mat &imageB) override {
        // A black panel of the helper's size, created on first use; nothing in this file draws
        // into it.
        if (depthPanel.empty()) depthPanel = cv::Mat::zeros(height, width, CV_8UC3);
        auto record = std::make_unique<FrameVisualization>();
        // Without depth the result is the black panel alone.
        if (depth.empty()) {
            record->image = depthPanel.clone();
            record->rects.emplace_back(0, 0, width, height);
            depthPanel.copyTo(video);
            return record;
        }
        if (aligned && depth.cols == width && depth.rows == height) {
            depthToGrey(depth, depthScale, depthGrey);
        } else {
            // Only the first cropped depth image is reported, because croppingWarned stays set.
            if (!croppingWarned && (depth.cols > width || depth.rows > height)) {
                croppingWarned = true;
                util::warn("NOTE: depth image is cropped in visualization");
            }
            depthGrey.create(height, width, CV_8UC1);
            depthGrey.setTo(0);
            // The grey panel always has the helper's size. Depth of 800x600 on a 640x480 helper
            // keeps its top-left 640x480, while 320x240 fills that corner and leaves the rest
            // black.
            const cv::Rect part(0, 0, std::min(depth.cols, width), std::min(depth.rows, height));
            depthToGrey(depth(part), depthScale, depthPanelGrey);
            depthPanelGrey.copyTo(depthGrey(part));
        }
        // Without the colour switch, only the grey depth is returned, while video takes the black
        // panel.
        if (!parameters.odometry.visualizationColor) {
            cv::cvtColor(depthGrey, record->image, cv::COLOR_GRAY2BGR);
            record->rects.emplace_back(0, 0, width, height);
            depthPanel.copyTo(video);
            return record;
        }
        cv::cvtColor(depthGrey, cellImage, cv::COLOR_GRAY2BGR);
        cv::hconcat(cellImage, depthPanel, upperRow);
        record->rects.emplace_back(0, 0, width, height);
        record->rects.emplace_back(width, 0, width, height);
        // With the lower row switched off, the result and video are the two-panel upper row.
        if (!parameters.odometry.visualizationLowerRow) {
            upperRow.copyTo(video);
            record->image = upperRow.clone();
            return record;
        }
        // lowerRow persists between calls and is overwritten only when both pictures are given, so
        // earlier pictures remain when either is missing.
        if (lowerRow.empty()) lowerRow = cv::Mat::zeros(height, 2 * width, CV_8UC3);
        if (!imageA.empty() && !imageB.empty()) {
            toThreeChannels(imageA, cellImage);
            pasteTopLeft(cellImage, lowerRow(cv::Rect(0, 0, width, height)));
            toThreeChannels(imageB, cellImage);
            pasteTopLeft(cellImage, lowerRow(cv::Rect(width, 0, width, height)));
        }
        record->rects.emplace_back(0, height, width, height);
        record->rects.emplace_back(width, height, width, height);
        cv::vconcat(upperRow, lowerRow, record->image);
        // Here video is filled only while it is still empty.
        if (video.empty()) record->image.copyTo(video);
        return record;
    }

private:
    std::unique_ptr<FrameVisualization> compose(const cv::Mat &a, const cv::Mat &b) {
        // The double modulo maps negatives into 0 to 3: -1 gives 3. Layouts are a|b, b over a,
        // b|a, and a over b. rects[0] always marks a's place and rects[1] b's, measured in the
        // helper's width and height.
        const int layout = ((parameters.odometry.visualizationLayout % 4) + 4) % 4;
        const bool sideBySide = layout == 0 || layout == 2;
        // hconcat needs equal heights and vconcat equal widths, so the mismatch is reported with
        // an explicit message.
        if (sideBySide ? a.rows != b.rows : a.cols != b.cols) {
            throw std::invalid_argument(sideBySide ? "composeBitmaps: images side by side need the same height"
                                                   : "composeBitmaps: stacked images need the same width");
        }
        if (a.type() != b.type()) throw std::invalid_argument("composeBitmaps: images of different types");
        auto record = std::make_unique<FrameVisualization>();
        const cv::Rect first(0, 0, width, height);
        switch (layout) {
        case 0:
            cv::hconcat(a, b, record->image);
            record->rects = {first, cv::Rect(width, 0, width, height)};
            break;
        case 1:
            cv::vconcat(b, a, record->image);
            record->rects = {cv::Rect(0, height, width, height), first};
            break;
        case 2:
            cv::hconcat(b, a, record->image);
            record->rects = {cv::Rect(width, 0, width, height), first};
            break;
        default:
            cv::vconcat(a, b, record->image);
            record->rects = {first, cv::Rect(0, height, width, height)};
            break;
        }
        if (video.empty()) record->image.copyTo(video);
        return record;
    }

    // Held by reference, so the parameters must outlive the helper.
    const odometry::Parameters &parameters;
    const int width;
    const int height;
    cv::Mat video; // the "VIDEO" render target
    cv::Mat depthGrey;
    // Scratch buffer reused between calls.
    cv::Mat depthPanelGrey; // the converted part of a depth image before it is placed
    cv::Mat colorView;
    cv::Mat colorCanvas;
    cv::Mat depthView;
    cv::Mat depthPanel;
    cv::Mat lowerRow;
    cv::Mat upperRow;
    cv::Mat cellImage; // a sub-image converted to three channels
    std::vector<tracker::Frame *> frames;
    bool croppingWarned = false;
};

} // namespace

FrameVisualizationVisualizer::~FrameVisualizationVisualizer() = default;

// Each helper is bound to one width and height, which size its panels and rectangles.
std::unique_ptr<VisualizationHelper> VisualizationHelper::create(
    const odometry::Parameters &parameters, int width, int height) {
    return std::make_unique<VisualizationHelperImplementation>(parameters, width, height);
}

} // namespace api_visualization_helpers
