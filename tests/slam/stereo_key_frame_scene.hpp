#ifndef MURVEX_TESTS_SLAM_STEREO_KEY_FRAME_SCENE_HPP
#define MURVEX_TESTS_SLAM_STEREO_KEY_FRAME_SCENE_HPP

// A textured wall facing the cameras at a known depth, seen by the two-camera frame set of
// tests/support (pinhole 640 x 480, focal length 400, camera 1 `baseline` to the right): the
// second image is the first shifted by the disparity, so every pixel has a known 3-D point.

#include <memory>
#include <random>

#include <opencv2/imgproc.hpp>

#include "cameras/depth_frame.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "support/stereo_frame_set.hpp"
#include "util/bitmap.hpp"

namespace stereo_scene {

using test_support::StereoFrameSet;

// Blurred seeded noise: corners everywhere, smooth enough for optical flow.
inline cv::Mat wallTexture(int width, int height, unsigned seed) {
    cv::Mat noise(height, width, CV_8UC1);
    cv::RNG random(seed);
    random.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat blurred;
    cv::GaussianBlur(noise, blurred, cv::Size(0, 0), 2.0);
    cv::normalize(blurred, blurred, 0, 255, cv::NORM_MINMAX);
    return blurred;
}

struct WallScene {
    static constexpr double kBaseline = 0.1;

    double depth;
    int disparity; // whole pixels: the second image is an exact shift of the first
    cv::Mat texture;
    StereoFrameSet rig{0, 0, kBaseline};
    std::unique_ptr<slam::Map> map = slam::Map::create();

    // shift: how far (pixels) the first camera's view of the texture starts from its left edge.
    explicit WallScene(double depth = 2.0, unsigned seed = 5, int shift = 40)
        : depth(depth), disparity(static_cast<int>(StereoFrameSet::kFocal * kBaseline / depth + 0.5)),
          texture(wallTexture(StereoFrameSet::kWidth + 200, StereoFrameSet::kHeight, seed)) {
        setImages(shift);
        configure({});
        const double values[] = {StereoFrameSet::kFocal, StereoFrameSet::kFocal, StereoFrameSet::kCx, StereoFrameSet::kCy};
        for (int id = 0; id < 2; ++id) {
            slam::Camera &camera = map->addCamera(id);
            camera.model = slam::Camera::Model::create(1, values, 4);
        }
        // Key-frame (camera 0) coordinates into camera 1's.
        map->camera(1).pose.position = Eigen::Vector3d(-kBaseline, 0, 0);
    }

    // The frame roles (which frames are tracked) need the images in place.
    void configure(const tracker::FrameSetConfig::Options &options) {
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->update(*rig.frameSet, {Eigen::Matrix4d::Identity(), test_support::translation(-kBaseline)}, {{}, {}},
            options);
        rig.frameSet->config = config;
    }

    // Camera 0 sees texture columns [shift, shift + 640); camera 1 sees a wall point `disparity`
    // pixels further left, so its view starts that much further right.
    void setImages(int shift) {
        const cv::Rect view0(shift, 0, StereoFrameSet::kWidth, StereoFrameSet::kHeight);
        const cv::Rect view1(shift + disparity, 0, StereoFrameSet::kWidth, StereoFrameSet::kHeight);
        rig.frames[0]->bitmap = imageOf(texture(view0));
        rig.frames[1]->bitmap = imageOf(texture(view1));
        rig.frames[0]->pyramid.reset();
        rig.frames[1]->pyramid.reset();
    }

    static std::shared_ptr<util::Bitmap> imageOf(const cv::Mat &view) {
        std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(view);
        view.copyTo(bitmap->getMat());
        return bitmap;
    }

    // The wall point seen at a pixel of camera 0, in camera 0's frame.
    Eigen::Vector3d wallPoint(float x, float y) const {
        return {(x - StereoFrameSet::kCx) * depth / StereoFrameSet::kFocal,
            (y - StereoFrameSet::kCy) * depth / StereoFrameSet::kFocal, depth};
    }

    // Gives frame 0 an aligned depth map of one raw value times `scale` everywhere.
    void setUniformDepth(const odometry::Parameters &parameters, int raw, double scale) {
        std::shared_ptr<tracker::DepthFrame> frame = tracker::DepthFrame::create(parameters);
        const std::shared_ptr<const tracker::Camera> &camera = rig.frames[0]->camera;
        frame->initialize(StereoFrameSet::kWidth, StereoFrameSet::kHeight, scale, true, camera, camera,
            Eigen::Matrix4d::Identity(), nullptr);
        std::shared_ptr<util::Bitmap> bitmap =
            util::Bitmap::create(StereoFrameSet::kWidth, StereoFrameSet::kHeight, 1, util::Bitmap::DataType::UINT16);
        bitmap->getMat().setTo(raw);
        frame->setDepthBitmap(bitmap, nullptr);
        rig.frames[0]->depthFrame = frame;
    }
};

} // namespace stereo_scene

#endif
