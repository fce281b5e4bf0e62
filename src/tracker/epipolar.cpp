/*
 * Implements the epipolar check. checkEpipolar works out one pixel threshold and one transform for
 * each frame pair. For each match whose statuses are both good, it has sampleEpipolarCurve turn
 * the source pixel's ray into a target-image polyline, and isNearPolyline tests the match against
 * that polyline. Failed matches are marked and, when debugging, written to the visualization
 * record through appendToRecord. recordEpipolarCurves reuses the same sampling to draw curves
 * without judging them.
 */
#include "tracker/epipolar.hpp"

#include <algorithm>

#include <Eigen/LU>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"

namespace tracker {
namespace {

// Pushes one point, one target and one curve per call, so index k of the three record lists always
// describes the same match; a curve that could not be sampled gives an empty polyline entry.
void appendToRecord(const Feature::Point &source, const Feature::Point &match,
    const std::vector<Feature::Point> &curve, FrameVisualization &record) {
    record.epipolarPoints.emplace_back(source.x, source.y);
    record.epipolarTargets.emplace_back(match.x, match.y);
    record.epipolarCurves.emplace_back();
    for (const Feature::Point &p : curve)
        record.epipolarCurves.back().emplace_back(p.x, p.y);
}

} // namespace

Eigen::Matrix4d sourceToTarget(const Frame &source, const Frame &target) {
    return target.getCameraPose() * source.getCameraPose().inverse();
}

void sampleEpipolarCurve(const Feature::Point &source, const Camera &sourceCamera, const Camera &targetCamera,
    const Eigen::Matrix4d &T, std::vector<Feature::Point> &curve, float firstDistance) {
    curve.clear();
    Eigen::Vector3d ray;
    if (!sourceCamera.pixelToRay(Eigen::Vector2d(source.x, source.y), ray)) return;
    // The 0.1 floor keeps s positive so doubling moves outward: with minDepth 0 the samples run
    // 0.1, 0.2, … up to 0.1·2^11 = 204.8 at the twelfth.
    float s = std::max(0.1f, firstDistance);
    for (int i = 0; i < kEpipolarCurveSamples; ++i) {
        // Homogeneous point s·ray in source-camera coordinates, carried into target-camera
        // coordinates.
        const Eigen::Vector4d moved = T * (Eigen::Vector4d() << static_cast<double>(s) * ray, 1.0).finished();
        Eigen::Vector2d pixel;
        // The curve keeps the samples already projected, so a ray leaving the target's view still
        // yields a partial polyline.
        if (!targetCamera.rayToPixel(moved.head<3>(), pixel)) return;
        const Feature::Point p{static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        curve.push_back(p);
        if (curve.size() >= 2) {
            const Feature::Point &last = curve[curve.size() - 2];
            const float dx = p.x - last.x;
            const float dy = p.y - last.y;
            // Converged towards the image of the point at infinity.
            if (dx * dx + dy * dy < 1.0f) return;
        }
        s *= 2;
    }
}

bool isNearPolyline(const Feature::Point &point, const std::vector<Feature::Point> &curve, float threshold) {
    const float r2 = static_cast<float>(static_cast<double>(threshold) * static_cast<double>(threshold));
    for (std::size_t k = curve.size(); k-- > 0;) {
        const Feature::Point &c = curve[k];
        const float dx = point.x - c.x;
        const float dy = point.y - c.y;
        if (dx * dx + dy * dy < r2) return true;
        // A segment's foot point counts only when it falls strictly inside it (0 < t < 1);
        // otherwise the nearest point is a vertex, which is tested separately. A zero-length last
        // segment gives a NaN t that fails this range test.
        if (k + 1 < curve.size()) {
            const float ex = curve[k + 1].x - c.x;
            const float ey = curve[k + 1].y - c.y;
            const float t = (dx * ex + dy * ey) / (ex * ex + ey * ey);
            if (t > 0 && t < 1) {
                const float fx = point.x - (c.x + t * ex);
                const float fy = point.y - (c.y + t * ey);
                if (fx * fx + fy * fy < r2) return true;
            }
        }
    }
    return false;
}

void checkEpipolar(const std::vector<Feature::Point> &sourcePoints, const std::vector<Feature::Point> &matchedPoints,
    const Frame &sourceFrame, const Frame &targetFrame, std::vector<int> &sourceStatuses,
    std::vector<int> &matchStatuses, std::vector<Feature::Point> &curve,
    const odometry::Parameters::TrackerGroup &parameters, bool keepPrimary, FrameVisualization *record) {
    if (parameters.epipolarThreshold <= 0) return;
    // The threshold is given for an image whose smaller side is 720 pixels.
    const float scaled = static_cast<float>(std::min(sourceFrame.getWidth(), sourceFrame.getHeight())) *
                         parameters.epipolarThreshold;
    // For example, a 1280×720 frame with epipolarThreshold 2 gives 720·2/720 = 2 pixels, and a
    // 640×480 frame gives 480·2/720 ≈ 1.33 pixels.
    const float threshold = static_cast<float>(scaled / 720.0);
    // Computed once and shared by every match of this frame pair.
    const Eigen::Matrix4d T = sourceToTarget(sourceFrame, targetFrame);
    const float firstDistance = static_cast<float>(parameters.minDepth);
    for (std::size_t i = 0; i < matchedPoints.size(); ++i) {
        if (!Feature::isGood(sourceStatuses.at(i)) || !Feature::isGood(matchStatuses.at(i))) continue;
        const Feature::Point &source = sourcePoints.at(i);
        sampleEpipolarCurve(source, *sourceFrame.camera, *targetFrame.camera, T, curve, firstDistance);
        // An empty curve (source pixel without a ray, or first sample not projecting) falls
        // through and fails the match.
        if (!curve.empty() && isNearPolyline(matchedPoints[i], curve, threshold)) continue;
        if (record && parameters.epipolarVisualization == kEpipolarDebug) {
            appendToRecord(source, matchedPoints[i], curve, *record);
        }
        matchStatuses[i] = Feature::EPIPOLAR_FAILED;
        if (!keepPrimary) sourceStatuses[i] = Feature::EPIPOLAR_FAILED;
    }
}

void recordEpipolarCurves(const std::vector<Feature::Point> &sourcePoints,
    const std::vector<Feature::Point> &matchedPoints, const Frame &sourceFrame, const Frame &targetFrame,
    const std::vector<int> &statuses, FrameVisualization &record, float firstDistance) {
    // Cleared first so the record shows only this frame pair's curves.
    record.epipolarPoints.clear();
    record.epipolarTargets.clear();
    record.epipolarCurves.clear();
    const Eigen::Matrix4d T = sourceToTarget(sourceFrame, targetFrame);
    std::vector<Feature::Point> curve;
    curve.reserve(kEpipolarCurveSamples);
    for (std::size_t i = 0; i < sourcePoints.size(); ++i) {
        // An empty status list draws every source point.
        if (!statuses.empty() && !Feature::isGood(statuses.at(i))) continue;
        sampleEpipolarCurve(sourcePoints[i], *sourceFrame.camera, *targetFrame.camera, T, curve, firstDistance);
        appendToRecord(sourcePoints[i], matchedPoints.at(i), curve, record);
    }
}

} // namespace tracker
