#ifndef MURVEX_TRACKER_EPIPOLAR_HPP
#define MURVEX_TRACKER_EPIPOLAR_HPP

// Epipolar checks of stereo matches for strongly distorted cameras: the source pixel's
// viewing ray is sampled at geometrically growing distances and projected into the target
// camera, and a match must lie near that polyline. Stateless; called on the tracker's thread.

#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"

struct FrameVisualization;

namespace tracker {

class Camera;
class Frame;

// Values of epipolarVisualization.
constexpr int kEpipolarTracked = 1;
constexpr int kEpipolarDetected = 2;
constexpr int kEpipolarDebug = 3;

// At most this many samples per curve.
constexpr int kEpipolarCurveSamples = 12;

// Source-to-target camera transform T = P_target · P_source⁻¹ (P: IMU-to-camera poses).
Eigen::Matrix4d sourceToTarget(const Frame &source, const Frame &target);

// Fills `curve` (cleared first) with the target-camera pixels of the source pixel's ray at
// s, 2s, 4s, ... (s = max(0.1, firstDistance)), stopping after 12 samples, at the first
// sample that does not project, or once a sample lies within 1 pixel of the previous one.
// Empty when the source pixel has no ray.
void sampleEpipolarCurve(const Feature::Point &source, const Camera &sourceCamera, const Camera &targetCamera,
    const Eigen::Matrix4d &sourceToTarget, std::vector<Feature::Point> &curve, float firstDistance);

// Whether `point` is strictly closer than `threshold` to a vertex or a segment of `curve`
// (float arithmetic). An empty curve is never near.
bool isNearPolyline(const Feature::Point &point, const std::vector<Feature::Point> &curve, float threshold);

// Checks match i (source points[i] -> matched points[i]) when both its statuses are good:
// a match farther than epipolarThreshold · min(width, height) / 720 pixels of the source
// frame from its curve gets status Feature::EPIPOLAR_FAILED, and so does its source unless
// keepPrimary. epipolarThreshold <= 0 switches the check off. With a record and
// epipolarVisualization 3 (debug) the failed matches are appended to its epipolar lists.
// `curve` is the caller's reused work list. Lists of different lengths throw
// std::out_of_range.
void checkEpipolar(const std::vector<Feature::Point> &sourcePoints, const std::vector<Feature::Point> &matchedPoints,
    const Frame &sourceFrame, const Frame &targetFrame, std::vector<int> &sourceStatuses,
    std::vector<int> &matchStatuses, std::vector<Feature::Point> &curve,
    const odometry::Parameters::TrackerGroup &parameters, bool keepPrimary, FrameVisualization *record);

// Replaces the record's epipolar lists with every source point, its match and its curve;
// with a non-empty status list only the points whose status is good.
void recordEpipolarCurves(const std::vector<Feature::Point> &sourcePoints,
    const std::vector<Feature::Point> &matchedPoints, const Frame &sourceFrame, const Frame &targetFrame,
    const std::vector<int> &statuses, FrameVisualization &record, float firstDistance);

} // namespace tracker

#endif
