/*
 * Gives outputs their camera poses and JSON. An output passes its own pose to its OutputCameras,
 * which checks the index and the entry and combines the pose with that camera's camera-to-output
 * matrix.
 */
#include "api/output.hpp"

#include <algorithm>
#include <stdexcept>

#include "api/conversions.hpp"
#include "api/vio_output_json.hpp"
#include "util/checked_index.hpp"

namespace api {

murvex::CameraPose OutputCameras::cameraPose(
    const murvex::Pose &outputPose, int cameraIndex) const {
    // Bounding by the shorter list keeps both lookups in range.
    const std::size_t index =
        util::checkedIndex(cameraIndex, std::min(cameraToOutput.size(), cameras.size()));
    // With rectification a camera has no entry until its first rectified frame.
    if (!cameras[index]) {
        throw std::out_of_range("camera " + std::to_string(cameraIndex) + " has not been set up yet");
    }
    return makeCameraPose(outputPose, cameras[index], cameraToOutput[index]);
}

murvex::CameraPose InternalAPI::Output::getCameraPose(int cameraIndex) const {
    return outputCameras.cameraPose(pose, cameraIndex);
}

std::string InternalAPI::Output::asJson() const { return vioOutputToJson(*this); }

} // namespace api

namespace murvex {

// The base output serialises to an empty string.
std::string VioOutput::asJson() const { return {}; }
VioOutput::~VioOutput() = default;
GnssVioOutput::~GnssVioOutput() = default;

} // namespace murvex
