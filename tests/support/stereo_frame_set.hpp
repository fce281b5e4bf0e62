#ifndef MURVEX_TESTS_SUPPORT_STEREO_FRAME_SET_HPP
#define MURVEX_TESTS_SUPPORT_STEREO_FRAME_SET_HPP

// A two-camera frame set with its layout (pinhole cameras 640 x 480, focal length 400, the
// second camera `baseline` metres to the right of the first, rows read top to bottom) and the
// tracker features of points seen by it, for the filter-update tests and benchmarks.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "support/test_cameras.hpp"
#include "tracker/feature.hpp"
#include "util/bitmap.hpp"

namespace test_support {

struct StereoFrameSet {
    static constexpr double kFocal = 400;
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;
    static constexpr double kCx = 320;
    static constexpr double kCy = 240;

    explicit StereoFrameSet(double readout0 = 0, double readout1 = 0, double baseline = 0.1)
        : baseline(baseline) {
        frameSet->resize(2);
        for (auto &frame : frameSet->frames) {
            frame->camera = pinholeCamera(kWidth, kHeight, kFocal, kCx, kCy);
            frame->setWidth(kWidth);
            frame->setHeight(kHeight);
        }
        tracker::RollingShutter rs0, rs1;
        rs0.shutterRollTimeSeconds = readout0;
        rs1.shutterRollTimeSeconds = readout1;
        config->update(*frameSet, {Eigen::Matrix4d::Identity(), translation(-baseline)}, {rs0, rs1}, {});
        frames = {frameSet->frames[0].get(), frameSet->frames[1].get()};
    }

    // A frame set of such a rig whose frames carry blank images, which make them the tracked ones
    // (a frame takes a role only when it has an image): the layout is made after the images.
    static std::shared_ptr<tracker::FrameSet> withBlankImages(double baseline) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->resize(2);
        for (auto &frame : frameSet->frames) {
            frame->camera = pinholeCamera(kWidth, kHeight, kFocal, kCx, kCy);
            frame->setWidth(kWidth);
            frame->setHeight(kHeight);
            frame->bitmap = util::Bitmap::createFilled(kWidth, kHeight, 1, util::Bitmap::DataType::UINT8);
        }
        std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
        layout->update(*frameSet, {Eigen::Matrix4d::Identity(), translation(-baseline)}, {{}, {}}, {});
        frameSet->config = layout;
        return frameSet;
    }

    static tracker::Feature::Point project(const Eigen::Vector3d &p) {
        return {float(kFocal * p.x() / p.z() + kCx), float(kFocal * p.y() / p.z() + kCy)};
    }

    // A tracked feature of the point (first-camera coordinates) in both cameras.
    tracker::Feature stereoFeature(int id, const Eigen::Vector3d &point) const {
        tracker::Feature f;
        f.id = id;
        f.frameIndex[0] = 0;
        f.frameIndex[1] = 1;
        f.status[0] = tracker::Feature::TRACKED;
        f.status[1] = tracker::Feature::TRACKED;
        f.point[0] = project(point);
        f.point[1] = project(point - Eigen::Vector3d(baseline, 0, 0));
        return f;
    }

    // A tracked feature of the first camera only.
    static tracker::Feature monoFeature(int id, float x, float y) {
        tracker::Feature f;
        f.id = id;
        f.frameIndex[0] = 0;
        f.status[0] = tracker::Feature::TRACKED;
        f.point[0] = {x, y};
        return f;
    }

    double baseline;
    std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    std::vector<tracker::Frame *> frames;
};

} // namespace test_support

#endif
