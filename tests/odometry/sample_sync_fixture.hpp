/*
 * Header-only helpers for SampleSync tests: parameters that run the odometry inline, frame sets
 * and IMU samples built at a given time, and a substring counter. StepRecorder's callback copies
 * each synced step into a RecordedStep: its time, frame number and frame time, which sensor parts
 * were attached, and the times of lidar samples, poses and triggers. The callback's return value
 * tells the sync when outputs count as started.
 */
#ifndef MURVEX_TESTS_ODOMETRY_SAMPLE_SYNC_FIXTURE_HPP
#define MURVEX_TESTS_ODOMETRY_SAMPLE_SYNC_FIXTURE_HPP

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cameras/frame_set.hpp"
#include "odometry/lidar_sample.hpp"
#include "odometry/sample_sync.hpp"
#include "parameters/parameters.hpp"

namespace test_support {

// Parameters that run the odometry on the caller's thread.
inline odometry::Parameters inlineParameters() {
    odometry::Parameters p;
    p.odometry.vioThread = false;
    return p;
}

inline std::shared_ptr<tracker::FrameSet> frameAt(double time) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = time;
    return frameSet;
}

inline odometry::ImuSample imuAt(double time) {
    odometry::ImuSample s;
    s.time = time;
    s.accelerometerTime = time;
    s.gyroscope = Eigen::Vector3d(0.1, 0.2, 0.3);
    s.accelerometer = Eigen::Vector3d(0, 0, 9.81);
    return s;
}

// What one step handed to the callback, copied out.
struct RecordedStep {
    double time = 0;
    int frameNumber = -1; // -1: no frame set
    double frameTime = 0;
    std::optional<double> altitudeTime, gnssTime, vpsTime; // empty: not attached
    std::vector<double> lidarTimes, poseTimes, triggerTimes;
};

// A callback that records every step; it reports outputs as started once `startAfterFrame`
// frame sets have been seen (0: from the first step).
struct StepRecorder {
    std::vector<RecordedStep> steps;
    int framesSeen = 0;
    int startAfterFrame = 0;

    odometry::SampleSync::Callback callback() {
        // Captures this, so the recorder must stay at its address as long as the callback is held.
        return [this](odometry::SyncedSample &s, const std::vector<odometry::SampleSync::PoseSample> &poses,
                   const std::vector<odometry::SampleSync::Trigger> &triggers) {
            RecordedStep r;
            r.time = s.time;
            if (s.frameSet) {
                r.frameNumber = s.frameSet->frameNumber;
                r.frameTime = s.frameSet->time;
                ++framesSeen;
            }
            if (s.hasAltitude) r.altitudeTime = s.altitude.time;
            if (s.hasGnss) r.gnssTime = s.gnss.time;
            if (s.hasVps) r.vpsTime = s.vpsTime;
            for (const auto &l : s.lidarSamples) r.lidarTimes.push_back(l->time);
            for (const auto &p : poses) r.poseTimes.push_back(p.time);
            for (const auto &t : triggers) r.triggerTimes.push_back(t.time);
            steps.push_back(r);
            // With startAfterFrame 2, steps return false until the step carrying the second frame
            // set.
            return framesSeen >= startAfterFrame;
        };
    }

    std::vector<int> frameNumbers() const {
        std::vector<int> out;
        for (const auto &s : steps) {
            // Skips steps without a frame set, which are recorded as -1.
            if (s.frameNumber >= 0) out.push_back(s.frameNumber);
        }
        return out;
    }
};

inline int countOccurrences(const std::string &text, const std::string &needle) {
    int n = 0;
    // Searching again from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

} // namespace test_support

#endif
