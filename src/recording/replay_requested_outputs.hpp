#ifndef MURVEX_RECORDING_REPLAY_REQUESTED_OUTPUTS_HPP
#define MURVEX_RECORDING_REPLAY_REQUESTED_OUTPUTS_HPP

namespace odometry {
struct Parameters;
}

namespace recording {

// Refuses, with std::invalid_argument naming the keys, SLAM files and outputs that these settings
// would skip without a word: any of them while SLAM is off, a mesh path without dense
// reconstruction, and a map save path that is a folder. `slamForced`: the engine builder turns
// SLAM on itself (a mapper callback).
void checkRequestedOutputs(const odometry::Parameters &parameters, bool slamForced);

} // namespace recording

#endif
