#ifndef MURVEX_TESTS_SUPPORT_RENDERED_SESSION_HPP
#define MURVEX_TESTS_SUPPORT_RENDERED_SESSION_HPP

// Runs a filter back end on a rendered stereo recording: its IMU samples in order, each frame
// set attached to the sample at its time, as the engine's input side hands them over.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "support/legacy_frame_sets.hpp"
#include "support/sim_imu.hpp"

namespace test_support {

// The recording's IMU samples in order, each frame set (numbered by its frame) attached to the
// sample at its time.
inline std::vector<odometry::SyncedSample> renderedSamples(
    const Recording &recording, const ImuStream &imu, LegacyFrameSets &frameSets) {
    std::vector<odometry::SyncedSample> samples;
    std::size_t k = 0;
    for (const auto &[t, gyroscope] : imu.gyroscope) {
        const auto acc = imu.accelerometer.find(t);
        if (acc == imu.accelerometer.end()) continue;
        odometry::SyncedSample sample;
        sample.time = sample.accelerometerTime = t;
        sample.gyroscope = gyroscope;
        sample.accelerometer = acc->second;
        if (k < recording.times.size() && std::abs(recording.times[k] - t) < 1e-6) {
            sample.frameSet = frameSets.make(recording.left[k], &recording.right[k], t, static_cast<int>(k));
            ++k;
        }
        samples.push_back(sample);
    }
    return samples;
}

struct RenderedSessionRun {
    std::vector<odometry::Output> outputs;
    std::vector<std::size_t> frameOf; // recording frame of each output
    int resultsApplied = 0;           // outputs that applied a SLAM result
    std::size_t framesFed = 0;
};

inline RenderedSessionRun runRenderedSession(
    const std::string &folder, const odometry::Parameters &parameters, odometry::BackEnd &backEnd) {
    const Recording recording = readRecording(folder);
    LegacyFrameSets frameSets(recording.rig, parameters);
    RenderedSessionRun run;
    for (odometry::SyncedSample &sample : renderedSamples(recording, readImu(folder), frameSets)) {
        const std::size_t frame = run.framesFed;
        if (sample.frameSet) ++run.framesFed;
        odometry::Output out;
        const int r = backEnd.process(sample, out);
        if (r != 0) {
            run.outputs.push_back(out);
            run.frameOf.push_back(frame);
        }
        if (r == 2) ++run.resultsApplied;
    }
    return run;
}

// The largest error of the distances from the first output's position against the true ones
// (the frames differ by a rotation about the vertical and a translation, which distances do
// not see).
inline double worstDistanceError(const RenderedSessionRun &run, const Recording &truth) {
    double worst = 0;
    for (std::size_t i = 1; i < run.outputs.size(); ++i) {
        const double estimated = (run.outputs[i].getPosition() - run.outputs[0].getPosition()).norm();
        const double actual = (truth.imuToWorld[run.frameOf[i]].block<3, 1>(0, 3) -
            truth.imuToWorld[run.frameOf[0]].block<3, 1>(0, 3)).norm();
        worst = std::max(worst, std::abs(estimated - actual));
    }
    return worst;
}

} // namespace test_support

#endif
