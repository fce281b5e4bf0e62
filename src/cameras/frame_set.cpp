/*
 * Implements Frame through FrameImpl, together with FrameSet's filling and role queries. clear,
 * loadInputFrame and copyFrom each drop the derived state: layout, camera, pyramid, depth frame
 * and reprojection. A pooled frame therefore keeps nothing from the previous instant. The layout
 * getters read the FrameLayout that layout points to and stop the program through util::fatal
 * while it is null. FrameSet's role getters turn the config's index lists into Frame pointers,
 * checking each index. Without a config every list is empty and every role flag takes its default.
 */
#include "cameras/frame_set.hpp"

#include <stdexcept>

#include "api/frame_visualization.hpp"
#include "cameras/frame_at.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

class FrameImpl : public Frame {
public:
    void setWidth(int w) override { width = w; }
    void setHeight(int h) override { height = h; }
    void setPose(const Eigen::Matrix4d &imuToCamera) override { pose = imuToCamera; }
    void setCameraData(const RollingShutter &r) override { rollingShutter = r; }
    void setRectified(bool r) override { rectified = r; }
    void setSourceFrame(int s) override { sourceFrame = s; }
    void setIndexList(const std::vector<std::uint64_t> &list) override { indexList = list; }

    // Restores every field to the default declared in the header.
    void clear() override {
        layout = nullptr;
        camera.reset();
        bitmap.reset();
        depthBitmap.reset();
        depthFrame.reset();
        pyramid.reset();
        reprojection.setZero();
        features.clear();
        orbFeatures.clear();
        descriptorFeatures.clear();
        indexList.clear();
        rectified = false;
        sourceFrame = -1;
        width = height = -1;
        pose.setZero();
        rollingShutter = RollingShutter();
    }

    void loadInputFrame(const murvex::InputFrame &input) override {
        layout = nullptr;
        camera.reset();
        pyramid.reset();
        if (input.data) {
            // The bitmap never writes through the pointer it refers to.
            bitmap = util::Bitmap::createReference(input.width, input.height, input.colorFormat,
                const_cast<std::uint8_t *>(input.data), input.strideBytes);
        } else {
            bitmap.reset();
        }
        width = input.width;
        height = input.height;
        depthBitmap.reset();
        depthFrame.reset();
        reprojection.setZero();
        // The features are copied, so they outlive the input; the pixels do not.
        if (input.features) {
            features.assign(input.features, input.features + input.featureCount);
        } else {
            features.clear();
        }
        orbFeatures.clear();
        descriptorFeatures.clear();
        pose.setZero();
        rollingShutter = RollingShutter();
        rectified = false;
        sourceFrame = -1;
        indexList.clear();
        // Only FREAK descriptor lists are understood. Any other type logs a warning and leaves
        // descriptorFeatures empty.
        if (!input.extraData) return;
        if (input.extraDataType != murvex::InputFrame::kFreakDescriptors) {
            util::warn("inputFrame.extraData is not nullptr and inputFrame.extraDataType is "
                       "unknown type (%d)! Ignoring it",
                input.extraDataType);
            return;
        }
        const auto &list = *static_cast<const murvex::FreakDescriptorList *>(input.extraData);
        // Null records give zero features whatever count says.
        descriptorFeatures.resize(list.records ? list.count : 0);
        for (size_t i = 0; i < descriptorFeatures.size(); ++i) {
            const murvex::FreakDescriptorRecord &source = list.records[i];
            odometry::FreakDescriptorFeature &target = descriptorFeatures[i];
            std::copy(std::begin(source.descriptor), std::end(source.descriptor), target.descriptor);
            target.x = source.values[0];
            target.y = source.values[1];
            target.third = source.values[2];
            target.size = static_cast<float>(source.size);
            target.fifth = -1.0f;
        }
    }

    // The bitmaps are shared, not duplicated, so both frames see the same pixels.
    void copyFrom(const Frame &other) override {
        layout = nullptr;
        camera.reset();
        pyramid.reset();
        bitmap = other.bitmap;
        depthBitmap = other.depthBitmap;
        depthFrame.reset();
        reprojection.setZero();
        // The vectors are assigned only from another frame. Copying a frame onto itself still
        // drops its camera, pyramid and depth frame.
        if (&other != this) {
            features = other.features;
            orbFeatures = other.orbFeatures;
            descriptorFeatures = other.descriptorFeatures;
            indexList = other.indexList;
        }
        width = other.width;
        height = other.height;
        pose = other.pose;
        rollingShutter = other.rollingShutter;
        rectified = other.rectified;
        sourceFrame = other.sourceFrame;
    }

    int getCameraIndex() const override { return static_cast<int>(checkedLayout().frameIndex); }
    int getWidth() const override { return checkedLayout().width; }
    int getHeight() const override { return checkedLayout().height; }
    // These two read the frame's own values, not the layout, so they work before the config update
    // and give -1 when not given.
    int getFrameWidth() const override { return width; }
    int getFrameHeight() const override { return height; }
    Eigen::Matrix4d getCameraPose() const override { return checkedLayout().imuToCamera; }
    RollingShutter getCameraData() const override { return checkedLayout().rollingShutter; }
    bool isRectified() const override { return checkedLayout().rectified; }
    int getSourceFrame() const override { return checkedLayout().sourceFrame; }

private:
    const FrameSetConfig::FrameLayout &checkedLayout() const {
        // A null layout aborts the program; it does not throw.
        if (!layout) util::fatal("Frame layout read before the frame set's layout was updated.");
        return *layout;
    }
};

} // namespace

Frame::~Frame() = default;

FrameSet::FrameSet() = default;
FrameSet::~FrameSet() = default;

// Keeps the frame count, frameNumber and visualization; only the frames' contents are cleared.
void FrameSet::reset(double t, int i, std::shared_ptr<const FrameSetConfig> c) {
    config = std::move(c);
    time = t;
    index = i;
    for (auto &frame : frames) frame->clear();
    records.clear();
    images = {};
}

void FrameSet::setInputFrames(
    const murvex::InputFrameSet &input, std::shared_ptr<const FrameSetConfig> c, int count) {
    // A negative count means all frames. Example: 3 input frames and count 2 load the first two,
    // and the set is cut to two frames.
    const size_t n = count < 0 ? input.frameCount : static_cast<size_t>(count);
    if (n > input.frameCount || (n > 0 && !input.frames)) {
        throw std::invalid_argument("frame set input has fewer frames than requested");
    }
    config = std::move(c);
    time = input.time;
    index = input.frameNumber;
    // Also drops frames appended after the inputs, such as earlier rectified outputs, so they must
    // be appended again for each set.
    resize(n);
    for (size_t i = 0; i < n; ++i) frames[i]->loadInputFrame(input.frames[i]);
    images = {};
}

void FrameSet::copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> c, int count) {
    const size_t n = count < 0 ? other.frames.size() : static_cast<size_t>(count);
    if (n > other.frames.size()) throw std::out_of_range("invalid vector subscript");
    config = std::move(c);
    time = other.time;
    index = other.index;
    resize(n);
    for (size_t i = 0; i < n; ++i) frames[i]->copyFrom(*other.frames[i]);
    // Records are copied only from another set; the image slots are shared as pointers.
    if (&other != this) records = other.records;
    images = other.images;
}

// Removes frames from the end, destroying them; added frames are default FrameImpl objects.
void FrameSet::resize(size_t count) {
    while (frames.size() > count) frames.pop_back();
    while (frames.size() < count) frames.push_back(std::make_unique<FrameImpl>());
}

const FrameSetConfig::Roles &FrameSet::roles() const {
    // A static empty Roles, so the returned reference stays valid when there is no config.
    static const FrameSetConfig::Roles none;
    return config ? config->roles() : none;
}

// frameAt throws std::out_of_range for a listed index past the frames. Example: a config listing
// frame 3 for a set of 2 frames.
void FrameSet::appendFrames(const std::vector<size_t> &indices, std::vector<Frame *> &out) const {
    out.clear();
    for (size_t i : indices) out.push_back(&frameAt(frames, i));
}

void FrameSet::getMultiCameraFrames(std::vector<Frame *> &out) const {
    appendFrames(roles().multiCameraFrames, out);
}

void FrameSet::getRectifiedFrames(std::vector<Frame *> &out) const {
    appendFrames(roles().rectifiedFrames, out);
}

void FrameSet::getRgbdFrames(std::vector<Frame *> &out) const {
    out.clear();
    for (size_t i : roles().rgbdFrames) {
        Frame &frame = frameAt(frames, i);
        // This stops rather than skips, so listed frames after the first one without a bitmap are
        // left out even when they have bitmaps.
        if (!frame.bitmap) break;
        out.push_back(&frame);
    }
}

void FrameSet::getLegacyFrames(std::vector<Frame *> &out) const {
    appendFrames(roles().legacyFrames, out);
}

void FrameSet::getDescriptorFrames(std::vector<Frame *> &out) const {
    appendFrames(roles().descriptorFrames, out);
}

// Descriptors take precedence over multi-camera, which takes precedence over legacy.
void FrameSet::getTrackedFrames(std::vector<Frame *> &out) const {
    const FrameSetConfig::Roles &r = roles();
    if (r.frameDescriptorKind != 0) {
        appendFrames(r.descriptorFrames, out);
    } else if (r.multiCamera) {
        appendFrames(r.multiCameraFrames, out);
    } else {
        appendFrames(r.legacyFrames, out);
    }
}

bool FrameSet::isMultiCamera() const { return roles().multiCamera; }
bool FrameSet::hasRectifiedFrames() const { return roles().hasRectifiedFrames; }
bool FrameSet::hasRgbdFrames() const { return roles().hasRgbdFrames; }
bool FrameSet::isLegacy() const { return roles().legacy; }
int FrameSet::getFrameDescriptorKind() const { return roles().frameDescriptorKind; }
bool FrameSet::usesDescriptors() const { return roles().frameDescriptorKind != 0; }

// For each overlap record of a frame, the first other list entry whose layout frameIndex equals
// the record's otherFrame gives one pair. Positions are indexes into the list. The return value is
// the list size, not the pair count. Example: [A as frame 0, B as frame 1], where A overlaps frame
// 1, gives one pair {A, B, rect, 0, 1}.
size_t FrameSet::getOverlappingFramePairs(
    const std::vector<Frame *> &list, std::vector<OverlappingPair> &out) const {
    out.clear();
    for (size_t i = 0; i < list.size(); ++i) {
        // Frames without a layout are skipped, both as source and as partner.
        if (!list[i]->layout) continue;
        for (const OverlapRect &rect : list[i]->layout->overlaps) {
            for (size_t j = 0; j < list.size(); ++j) {
                if (j == i || !list[j]->layout) continue;
                if (list[j]->layout->frameIndex != static_cast<std::int64_t>(rect.otherFrame)) continue;
                out.push_back({list[i], list[j], rect.x0, rect.y0, rect.x1, rect.y1, i, j});
                break;
            }
        }
    }
    return list.size();
}

} // namespace tracker
