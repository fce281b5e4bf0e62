#ifndef MURVEX_TESTS_SUPPORT_LEGACY_FRAME_SETS_HPP
#define MURVEX_TESTS_SUPPORT_LEGACY_FRAME_SETS_HPP

// Mono and stereo frame sets in legacy mode (processed images in the two image slots) made
// from grey pictures, as the engine's input side makes them; and recordings of tools/vio-sim
// with their calibration and ground-truth poses. Link opencv_imgcodecs and nlohmann_json.

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "parameters/parameters.hpp"
#include "support/rig_calibration.hpp"
#include "tracker/image.hpp"
#include "tracker/legacy_frame_sets.hpp"
#include "util/bitmap.hpp"

namespace test_support {

// Makes frame sets of one engine: one layout, one image factory.
class LegacyFrameSets {
public:
    LegacyFrameSets(Rig rig, const odometry::Parameters &parameters)
        : rig(std::move(rig)), frameSets(this->rig.cameras, this->rig.imuToCamera, parameters) {}

    // right null: a mono frame set.
    std::shared_ptr<tracker::FrameSet> make(const cv::Mat &left, const cv::Mat *right, double time, int number) {
        cv::Mat leftCopy = left, rightCopy = right ? *right : cv::Mat();
        auto leftBitmap = util::Bitmap::createReference(leftCopy);
        auto rightBitmap = right ? util::Bitmap::createReference(rightCopy) : nullptr;
        auto frameSet = frameSets.make(*leftBitmap, rightBitmap.get(), time, number);
        overlaps.clear();
        const tracker::FrameSetConfig &config = frameSets.getConfig();
        for (size_t i = 0; i < config.layoutCount(); ++i) {
            for (const tracker::OverlapRect &o : config.layout(i).overlaps) overlaps.push_back(o);
        }
        return frameSet;
    }

    Rig rig;
    tracker::LegacyFrameSets frameSets;
    std::vector<tracker::OverlapRect> overlaps;
};

// A recording folder of the engine's format with PNG frame folders.
struct Recording {
    Rig rig;
    std::vector<double> times;
    std::vector<cv::Mat> left, right;
    // IMU-to-world pose at each frame (identity when the recording has no ground truth).
    std::vector<Eigen::Matrix4d> imuToWorld;

    Eigen::Matrix4d cameraToWorld(size_t frame, size_t camera) const {
        return imuToWorld[frame] * rig.imuToCamera[camera].inverse();
    }
};

inline Recording readRecording(const std::string &folder, int maxFrames = -1) {
    Recording recording;
    recording.rig = readRig(folder + "/calibration.json");
    std::ifstream data(folder + "/data.jsonl");
    if (!data) throw std::runtime_error("cannot read " + folder + "/data.jsonl");
    std::string line;
    while (std::getline(data, line)) {
        if (line.find("\"frames\"") == std::string::npos && line.find("\"groundTruth\"") == std::string::npos) continue;
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("frames")) {
            if (maxFrames >= 0 && static_cast<int>(recording.times.size()) >= maxFrames) break;
            recording.times.push_back(j.at("time"));
            recording.imuToWorld.push_back(Eigen::Matrix4d::Identity());
        } else if (!recording.times.empty() && j.at("time") == recording.times.back()) {
            const auto &o = j.at("groundTruth").at("orientation");
            const auto &p = j.at("groundTruth").at("position");
            Eigen::Matrix4d &T = recording.imuToWorld.back();
            T.topLeftCorner<3, 3>() =
                Eigen::Quaterniond(o.at("w"), o.at("x"), o.at("y"), o.at("z")).normalized().toRotationMatrix();
            T.block<3, 1>(0, 3) = Eigen::Vector3d(p.at("x"), p.at("y"), p.at("z"));
        }
    }
    for (size_t k = 0; k < recording.times.size(); ++k) {
        for (size_t c = 0; c < recording.rig.cameras.size() && c < 2; ++c) {
            char name[64];
            std::snprintf(name, sizeof name, "/frames%zu/%08zu.png", c + 1, k);
            cv::Mat image = cv::imread(folder + name, cv::IMREAD_GRAYSCALE);
            if (image.empty()) throw std::runtime_error(std::string("cannot read ") + folder + name);
            (c == 0 ? recording.left : recording.right).push_back(image);
        }
    }
    return recording;
}

} // namespace test_support

#endif
