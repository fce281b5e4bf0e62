#ifndef MURVEX_API_DEBUG_PARAMETERS_HPP
#define MURVEX_API_DEBUG_PARAMETERS_HPP

#include <string>
#include <vector>

#include <murvex/vio.hpp>

#include "api/internal_api.hpp"
#include "parameters/parameters.hpp"

namespace api {

// The odometry parameters with what the builder adds; the engine keeps its own copy and hands
// it to its components as their parameters.
struct InternalAPI::DebugParameters : public odometry::Parameters {
    murvex::Vio::MapperCallback mapperCallback;
    murvex::Vio::AutoExposureCallback autoExposureCallback;
    std::string recordingFolder;
    bool recordingOnly = false;
    std::vector<double> cameraScales; // one per calibrated camera
};

} // namespace api

#endif
