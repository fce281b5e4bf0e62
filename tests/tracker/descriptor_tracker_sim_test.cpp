// The descriptor tracker on ORB features that OpenCV finds in a rendered stereo recording.

#include <cmath>
#include <map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "parameters/parameters.hpp"
#include "support/vio_sim_orb.hpp"
#include "tracker/descriptor_tracker.hpp"

namespace {

using tracker::Feature;

Eigen::Vector3d ray(const tracker::Frame &frame, const Feature::Point &p) {
    Eigen::Vector3d r;
    EXPECT_TRUE(frame.camera->pixelToRay(Eigen::Vector2d(p.x, p.y), r));
    return r;
}

// Stereo matches lie on their epipolar lines (the rig's calibration), tracks run only from
// camera 0 into camera 1, and many tracks keep their id through the whole recording.
TEST(DescriptorTrackerOnRenderedFrames, TracksPersistAndStereoMatchesFitTheRig) {
    constexpr int kFrameSets = 25;
    vio_sim::OrbRecording recording = vio_sim::loadOrbRecording(DESCRIPTOR_SIM_DIR, kFrameSets, 400);
    const odometry::Parameters parameters;
    const std::vector<tracker::OverlapRect> overlaps = {{1, 0, 0, 0, 640, 400}, {0, 1, 0, 0, 640, 400}};
    auto tracker = tracker::DescriptorTracker::build(1, true, overlaps, parameters);
    const tracker::PredictPoints predict = [](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                               const tracker::Frame *, const tracker::Frame *, int, int,
                                               std::vector<Feature::Point> &out) { out = points; };
    const auto &frames = recording.rig->frames;
    // Essential matrix of camera 0 to camera 1 from the calibration.
    const Eigen::Matrix4d T = frames[1]->getCameraPose() * frames[0]->getCameraPose().inverse();
    Eigen::Matrix3d tx;
    const Eigen::Vector3d t = T.block<3, 1>(0, 3);
    tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
    const Eigen::Matrix3d E = tx * T.topLeftCorner<3, 3>();

    tracker::TrackerOutput output;
    std::map<int, Feature> last;
    int stereo = 0, epipolarOutliers = 0;
    for (int k = 0; k < kFrameSets; ++k) {
        ASSERT_NO_THROW(tracker->process(recording.frameSet(k), predict, 0, k, output, nullptr));
        std::map<int, Feature> now;
        for (const Feature &f : output.tracks) {
            now[f.id] = f;
            EXPECT_EQ(f.frameIndex[0], 0) << "camera 1 sees nothing that camera 0 does not";
            if (Feature::isGood(f.status[1])) {
                ++stereo;
                EXPECT_EQ(f.frameIndex[1], 1);
                const Eigen::Vector3d r0 = ray(*frames[0], f.point[0]);
                const Eigen::Vector3d r1 = ray(*frames[1], f.point[1]);
                // Angle of the ray to the epipolar plane, in pixels at the focal length.
                const Eigen::Vector3d n = E * r0;
                const double pixels = 420.0 * std::abs(r1.dot(n)) / n.norm();
                epipolarOutliers += pixels > 5.0 * 400.0 / 720.0 + 1.0;
            }
            const auto before = last.find(f.id);
            if (before != last.end()) {
                EXPECT_EQ(f.age, before->second.age + 1);
                const double dx = f.point[0].x - before->second.point[0].x;
                const double dy = f.point[0].y - before->second.point[0].y;
                EXPECT_LT(std::hypot(dx, dy), 40.0) << "track " << f.id << " jumped";
            }
        }
        last = now;
    }
    EXPECT_EQ(epipolarOutliers, 0);
    EXPECT_GT(stereo, 25 * 100);
    int longLived = 0;
    for (const auto &entry : last) longLived += entry.second.age >= 20;
    EXPECT_GE(longLived, 40);
}

// With flow visualisation mode 1 the record gets the temporal predictions of each camera and the
// track lists around the outlier tests.
TEST(DescriptorTrackerOnRenderedFrames, FillsTheVisualisationRecord) {
    vio_sim::OrbRecording recording = vio_sim::loadOrbRecording(DESCRIPTOR_SIM_DIR, 3, 400);
    odometry::Parameters parameters;
    parameters.tracker.flowVisualization = 1;
    const std::vector<tracker::OverlapRect> overlaps = {{1, 0, 0, 0, 640, 400}, {0, 1, 0, 0, 640, 400}};
    auto tracker = tracker::DescriptorTracker::build(1, true, overlaps, parameters);
    const tracker::PredictPoints predict = [](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                               const tracker::Frame *, const tracker::Frame *, int, int,
                                               std::vector<Feature::Point> &out) { out = points; };
    tracker::TrackerOutput output;
    FrameVisualization record;
    for (int k = 0; k < 3; ++k) tracker->process(recording.frameSet(k), predict, 0, k, output, &record);
    ASSERT_EQ(record.predictedPoints.size(), 2u);
    EXPECT_GT(record.predictedPoints[0].size(), 100u);
    EXPECT_GT(record.predictedPoints[1].size(), 100u); // every camera is followed over time
    EXPECT_GT(record.currentTracks.size(), 100u);
    EXPECT_EQ(record.currentTracks.size(), record.previousTracks.size());
}

} // namespace
