/*
 * Creates SLAM map points by triangulation, either from matches between the previous and current
 * key frame of one camera or from the two cameras of one frame set. triangulateBearings is the
 * shared geometric core: it intersects two rays given as bearings and a relative pose. The stereo
 * path follows each camera-0 key point into camera 1 with optical flow, or reads its distance from
 * a depth map when one is present, then checks the result. Both paths go through createMapPoint,
 * which takes a new id from the shared counter and adds the point, its per-level descriptors and
 * the key frame's observation to the map. The stereo overlap rectangle is fixed at construction,
 * and the scratch vectors are members that are cleared and refilled on each call.
 */
#include "slam/triangulator.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "cameras/camera.hpp"
#include "cameras/depth_frame.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/image_pyramid.hpp"
#include "slam/map/map.hpp"
#include "slam/map_ids.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/orb_descriptors.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/frame_set_images.hpp"
#include "util/bitmap.hpp"
#include "util/checked_index.hpp"

namespace slam {

// Intersects ray a (in frame A) with ray b (in frame B, carried into A by bToA) and writes the
// point in A's frame. Depths come from the law of sines in the triangle formed by the two camera
// centres and the point. x is the depth-weighted blend of the two ray points. Example: t=(1,0,0),
// identity rotation, a=(0,0,1), b=(-1,0,1)/√2 gives sine=1/√2, depthA=1, depthB=√2 and
// s=r=(0,0,1).
bool triangulateBearings(const Eigen::Vector3d &a, const Eigen::Vector3d &b, const Eigen::Matrix4d &bToA,
    double minDistance, double maxDistance, Eigen::Vector3d &point) {
    const Eigen::Vector3d t = bToA.block<3, 1>(0, 3);
    const Eigen::Vector3d rotatedB = bToA.block<3, 3>(0, 0) * b;
    const double sine = a.cross(rotatedB).norm();
    // Parallel rays have no depth.
    if (!(sine > 0)) return false;
    // Cross-product norms drop the sign, so these depths are unsigned; the gap test below decides
    // whether they lie in front of both cameras.
    const double depthA = rotatedB.cross(t).norm() / sine;
    const double depthB = a.cross(t).norm() / sine;
    const Eigen::Vector3d s = depthA * a;
    const Eigen::Vector3d r = t + depthB * rotatedB;
    const Eigen::Vector3d x = (depthB * s + depthA * r) / (depthA + depthB);
    const Eigen::Vector3d reversedB = t - depthB * rotatedB;
    const double gap = (r - s).squaredNorm();
    // Of the four sign choices for the two rays, the both-forward one must give the smallest gap
    // between its points; otherwise the rays meet behind a camera and the point is rejected.
    if (gap > std::min({(r + s).squaredNorm(), (reversedB - s).squaredNorm(), (reversedB + s).squaredNorm()})) {
        return false;
    }
    const double squared = x.squaredNorm();
    // Distance is measured from A's origin; the lower bound is exclusive and the upper bound
    // inclusive.
    if (!(minDistance * minDistance < squared && squared <= maxDistance * maxDistance)) return false;
    point = x;
    return true;
}

namespace {

// Fails when the pixel cannot be mapped to the model plane or that model point has no bearing;
// modelPoint is kept for the observation's key-point slot.
bool pixelBearing(const Camera::Model &model, const MultiLevelKeyPoint &keyPoint, Eigen::Vector2f &modelPoint,
    Eigen::Vector3d &bearing) {
    return model.pixelToNormalized({keyPoint.x, keyPoint.y}, modelPoint) && model.pixelToBearing(modelPoint, bearing);
}

bool projectsToPixel(const Camera::Model &model, const Eigen::Vector3d &point) {
    Eigen::Vector2f modelPoint, pixel;
    return model.projectPoint(point, modelPoint) && model.normalizedToPixel(modelPoint, pixel);
}

// Squared distance between the bearing and the point after each is divided by its own z, i.e.
// compared on the z=1 plane.
double normalizedError(const Eigen::Vector3d &bearing, const Eigen::Vector3d &point) {
    return (bearing.head<2>() / bearing.z() - point.head<2>() / point.z()).squaredNorm();
}

bool pixelBearingAt(const Camera::Model &model, const tracker::Feature::Point &pixel, Eigen::Vector2f &modelPoint,
    Eigen::Vector3d &bearing) {
    return model.pixelToNormalized({pixel.x, pixel.y}, modelPoint) && model.pixelToBearing(modelPoint, bearing);
}

// Where frame 1 overlaps frame 0, in frame 0's pixels; x0 <= x < x1 and y0 <= y < y1 inside.
struct StereoOverlap {
    bool present = false;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    bool contains(float x, float y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }
};

// Looks for the pair describing frame 1 against frame 0; with none, present stays false and no key
// point is split off as non-overlapping.
StereoOverlap stereoOverlapOf(const tracker::FrameSet &frameSet) {
    std::vector<tracker::Frame *> frames;
    if (frameSet.isMultiCamera()) {
        frameSet.getMultiCameraFrames(frames);
    } else {
        frameSet.getLegacyFrames(frames);
    }
    std::vector<tracker::FrameSet::OverlappingPair> pairs;
    frameSet.getOverlappingFramePairs(frames, pairs);
    for (const auto &pair : pairs) {
        if (pair.framePosition == 1 && pair.otherFramePosition == 0) return {true, pair.x0, pair.y0, pair.x1, pair.y1};
    }
    return {};
}

// Per-entry statuses of triangulateStereo; only entries marked tracked are triangulated.
constexpr int kStereoFlowFailed = 0;
constexpr int kStereoTracked = 1; // also: depth read from the depth map

class TriangulatorImpl : public Triangulator {
public:
    // nextMapPointId and parameters are held by reference, so both must outlive the triangulator;
    // the overlap is copied.
    TriangulatorImpl(int &nextMapPointId, const odometry::Parameters &parameters, const StereoOverlap &overlap)
        : nextMapPointId(nextMapPointId), parameters(parameters), overlap(overlap),
          pyramidFactory(tracker::ImagePyramid::Factory::build(parameters.tracker)),
          opticalFlow(tracker::OpticalFlow::build(parameters.tracker)) {}

    // Triangulates each match between previous (trainIdx) and current (queryIdx) key points of one
    // camera, creating a map point in the current camera frame for each match that passes. matches
    // is rewritten to the passing ones, with distance set to their error, then thinned to one
    // match per index. The return value counts map points created before that thinning, so it can
    // exceed matches.size().
    int triangulateMatches(Map &map, const Camera &camera, float focalLength, std::vector<cv::DMatch> &matches,
        const std::vector<MultiLevelKeyPoint> &previous, const std::vector<MultiLevelKeyPoint> &current,
        const Pose &relativePose, KeyFrame &keyFrame) override {
        const double threshold = parameters.slam.twoViewAcceptanceThreshold;
        const double maxSquaredError = threshold * threshold;
        const Camera::Model &model = *camera.model;
        // Previous camera frame to current camera frame.
        const Pose previousToCurrent = Pose::normalized(
            Pose::compose(camera.pose, Pose::compose(relativePose, Pose::inverse(camera.pose))));
        const Eigen::Matrix4d previousToCurrentMatrix = Pose::toMatrix(previousToCurrent);
        const Pose currentToPrevious = Pose::inverse(previousToCurrent);

        std::size_t kept = 0;
        for (std::size_t j = 0; j < matches.size(); ++j) {
            cv::DMatch match = matches[j];
            const MultiLevelKeyPoint &p = previous[util::checkedIndex(match.trainIdx, previous.size())];
            const MultiLevelKeyPoint &q = current[util::checkedIndex(match.queryIdx, current.size())];
            Eigen::Vector2f previousModelPoint, currentModelPoint;
            Eigen::Vector3d bp, bq, x;
            if (!pixelBearing(model, p, previousModelPoint, bp) || !pixelBearing(model, q, currentModelPoint, bq)) {
                continue;
            }
            // Bounds 0 and 1e100 leave only the in-front check; x comes out in the current camera
            // frame because the current bearing is ray A.
            if (!triangulateBearings(bq, bp, previousToCurrentMatrix, 0, 1e100, x)) continue;
            const Eigen::Vector3d xPrevious = currentToPrevious.transformPoint(x);
            if (!projectsToPixel(model, xPrevious) || !projectsToPixel(model, x)) continue;
            // Worst reprojection error of the two views on the normalized plane, compared against
            // the squared threshold.
            const double error = std::max(normalizedError(bp, xPrevious), normalizedError(bq, x));
            if (error > maxSquaredError) continue;

            KeyPointObservation &observation = createMapPoint(map, keyFrame, camera.pose, x, q, focalLength);
            observation.stereo = false;
            observation.depth = static_cast<float>(x.norm());
            observation.keyPoints.push_back({camera.id, currentModelPoint.x(), currentModelPoint.y()});
            match.distance = static_cast<float>(error);
            // kept never passes j, so the copy with its new distance only overwrites entries
            // already read.
            matches[kept++] = match;
        }
        matches.resize(kept);
        keepUniqueMatches(matches);
        return static_cast<int>(kept);
    }

    // Triangulates camera-0 key points against camera 1. On return, keyPoints holds only the key
    // points that produced a map point, in their original order, and createdIds holds each one's
    // map point id at the same index. nonOverlap holds the key points outside the stereo overlap,
    // which are not triangulated.
    int triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &camera0, const Camera &camera1,
        float focalLength, std::vector<MultiLevelKeyPoint> &keyPoints, std::vector<MultiLevelKeyPoint> &nonOverlap,
        std::vector<int> &createdIds, KeyFrame &keyFrame) override {
        const double threshold = parameters.slam.twoViewAcceptanceThreshold;
        const double maxSquaredError = threshold * threshold;
        const double minDistance = parameters.odometry.minTriangulationDistance;
        const double maxDistance = parameters.odometry.maxTriangulationDistance;
        const bool useSecondSlot = parameters.slam.secondCameraObservations;
        const bool separateNonOverlap = parameters.slam.separateNonOverlapKeypoints;
        const bool flowGuess = parameters.slam.stereoFlowGuessFromDepth;
        const Camera::Model &model0 = *camera0.model;
        const Camera::Model &model1 = *camera1.model;
        const Pose zeroToOne = Pose::normalized(Pose::compose(camera1.pose, Pose::inverse(camera0.pose)));
        const Eigen::Matrix4d oneToZeroMatrix = Pose::toMatrix(Pose::inverse(zeroToOne));

        nonOverlap.clear();
        createdIds.clear();
        positions0.clear();
        positions1.clear();
        statuses.clear();
        sourceIndices.clear();
        frameSet.getTrackedFrames(trackedFrames);
        // A depth map is consulted only when second-camera observations are off. In depth mode
        // there is no overlap split and no flow, and every key point starts as tracked.
        const std::shared_ptr<tracker::DepthFrame> depth =
            useSecondSlot ? nullptr : tracker::frameSetDepthFrame(frameSet, trackedFrames);
        const bool depthMode = depth != nullptr;

        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const MultiLevelKeyPoint &q = keyPoints[i];
            if (!depthMode && separateNonOverlap && overlap.present && !overlap.contains(q.x, q.y)) {
                nonOverlap.push_back(q);
                continue;
            }
            if (!depthMode && flowGuess) {
                Eigen::Vector2f modelPoint, guessModelPoint, guessPixel;
                Eigen::Vector3d bearing;
                // A key point whose guess cannot be formed is dropped from both outputs, not moved
                // to nonOverlap.
                if (!pixelBearing(model0, q, modelPoint, bearing)) continue;
                // The guess places the point at the configured depth along camera 0's bearing and
                // projects it into camera 1, giving the flow its starting pixel.
                const Eigen::Vector3d guess = zeroToOne.transformPoint(parameters.slam.stereoFlowGuessDepth * bearing);
                if (!model1.projectPoint(guess, guessModelPoint) ||
                    !model1.normalizedToPixel(guessModelPoint, guessPixel)) {
                    continue;
                }
                positions1.push_back({guessPixel.x(), guessPixel.y()});
            }
            positions0.push_back({q.x, q.y});
            statuses.push_back(depthMode ? kStereoTracked : kStereoFlowFailed);
            sourceIndices.push_back(static_cast<int>(i));
        }

        if (depthMode) {
            positions1 = positions0;
        } else if (!flowToSecondImage(frameSet, flowGuess)) {
            keyPoints.clear();
            return 0;
        }

        std::size_t created = 0;
        for (std::size_t k = 0; k < positions0.size(); ++k) {
            if (statuses[k] != kStereoTracked) continue;
            Eigen::Vector2f m0, m1;
            Eigen::Vector3d b0, b1, x;
            if (!pixelBearingAt(model0, positions0[k], m0, b0)) continue;
            if (depthMode) {
                // The depth value is used as range along the bearing, so x = d·b0. With min 0.1
                // and max 10, d=10 is kept and d=0.1 is rejected.
                const double d = depth->getDistance({positions0[k].x, positions0[k].y});
                if (!(minDistance < d && d <= maxDistance)) continue;
                x = d * b0;
            } else {
                if (!pixelBearingAt(model1, positions1[k], m1, b1)) continue;
                if (!triangulateBearings(b0, b1, oneToZeroMatrix, minDistance, maxDistance, x)) continue;
                const Eigen::Vector3d x1 = zeroToOne.transformPoint(x);
                // This error is the squared chord between unit vectors, not the normalized-plane
                // error of triangulateMatches; a miss of 0.01 rad gives about 1e-4.
                const double e1 = (x1 / x1.norm() - b1).squaredNorm();
                const double e0 = (x / x.norm() - b0).squaredNorm();
                if (std::max(e1, e0) > maxSquaredError) continue;
            }
            const std::size_t source = static_cast<std::size_t>(sourceIndices[k]);
            KeyPointObservation &observation =
                createMapPoint(map, keyFrame, camera0.pose, x, keyPoints[source], focalLength);
            observation.depth = static_cast<float>(x.norm());
            observation.keyPoints.push_back({camera0.id, m0.x(), m0.y()});
            // Depth mode only occurs with useSecondSlot off, so this condition equals
            // !useSecondSlot; otherwise camera 1 gets its own key-point slot instead of the stereo
            // flag.
            if (depthMode || !useSecondSlot) {
                observation.stereo = true;
            } else {
                observation.stereo = false;
                observation.keyPoints.push_back({camera1.id, m1.x(), m1.y()});
            }
            // Sources only move forward, so the front is free to overwrite.
            if (created != source) keyPoints[created] = std::move(keyPoints[source]);
            ++created;
            createdIds.push_back(observation.mapPointId);
        }
        keyPoints.resize(created);
        return static_cast<int>(created);
    }

    cv::Mat drawDebugImage(const cv::Mat &image) override { return image; }

private:
    // Follows positions0 into tracked frame 1 (statuses 1 where tracked). False when the frame
    // set has no second image to follow them into.
    bool flowToSecondImage(const tracker::FrameSet &frameSet, bool useInitialFlow) {
        // Nothing to follow counts as success; statuses is then empty too.
        if (positions0.empty()) return true;
        if (trackedFrames.size() < 2) return false;
        for (std::size_t i = 0; i < 2; ++i) {
            tracker::Frame &frame = *trackedFrames[i];
            // The frame's own pyramid is reused; otherwise one is built from the frame's bitmap,
            // and without either the flow cannot run.
            if (frame.pyramid) {
                pyramids[i] = frame.pyramid;
            } else if (const util::Bitmap *bitmap =
                           tracker::frameSetBitmap(frameSet, trackedFrames, static_cast<int>(i))) {
                pyramids[i] = pyramidFactory->create(*bitmap);
            } else {
                return false;
            }
        }
        opticalFlow->track(*pyramids[0], *pyramids[1], positions0, positions1, flowStatuses, useInitialFlow, 0);
        for (std::size_t k = 0; k < statuses.size(); ++k) {
            // at() throws if the flow reported fewer statuses than there are positions.
            statuses[k] = flowStatuses.at(k) == tracker::Feature::TRACKED ? kStereoTracked : kStereoFlowFailed;
        }
        // The frame set's images are shared with the odometry; keep no pyramid past the call.
        pyramids[0].reset();
        pyramids[1].reset();
        return true;
    }

    KeyPointObservation &createMapPoint(Map &map, const KeyFrame &keyFrame, const Pose &cameraPose,
        const Eigen::Vector3d &point, const MultiLevelKeyPoint &keyPoint, float focalLength) {
        const int id = takeId(nextMapPointId, "map-point");
        // Points for the map's pending key frame go to its pending set; all others go straight
        // into the map.
        MapPoint &mapPoint = map.pendingKeyFrame() == &keyFrame ? map.addPendingMapPoint(id) : map.addMapPoint(id);
        // The key-frame pose composed with the inverse camera pose carries camera-frame points
        // into world coordinates.
        const Pose cameraToWorld = Pose::compose(keyFrame.pose, Pose::inverse(cameraPose));
        mapPoint.position = cameraToWorld.transformPoint(point);
        const Eigen::Vector3f offset = (mapPoint.position - cameraToWorld.position).cast<float>();
        // The view direction is the unit vector from the camera centre to the point; a point
        // exactly at the centre leaves it zero.
        const Eigen::Vector3f direction = offset.squaredNorm() > 0 ? Eigen::Vector3f(offset / offset.norm()) : offset;
        const float distance = static_cast<float>(point.norm());
        DescriptorObservationImpl<32> observation;
        observation.viewDirection = {direction.x(), direction.y(), direction.z()};
        for (const LevelDescriptor &level : keyPoint.descriptors) {
            // One descriptor per pyramid level, each with log(scale^level · distance / focal). For
            // example, scale 1.2, level 2, distance 5 and focal 500 give log(0.0144) ≈ -4.24.
            observation.logScaledDistance =
                std::log(std::pow(parameters.slam.orbScaleFactor, static_cast<float>(level.level)) * distance / focalLength);
            observation.descriptor = level.descriptor;
            map.addDescriptor(id, observation, 32);
        }
        // Callers fill in depth, the stereo flag and key-point slots on the returned observation.
        return map.addObservation(keyFrame.id, id);
    }

    // Keeps, smallest distance first, one match per query and per train index.
    void keepUniqueMatches(std::vector<cv::DMatch> &matches) {
        // Greedy pass over the sorted list; the stable sort keeps input order among equal
        // distances. Example: (q0,t0,0.1), (q1,t0,0.2), (q1,t1,0.3) keeps the first and third,
        // since t0 is already taken when the second is reached.
        std::stable_sort(matches.begin(), matches.end(),
            [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        usedQueries.clear();
        usedTrains.clear();
        std::size_t kept = 0;
        for (const cv::DMatch &match : matches) {
            if (usedTrains.count(match.trainIdx) || usedQueries.count(match.queryIdx)) continue;
            usedTrains.insert(match.trainIdx);
            usedQueries.insert(match.queryIdx);
            matches[kept++] = match;
        }
        matches.resize(kept);
    }

    // Shared with the caller; each new map point takes its id from it through takeId.
    int &nextMapPointId;
    const odometry::Parameters &parameters;
    // Rectangle from the first frame set; when not present, separateNonOverlapKeypoints splits
    // nothing off.
    const StereoOverlap overlap;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<tracker::OpticalFlow> opticalFlow;
    // Scratch sets for keepUniqueMatches, cleared on each call.
    std::unordered_set<int> usedQueries, usedTrains;
    // Per call, one entry per key point that goes to the flow (or the depth map).
    std::vector<tracker::Frame *> trackedFrames;
    std::vector<tracker::Feature::Point> positions0, positions1;
    std::vector<int> statuses, flowStatuses, sourceIndices;
    // Set only while flowToSecondImage runs.
    std::shared_ptr<tracker::ImagePyramid> pyramids[2];
};

} // namespace

// No overlap is known here, so separateNonOverlapKeypoints has no effect.
std::unique_ptr<Triangulator> Triangulator::create(int &nextMapPointId, const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(nextMapPointId, parameters, StereoOverlap());
}

// The overlap rectangle comes from the first frame set and stays fixed for the triangulator's
// lifetime.
std::unique_ptr<Triangulator> Triangulator::create(const tracker::FrameSet &firstFrameSet, int &nextMapPointId,
    const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(nextMapPointId, parameters, stereoOverlapOf(firstFrameSet));
}

} // namespace slam
