#ifndef MURVEX_API_OUTPUT_HPP
#define MURVEX_API_OUTPUT_HPP

#include <memory>
#include <string>
#include <vector>

#include <murvex/vio_output.hpp>

#include "api/internal_api.hpp"

namespace api {

// What an output needs to give camera poses: per camera index the row-major camera-to-output
// matrix (imuToOutput · inverse(imuToCamera)) and the camera.
struct OutputCameras {
    std::vector<murvex::Matrix4d> cameraToOutput;
    std::vector<std::shared_ptr<const murvex::Camera>> cameras;

    // The camera's pose given the output frame's pose. Throws std::out_of_range ("invalid
    // vector subscript") unless the index is below both list sizes, and for a camera not set up
    // yet (an empty entry): a CameraPose always has a camera.
    murvex::CameraPose cameraPose(const murvex::Pose &outputPose, int cameraIndex) const;
};

// The object behind murvex::VioOutput, pooled by the engine. The output conversion rewrites
// every field before it publishes a recycled one.
struct InternalAPI::Output : public murvex::VioOutput {
    float focalLength = -1;          // pixels; -1 unknown
    bool stationaryVisual = false;
    bool stationaryImu = false;
    double travelledDistance = 0;    // totals before this output's update, metres
    double travelledDistanceXY = 0;
    murvex::Vector3d gyroscopeAdditiveBiasMean;
    murvex::Vector3d accelerometerAdditiveBiasMean;
    murvex::Vector3d accelerometerTransformBiasMean;
    murvex::Vector3d gyroscopeAdditiveBiasVariance;
    murvex::Vector3d accelerometerAdditiveBiasVariance;
    murvex::Vector3d accelerometerTransformBiasVariance;
    // Compact JSON object whose members asJson writes first; empty when extras are off.
    std::string extrasJson;
    OutputCameras outputCameras;

    murvex::CameraPose getCameraPose(int cameraIndex) const override;
    std::string asJson() const override;
};

} // namespace api

#endif
