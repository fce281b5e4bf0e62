#ifndef MURVEX_CAMERAS_FRAME_RECTIFIER_HPP
#define MURVEX_CAMERAS_FRAME_RECTIFIER_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"

namespace tracker {

class FrameSet;

// Undistorts, and for a stereo pair rectifies, the first one or two frames that carry images,
// appending each result as a new frame (rectified, with its source frame index) after the
// input frames. The set-up is fixed by the first frame set. Runs on the thread that fills
// frame sets.
class FrameRectifier {
public:
    virtual ~FrameRectifier();

    // imuToCamera: one 4x4 matrix per calibrated camera. Throws std::out_of_range ("invalid
    // vector subscript") for a frame index beyond it and std::invalid_argument for a rectified
    // frame that has no bitmap or camera.
    virtual void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;

    // frameSet: the first frame set, its cameras and bitmaps set.
    static std::unique_ptr<FrameRectifier> build(const FrameSet &frameSet,
        const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
