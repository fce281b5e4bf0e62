#ifndef MURVEX_RECORDING_REPLAY_REQUESTED_OUTPUTS_HPP
#define MURVEX_RECORDING_REPLAY_REQUESTED_OUTPUTS_HPP

#include <string>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace recording {

// What the caller of a replay gives itself, read after the recording's own vio_config.yaml.
struct CallerSettings {
    bool parameterFile = false; // a file of the caller's replaces vio_config.yaml
    std::string yaml;           // the engine builder's
    std::string json;           // the engine builder's
    std::vector<std::string> arguments; // argv form
};

// Refuses, with std::invalid_argument naming the keys, outputs that the caller asks for and these
// settings would skip without a word (one while SLAM is off, a mesh path without dense
// reconstruction), and a map save path that is a folder. Files the run does not use never stop
// it when they are inputs or only the recording's own vio_config.yaml names them: a live engine
// records its configuration whole, used or not. The engine build warns about SLAM files without
// SLAM; a recorded mesh path without dense reconstruction is warned about here. `slamForced`: the
// engine builder turns SLAM on itself (a mapper callback).
void checkRequestedOutputs(const odometry::Parameters &parameters, bool slamForced, const CallerSettings &caller);

} // namespace recording

#endif
