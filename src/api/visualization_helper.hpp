#ifndef MURVEX_API_VISUALIZATION_HELPER_HPP
#define MURVEX_API_VISUALIZATION_HELPER_HPP

#include <memory>

#include "api/frame_visualization.hpp"

namespace cv {
class Mat;
}

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace util {
class Bitmap;
}

namespace api_visualization_helpers {

class FrameVisualizationVisualizer {
public:
    virtual ~FrameVisualizationVisualizer();
    // A new bitmap of the "VIDEO" target's size and type, pixels not initialised. The target is
    // the last drawing of the stream; asking before anything was drawn is a programming error.
    virtual std::unique_ptr<util::Bitmap> createRenderTarget() = 0;
};

// Draws the engine's inputs for visual inspection. Used from one thread at a time; keeps its
// work images between calls.
class VisualizationHelper : public FrameVisualizationVisualizer {
public:
    virtual std::unique_ptr<FrameVisualization> visualizeBitmap(std::shared_ptr<util::Bitmap> bitmap) = 0;
    // Two images of equal height (side by side) or width (stacked), else std::invalid_argument.
    virtual std::unique_ptr<FrameVisualization> composeBitmaps(
        std::shared_ptr<util::Bitmap> a, std::shared_ptr<util::Bitmap> b) = 0;
    // A mosaic of the frame set's cameras; std::out_of_range unless it has 1 to 9 frames.
    virtual std::unique_ptr<FrameVisualization> visualizeFrameSet(const tracker::FrameSet &frameSet) = 0;
    // Colour image with its depth image beside it. Needs the colour switch on and two non-empty
    // images, else std::invalid_argument.
    virtual std::unique_ptr<FrameVisualization> visualizeRgbd(
        const cv::Mat &color, const cv::Mat &depth, double depthScale, bool aligned) = 0;
    // Depth in grey at the helper's size; imageA and imageB (may be empty) fill the lower row
    // when that setting is on.
    virtual std::unique_ptr<FrameVisualization> visualizeDepth(
        const cv::Mat &depth, double depthScale, bool aligned, const cv::Mat &imageA, const cv::Mat &imageB) = 0;

    // The parameters must outlive the helper.
    static std::unique_ptr<VisualizationHelper> create(const odometry::Parameters &parameters, int width, int height);
};

} // namespace api_visualization_helpers

#endif
