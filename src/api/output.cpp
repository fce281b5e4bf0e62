#include "api/output.hpp"

#include <algorithm>

#include "api/conversions.hpp"
#include "api/vio_output_json.hpp"
#include "util/checked_index.hpp"

namespace api {

murvex::CameraPose OutputCameras::cameraPose(
    const murvex::Pose &outputPose, int cameraIndex) const {
    const std::size_t index =
        util::checkedIndex(cameraIndex, std::min(cameraToOutput.size(), cameras.size()));
    return makeCameraPose(outputPose, cameras[index], cameraToOutput[index]);
}

murvex::CameraPose InternalAPI::Output::getCameraPose(int cameraIndex) const {
    return outputCameras.cameraPose(pose, cameraIndex);
}

std::string InternalAPI::Output::asJson() const { return vioOutputToJson(*this); }

} // namespace api

namespace murvex {

std::string VioOutput::asJson() const { return {}; }
VioOutput::~VioOutput() = default;
GnssVioOutput::~GnssVioOutput() = default;

} // namespace murvex
