#ifndef MURVEX_CAMERAS_FRAME_SET_HPP
#define MURVEX_CAMERAS_FRAME_SET_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include <murvex/frame_input.hpp>

#include "cameras/descriptor_features.hpp"
#include "cameras/frame_set_config.hpp"

struct FrameVisualization;

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class DepthFrame;
class Image;
class ImagePyramid;

// One camera image of a frame set. Fields are read and written directly by the input side;
// the getters of layout values read the frame's layout record, which the frame set's config
// copied from the frame's own values (or the calibration) when its index first occurred.
class Frame {
public:
    virtual ~Frame();

    std::shared_ptr<const Camera> camera;
    std::shared_ptr<util::Bitmap> bitmap;
    std::shared_ptr<util::Bitmap> depthBitmap;
    std::shared_ptr<DepthFrame> depthFrame;
    Eigen::Matrix4d reprojection = Eigen::Matrix4d::Zero(); // stereo Q of a rectified pair
    std::shared_ptr<ImagePyramid> pyramid;
    std::vector<murvex::MonocularFeature> features;
    std::vector<OrbDescriptorFeature> orbFeatures;
    std::vector<odometry::FreakDescriptorFeature> descriptorFeatures;
    const FrameSetConfig::FrameLayout *layout = nullptr; // into the frame set's config

    // The frame's own layout values; -1 / zero / none when not given.
    std::int32_t width = -1;
    std::int32_t height = -1;
    Eigen::Matrix4d pose = Eigen::Matrix4d::Zero(); // IMU-to-camera; all zero: calibration's
    RollingShutter rollingShutter;
    bool rectified = false;
    std::int32_t sourceFrame = -1;
    std::vector<std::uint64_t> indexList;

    virtual void setWidth(int width) = 0;
    virtual void setHeight(int height) = 0;
    virtual void setPose(const Eigen::Matrix4d &imuToCamera) = 0;
    virtual void setCameraData(const RollingShutter &rollingShutter) = 0;
    virtual void setRectified(bool rectified) = 0;
    virtual void setSourceFrame(int sourceFrame) = 0;
    virtual void setIndexList(const std::vector<std::uint64_t> &indexList) = 0;
    virtual void clear() = 0;
    // Refers to the input's pixels without copying: valid only while the caller keeps them.
    virtual void loadInputFrame(const murvex::InputFrame &input) = 0;
    // Shares the other's bitmaps; camera, pyramid and depth frame are not copied.
    virtual void copyFrom(const Frame &other) = 0;

    // Layout values (the frame must have been through FrameSetConfig::update).
    virtual int getCameraIndex() const = 0;
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    virtual int getFrameWidth() const = 0;
    virtual int getFrameHeight() const = 0;
    virtual Eigen::Matrix4d getCameraPose() const = 0;
    virtual RollingShutter getCameraData() const = 0;
    virtual bool isRectified() const = 0;
    virtual int getSourceFrame() const = 0;
};

// The camera images of one instant and the layout that says which frame plays which role.
// Filled on the input thread by reset, setInputFrames or copyFrom, then read-only.
class FrameSet {
public:
    struct OverlappingPair {
        Frame *frame;
        Frame *otherFrame;
        float x0, y0, x1, y1; // in the other frame's pixels
        size_t framePosition;
        size_t otherFramePosition;
    };

    struct Record {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::vector<std::uint64_t> items;
    };

    FrameSet();
    ~FrameSet();
    FrameSet(const FrameSet &) = delete;
    FrameSet &operator=(const FrameSet &) = delete;

    std::shared_ptr<const FrameSetConfig> config;
    double time = 0;
    std::int32_t index = -1;
    std::int32_t frameNumber = 0;
    std::unique_ptr<FrameVisualization> visualization;
    std::vector<std::unique_ptr<Frame>> frames; // position = frame index
    std::vector<Record> records;
    std::array<std::shared_ptr<Image>, 2> images; // legacy slots of frames 0 and 1

    // Clears every frame (keeping their number), records and image slots.
    void reset(double time, int index, std::shared_ptr<const FrameSetConfig> config);
    // Loads `count` input frames (negative: all). Throws std::invalid_argument when count
    // exceeds the input's frames.
    void setInputFrames(const murvex::InputFrameSet &input,
        std::shared_ptr<const FrameSetConfig> config, int count);
    // Copies `count` frames of `other` (negative: all); std::out_of_range when it has fewer.
    void copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> config, int count);
    void resize(size_t count);

    // Role lists: each empties `out` and appends the frames the config lists, in its order.
    void getMultiCameraFrames(std::vector<Frame *> &out) const;
    void getRectifiedFrames(std::vector<Frame *> &out) const;
    // Stops at the first listed frame without a bitmap.
    void getRgbdFrames(std::vector<Frame *> &out) const;
    void getLegacyFrames(std::vector<Frame *> &out) const;
    void getDescriptorFrames(std::vector<Frame *> &out) const;
    // Descriptor frames when descriptors are used, else multi-camera frames, else legacy ones.
    void getTrackedFrames(std::vector<Frame *> &out) const;

    bool isMultiCamera() const;
    bool hasRectifiedFrames() const;
    bool hasRgbdFrames() const;
    bool isLegacy() const;
    int getFrameDescriptorKind() const;
    bool usesDescriptors() const;

    // One pair per overlap record of each listed frame whose other frame is also in the list.
    size_t getOverlappingFramePairs(
        const std::vector<Frame *> &frames, std::vector<OverlappingPair> &out) const;

private:
    const FrameSetConfig::Roles &roles() const;
    void appendFrames(const std::vector<size_t> &indices, std::vector<Frame *> &out) const;
};

} // namespace tracker

#endif
