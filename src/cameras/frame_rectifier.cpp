/*
 * Undistorts the first frame that has an image, or rectifies the first two as a stereo pair, and
 * appends each result as a new frame after the input frames. The constructor fixes the plan from
 * the first frame set: a list of pairs and one undistorter slot per side, kept even when a slot is
 * null. rectify walks the pairs in the same order and uses counter u to take those slots one by
 * one, so the two loops must stay in step. The stereo reprojection matrix goes to the first
 * rectified output frame, or to the input frame itself when that side has no undistorter.
 */
#include "cameras/frame_rectifier.hpp"

#include <array>
#include <stdexcept>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/stereo_rectifier.hpp"
#include "cameras/undistorter.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

// A bounds-checked lookup whose exception text matches what the header promises for imuToCamera.
const Eigen::Matrix4d &at(const std::vector<Eigen::Matrix4d> &list, int index) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return list[index];
}

// frames.at throws std::out_of_range for a missing index; a frame without bitmap or camera throws
// std::invalid_argument.
const Frame &imageFrame(const FrameSet &frameSet, int index) {
    const Frame &frame = *frameSet.frames.at(index);
    if (!frame.bitmap || !frame.camera) {
        throw std::invalid_argument("FrameRectifier: a rectified frame has no bitmap or camera");
    }
    return frame;
}

class FrameRectifierImpl : public FrameRectifier {
public:
    FrameRectifierImpl(const FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera,
        const odometry::Parameters &parameters) {
        for (size_t i = 0; i < frameSet.frames.size(); ++i) {
            if (frameSet.frames[i]->bitmap) imageFrames.push_back(static_cast<int>(i));
        }
        // At most one pair is made. Image frames after the second are never rectified.
        if (imageFrames.size() == 1) pairs.push_back({imageFrames[0], -1});
        if (imageFrames.size() >= 2) pairs.push_back({imageFrames[0], imageFrames[1]});
        // Starts at the input count; add() raises outputFrameCount once for each real undistorter.
        inputFrameCount = outputFrameCount = static_cast<int>(frameSet.frames.size());

        for (const auto &pair : pairs) {
            if (pair[1] < 0) {
                const Frame &frame = imageFrame(frameSet, pair[0]);
                const cv::Mat &mat = frame.bitmap->getMat();
                // Goes through add() like the stereo case, so a null undistorter keeps its slot
                // but produces no output frame.
                add(Undistorter::build(mat.cols, mat.rows,
                    static_cast<float>(frame.camera->getFocalLength()), parameters));
                continue;
            }
            const Frame &first = imageFrame(frameSet, pair[0]);
            const Frame &second = imageFrame(frameSet, pair[1]);
            const cv::Mat &mat = first.bitmap->getMat();
            const std::vector<Eigen::Matrix4d> transforms = {
                at(imuToCamera, pair[0]), at(imuToCamera, pair[1])};
            const auto rectifier = StereoRectifier::build(mat.cols, mat.rows,
                first.camera->getParameters(), second.camera->getParameters(), transforms,
                parameters);
            // rectify takes one undistorter per side of the pair, in this order.
            for (const auto &camera : rectifier->getCameras()) {
                add(Undistorter::buildForCamera(camera, parameters));
            }
            reprojection = rectifier->getReprojectionMatrix();
        }
    }

    void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        // The set only grows here; rectified frames go after the input frames.
        if (static_cast<int>(frameSet.frames.size()) < outputFrameCount) {
            frameSet.resize(outputFrameCount);
        }
        // Example: 2 input frames and two undistorters write their results to frames 2 and 3.
        int output = inputFrameCount;
        size_t u = 0;
        for (const auto &pair : pairs) {
            const bool stereo = pair[1] >= 0;
            for (int side = 0; side < 2; ++side) {
                const int c = pair[side];
                if (c < 0) continue;
                // u also advances over null slots so that it stays aligned with the constructor's
                // order.
                Undistorter *undistorter = undistorters[u++].get();
                if (!undistorter) {
                    if (stereo && side == 0) frameSet.frames.at(c)->reprojection = reprojection;
                    continue;
                }
                const Frame &source = imageFrame(frameSet, c);
                Undistorter::Result result = undistorter->undistort(*source.bitmap, source.camera);
                Frame &target = *frameSet.frames[output++];
                // Cleared first so that nothing from the previous frame set survives in the reused
                // output frame.
                target.clear();
                target.setRectified(true);
                target.setSourceFrame(c);
                target.bitmap = std::move(result.bitmap);
                target.camera = std::move(result.camera);
                // The pose is taken from imuToCamera of the source frame index c.
                target.setPose(at(imuToCamera, c));
                if (stereo && side == 0) target.reprojection = reprojection;
            }
        }
    }

private:
    void add(std::unique_ptr<Undistorter> undistorter) {
        if (undistorter) ++outputFrameCount;
        undistorters.push_back(std::move(undistorter));
    }

    // Each pair is {first image frame, second image frame}, with -1 as the second entry for a
    // single camera.
    std::vector<std::array<int, 2>> pairs;
    Eigen::Matrix4d reprojection = Eigen::Matrix4d::Zero();
    std::vector<std::unique_ptr<Undistorter>> undistorters;
    std::vector<int> imageFrames;
    int inputFrameCount = 0;
    int outputFrameCount = 0;
};

} // namespace

FrameRectifier::~FrameRectifier() = default;

std::unique_ptr<FrameRectifier> FrameRectifier::build(const FrameSet &frameSet,
    const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters) {
    return std::make_unique<FrameRectifierImpl>(frameSet, imuToCamera, parameters);
}

} // namespace tracker
