#ifndef MURVEX_API_FRAME_VISUALIZATION_HPP
#define MURVEX_API_FRAME_VISUALIZATION_HPP

#include <vector>

#include <opencv2/core.hpp>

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
};

#endif
