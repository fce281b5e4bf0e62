/*
 * Builds point sets from key-frame clouds, registers a reading set onto a reference set with an
 * IcpChain, and accepts or rejects the result. Each public operation first assembles a reference
 * cloud and a reading cloud. Each is a single key frame, a trail of predecessors, or a
 * neighbourhood before and after a key frame, gathered in that key frame's own frame and then
 * moved into the map frame by a placement. registerClouds runs the chain, then checks the overlap
 * and the eigenvalue ratio of a covariance block. An accepted transform becomes a relative pose
 * through relativeResult. Prepared clouds may be cached by key-frame id, and the chain,
 * minimisers, match buffer and proximity timestamp persist between calls, so an instance must
 * serve one call at a time.
 */
#include "slam/registration/icp.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/registration/filters.hpp"
#include "slam/registration/icp_chain.hpp"
#include "slam/registration/rigid_transformation.hpp"
#include "util/logging.hpp"

namespace slam {

namespace {

using registration::PointSet;
using Settings = odometry::Parameters::SlamGroup;

// Octree subsampling is off below this cell size.
constexpr float kMinOctreeCell = 0.001f;

// A non-positive correspondence angle is stored as 0, which turns the normal-angle outlier filter
// off, because weighMatches only runs it when maxNormalAngle > 0.
registration::IcpChainOptions chainOptions(const Settings &s) {
    registration::IcpChainOptions options;
    options.maxMatchDistance = s.icpMaxMatchDistance;
    options.outliers.trimmedRatio = s.icpTrimmedRatio;
    options.outliers.maxNormalAngle = s.icpMaxCorrespondenceAngle > 0 ? s.icpMaxCorrespondenceAngle : 0;
    options.maxIterationCount = s.icpMaxIterations;
    options.minDiffRotation = s.icpMinRotationChange;
    options.minDiffTranslation = s.icpMinTranslationChange;
    options.maxRotationNorm = s.icpMaxRotation;
    options.maxTranslationNorm = s.icpMaxTranslation;
    options.performanceInspector = s.icpPerformanceInspector;
    return options;
}

// Moves the set by a matrix with the checks of ICP::applyTransformation.
bool applyMatrix(PointSet &points, Eigen::Matrix4f matrix) {
    // A slightly non-rigid matrix is projected and still applied; false is returned only when
    // applying it throws TransformationError.
    if (!registration::isRigidTransformation(matrix)) {
        util::warn("ICP::applyTransformation(): transformation is not a valid rigid transformation! Projecting "
                   "onto an orthogonal basis.");
        matrix = registration::orthogonalize(matrix);
    }
    try {
        registration::applyRigidTransformation(points, matrix);
    } catch (const registration::TransformationError &error) {
        util::warn("ICP::applyTransformation() failed! Invalid transformation: %s", error.what());
        return false;
    }
    return true;
}

// The pose's matrix as stored (the quaternion is not normalised), so a broken pose shows.
Eigen::Matrix4f poseMatrix(const Pose &pose) {
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    // The rotation comes from the stored quaternion without normalising it. A scaled quaternion
    // therefore gives a non-rigid matrix, which applyMatrix reports and orthogonalises.
    matrix.topLeftCorner<3, 3>() = Pose::rotationMatrix(pose);
    matrix.topRightCorner<3, 1>() = pose.position;
    return matrix.cast<float>();
}

// T moves the reading, placed at secondPlacement, onto the reference, placed at firstPlacement, in
// the map frame. inverse(firstPlacement)·T·secondPlacement is therefore the second key frame in
// the first one's frame. With T the identity this equals relativeGuess, apart from the final
// normalisation.
Pose relativeResult(const Pose &firstPlacement, const Eigen::Matrix4f &transform, const Pose &secondPlacement) {
    const Pose t = Pose::fromMatrix(transform.cast<double>());
    return Pose::normalized(Pose::compose(Pose::inverse(firstPlacement), Pose::compose(t, secondPlacement)));
}

Pose relativeGuess(const Pose &first, const Pose &second) {
    return Pose::compose(Pose::inverse(first), second);
}

class ICPImpl : public ICP {
public:
    // The chain starts with no minimiser; it is set at the end of the constructor and again by
    // registerClouds before each run.
    ICPImpl(const odometry::Parameters &parameters, MapSearch &mapSearch)
        : settings(parameters.slam), mapSearch(mapSearch), chain(chainOptions(parameters.slam), nullptr) {
        if (settings.icpSpectralDecomposition) {
            throw std::invalid_argument("icpSpectralDecomposition is not supported by this build.");
        }
        // Point-to-plane gets both a four-DoF and a six-DoF minimiser. Point-to-point gets only
        // the six-DoF one, leaving fourDofMinimizer null, which registerClouds tests.
        if (settings.icpPointToPlane) {
            fourDofMinimizer = registration::createPointToPlaneMinimizer(true);
            sixDofMinimizer = registration::createPointToPlaneMinimizer(false);
        } else {
            sixDofMinimizer = registration::createPointToPointMinimizer();
        }
        chain.setMinimizer(sixDofMinimizer);
    }

    Result compute(const KeyFrame &first, const KeyFrame &second, const Uncertainty &uncertainty, float minOverlap,
        float minEigenvalueRatio, bool fourDof) override {
        Result result;
        result.uncertainty = uncertainty;
        result.initialGuess = relativeGuess(first.pose, second.pose);
        // n = 0 makes trailCloud use only the key frame's own cloud, so no map is needed; each
        // cloud is moved by its own key frame's pose.
        const PointSet reference = trailCloud(first, first.pose, 0, nullptr);
        const PointSet reading = trailCloud(second, second.pose, 0, nullptr);
        Eigen::Matrix4f transform;
        if (registerClouds(reference, reading, minOverlap, minEigenvalueRatio, fourDof, "compute", transform)) {
            result.success = true;
            result.pose = relativeResult(first.pose, transform, second.pose);
        }
        return result;
    }

    Result refineVioTransform(const Map &map, const KeyFrame &previous, const KeyFrame &current) override {
        Result result;
        result.initialGuess = relativeGuess(previous.pose, current.pose);
        // The link is looked up before any cloud is built. Without it the result fails with the
        // default uncertainty.
        const OdometryLink *link = findLink(map, previous.id, current.id);
        if (!link) return result;
        result.uncertainty = link->uncertainty();
        // The reference is the previous key frame plus up to icpLinkTrailKeyframes − 1 of its
        // predecessors. The reading is the current cloud alone, placed at its pose.
        const PointSet reference = trailCloud(previous, previous.pose, settings.icpLinkTrailKeyframes, &map);
        const PointSet reading = keyFrameCloud(current, current.pose);
        Eigen::Matrix4f transform;
        if (registerClouds(reference, reading, settings.icpLinkMinOverlap, settings.icpLinkMinEigenvalueRatio,
                settings.icpFourDof, "refineVioTransform", transform)) {
            result.success = true;
            result.pose = relativeResult(previous.pose, transform, current.pose);
        }
        return result;
    }

    Result refineLoopClosureTransform(const Map &map, const KeyFrame &first, const KeyFrame &second,
        const Pose &secondPlacement) override {
        Result result;
        result.initialGuess = relativeGuess(first.pose, second.pose);
        const int window = settings.icpLoopClosureNeighborhood;
        // The reading is placed at secondPlacement rather than second.pose, so the returned pose
        // is relative to that placement, while initialGuess still uses second.pose. Four-DoF is
        // never requested here.
        const PointSet reference = neighbourhoodCloud(first, first.pose, map, window);
        const PointSet reading = trailCloud(second, secondPlacement, window, &map);
        Eigen::Matrix4f transform;
        if (registerClouds(reference, reading, settings.icpLoopClosureMinOverlap,
                settings.icpLoopClosureMinEigenvalueRatio, false, "refineLoopClosureTransform", transform)) {
            result.success = true;
            result.pose = relativeResult(first.pose, transform, secondPlacement);
        }
        return result;
    }

    Result proximityDetection(const Map &map, const KeyFrame *&candidate, const KeyFrame &current) override {
        Result result;
        // This is a rate limit. For example, with a retry of 5 s, a last success at 100 s and a
        // current time of 103 s, 5 > 3 and the call returns early, leaving candidate untouched.
        // lastProximitySuccess starts at 0, so early times can also be blocked.
        if (static_cast<double>(settings.icpProximityRetrySeconds) > current.time - lastProximitySuccess) {
            return result;
        }
        candidate = nullptr;
        excluded.clear();
        // The current key frame and up to icpProximityExcludeRecent predecessors, followed through
        // previous pointers, are kept out of the search. For example, 3 excludes four ids.
        excluded.push_back(current.id);
        const KeyFrame *walk = current.previous;
        for (int i = 0; walk && i < settings.icpProximityExcludeRecent; ++i, walk = walk->previous) {
            excluded.push_back(walk->id);
        }
        candidateIds.clear();
        // Every other key frame in the map becomes a candidate; the exclusion lookup is a linear
        // scan per key frame.
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            if (std::find(excluded.begin(), excluded.end(), keyFrame.id) == excluded.end()) {
                candidateIds.push_back(keyFrame.id);
            }
        }
        // Without a point cloud the search is skipped and candidate stays null.
        if (!current.pointCloud) return result;
        candidate = mapSearch.nearestKeyFrame(map, candidateIds, current, settings.icpProximityMaxDistance);
        if (!candidate) return result;

        result.initialGuess = relativeGuess(candidate->pose, current.pose);
        const int window = settings.icpProximityNeighborhood;
        const PointSet reference = neighbourhoodCloud(*candidate, candidate->pose, map, window);
        const PointSet reading = trailCloud(current, current.pose, window, &map);
        Eigen::Matrix4f transform;
        if (registerClouds(reference, reading, settings.icpProximityMinOverlap, settings.icpProximityMinEigenvalueRatio,
                false, "proximityDetection", transform)) {
            result.success = true;
            result.pose = relativeResult(candidate->pose, transform, current.pose);
            // Only an accepted registration restarts the retry interval.
            lastProximitySuccess = current.time;
        }
        return result;
    }

private:
    // Returns null when the map has no (earlier, later) link, which ends the walks in walkBack and
    // neighbourhoodCloud.
    static const OdometryLink *findLink(const Map &map, int earlier, int later) {
        return map.hasOdometryLink(earlier, later) ? &map.odometryLink(earlier, later) : nullptr;
    }

    // Both the point-to-plane minimiser and the normal-angle outlier filter read normals.
    bool normalsNeeded() const { return settings.icpPointToPlane || settings.icpMaxCorrespondenceAngle > 0; }

    PointSet subsample(const PointSet &points) const {
        // A cell size under kMinOctreeCell disables subsampling; an empty set is returned as it
        // is.
        if (settings.icpOctreeCellSize < kMinOctreeCell || points.empty()) return points;
        return registration::octreeSubsample(points, settings.icpOctreeCellSize);
    }

    PointSet prepareCloud(const util::PointCloud &cloud) const {
        // A normal list that does not match the points counts as none.
        const bool hasNormals = cloud.normals.size() == cloud.points.size();
        // Throws only when normals are disabled in the settings, absent from the cloud, and
        // required by the minimiser or the angle filter. If normals are enabled but missing, they
        // are estimated below.
        if (!settings.pointCloudNormalsEnabled && !hasNormals) {
            if (settings.icpPointToPlane) {
                throw std::invalid_argument("Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
            }
            if (settings.icpMaxCorrespondenceAngle > 0) {
                throw std::invalid_argument(
                    "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
            }
        }
        if (!normalsNeeded()) return subsample(registration::makePointSet(cloud.points, nullptr));
        // Subsampling comes first, so that normals are estimated on fewer points. The sensor is
        // taken at the cloud's origin, so the normals are turned towards it. Points whose estimate
        // found too few neighbours carry a zero normal and are removed.
        if (!hasNormals) {
            PointSet points = subsample(registration::makePointSet(cloud.points, nullptr));
            points = registration::addObservationDirections(points, Eigen::Vector3f::Zero());
            points = registration::estimateNormals(points, settings.icpNormalNeighbors, settings.icpNormalMaxDistance);
            points = registration::orientNormalsTowardsSensor(points);
            registration::removePointsWithoutNormals(points);
            return points;
        }
        return subsample(registration::makePointSet(cloud.points, &cloud.normals));
    }

    PointSet keyFrameCloud(const KeyFrame &keyFrame, const Pose &pose) {
        // A key frame without a cloud yields an empty set, which callers skip or later reject
        // through icpMinPoints.
        if (!keyFrame.pointCloud) return {};
        PointSet points;
        // Cached sets are prepared in the key frame's own frame, before any pose is applied, so
        // one entry serves every placement.
        if (settings.icpCache) {
            auto found = cache.find(keyFrame.id);
            if (found == cache.end()) {
                found = cache.emplace(keyFrame.id, prepareCloud(*keyFrame.pointCloud)).first;
                points = found->second;
                // std::map iterates from the lowest id, so the lowest id is evicted, possibly the
                // entry just added. `points` was copied first and stays valid. An icpCacheSize of
                // 0 means no limit.
                if (settings.icpCacheSize != 0 && cache.size() > settings.icpCacheSize) cache.erase(cache.begin());
            } else {
                points = found->second;
            }
        } else {
            points = prepareCloud(*keyFrame.pointCloud);
        }
        // An identity pose, within 1e-12, skips the transform; trailCloud and neighbourhoodCloud
        // rely on this when they pass Pose().
        if (Pose::toMatrix(pose).isIdentity(1e-12)) return points;
        // A pose that cannot be applied gives an empty set rather than an unmoved one.
        if (!applyTransformation(points, pose)) return {};
        return points;
    }

    static void appendCloud(PointSet &target, const PointSet &other) {
        if (!other.empty()) registration::appendPointSet(target, other);
    }

    // The key frame's set and up to n - 1 predecessors along the odometry links, in the key
    // frame's frame, then moved by the placement. `map` may be null when n <= 1.
    PointSet trailCloud(const KeyFrame &keyFrame, const Pose &placement, int n, const Map *map) {
        // The trail is gathered in the key frame's own frame. The merged set is subsampled again
        // to thin the overlap between neighbouring clouds, and only then moved by the placement.
        PointSet points = keyFrameCloud(keyFrame, Pose());
        if (n > 1) {
            walkBack(points, keyFrame, n - 1, *map);
            points = subsample(points);
        }
        if (!points.empty()) applyTransformation(points, placement);
        return points;
    }

    PointSet neighbourhoodCloud(const KeyFrame &keyFrame, const Pose &placement, const Map &map, int n) {
        PointSet points = keyFrameCloud(keyFrame, Pose());
        if (n > 1) {
            // half = (n + 1) / 2 key frames are taken on each side. For example, n = 5 gives half
            // = 3, so up to 3 predecessors and 3 followers, seven clouds in all.
            const int half = (n + 1) / 2;
            walkBack(points, keyFrame, half, map);
            Pose accumulated;
            for (const KeyFrame *follower : mapSearch.keyFramesAfter(map, keyFrame.id, half)) {
                if (!follower->previous) break;
                const OdometryLink *link = findLink(map, follower->previous->id, follower->id);
                if (!link) break;
                // Composing the inverse of each successive link's relative pose places each
                // follower's cloud in the centre key frame's frame. The loop stops at the first
                // follower without a predecessor or link.
                accumulated = Pose::compose(accumulated, Pose::inverse(link->relativePose()));
                appendCloud(points, keyFrameCloud(*follower, accumulated));
            }
            points = subsample(points);
        }
        if (!points.empty()) applyTransformation(points, placement);
        return points;
    }

    // accumulated composes the links' relative poses step by step backwards, so each predecessor's
    // cloud lands in the starting key frame's frame. A missing predecessor or link stops the walk
    // early, so fewer than `count` clouds may be added.
    void walkBack(PointSet &points, const KeyFrame &keyFrame, int count, const Map &map) {
        Pose accumulated;
        const KeyFrame *from = &keyFrame;
        for (int i = 0; i < count; ++i) {
            const KeyFrame *predecessor = from->previous;
            if (!predecessor) break;
            const OdometryLink *link = findLink(map, predecessor->id, from->id);
            if (!link) break;
            accumulated = Pose::compose(accumulated, link->relativePose());
            appendCloud(points, keyFrameCloud(*predecessor, accumulated));
            from = predecessor;
        }
    }

    // Moves a copy of the reading and matches the smaller set into the larger one. For example,
    // 600 inliers among 800 moved points gives 0.75. Because trimming keeps
    // floor(trimmedRatio·count) matches, the ratio never exceeds trimmedRatio when that is below
    // 1. The match also rebuilds the chain's matcher index on the larger set.
    float overlapRatio(const PointSet &reference, const PointSet &reading, const Eigen::Matrix4f &transform) {
        if (reference.empty() || reading.empty()) return 0;
        PointSet moved = reading;
        if (!applyMatrix(moved, transform)) return 0;
        const bool movedIsSmaller = moved.size() < reference.size();
        const PointSet &smaller = movedIsSmaller ? moved : reference;
        const PointSet &larger = movedIsSmaller ? reference : moved;
        chain.matchAndWeigh(smaller, larger, matches);
        return static_cast<float>(matches.inlierCount()) / static_cast<float>(smaller.size());
    }

    bool registerClouds(const PointSet &reference, const PointSet &reading, float minOverlap, float minEigenvalueRatio,
        bool fourDof, const char *name, Eigen::Matrix4f &transform) {
        // A four-DoF request without a four-DoF minimiser warns and falls back to six DoF.
        if (fourDof && !fourDofMinimizer) {
            util::warn("4 DoF is not available for point to point point ICP, using 6DoF.");
        }
        chain.setMinimizer(fourDof && fourDofMinimizer ? fourDofMinimizer : sixDofMinimizer);
        const auto minPoints = static_cast<Eigen::Index>(settings.icpMinPoints);
        // The minimiser is chosen before this size check, so a rejected call still leaves it
        // switched.
        if (reference.size() < minPoints || reading.size() < minPoints) return false;
        try {
            transform = chain.run(reading, reference);
        } catch (const registration::ConvergenceError &) {
            return false;
        } catch (const registration::TransformationError &error) {
            util::warn("ICP %s failed. PM::ICP invalid transformation: %s", name, error.what());
            return false;
        }
        // A failed transform inside overlapRatio gives 0, which fails any positive minOverlap.
        if (minOverlap > overlapRatio(reference, reading, transform)) return false;
        // This is the bottom-right 3×3 block of the covariance from the minimiser's last step. For
        // example, eigenvalues 0.01, 0.5 and 1 give a ratio of 0.01, which a minEigenvalueRatio of
        // 0.05 rejects.
        const Eigen::Matrix3d translation = chain.minimizer().covariance().bottomRightCorner<3, 3>();
        const Eigen::Vector3d values = Eigen::EigenSolver<Eigen::Matrix3d>(translation, false).eigenvalues().real();
        // A ratio that is not a number passes.
        return !(minEigenvalueRatio > values.minCoeff() / values.maxCoeff());
    }

    const Settings &settings;
    MapSearch &mapSearch;
    registration::IcpChain chain;
    // Ordered by key-frame id, which sets the eviction order in keyFrameCloud.
    std::map<int, PointSet> cache;
    std::shared_ptr<registration::ErrorMinimizer> fourDofMinimizer;
    std::shared_ptr<registration::ErrorMinimizer> sixDofMinimizer;
    // Reused by every overlapRatio call.
    registration::Matches matches;
    // The key-frame time of the last accepted proximity registration.
    double lastProximitySuccess = 0;
    // This buffer and `excluded` are cleared and refilled on each proximityDetection call, keeping
    // their capacity between calls.
    std::vector<int> candidateIds;
    std::vector<int> excluded;
};

} // namespace

// Any std::invalid_argument from the constructor reaches the caller.
std::unique_ptr<ICP> ICP::create(const odometry::Parameters &parameters, MapSearch &mapSearch) {
    return std::make_unique<ICPImpl>(parameters, mapSearch);
}

bool ICP::applyTransformation(registration::PointSet &points, const Pose &pose) {
    return applyMatrix(points, poseMatrix(pose));
}

} // namespace slam
