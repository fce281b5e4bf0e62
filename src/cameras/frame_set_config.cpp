/*
 * Keeps one layout record per frame position and a set of role lists, builds them from frame sets,
 * and checks later frame sets against them. update() first runs checkBeforeChange, so a set with
 * too few frames, a new frame without a size, or an odd pair count is refused before anything is
 * written. It then appends records for new positions, refreshes sizes, points each frame at its
 * record, adds overlaps and roles for the new positions, and validates the whole set. Records sit
 * in a deque, so frames keep their pointers while records are appended. updateShared updates a
 * clone whenever changedBy reports that update would change something.
 */
#include "cameras/frame_set_config.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "cameras/camera.hpp"
#include "cameras/frame_at.hpp"
#include "util/checked_index.hpp"
#include "cameras/frame_set.hpp"
#include "util/bitmap.hpp"

namespace tracker {

// Floats are compared with ==, so a rectangle with a NaN corner never equals another.
bool OverlapRect::operator==(const OverlapRect &o) const {
    return frame == o.frame && otherFrame == o.otherFrame && x0 == o.x0 && y0 == o.y0 &&
        x1 == o.x1 && y1 == o.y1;
}

bool RollingShutter::operator==(const RollingShutter &o) const {
    return shutterRollTimeSeconds == o.shutterRollTimeSeconds &&
        rollingShutterLeftToRight == o.rollingShutterLeftToRight;
}

// imuToCamera is compared element by element with Eigen's exact ==.
bool FrameSetConfig::FrameLayout::operator==(const FrameLayout &o) const {
    return frameIndex == o.frameIndex && width == o.width && height == o.height &&
        imuToCamera == o.imuToCamera && rollingShutter == o.rollingShutter &&
        indexList == o.indexList && rectified == o.rectified && sourceFrame == o.sourceFrame &&
        overlaps == o.overlaps;
}

bool FrameSetConfig::Roles::operator==(const Roles &o) const {
    return multiCamera == o.multiCamera && multiCameraFrames == o.multiCameraFrames &&
        hasRectifiedFrames == o.hasRectifiedFrames && rectifiedFrames == o.rectifiedFrames &&
        hasUnrectifiedFrames == o.hasUnrectifiedFrames &&
        unrectifiedFrames == o.unrectifiedFrames && hasRgbdFrames == o.hasRgbdFrames &&
        rgbdFrames == o.rgbdFrames && hasColorDepthPair == o.hasColorDepthPair &&
        colorFrame == o.colorFrame && depthFrame == o.depthFrame &&
        hasRgbdFrame == o.hasRgbdFrame && rgbdFrame == o.rgbdFrame &&
        hasFeatureDepthFrame == o.hasFeatureDepthFrame &&
        featureDepthFrame == o.featureDepthFrame && legacy == o.legacy &&
        legacyFrames == o.legacyFrames && frameDescriptorKind == o.frameDescriptorKind &&
        descriptorFrames == o.descriptorFrames;
}

FrameSetConfig::~FrameSetConfig() = default;

namespace {

using FrameLayout = FrameSetConfig::FrameLayout;
using Frames = std::vector<std::unique_ptr<Frame>>;

// Every refusal of a frame set goes through here as std::invalid_argument. Callers can tell it
// apart from the std::out_of_range thrown for bad indices.
[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

// Layout size a frame gives: its bitmap, then its depth bitmap, then its own size when both
// are positive. False when none gives one (the layout then keeps its earlier size).
bool frameSize(const Frame &frame, int &width, int &height) {
    bool given = false;
    if (frame.bitmap) {
        width = frame.bitmap->getWidth();
        height = frame.bitmap->getHeight();
        given = true;
    }
    // Overrides the colour bitmap's size when both bitmaps are present.
    if (frame.depthBitmap) {
        width = frame.depthBitmap->getWidth();
        height = frame.depthBitmap->getHeight();
        given = true;
    }
    // Checked last, so a positive explicit size wins. For example, a 640x480 bitmap with width 320
    // and height 240 gives 320x240. A zero or negative in either field keeps the bitmap size.
    if (frame.width > 0 && frame.height > 0) {
        width = frame.width;
        height = frame.height;
        given = true;
    }
    return given;
}

// ORB takes precedence: with useOrbDescriptors and a FREAK option both set, the kind is 1. The
// values match Roles::frameDescriptorKind.
int descriptorKind(const FrameSetConfig::Options &o) {
    if (o.useOrbDescriptors) return 1;
    return o.loadFreakFeatures || o.detectFreakFeatures ? 2 : 0;
}

enum class OverlapKind { NONE, FULL, PAIRS, CONSECUTIVE, GEOMETRIC };

// The tests run in order. A fraction of 0 gives NONE even in mode 2 or 3, and a fraction of 1
// gives FULL even in mode 3. In mode 0, a fraction of 0.25 gives CONSECUTIVE and -1 gives
// GEOMETRIC. A NaN fails a > 0 and also gives GEOMETRIC.
OverlapKind overlapKind(const FrameSetConfig::Options &o) {
    const float a = o.cameraOverlapFraction;
    if (o.cameraOverlapMode == 1 || a == 0) return OverlapKind::NONE;
    if (o.cameraOverlapMode == 2 || a == 1) return OverlapKind::FULL;
    if (o.cameraOverlapMode == 3) return OverlapKind::PAIRS;
    if (a > 0) return OverlapKind::CONSECUTIVE;
    return OverlapKind::GEOMETRIC;
}

// The concrete config that create and clone make. layouts and r are public so that clone can copy
// into them directly.
class FrameSetConfigImpl : public FrameSetConfig {
public:
    // Each setter raises its has-flag with its value. assignRoles reads these flags and does not
    // overwrite a role already set.
    void setRectifiedFrames(const std::vector<size_t> &f) override {
        r.hasRectifiedFrames = true;
        r.rectifiedFrames = f;
    }
    void setUnrectifiedFrames(const std::vector<size_t> &f) override {
        r.hasUnrectifiedFrames = true;
        r.unrectifiedFrames = f;
    }
    void setRgbdFrames(const std::vector<size_t> &f) override {
        r.hasRgbdFrames = true;
        r.rgbdFrames = f;
    }
    void setColorDepthPair(int color, int depth) override {
        r.hasColorDepthPair = true;
        r.colorFrame = color;
        r.depthFrame = depth;
    }
    void setRgbdFrame(size_t frame) override {
        r.hasRgbdFrame = true;
        r.rgbdFrame = frame;
    }
    void setFeatureDepthFrame(size_t frame) override {
        r.hasFeatureDepthFrame = true;
        r.featureDepthFrame = frame;
    }
    // There is no separate flag here: a non-zero frameDescriptorKind is what marks the descriptor
    // role as taken.
    void setDescriptorFrames(const std::vector<size_t> &f, int kind) override {
        r.descriptorFrames = f;
        r.frameDescriptorKind = kind;
    }

    void update(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera,
        const std::vector<RollingShutter> &rollingShutter, const Options &options) override {
        const Frames &frames = frameSet.frames;
        const size_t n = frames.size();
        const size_t s = layouts.size();
        // Runs before any write, so its refusals leave the config unchanged. Refusals from
        // validate come after records have been appended and sizes written.
        checkBeforeChange(frameSet, imuToCamera, options);

        // s is the record count before this call, so only unseen positions get records.
        // Rectification, source frame and index list are fixed here, and validate refuses later
        // frame sets that differ.
        for (size_t i = s; i < n; ++i) {
            const Frame &frame = *frames[i];
            FrameLayout layout;
            layout.frameIndex = static_cast<std::int64_t>(i);
            layout.rectified = frame.rectified;
            layout.sourceFrame = frame.sourceFrame;
            layout.indexList = frame.indexList;
            // Any non-zero element (a NaN counts) means the frame brings its own transform.
            layout.imuToCamera = (frame.pose.array() != 0).any() ? frame.pose : imuToCamera[i];
            // Positions past the calibration's rolling-shutter list keep the default of zero roll
            // time.
            if (i < rollingShutter.size()) layout.rollingShutter = rollingShutter[i];
            layouts.push_back(std::move(layout));
        }

        // Earlier frame sets may be reading these records: sizes are written only when they
        // change, never through an intermediate value.
        for (size_t i = 0; i < n; ++i) {
            Frame &frame = *frames[i];
            FrameLayout &layout = layouts[i];
            int width = layout.width, height = layout.height;
            // Starts from the stored size, so a frame that gives none keeps it. New records start
            // at -1, but checkBeforeChange has ensured that every new frame gives a size.
            frameSize(frame, width, height);
            if (layout.width != width) layout.width = width;
            if (layout.height != height) layout.height = height;
            // The pointer targets a deque element, which later push_back calls do not move.
            frame.layout = &layout;
        }

        // Both steps get s, so overlaps and the role lists built from frames cover only the new
        // positions.
        addOverlaps(frameSet, s, options);
        assignRoles(frameSet, s, options);
        validate(frameSet);
    }

    // Works through the public interface, so other may be any FrameSetConfig. The count check
    // comes first, which keeps other.layout(i) in range.
    bool equals(const FrameSetConfig &other) const override {
        if (other.layoutCount() != layouts.size()) return false;
        for (size_t i = 0; i < layouts.size(); ++i) {
            if (!(layouts[i] == other.layout(i))) return false;
        }
        return r == other.roles();
    }

    // Reports a change when the frame count or any size differs. It also reports one when a role
    // that assignRoles fills from existing frames would still be taken. The checks mirror the
    // fields update writes for a set with no new positions.
    bool changedBy(const FrameSet &frameSet, const Options &options) const override {
        const Frames &frames = frameSet.frames;
        if (frames.size() != layouts.size()) return true;
        for (size_t i = 0; i < frames.size(); ++i) {
            int width = layouts[i].width, height = layouts[i].height;
            frameSize(*frames[i], width, height);
            if (width != layouts[i].width || height != layouts[i].height) return true;
        }
        // Roles that frames already in the layout can still set.
        for (const auto &frame : frames) {
            // Colour and depth selection stays open until a pair or a combined frame is fixed. A
            // colour bitmap while no colour frame is chosen, or a depth bitmap while no depth
            // frame is chosen, would be picked up.
            if (!r.hasColorDepthPair && !r.hasRgbdFrame &&
                ((r.colorFrame < 0 && frame->bitmap) || (r.depthFrame < 0 && frame->depthBitmap))) {
                return true;
            }
            if (!r.hasFeatureDepthFrame && frame->depthBitmap && !frame->features.empty()) return true;
        }
        // Descriptor frames are set only when the kind is still 0 and the options now ask for one.
        return r.frameDescriptorKind == 0 && descriptorKind(options) != 0;
    }

    size_t layoutCount() const override { return layouts.size(); }
    // at() throws std::out_of_range for an index past the records.
    const FrameLayout &layout(size_t i) const override { return layouts.at(i); }
    const Roles &roles() const override { return r; }

    // Stable storage: appending never moves the records frames point to.
    std::deque<FrameLayout> layouts;
    // Role lists. The has-flags inside record which roles are already fixed.
    Roles r;

private:
    // Refusals that must leave the config as it was.
    void checkBeforeChange(const FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera,
        const Options &options) const {
        const Frames &frames = frameSet.frames;
        const size_t n = frames.size();
        const size_t s = layouts.size();
        // A frame set may add positions but never drop any.
        if (n < s) {
            refuse("frame set has " + std::to_string(n) + " frames, fewer than the " +
                std::to_string(s) + " of its layout");
        }
        for (size_t i = 0; i < n; ++i) {
            // Known positions start from their stored size and new ones from -1, so only a new
            // frame with no bitmap and no positive size stays negative. For example, a new frame
            // with width 0, height 0 and no bitmaps is refused.
            int width = i < s ? layouts[i].width : -1;
            int height = i < s ? layouts[i].height : -1;
            frameSize(*frames[i], width, height);
            if (width < 0 || height < 0) refuse("Missing bitmaps and frame dimensions in Frame.");
            // A new frame without a pose of its own takes its camera's from the calibration.
            if (i >= s && !(frames[i]->pose.array() != 0).any()) util::checkedCameraIndex(i, imuToCamera.size());
        }
        // Pair mode takes new positions two at a time. For example, s = 2 and n = 5 gives three
        // new frames and throws here, before any change.
        if (overlapKind(options) == OverlapKind::PAIRS && (n - s) % 2 != 0) {
            throw std::out_of_range("invalid vector subscript");
        }
    }

    // Marks the left part of j and the right part of k as shared, using j's size for both. For
    // example, a = 0.25, width 640 and height 480 give x 0..160 in j and x 480..640 in k, each
    // over the full height.
    void addPair(size_t j, size_t k, float a) {
        const float w = static_cast<float>(layouts[j].width);
        const float h = static_cast<float>(layouts[j].height);
        layouts[j].overlaps.push_back({j, k, 0, 0, a * w, h});
        layouts[k].overlaps.push_back({k, j, (1 - a) * w, 0, w, h});
    }

    void addOverlaps(const FrameSet &frameSet, size_t s, const Options &options) {
        const size_t n = frameSet.frames.size();
        float a = options.cameraOverlapFraction;
        switch (overlapKind(options)) {
        case OverlapKind::NONE: return;
        // Each new frame gets a full-image rectangle toward every other frame, and that frame gets
        // one back. Both rectangles are sized by the new frame's image.
        case OverlapKind::FULL:
            for (size_t j = s; j < n; ++j) {
                const float w = static_cast<float>(layouts[j].width);
                const float h = static_cast<float>(layouts[j].height);
                for (size_t k = 0; k < n; ++k) {
                    if (k == j) continue;
                    layouts[j].overlaps.push_back({j, k, 0, 0, w, h});
                    layouts[k].overlaps.push_back({k, j, 0, 0, w, h});
                }
            }
            return;
        case OverlapKind::PAIRS:
            // Any share outside (0, 1), NaN included, falls back to the whole width.
            if (!(a > 0 && a < 1)) a = 1;
            // New positions pair as (s, s+1), (s+2, s+3), and so on. checkBeforeChange refused an
            // odd count, so j + 1 stays below n.
            for (size_t j = s; j < n; j += 2) addPair(j, j + 1, a);
            return;
        case OverlapKind::CONSECUTIVE:
            for (size_t j = s; j + 1 < n; ++j) {
                // Only a frame with frameIndex 0 or sourceFrame 0 starts a pair with the next
                // position. For example, with new positions 0, 1, 2 and no source frames, only (0,
                // 1) is paired.
                if (layouts[j].frameIndex == 0 || layouts[j].sourceFrame == 0) addPair(j, j + 1, a);
            }
            return;
        case OverlapKind::GEOMETRIC:
            // Each pair with at least one new position is tested once, in both directions. A
            // direction in which no border midpoint lands adds no rectangle.
            for (size_t j = s; j < n; ++j) {
                for (size_t k = 0; k < j; ++k) {
                    OverlapRect rect;
                    if (geometricOverlap(frameSet, j, k, options, rect)) layouts[j].overlaps.push_back(rect);
                    if (geometricOverlap(frameSet, k, j, options, rect)) layouts[k].overlaps.push_back(rect);
                }
            }
            return;
        }
    }

    // Projects pixel p of frame a into frame b; false when it does not land inside b.
    bool project(const FrameSet &frameSet, size_t a, size_t b, const Eigen::Vector2d &p,
        const Options &options, Eigen::Vector2d &pixel) const {
        const Frame &A = *frameSet.frames[a];
        const Frame &B = *frameSet.frames[b];
        if (!A.camera || !B.camera) return false;
        // Filled with NaN first, so a ray the camera leaves unset is not finite and counts as a
        // miss.
        Eigen::Vector3d ray = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
        A.camera->pixelToRay(p, ray);
        if (!ray.allFinite()) return false;
        const Eigen::Matrix4d &TA = layouts[a].imuToCamera;
        const Eigen::Matrix4d &TB = layouts[b].imuToCamera;
        const double c = options.overlapProjectionDistance;
        Eigen::Vector3d point;
        // A negative distance applies only the rotation between the cameras, treating the point as
        // infinitely far. Otherwise the point c times along the ray is taken from a's camera to
        // the IMU frame with TA's inverse, then into b's camera with TB. For example, c = 50 uses
        // the point 50 times the ray.
        if (c < 0) {
            point = TB.topLeftCorner<3, 3>() * TA.topLeftCorner<3, 3>().inverse() * ray;
        } else {
            point = (TB * TA.inverse() * (c * ray).homogeneous()).head<3>();
        }
        // Set to infinity first, so a pixel the camera does not write fails the bounds test.
        pixel.setConstant(std::numeric_limits<double>::infinity());
        B.camera->rayToPixel(point, pixel);
        // The bounds are [0, width) and [0, height) of b's stored layout size.
        return pixel.x() >= 0 && pixel.x() < layouts[b].width && pixel.y() >= 0 &&
            pixel.y() < layouts[b].height;
    }

    // The part of b's image that a's border midpoints reach.
    bool geometricOverlap(const FrameSet &frameSet, size_t a, size_t b, const Options &options,
        OverlapRect &rect) const {
        // rect starts as b's whole image. Each midpoint of a's border that lands in b moves one
        // edge: left sets x0, right sets x1, top sets y0, bottom sets y1. x1 and y1 move only when
        // past the current x0 or y0. For example, b 640 wide with the left midpoint at x 400 and
        // the right missing gives x 400..640.
        const int wA = layouts[a].width, hA = layouts[a].height;
        rect = {a, b, 0, 0, static_cast<float>(layouts[b].width),
            static_cast<float>(layouts[b].height)};
        bool any = false;
        Eigen::Vector2d q;
        if (project(frameSet, a, b, Eigen::Vector2d(0, hA / 2), options, q)) {
            rect.x0 = static_cast<float>(q.x());
            any = true;
        }
        if (project(frameSet, a, b, Eigen::Vector2d(wA, hA / 2), options, q) && q.x() > rect.x0) {
            rect.x1 = static_cast<float>(q.x());
            any = true;
        }
        if (project(frameSet, a, b, Eigen::Vector2d(wA / 2, 0), options, q)) {
            rect.y0 = static_cast<float>(q.y());
            any = true;
        }
        if (project(frameSet, a, b, Eigen::Vector2d(wA / 2, hA), options, q) && q.y() > rect.y0) {
            rect.y1 = static_cast<float>(q.y());
            any = true;
        }
        return any;
    }

    void assignRoles(const FrameSet &frameSet, size_t s, const Options &options) {
        const Frames &frames = frameSet.frames;
        const size_t n = frames.size();
        // R holds new rectified frames with images, O new unrectified ones, M the frames tracked
        // as cameras, and L the legacy frames.
        std::vector<size_t> R, M, O, L;
        for (size_t e = s; e < n; ++e) {
            const Frame &frame = *frames[e];
            if (frame.bitmap && frame.rectified) {
                R.push_back(e);
                M.push_back(e);
            } else if (frame.bitmap) {
                O.push_back(e);
            }
            // Only positions 0 and 1 are considered as legacy frames, and only when their
            // processed image is present.
            if (e < 2 && frameSet.images[e]) L.push_back(e);
        }
        // An unrectified frame with a rectified copy is tracked through its copy.
        for (size_t e = s; e < n; ++e) {
            const Frame &frame = *frames[e];
            if (!frame.bitmap || frame.rectified) continue;
            bool hasCopy = false;
            // For example, a new rectified frame 2 with sourceFrame 0 keeps unrectified frame 0
            // out of M.
            for (size_t m : M) hasCopy = hasCopy || frames[m]->sourceFrame == static_cast<int>(e);
            if (!hasCopy) M.push_back(e);
        }
        // An update whose new positions add no legacy frame leaves the earlier list as it is.
        if (!L.empty()) {
            r.legacy = true;
            r.legacyFrames = L;
        }

        // depth is true when any frame in the set, old or new, has a depth bitmap. In that case
        // every camera list goes to rgbdFrames instead of its own role.
        bool depth = false;
        for (const auto &frame : frames) depth = depth || frame->depthBitmap;
        // The role lists do not depend on j. With depth, their own flags stay false and each
        // non-empty list overwrites rgbdFrames in the order M, R, O. For example, M = R = {0} and
        // O empty leaves rgbdFrames = {0}.
        for (size_t j = 0; j < n; ++j) {
            const Frame &frame = *frames[j];
            if (!r.hasFeatureDepthFrame && frame.depthBitmap && !frame.features.empty()) {
                setFeatureDepthFrame(j);
            }
            if (!r.multiCamera && !M.empty()) {
                if (depth) {
                    setRgbdFrames(M);
                } else {
                    r.multiCamera = true;
                    r.multiCameraFrames = M;
                }
            }
            if (!r.hasRectifiedFrames && !R.empty()) {
                if (depth) setRgbdFrames(R);
                else setRectifiedFrames(R);
            }
            if (!r.hasUnrectifiedFrames && !O.empty()) {
                if (depth) setRgbdFrames(O);
                else setUnrectifiedFrames(O);
            }
            // While neither role is fixed, the first frame with a bitmap becomes colour and the
            // first with a depth bitmap becomes depth. If both land on one frame, it becomes the
            // RGB-D frame instead. Frame 0 with both bitmaps gives rgbdFrame 0; colour 0 and depth
            // 1 give a pair. A chosen colour index with no depth yet persists across updates.
            if (!r.hasColorDepthPair && !r.hasRgbdFrame) {
                if (r.colorFrame < 0 && frame.bitmap) r.colorFrame = static_cast<int>(j);
                if (r.depthFrame < 0 && frame.depthBitmap) r.depthFrame = static_cast<int>(j);
                if (r.colorFrame >= 0 && r.depthFrame >= 0) {
                    if (r.colorFrame == r.depthFrame) {
                        r.colorFrame = r.depthFrame = -1;
                        setRgbdFrame(j);
                    } else {
                        r.hasColorDepthPair = true;
                    }
                }
            }
            // Covers every position present when the kind first becomes non-zero. Later updates
            // see a non-zero kind and leave the list alone.
            if (r.frameDescriptorKind == 0) {
                const int kind = descriptorKind(options);
                if (kind != 0) {
                    std::vector<size_t> all(n);
                    for (size_t i = 0; i < n; ++i) all[i] = i;
                    setDescriptorFrames(all, kind);
                }
            }
        }
    }

    void validate(const FrameSet &frameSet) const {
        const Frames &frames = frameSet.frames;
        // Messages are made only on failure: this runs for every frame set.
        auto requireBitmaps = [&](const std::vector<size_t> &list, const char *role) {
            for (size_t i : list) {
                if (!frameAt(frames, i).bitmap) {
                    refuse("frame " + std::to_string(i) + " of the " + role + " frames has no image");
                }
            }
        };
        requireBitmaps(r.multiCameraFrames, "multi-camera");
        requireBitmaps(r.rectifiedFrames, "rectified");
        requireBitmaps(r.unrectifiedFrames, "unrectified");
        if (r.hasColorDepthPair) {
            if (!frameAt(frames, r.colorFrame).bitmap) refuse("colour frame has no image");
            if (!frameAt(frames, r.depthFrame).depthBitmap) refuse("depth frame has no depth image");
        }
        if (r.hasRgbdFrame) {
            const Frame &frame = frameAt(frames, r.rgbdFrame);
            if (!frame.bitmap) refuse("RGB-D frame has no image");
            if (!frame.depthBitmap) refuse("RGB-D frame has no depth image");
        }
        // Legacy indices are checked against images before reading, raising std::out_of_range like
        // the other index errors.
        for (size_t i : r.legacyFrames) {
            if (i >= frameSet.images.size()) throw std::out_of_range("invalid array<T, N> subscript");
            if (!frameSet.images[i]) {
                refuse("legacy frame " + std::to_string(i) + " has no processed image");
            }
        }
        // The frozen fields of every position must match what the first frame set at that position
        // gave. Sizes are not checked, because update refreshes them.
        for (size_t i = 0; i < frames.size(); ++i) {
            const Frame &frame = *frames[i];
            const FrameLayout &layout = layouts[i];
            if (frame.rectified != layout.rectified) {
                refuse("frame " + std::to_string(i) + " changed its rectification");
            }
            if (frame.sourceFrame != layout.sourceFrame) {
                refuse("frame " + std::to_string(i) + " changed its source frame");
            }
            if (frame.indexList != layout.indexList) {
                refuse("frame " + std::to_string(i) + " changed its index list");
            }
        }
    }
};

} // namespace

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() {
    return std::make_unique<FrameSetConfigImpl>();
}

std::shared_ptr<FrameSetConfig> FrameSetConfig::updateShared(
    const std::shared_ptr<FrameSetConfig> &config, FrameSet &frameSet,
    const std::vector<Eigen::Matrix4d> &imuToCamera, const std::vector<RollingShutter> &rollingShutter,
    const Options &options) {
    // Without a change, the shared config is updated in place; changedBy has reported that update
    // would change nothing. Otherwise a clone takes the update, and the config other frame sets
    // hold stays as they saw it.
    std::shared_ptr<FrameSetConfig> target = config;
    if (config->changedBy(frameSet, options)) target = clone(*config);
    target->update(frameSet, imuToCamera, rollingShutter, options);
    // The frame set keeps the config it was updated into, whether the shared one or its clone.
    frameSet.config = target;
    return target;
}

// Copies records and roles through the public interface, so any FrameSetConfig can be cloned.
// Frames of earlier sets still point at the source's records, not the copy's.
std::unique_ptr<FrameSetConfig> FrameSetConfig::clone(const FrameSetConfig &config) {
    auto copy = std::make_unique<FrameSetConfigImpl>();
    for (size_t i = 0; i < config.layoutCount(); ++i) copy->layouts.push_back(config.layout(i));
    copy->r = config.roles();
    return copy;
}

} // namespace tracker
