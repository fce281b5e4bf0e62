#ifndef MURVEX_SLAM_REGISTRATION_ICP_HPP
#define MURVEX_SLAM_REGISTRATION_ICP_HPP

#include <memory>

#include "slam/map/records.hpp"
#include "slam/registration/point_set.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class MapSearch;

// Registers the point clouds of key frames against each other and turns an accepted
// registration into a relative pose. In each operation the first key frame's cloud is the
// reference and the second one's the reading; the registration finds T (map frame) moving the
// reading onto the reference, and `pose` = inverse(first placement) · T · second placement.
// Only the SLAM worker thread calls an instance.
class ICP {
public:
    struct Result {
        bool success = false;
        Pose pose;                 // the second key frame in the first one's frame; valid on success
        Uncertainty uncertainty{}; // the odometry link's block (refineVioTransform) or the caller's
        Pose initialGuess;         // the relative pose before registration
        std::shared_ptr<registration::PointSet> referenceDebug; // left empty
        std::shared_ptr<registration::PointSet> readingDebug;   // left empty
    };

    // The parameters and the search must outlive the object; the registration chain is fixed
    // from the settings in force now. Throws std::invalid_argument for an unsupported setting.
    static std::unique_ptr<ICP> create(const odometry::Parameters &parameters, MapSearch &mapSearch);
    virtual ~ICP() = default;

    // Each key frame's own cloud at its map pose.
    virtual Result compute(const KeyFrame &first, const KeyFrame &second, const Uncertainty &uncertainty,
        float minOverlap, float minEigenvalueRatio, bool fourDof) = 0;
    // The previous key frame's trail against the current cloud; fails without a run when the
    // map has no odometry link (previous, current).
    virtual Result refineVioTransform(const Map &map, const KeyFrame &previous, const KeyFrame &current) = 0;
    virtual Result refineLoopClosureTransform(const Map &map, const KeyFrame &first, const KeyFrame &second,
        const Pose &secondPlacement) = 0;
    // Looks for an older key frame near `current` and registers the two neighbourhoods; sets
    // `candidate` (null when none) unless the retry interval since the last success has not passed.
    virtual Result proximityDetection(const Map &map, const KeyFrame *&candidate, const KeyFrame &current) = 0;

    // Moves the set by the pose; a matrix that is not rigid is orthogonalised with a warning.
    // False, with the set unchanged and a warning, when it cannot be applied.
    static bool applyTransformation(registration::PointSet &points, const Pose &pose);
};

} // namespace slam

#endif
