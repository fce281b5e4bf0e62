/*
 * Finds where a frame set keeps its pixels and its depth. When the set has image object 0, both
 * are read from its image objects; otherwise they come from the tracked frames' own bitmap and
 * depth frame.
 */
#include "tracker/frame_set_images.hpp"

#include <stdexcept>
#include <string>

#include "cameras/depth_frame.hpp"
#include "cameras/frame_set.hpp"
#include "tracker/image.hpp"

namespace tracker {

const util::Bitmap *frameSetBitmap(
    const FrameSet &frameSet, const std::vector<Frame *> &trackedFrames, int index) {
    if (frameSet.images[0]) {
        if (index < 0 || index > 1) throw std::out_of_range("frame-set image index " + std::to_string(index));
        const std::shared_ptr<Image> &image = frameSet.images[static_cast<size_t>(index)];
        return image && image->hasBitmap() ? image->getBitmap() : nullptr;
    }
    // Without image objects, an index outside the tracked frames gives null instead of throwing.
    if (index < 0 || static_cast<size_t>(index) >= trackedFrames.size()) return nullptr;
    return trackedFrames[static_cast<size_t>(index)]->bitmap.get();
}

std::shared_ptr<DepthFrame> frameSetDepthFrame(const FrameSet &frameSet, const std::vector<Frame *> &trackedFrames) {
    std::shared_ptr<DepthFrame> depth;
    if (frameSet.images[0]) {
        depth = frameSet.images[0]->getDepthFrame();
    } else if (!trackedFrames.empty()) {
        depth = trackedFrames[0]->depthFrame;
    }
    // A depth frame without depth data counts as none.
    return depth && depth->hasDepth() ? depth : nullptr;
}

} // namespace tracker
