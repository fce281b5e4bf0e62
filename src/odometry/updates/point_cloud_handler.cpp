/*
 * Implements the handler returned by PointCloudHandler::build, tying together stereo depth
 * creation, per-feature distances, coloured depth and track-point clouds, and lidar clouds from
 * LidarPointCloud. Every debug publication reuses one debugCloud buffer, so each method overwrites
 * or clears it before filling it and passing it to the debug interface. Colouring goes through
 * colorCloud, which projects each camera-frame point with a camera model and reads the pixel
 * through colorAt. Depth comes from the frame set's legacy images or from its tracked frames, and
 * each method checks images[0] first to choose between them.
 */
#include "odometry/updates/point_cloud_handler.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "cameras/depth_frame.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/output.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/lidar_point_cloud.hpp"
#include "odometry/updates/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "odometry/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

namespace {

// Kind tags passed to addPointCloud so the debug side can tell processed clouds from unfiltered
// lidar ones.
enum CloudKind { PROCESSED = 0, RAW_LIDAR = 1 };

class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters(parameters), lidar(parameters) {}

    void processLidar(const VioAdapter &odometry, std::vector<std::shared_ptr<util::LidarSample>> &samples,
        util::PointCloud &out, int frameId, double time, const Eigen::Matrix4d &target) override {
        // The raw cloud is made only when a sample was consumed and a debug interface is
        // connected. It uses the same sample, time and target, so both clouds are in the same
        // frame.
        const std::shared_ptr<util::LidarSample> sample = lidar.process(odometry, samples, out, time, target);
        if (!sample || !debugApi) return;
        debugApi->addPointCloud(frameId, out, &out.colors, PROCESSED);
        lidar.rawCloud(odometry, *sample, time, target, debugCloud);
        debugApi->addPointCloud(frameId, debugCloud, &debugCloud.colors, RAW_LIDAR);
    }

    void processDepth(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackedFrames) override {
        if (!parameters.odometry.depthPointCloudEnabled) return;
        // Checked only after the enable switch, so an empty vector is accepted while depth clouds
        // are off.
        if (trackedFrames.empty()) throw std::out_of_range("invalid vector subscript");
        const tracker::Camera &camera = *trackedFrames[0]->camera;
        std::shared_ptr<tracker::DepthFrame> depthFrame;
        const cv::Mat *picture = nullptr;
        // A legacy image takes precedence: its depth is used only if it has any, and its colour
        // bitmap is preferred over its own bitmap for colouring.
        if (tracker::Image *image = frameSet.images[0].get()) {
            if (image->hasDepth()) {
                depthFrame = image->getDepthFrame();
                const std::shared_ptr<util::Bitmap> color = image->getColorBitmap();
                const util::Bitmap *own = image->getBitmap();
                picture = color ? &color->getMat() : own ? &own->getMat() : nullptr;
            }
        } else {
            // Without legacy images the first tracked frame's depth is used, and a depth frame
            // that holds no depth counts as none.
            depthFrame = trackedFrames[0]->depthFrame;
            if (depthFrame && !depthFrame->hasDepth()) depthFrame.reset();
            if (trackedFrames[0]->bitmap) picture = &trackedFrames[0]->bitmap->getMat();
        }
        if (!depthFrame) {
            publishEmpty(frameSet.frameNumber);
            return;
        }
        // Copies the depth frame's cloud into the shared buffer. The colours are computed there
        // and stored back in the depth frame, even when no debug interface is connected.
        debugCloud = *depthFrame->getPointCloud();
        colorCloud(picture, camera, false);
        depthFrame->setPointCloudColors(debugCloud.colors);
        if (debugApi) debugApi->addPointCloud(frameSet.frameNumber, debugCloud, &debugCloud.colors, PROCESSED);
    }

    void collectTrackPoints(const VioAdapter &odometry, const TrackStore &store, const tracker::Camera &camera,
        const std::vector<tracker::Frame *> &trackedFrames, tracker::FrameSet &frameSet,
        std::vector<PointFeature> &out) override {
        // frameAt(0) is the current frame; both checks come before out is cleared, so a throw
        // leaves out as it was.
        const TrackStore::Frame *current = store.frameAt(0);
        if (trackedFrames.empty() || !current) throw std::out_of_range("invalid vector subscript");
        const Eigen::Matrix4d worldToCamera = odometry.getWorldToCamera(trackedFrames[0]->getCameraPose());
        out.clear();
        Eigen::Vector3d ray;
        Eigen::Vector3d point;
        for (const auto &[trackId, observation] : current->observations) {
            // Only tracks whose first camera index is 0 are kept, and their pixel is taken from
            // that camera.
            if (observation.cameraIndex[0] != 0) continue;
            const Eigen::Vector2d &pixel = observation.cameras[0].pixel;
            // The ray is not used afterwards; this call only drops pixels that the camera model
            // cannot unproject.
            if (!camera.pixelToRay(pixel, ray)) continue;
            // The true flag and the parameters decide which triangulations count; a track without
            // an accepted point is skipped.
            if (!odometry.findTrackPointWithParameters(trackId, parameters, true, point)) continue;
            // A point that maps exactly onto the camera centre has no viewing direction, so it is
            // dropped.
            if ((worldToCamera * point.homogeneous()).head<3>().squaredNorm() == 0.0) continue;
            PointFeature feature;
            feature.id = trackId;
            feature.kind = PointFeature::TRIANGULATED;
            feature.pixelX = static_cast<float>(pixel.x());
            feature.pixelY = static_cast<float>(pixel.y());
            feature.position = point;
            out.push_back(feature);
        }
        if (debugApi) publishTrackPoints(frameSet, trackedFrames, camera, worldToCamera, out);
    }

    void createDepthFrame(tracker::FrameSet &frameSet) override {
        // With both legacy images, stereo depth is computed between them and the tracked frames
        // are not touched.
        if (frameSet.images[0] && frameSet.images[1]) {
            frameSet.images[0]->computeStereoDepth(*frameSet.images[1]);
            return;
        }
        // Tracked frames go into the member vector, which is reused between calls; the factory is
        // built on first need and then kept.
        frameSet.getTrackedFrames(trackedFrames);
        if (!depthFrameFactory) depthFrameFactory = tracker::DepthFrameFactory::build(parameters);
        depthFrameFactory->create(trackedFrames);
    }

    void process(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackedFrames,
        TrackerControl::Output &trackerOutput) override {
        const auto &p = parameters.odometry;
        if (!p.featureDepthEnabled || trackedFrames.size() < 2 || !(p.stereoDepthEnabled || p.stereoDisparityEnabled)) {
            return;
        }
        createDepthFrame(frameSet);
        // Reads the depth from where createDepthFrame put it: the first legacy image, or else the
        // first tracked frame.
        const std::shared_ptr<tracker::DepthFrame> depthFrame =
            frameSet.images[0] ? frameSet.images[0]->getDepthFrame() : trackedFrames[0]->depthFrame;
        // No depth could be made (for example an unrectified pair): distances stay as they are.
        if (!depthFrame) return;
        for (tracker::Feature &f : trackerOutput.tracks) {
            // Only tracks first seen in frame 0 take a distance, looked up at their frame-0 pixel.
            if (f.frameIndex[0] != 0) continue;
            f.depth = depthFrame->getDistance(Eigen::Vector2f(f.point[0].x, f.point[0].y));
        }
    }

    void connectDebugAPI(DebugAPI *api) override { debugApi = api; }

private:
    // The points in the camera frame, coloured (red and blue exchanged) from the frame set's
    // visualisation image when it has one, else from its first picture.
    void publishTrackPoints(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackedFrames,
        const tracker::Camera &camera, const Eigen::Matrix4d &worldToCamera, const std::vector<PointFeature> &points) {
        debugCloud.clear();
        for (const PointFeature &f : points) {
            debugCloud.points.push_back((worldToCamera * f.position.homogeneous()).head<3>().cast<float>());
        }
        // The camera of the first image's depth, when it has one: its pixels are the picture's.
        std::shared_ptr<const tracker::Camera> depthCamera;
        const cv::Mat *picture = nullptr;
        // Picture order: the legacy image's bitmap, or else the first tracked frame's bitmap; a
        // non-empty visualisation image then overrides both.
        if (tracker::Image *image = frameSet.images[0].get()) {
            if (const std::shared_ptr<tracker::DepthFrame> depth = image->getDepthFrame()) {
                depthCamera = depth->getCamera();
            }
            if (util::Bitmap *bitmap = image->getBitmap()) picture = &bitmap->getMat();
        } else if (trackedFrames[0]->bitmap) {
            picture = &trackedFrames[0]->bitmap->getMat();
        }
        if (frameSet.visualization && !frameSet.visualization->image.empty()) {
            picture = &frameSet.visualization->image;
        }
        // Projects with the depth camera when the first image has depth, because the picture's
        // pixels belong to that camera.
        colorCloud(picture, depthCamera ? *depthCamera : camera, true);
        debugApi->addPointCloud(frameSet.frameNumber, debugCloud, &debugCloud.colors, PROCESSED);
    }

    // Colours debugCloud's points (camera frame) from the picture's pixel each projects to:
    // black outside the picture or without one; RGB for colour pictures, grey for one channel.
    void colorCloud(const cv::Mat *picture, const tracker::Camera &camera, bool swapRedBlue) {
        debugCloud.colors.clear();
        // The channel count fixes the colour format for the whole cloud, so every point, black
        // ones included, is added the same way.
        const bool rgb = picture && picture->channels() > 1;
        Eigen::Vector2d pixel;
        for (const Eigen::Vector3f &p : debugCloud.points) {
            // Starts black with a zero fourth byte; colorAt overwrites it only for in-bounds
            // pixels of supported pictures.
            std::array<std::uint8_t, 4> color = {0, 0, 0, 0};
            if (picture && camera.rayToPixel(p.cast<double>(), pixel)) {
                // Coordinates are truncated toward zero, so a projection at x = -0.5 becomes
                // column 0 and is still read.
                colorAt(*picture, static_cast<int>(pixel.x()), static_cast<int>(pixel.y()), color);
                if (swapRedBlue) std::swap(color[0], color[2]);
            }
            if (rgb) {
                debugCloud.colors.addRgb(color.data());
            } else {
                // For one-channel pictures colorAt has repeated the value, so the first byte holds
                // the grey level.
                debugCloud.colors.addGray(color[0]);
            }
        }
    }

    void publishEmpty(int frameId) {
        if (!debugApi) return;
        debugCloud.clear();
        // Published without colours so that the debug side still receives a cloud for this frame.
        debugApi->addPointCloud(frameId, debugCloud, nullptr, PROCESSED);
    }

    // The colour of the picture's pixel (x, y) into `out`, grey repeated three times; `out`
    // stays as it is outside the picture. Only 8-bit pictures of 1, 3 or 4 channels have
    // colours; others leave the points black, with one warning.
    void colorAt(const cv::Mat &picture, int x, int y, std::array<std::uint8_t, 4> &out) {
        // The bounds test comes before the format test, so an unsupported picture is warned about
        // only when a point lands inside it.
        if (x < 0 || y < 0 || x >= picture.cols || y >= picture.rows) return;
        const int channels = picture.channels();
        if (picture.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4)) {
            if (!unsupportedPictureWarned) {
                util::warn("invalid number of channels (%d channels of %d bytes); depth points stay black", channels,
                    static_cast<int>(picture.elemSize1()));
                unsupportedPictureWarned = true;
            }
            return;
        }
        // Row pointer plus x times the channel count: x = 10 in a 3-channel picture starts at byte
        // 30 of the row.
        const std::uint8_t *pixel = picture.ptr<std::uint8_t>(y) + static_cast<std::size_t>(x) * channels;
        if (channels == 1) {
            out = {pixel[0], pixel[0], pixel[0], 0};
        } else {
            // Three-channel pictures keep the caller's fourth byte (zero); four-channel pictures
            // fill it as well.
            for (int c = 0; c < channels; ++c) out[static_cast<std::size_t>(c)] = pixel[c];
        }
    }

    const Parameters &parameters;
    std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory;
    DebugAPI *debugApi = nullptr;
    util::PointCloud debugCloud;
    // Built in the initializer from the same parameters, so its exception for invalid lidar
    // settings escapes build.
    LidarPointCloud lidar;
    std::vector<tracker::Frame *> trackedFrames;
    bool unsupportedPictureWarned = false;
};

} // namespace

PointCloudHandler::~PointCloudHandler() = default;

std::unique_ptr<PointCloudHandler> PointCloudHandler::build(const Parameters &parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

} // namespace odometry
