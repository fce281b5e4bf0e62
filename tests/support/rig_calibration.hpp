/*
 * Parses a calibration.json into a Rig: for each camera entry in order it fills camera model
 * parameters, builds a tracker::Camera from them and reads the 4×4 IMU-to-camera matrix, so
 * cameras[i] and imuToCamera[i] describe the same camera.
 */
#ifndef MURVEX_TESTS_SUPPORT_RIG_CALIBRATION_HPP
#define MURVEX_TESTS_SUPPORT_RIG_CALIBRATION_HPP

// The cameras and IMU-to-camera transforms of a recording's calibration.json (tools/vio-sim or
// the engine's own format). Link nlohmann_json.

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "cameras/camera.hpp"

namespace test_support {

struct Rig {
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCamera;
    // Overwritten by each camera entry, so both end as the last camera's size.
    int width = 0;
    int height = 0;
};

inline Rig readRig(const std::string &calibrationPath) {
    std::ifstream file(calibrationPath);
    if (!file) throw std::runtime_error("cannot read " + calibrationPath);
    const nlohmann::json json = nlohmann::json::parse(file);
    Rig rig;
    for (const auto &c : json.at("cameras")) {
        api::CameraModelParameters p;
        p.fx = c.at("focalLengthX");
        p.fy = c.at("focalLengthY");
        p.cx = c.at("principalPointX");
        p.cy = c.at("principalPointY");
        const std::string model = c.at("model");
        // Any other name gives 0, e.g. "pinhole" gives 0, "kannala-brandt4" gives 1.
        p.model = model == "brown-conrady" ? 2 : model == "kannala-brandt4" ? 1 : 0;
        // Optional: without the key the coefficients keep their default.
        if (c.contains("distortionCoefficients")) {
            p.distortionCoefficients = c.at("distortionCoefficients").get<std::vector<double>>();
        }
        // Required here: at throws if imageWidth or imageHeight is missing.
        rig.width = c.at("imageWidth");
        rig.height = c.at("imageHeight");
        rig.cameras.push_back(tracker::Camera::build(p, rig.width, rig.height));
        Eigen::Matrix4d T;
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) T(r, k) = c.at("imuToCamera")[r][k];
        rig.imuToCamera.push_back(T);
    }
    return rig;
}

} // namespace test_support

#endif
