#ifndef MURVEX_TRACKER_FEATURE_DETECTOR_HPP
#define MURVEX_TRACKER_FEATURE_DETECTOR_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"

struct FrameVisualization;

namespace util {
class Bitmap;
}

namespace tracker {

// Finds new corners in one camera image away from the points already tracked: FAST (sorted by
// response, spaced and capped at maxTracks) or GFTT, both under a detection mask. Keeps a
// reference to the parameter group. One thread at a time; the masks and scratch lists are
// reused, so steady-state FAST detection allocates nothing, and GFTT only what OpenCV's call
// allocates by itself.
class FeatureDetector {
public:
    virtual ~FeatureDetector();

    // Masks a square of side 2r from (x - r, y - r) around every existing point strictly inside
    // the image (never reaching the last row or column), then detects. With
    // detectionMaskVisualization and a record, the working mask is copied into
    // record->detectionMasks[cameraIndex] (std::out_of_range when the list is too short).
    // FAST throws std::invalid_argument for an image larger than the detector's size while a
    // mask is in use.
    virtual void detectNewFeatures(const util::Bitmap &image, std::vector<Feature::Point> &out,
        const std::vector<Feature::Point> &existing, int radius, FrameVisualization *record) = 0;
    virtual void detectNewFeatures(const cv::Mat &image, std::vector<Feature::Point> &out,
        const std::vector<Feature::Point> &existing, int radius, FrameVisualization *record) = 0;

    // Throws std::invalid_argument "invalid feature detector <name>" unless
    // featureDetectorType is "FAST" or "GFTT" (exact). For the engine's configuration check,
    // so that a bad name fails at start-up rather than at the first detection.
    static void checkParameters(const odometry::Parameters::TrackerGroup &parameters);

    // The detector that featureDetectorType names (checkParameters' error otherwise).
    // mask: 8-bit, non-zero allows detection (null: all).
    static std::unique_ptr<FeatureDetector> build(int width, int height,
        const odometry::Parameters::TrackerGroup &parameters, const cv::Mat *mask,
        std::size_t cameraIndex);
    static std::unique_ptr<FeatureDetector> buildFast(int width, int height,
        const odometry::Parameters::TrackerGroup &parameters, const cv::Mat *mask,
        std::size_t cameraIndex);
    static std::unique_ptr<FeatureDetector> buildGftt(int width, int height,
        const odometry::Parameters::TrackerGroup &parameters, const cv::Mat *mask,
        std::size_t cameraIndex);
};

// Keeps, in order, the points at least r from every point of `others` and from every point
// kept before them (r <= 0 keeps all), stopping once `cap` are kept, so with no `others` the
// first point is kept even for a cap <= 0. Cuts `points` to the kept ones; allocates nothing.
void selectSpacedPoints(std::vector<Feature::Point> &points,
    const std::vector<Feature::Point> &others, int r, int cap);

} // namespace tracker

#endif
