#ifndef MURVEX_TRACKER_FRAME_SET_IMAGES_HPP
#define MURVEX_TRACKER_FRAME_SET_IMAGES_HPP

#include <memory>
#include <vector>

namespace util {
class Bitmap;
}

namespace tracker {

class DepthFrame;
class Frame;
class FrameSet;

// The pixels of picture `index` of a frame set: its legacy image 0 or 1 when the set has image
// objects (they hold the pictures; their frames only the layout), else tracked frame `index`'s
// bitmap (`trackedFrames` as FrameSet::getTrackedFrames gave them). Null when the set carries no
// pixels there. With image objects, an index other than 0 or 1 throws std::out_of_range.
const util::Bitmap *frameSetBitmap(
    const FrameSet &frameSet, const std::vector<Frame *> &trackedFrames, int index);

// The depth of picture 0 when it has depth data: its legacy image 0's depth frame when the set has
// image objects, else tracked frame 0's. Null when there is none or it holds no depth.
std::shared_ptr<DepthFrame> frameSetDepthFrame(const FrameSet &frameSet, const std::vector<Frame *> &trackedFrames);

} // namespace tracker

#endif
