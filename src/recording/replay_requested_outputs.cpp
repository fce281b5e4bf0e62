#include "recording/replay_requested_outputs.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "parameters/parameters.hpp"
#include "util/files.hpp"

namespace recording {

void checkRequestedOutputs(const odometry::Parameters &parameters, bool slamForced) {
    const auto &slam = parameters.slam;
    if (!slam.useSlam && !slamForced) {
        const std::pair<const char *, const std::string *> slamFiles[] = {
            {"mapSavePath", &slam.mapSavePath},
            {"trajectoryPath", &slam.trajectoryPath},
            {"reconstructionMeshOutputPath", &slam.reconstructionMeshOutputPath},
            {"mapLoadPath", &slam.mapLoadPath},
            {"aprilTagPath", &slam.aprilTagPath},
        };
        std::string keys;
        int count = 0;
        for (const auto &file : slamFiles) {
            if (file.second->empty()) continue;
            if (count++ > 0) keys += ", ";
            keys += file.first;
        }
        if (count > 0) {
            throw std::invalid_argument(keys + (count > 1 ? " need" : " needs") +
                                        " SLAM, which is off: set useSlam: true or leave " +
                                        (count > 1 ? "them" : "it") + " empty.");
        }
    }
    if (!slam.reconstructionMeshOutputPath.empty() && !slam.reconstructionEnabled) {
        throw std::invalid_argument("reconstructionEnabled is off, so no mesh would be written to "
                                    "reconstructionMeshOutputPath " + slam.reconstructionMeshOutputPath +
                                    ": set reconstructionEnabled: true or leave it empty.");
    }
    if (!slam.mapSavePath.empty() && util::isDirectory(slam.mapSavePath)) {
        throw std::invalid_argument("mapSavePath " + slam.mapSavePath + " is a folder: the map is written to a file.");
    }
}

} // namespace recording
