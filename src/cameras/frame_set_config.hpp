#ifndef MURVEX_CAMERAS_FRAME_SET_CONFIG_HPP
#define MURVEX_CAMERAS_FRAME_SET_CONFIG_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace tracker {

class FrameSet;

// A region, in pixels, of one of two frames that the other frame also sees.
struct OverlapRect {
    size_t frame;
    size_t otherFrame;
    float x0, y0, x1, y1;
    bool operator==(const OverlapRect &o) const;
};

// Rolling-shutter values of one camera as calibration.json gives them.
struct RollingShutter {
    double shutterRollTimeSeconds = 0;
    bool rollingShutterLeftToRight = false;
    bool operator==(const RollingShutter &o) const;
};

// The layout of the frame sets of one engine: one record per frame position and the lists
// that say which frames play which role. update() derives it from the first frame set in which
// each position occurs and checks later frame sets against it. Layout records never move once
// made, so frames of earlier frame sets keep valid pointers when later updates append records.
// Written by the input thread before a frame set is handed on; read-only afterwards.
class FrameSetConfig {
public:
    struct FrameLayout {
        std::int64_t frameIndex = -1;
        std::int32_t width = -1;
        std::int32_t height = -1;
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
        RollingShutter rollingShutter;
        std::vector<std::uint64_t> indexList;
        bool rectified = false;
        std::int32_t sourceFrame = -1;
        std::vector<OverlapRect> overlaps;
        bool operator==(const FrameLayout &o) const;
    };

    struct Roles {
        bool multiCamera = false;
        std::vector<size_t> multiCameraFrames;
        bool hasRectifiedFrames = false;
        std::vector<size_t> rectifiedFrames;
        bool hasUnrectifiedFrames = false;
        std::vector<size_t> unrectifiedFrames;
        bool hasRgbdFrames = false;
        std::vector<size_t> rgbdFrames;
        bool hasColorDepthPair = false;
        std::int32_t colorFrame = -1;
        std::int32_t depthFrame = -1;
        bool hasRgbdFrame = false; // one frame carries both colour and depth
        size_t rgbdFrame = 0;
        bool hasFeatureDepthFrame = false;
        size_t featureDepthFrame = 0;
        bool legacy = false;
        std::vector<size_t> legacyFrames; // each 0 or 1
        std::int32_t frameDescriptorKind = 0; // 0 none, 1 ORB, 2 FREAK
        std::vector<size_t> descriptorFrames;
        bool operator==(const Roles &o) const;
    };

    // The settings update() reads (keys of the same names).
    struct Options {
        // 0 by cameraOverlapFraction, 1 none, 2 every pair fully, 3 fixed consecutive pairs.
        int cameraOverlapMode = 0;
        // Mode 0: 1 every pair fully, > 0 consecutive pairs by this share of the width,
        // < 0 geometric overlaps from the camera models, 0 none. Mode 3: the share.
        float cameraOverlapFraction = -1.0f;
        // Geometric overlaps: distance (m) of the projected border points; < 0 rotation only.
        float overlapProjectionDistance = 50.0f;
        bool useOrbDescriptors = false;
        bool detectFreakFeatures = false;
        bool loadFreakFeatures = false;
    };

    virtual ~FrameSetConfig();

    virtual void setRectifiedFrames(const std::vector<size_t> &frames) = 0;
    virtual void setUnrectifiedFrames(const std::vector<size_t> &frames) = 0;
    virtual void setRgbdFrames(const std::vector<size_t> &frames) = 0;
    virtual void setColorDepthPair(int colorFrame, int depthFrame) = 0;
    virtual void setRgbdFrame(size_t frame) = 0;
    virtual void setFeatureDepthFrame(size_t frame) = 0;
    virtual void setDescriptorFrames(const std::vector<size_t> &frames, int kind) = 0;

    // Appends layouts for frames the config has not seen, sets every frame's layout pointer and
    // the role lists. imuToCamera and rollingShutter are per calibrated camera, in camera order.
    // A frame that gives no size keeps its layout's earlier one. Writes only what changes.
    // Throws std::invalid_argument for a frame set that does not fit the layout (before
    // anything changes when it has too few frames or a new frame without any size) and
    // std::out_of_range for an index outside the frames or the calibration lists.
    virtual void update(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera,
        const std::vector<RollingShutter> &rollingShutter, const Options &options) = 0;
    // Whether update() with this frame set would change any field.
    virtual bool changedBy(const FrameSet &frameSet, const Options &options) const = 0;
    // Every field equal (floats with ==, so a NaN never equals).
    virtual bool equals(const FrameSetConfig &other) const = 0;

    virtual size_t layoutCount() const = 0;
    virtual const FrameLayout &layout(size_t frameIndex) const = 0;
    virtual const Roles &roles() const = 0;

    static std::unique_ptr<FrameSetConfig> create();
    static std::unique_ptr<FrameSetConfig> clone(const FrameSetConfig &config);
    // update() for a config that frame sets handed on earlier may be reading on other threads:
    // a frame set that would change it updates a fresh clone instead. Arms the frame set with
    // the config it was updated into and returns that config.
    static std::shared_ptr<FrameSetConfig> updateShared(const std::shared_ptr<FrameSetConfig> &config,
        FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera,
        const std::vector<RollingShutter> &rollingShutter, const Options &options);
};

} // namespace tracker

#endif
