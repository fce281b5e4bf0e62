// The frame-track intake behind the real optical-flow tracker on a rendered stereo recording
// with ground truth: stereo points of one track, seen from different frames, must land on the
// same world point.

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/output.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/frame_track_intake.hpp"
#include "odometry/updates/track_observations.hpp"
#include "parameters/parameters.hpp"
#include "support/legacy_frame_sets.hpp"
#include "tracker/tracker.hpp"

namespace {

TEST(FrameTrackIntakeSim, StereoPointsAgreeAcrossFramesInTheWorld) {
    const test_support::Recording recording = test_support::readRecording(INTAKE_SIM_DIR);
    const odometry::Parameters parameters;
    test_support::LegacyFrameSets frameSets(recording.rig, parameters);
    auto tracker = tracker::Tracker::build(parameters);
    odometry::TrackStore store(parameters);
    // The store starts with frame 0; each pass renumbers and times the first frame, fills it, and
    // then adds the next frame, which moves the filled frame to index 1.
    store.addFrame(0, 0.0);
    odometry::TrackerControl::Output tracks;
    odometry::Output output;
    std::vector<std::int64_t> candidates;
    std::map<std::int32_t, std::vector<Eigen::Vector3d>> worldPoints;
    std::size_t stored = 0;

    for (std::size_t k = 0; k < recording.left.size(); ++k) {
        tracker::TrackerInput input;
        input.frameSet = frameSets.make(recording.left[k], &recording.right[k], recording.times[k], static_cast<int>(k));
        input.overlaps = &frameSets.overlaps;
        tracks.tracks.clear();
        tracker->process(input, tracks);
        std::vector<tracker::Frame *> frames;
        for (auto &frame : input.frameSet->frames) frames.push_back(frame.get());

        const auto number = static_cast<std::int32_t>(k);
        store.firstFrame().frameNumber = number;
        store.firstFrame().time = recording.times[k];
        odometry::addFrameTracks(store, tracks, output, candidates, frames, parameters, nullptr);
        // Each accepted feature is listed once as a candidate.
        EXPECT_EQ(candidates.size(), store.firstFrame().observations.size());
        stored += candidates.size();

        for (const auto &[id, o] : store.firstFrame().observations) {
            EXPECT_TRUE(o.cameras[0].normalized.allFinite() && o.cameras[0].velocity.allFinite());
            if (!o.stereoValid) continue;
            EXPECT_GT(o.stereoPoint.z(), 0);
            Eigen::Matrix3d unused;
            // Turns the inverse-depth point (x/z, y/z, 1/z) back into a camera-frame point; the
            // Jacobian is not needed here.
            const Eigen::Vector3d camera = odometry::inverseDepth(o.stereoPoint, unused);
            // The ground-truth camera-0 pose of frame k puts every sighting in the same world
            // frame.
            worldPoints[id].push_back((recording.cameraToWorld(k, 0) * camera.homogeneous()).head<3>());
        }
        store.addFrame(number, recording.times[k]);
        // However long the recording, the store holds at most 21 frames.
        EXPECT_LE(store.frameCount(), 21u);
    }
    EXPECT_EQ(output.focalLength, static_cast<float>(recording.rig.cameras[0]->getFocalLength()));
    ASSERT_GT(stored, 1000u);

    // Each later sighting against the track's first, relative to the camera distance scale.
    std::vector<double> deviations;
    for (const auto &[id, points] : worldPoints) {
        for (std::size_t i = 1; i < points.size(); ++i) {
            // The error is relative to the point's distance, but the divisor is at least 1, so
            // points nearer than 1 m are measured in metres; a point 5 m away that is off by 3 cm
            // gives 0.006.
            deviations.push_back((points[i] - points[0]).norm() / std::max(1.0, points[0].norm()));
        }
    }
    ASSERT_GT(deviations.size(), 2000u);
    std::sort(deviations.begin(), deviations.end());
    // The median deviation must stay below 1 % and the 90th percentile below 4 %.
    EXPECT_LT(deviations[deviations.size() / 2], 0.01);
    EXPECT_LT(deviations[deviations.size() * 9 / 10], 0.04);
}

} // namespace
