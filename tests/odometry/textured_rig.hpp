/*
 * Builds test frame sets in which each seed yields one 640x480 grayscale frame with a pinhole
 * camera and reproducible texture. frameSet fills every bitmap with 80x60 uniform noise scaled up
 * by linear interpolation. It places camera i at translation -0.1·i and hands the frames and poses
 * to a new FrameSetConfig. Only then does it stamp the set's time and numbers.
 */
#ifndef MURVEX_TESTS_ODOMETRY_TEXTURED_RIG_HPP
#define MURVEX_TESTS_ODOMETRY_TEXTURED_RIG_HPP

#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "support/test_cameras.hpp"
#include "util/bitmap.hpp"

namespace test_support {

// Frame sets of a rig of 640x480 pinhole cameras (f = 400) 10 cm apart whose pictures are
// random texture: the same seed gives the same picture.
struct TexturedRig {
    explicit TexturedRig(int cameraCount) : cameraCount(cameraCount) {}

    std::shared_ptr<tracker::FrameSet> frameSet(double time, int frameNumber, const std::vector<int> &seeds) const {
        auto set = std::make_shared<tracker::FrameSet>();
        set->resize(seeds.size());
        std::vector<Eigen::Matrix4d> poses;
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            tracker::Frame &frame = *set->frames[i];
            frame.camera = pinholeCamera(640, 480, 400, 320, 240);
            frame.bitmap = util::Bitmap::createFilled(640, 480, murvex::ColorFormat::GRAY);
            // The same seed always fills the same noise, so two frame sets built from one seed
            // list hold identical images.
            cv::RNG rng(static_cast<std::uint64_t>(seeds[i]));
            cv::Mat small(60, 80, CV_8UC1);
            rng.fill(small, cv::RNG::UNIFORM, 0, 256);
            cv::resize(small, frame.bitmap->getMat(), frame.bitmap->getMat().size(), 0, 0, cv::INTER_LINEAR);
            // Camera 2, for example, gets translation(-0.2).
            poses.push_back(translation(-0.1 * static_cast<double>(i)));
        }
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->update(*set, poses, {}, {});
        set->config = config;
        set->time = time;
        set->index = frameNumber;
        set->frameNumber = frameNumber;
        return set;
    }

    int cameraCount;
};

} // namespace test_support

#endif
