#ifndef MURVEX_TESTS_ODOMETRY_UPDATES_RIG_FRAME_SET_HPP
#define MURVEX_TESTS_ODOMETRY_UPDATES_RIG_FRAME_SET_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "cameras/frame_set.hpp"
#include "support/test_cameras.hpp"
#include "util/bitmap.hpp"

namespace test_support {

// A frame set of 640x480 pinhole cameras (f = 400) with these IMU-to-camera matrices, its layout
// derived by the default configuration (overlaps computed from the geometry).
struct RigFrameSet {
    explicit RigFrameSet(const std::vector<Eigen::Matrix4d> &imuToCameras) {
        frameSet.resize(imuToCameras.size());
        for (auto &frame : frameSet.frames) {
            frame->camera = pinholeCamera(640, 480, 400, 320, 240);
            frame->bitmap = util::Bitmap::createFilled(640, 480, murvex::ColorFormat::GRAY);
        }
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->update(frameSet, imuToCameras, {}, {});
        frameSet.config = config;
        frameSet.getTrackedFrames(frames);
    }

    tracker::FrameSet frameSet;
    std::vector<tracker::Frame *> frames;
};

} // namespace test_support

#endif
