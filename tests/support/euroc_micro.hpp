/*
 * Loads test inputs from one folder under the shared data directory: eurocFrame reads a single PNG
 * frame, and eurocCameras turns calibration.json into one EurocCamera per entry, in file order.
 * The functions share no state and may be called in any order; each throws std::runtime_error when
 * its file cannot be read.
 */
#ifndef MURVEX_TESTS_SUPPORT_EUROC_MICRO_HPP
#define MURVEX_TESTS_SUPPORT_EUROC_MICRO_HPP

// Frames and calibration of the short real stereo sequence in the shared data folder. Link
// opencv_imgcodecs and nlohmann_json into the test.

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/camera_parameters.hpp"
#include "support/shared_dir.hpp"

namespace test_support {

struct EurocCamera {
    api::CameraModelParameters parameters;
    int width = 0;
    int height = 0;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
};

inline std::string eurocDir() { return std::string(MURVEX_SHARED_DIR) + "/data/euroc-v2-micro"; }

// camera 0 left, 1 right; index from 0. 8-bit grey.
inline cv::Mat eurocFrame(int camera, int index) {
    char name[64];
    // Folders count from 1 while cameras count from 0, and the index is zero-padded to eight
    // digits: camera 1, index 7 gives /frames2/00000007.png.
    std::snprintf(name, sizeof name, "/frames%d/%08d.png", camera + 1, index);
    cv::Mat image = cv::imread(eurocDir() + name, cv::IMREAD_GRAYSCALE);
    if (image.empty()) throw std::runtime_error(std::string("cannot read frame ") + name);
    return image;
}

inline std::vector<EurocCamera> eurocCameras() {
    std::ifstream file(eurocDir() + "/calibration.json");
    if (!file) throw std::runtime_error("cannot read calibration.json");
    const nlohmann::json json = nlohmann::json::parse(file);
    std::vector<EurocCamera> cameras;
    for (const auto &c : json.at("cameras")) {
        EurocCamera camera;
        camera.parameters.fx = c.at("focalLengthX");
        camera.parameters.fy = c.at("focalLengthY");
        camera.parameters.cx = c.at("principalPointX");
        camera.parameters.cy = c.at("principalPointY");
        // Set to this value whatever the file says.
        camera.parameters.model = 2; // brown-conrady
        camera.parameters.distortionCoefficients =
            c.at("distortionCoefficients").get<std::vector<double>>();
        camera.width = c.at("imageWidth");
        camera.height = c.at("imageHeight");
        for (int r = 0; r < 4; ++r) {
            // at throws if imuToCamera is missing; each element is converted to double.
            for (int k = 0; k < 4; ++k) camera.imuToCamera(r, k) = c.at("imuToCamera")[r][k];
        }
        cameras.push_back(camera);
    }
    return cameras;
}

} // namespace test_support

#endif
