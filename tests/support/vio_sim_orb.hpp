#ifndef MURVEX_TESTS_SUPPORT_VIO_SIM_ORB_HPP
#define MURVEX_TESTS_SUPPORT_VIO_SIM_ORB_HPP

// ORB descriptor features of a rendered stereo recording (tools/vio-sim, pinhole cameras
// without distortion): per frame set and camera the features OpenCV's ORB finds, and a rig of
// frames with the recording's calibration to carry them.

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cameras/camera.hpp"
#include "cameras/descriptor_features.hpp"
#include "support/synthetic_tracks.hpp"

namespace vio_sim {

struct OrbRecording {
    std::unique_ptr<synthetic::RigFrames> rig;
    // features[frame set][camera]
    std::vector<std::vector<std::vector<tracker::OrbDescriptorFeature>>> features;

    // Loads the copy of frame set k into the rig's frames.
    const std::vector<tracker::Frame *> &frameSet(std::size_t k) {
        for (std::size_t c = 0; c < rig->frames.size(); ++c) {
            rig->frames[c]->orbFeatures.assign(features[k][c].begin(), features[k][c].end());
        }
        return rig->frames;
    }
};

inline OrbRecording loadOrbRecording(const std::string &folder, int frameSets, int featuresPerImage) {
    std::ifstream file(folder + "/calibration.json");
    if (!file) throw std::runtime_error("no calibration.json in " + folder);
    const nlohmann::json calibration = nlohmann::json::parse(file);
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    int width = 0, height = 0;
    for (const auto &camera : calibration.at("cameras")) {
        api::CameraModelParameters p;
        p.fx = camera.at("focalLengthX").get<double>();
        p.fy = camera.at("focalLengthY").get<double>();
        p.cx = camera.at("principalPointX").get<double>();
        p.cy = camera.at("principalPointY").get<double>();
        width = camera.at("imageWidth").get<int>();
        height = camera.at("imageHeight").get<int>();
        cameras.push_back(tracker::Camera::build(p, width, height));
        Eigen::Matrix4d T;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) T(r, c) = camera.at("imuToCamera").at(r).at(c).get<double>();
        imuToCamera.push_back(T);
    }
    OrbRecording recording;
    recording.rig = synthetic::makeRigFrames(imuToCamera, width, height, 400, cameras);
    cv::Ptr<cv::ORB> orb = cv::ORB::create(featuresPerImage, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 5);
    for (int k = 0; k < frameSets; ++k) {
        auto &perCamera = recording.features.emplace_back();
        for (std::size_t c = 0; c < imuToCamera.size(); ++c) {
            char name[64];
            std::snprintf(name, sizeof(name), "/frames%zu/%08d.png", c + 1, k);
            const cv::Mat image = cv::imread(folder + name, cv::IMREAD_GRAYSCALE);
            if (image.empty()) throw std::runtime_error(std::string("cannot read ") + folder + name);
            std::vector<cv::KeyPoint> keyPoints;
            cv::Mat descriptors;
            orb->detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
            auto &list = perCamera.emplace_back();
            for (std::size_t i = 0; i < keyPoints.size(); ++i) {
                tracker::OrbDescriptorFeature f{};
                f.x = keyPoints[i].pt.x;
                f.y = keyPoints[i].pt.y;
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
