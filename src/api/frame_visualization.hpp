#ifndef MURVEX_API_FRAME_VISUALIZATION_HPP
#define MURVEX_API_FRAME_VISUALIZATION_HPP

#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "odometry/track_pixels.hpp"
#include "odometry/updates/visual_update_debug.hpp"
#include "tracker/feature.hpp"
#include "tracker/track_statistics.hpp"

namespace tracker {
struct OverlapRect;
}

// A frame set's drawing for visual inspection, made by the visualisation helper when
// visualisation is on and owned by the frame set. The tracker adds its debug data.
struct FrameVisualization {
    cv::Mat image;
    std::vector<cv::Rect> rects; // one per sub-image of `image`
    // One working detection mask per tracked frame, indexed by camera.
    std::vector<cv::Mat> detectionMasks;
    // Epipolar display: source points, their matches and one sampled curve per source point.
    std::vector<cv::Point2f> epipolarPoints;
    std::vector<cv::Point2f> epipolarTargets;
    std::vector<std::vector<cv::Point2f>> epipolarCurves;
    // The track lists before and after a tracker step's outlier rejection.
    std::vector<tracker::Feature> previousTracks;
    std::vector<tracker::Feature> currentTracks;
    // Per tracked frame: the predicted pixel of each track id, refilled every step.
    std::vector<std::map<int, tracker::Feature::Point>> predictedPoints;
    // The tracks the tracker control handed to the odometry, and the rig's overlap regions.
    std::vector<tracker::Feature> tracks;
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlaps;
    // Replaced every step when the tracker keeps statistics.
    std::unique_ptr<tracker::TrackStatistics::Summary> trackStatisticsSummary;
    // The pixel history of every stored track by track id, refilled by the frame-track intake.
    std::map<int, odometry::TrackPixels> trackPixels;
    // One record per candidate track the visual update processed.
    std::vector<odometry::VisualUpdateTrackDebug> visualUpdateTracks;
    odometry::VpsVisualization vps;
    // Filled by the odometry after each processed frame: the pixels of the SLAM map points in
    // each tracked frame ((-1, -1) where one does not project), and for each track handed to
    // the odometry the index of its map point (-1 none).
    std::vector<std::vector<Eigen::Vector2f>> mapPointPixels;
    std::vector<int> mapPointIndices;
};

#endif
