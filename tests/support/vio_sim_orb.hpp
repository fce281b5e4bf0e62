/*
 * Reads a rendered stereo recording's calibration and PNG frames, runs OpenCV's ORB on every
 * image, and stores each keypoint's position and 32-byte descriptor per frame set and camera.
 * loadOrbRecording does all detection up front. OrbRecording::frameSet then copies one stored
 * frame set into the shared rig frames, so each call replaces what the previous call loaded. The
 * camera count comes from the calibration's imuToCamera list, so a frames folder must exist for
 * each entry.
 */
#ifndef MURVEX_TESTS_SUPPORT_VIO_SIM_ORB_HPP
#define MURVEX_TESTS_SUPPORT_VIO_SIM_ORB_HPP

// ORB descriptor features of a rendered stereo recording (tools/vio-sim): per frame set and
// camera the features OpenCV's ORB finds, and a rig of frames with the recording's calibration
// to carry them.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cameras/descriptor_features.hpp"
#include "support/rig_calibration.hpp"
#include "support/synthetic_tracks.hpp"

namespace vio_sim {

struct OrbRecording {
    std::unique_ptr<synthetic::RigFrames> rig;
    // features[frame set][camera]
    std::vector<std::vector<std::vector<tracker::OrbDescriptorFeature>>> features;

    // Loads the copy of frame set k into the rig's frames.
    const std::vector<tracker::Frame *> &frameSet(std::size_t k) {
        for (std::size_t c = 0; c < rig->frames.size(); ++c) {
            // assign replaces the frame's earlier list, so features of different frame sets never
            // pile up; k must be below the number of loaded frame sets, since nothing checks it.
            rig->frames[c]->orbFeatures.assign(features[k][c].begin(), features[k][c].end());
        }
        return rig->frames;
    }
};

inline OrbRecording loadOrbRecording(const std::string &folder, int frameSets, int featuresPerImage) {
    const test_support::Rig calibration = test_support::readRig(folder + "/calibration.json");
    const std::vector<Eigen::Matrix4d> &imuToCamera = calibration.imuToCamera;
    OrbRecording recording;
    recording.rig = synthetic::makeRigFrames(imuToCamera, calibration.width, calibration.height, 400, calibration.cameras);
    // Arguments in OpenCV order: at most featuresPerImage points, scale 1.2, 8 levels, edge
    // threshold 31, first level 0, WTA_K 2, Harris ranking, patch 31, FAST threshold 5; WTA_K 2
    // gives 32-byte rows, matching the copy below.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(featuresPerImage, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 5);
    for (int k = 0; k < frameSets; ++k) {
        auto &perCamera = recording.features.emplace_back();
        for (std::size_t c = 0; c < imuToCamera.size(); ++c) {
            char name[64];
            // Camera c reads folder c + 1 and frame k zero-padded to eight digits, e.g. c = 0, k =
            // 12 gives "/frames1/00000012.png".
            std::snprintf(name, sizeof(name), "/frames%zu/%08d.png", c + 1, k);
            const cv::Mat image = cv::imread(folder + name, cv::IMREAD_GRAYSCALE);
            // An unreadable or missing image stops the load instead of leaving that camera without
            // features.
            if (image.empty()) throw std::runtime_error(std::string("cannot read ") + folder + name);
            std::vector<cv::KeyPoint> keyPoints;
            cv::Mat descriptors;
            orb->detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
            auto &list = perCamera.emplace_back();
            for (std::size_t i = 0; i < keyPoints.size(); ++i) {
                tracker::OrbDescriptorFeature f{};
                f.x = keyPoints[i].pt.x;
                f.y = keyPoints[i].pt.y;
                // Descriptor row i belongs to keyPoints[i]; when nothing is detected the loop does
                // not run, so the empty descriptor matrix is never read.
                std::copy(descriptors.ptr<std::uint8_t>(static_cast<int>(i)),
                    descriptors.ptr<std::uint8_t>(static_cast<int>(i)) + 32, f.descriptor);
                list.push_back(f);
            }
        }
    }
    return recording;
}

} // namespace vio_sim

#endif
