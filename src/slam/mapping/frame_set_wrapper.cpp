/*
 * Implements the FrameSetWrapper services that derive new frames from a key frame's frames: a
 * depth map aligned to another camera's image, and an undistorted copy of a frame. Both look up a
 * helper keyed by camera in the caches shared through sharedCaches. They create the helper under
 * the caches' mutex on first use and run it after the lock is released.
 */
#include "slam/mapping/mapping_objects.hpp"

#include <Eigen/LU>
#include <stdexcept>

#include <Eigen/LU>

#include "slam/mapping/aligner.hpp"
#include "slam/mapping/undistorter.hpp"

namespace murvex {
namespace mapping {
FrameSet::~FrameSet() = default;
} // namespace mapping
} // namespace murvex

namespace slam {

using murvex::mapping::Frame;

namespace {

// Copies the public pose's 4x4 matrix, row by row, into an Eigen matrix.
Eigen::Matrix4d eigenMatrix(const murvex::Pose &pose) {
    const murvex::Matrix4d rows = pose.asMatrix();
    Eigen::Matrix4d matrix;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) matrix(r, c) = rows[r][c];
    return matrix;
}

// Cameras are compared by shared-pointer identity, so only the same camera object matches.
bool sameCamera(const std::shared_ptr<const Frame> &frame, const std::shared_ptr<const murvex::Camera> &camera) {
    return frame && frame->cameraPose.camera == camera;
}

} // namespace

FrameSetWrapper::FrameSetWrapper(bool depthSharesPrimaryCamera, std::shared_ptr<MappingCaches> caches)
    : depthSharesPrimary(depthSharesPrimaryCamera), sharedCaches(std::move(caches)) {}

std::shared_ptr<const Frame> FrameSetWrapper::getAlignedDepthFrame(std::shared_ptr<const Frame> target) const {
    if (!target) throw std::invalid_argument("getAlignedDepthFrame called with null target");
    if (!depthFrame || !depthFrame->image) throw std::invalid_argument("getAlignedDepthFrame called with null depth frame");
    const std::shared_ptr<const murvex::Camera> &camera = target->cameraPose.camera;
    // When the depth map is already in the primary camera's image, targets in that camera get the
    // depth frame unchanged.
    if (depthSharesPrimary && (sameCamera(primaryFrame, camera) || sameCamera(rgbFrame, camera))) return depthFrame;

    std::shared_ptr<const Aligner> aligner;
    {
        std::lock_guard<std::mutex> lock(sharedCaches->mutex);
        auto found = sharedCaches->aligners.find(camera);
        if (found != sharedCaches->aligners.end()) {
            aligner = found->second;
        } else {
            // The target's picture gives the aligned map's size.
            if (!target->image) throw std::invalid_argument("getAlignedDepthFrame called with a target without image");
            // The transform and sizes come from the first target seen for this camera; later calls
            // for the camera reuse this aligner as it is.
            const Eigen::Matrix4d depthToTarget =
                eigenMatrix(target->cameraPose.pose).inverse() * eigenMatrix(depthFrame->cameraPose.pose);
            aligner = std::make_shared<Aligner>(depthFrame->cameraPose.camera, depthToTarget, target->image->getWidth(),
                target->image->getHeight(), depthFrame->image->getWidth(), depthFrame->image->getHeight());
            sharedCaches->aligners.emplace(camera, aligner);
        }
    }
    // Aligning runs after the lock is released.
    return aligner->align(*target, *depthFrame);
}

std::shared_ptr<const Frame> FrameSetWrapper::getUndistortedFrame(std::shared_ptr<const Frame> frame) const {
    if (!frame || !frame->image) throw std::invalid_argument("getUndistortedFrame called with null distortedFrame");
    std::shared_ptr<const Undistorter> undistorter;
    {
        std::lock_guard<std::mutex> lock(sharedCaches->mutex);
        auto found = sharedCaches->undistorters.find(frame->cameraPose.camera);
        if (found != sharedCaches->undistorters.end()) {
            undistorter = found->second;
        } else {
            // The undistorter is sized from the first frame of this camera, and later frames of
            // the camera reuse it.
            undistorter = std::make_shared<Undistorter>(
                frame->cameraPose.camera, frame->image->getWidth(), frame->image->getHeight());
            sharedCaches->undistorters.emplace(frame->cameraPose.camera, undistorter);
        }
    }
    return undistorter->undistort(frame);
}

} // namespace slam
