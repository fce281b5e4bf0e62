#ifndef MURVEX_SLAM_OPTIMIZATION_MAP_OPTIMIZER_HPP
#define MURVEX_SLAM_OPTIMIZATION_MAP_OPTIMIZER_HPP

#include <functional>
#include <memory>

#include <Eigen/Core>

#include "slam/map/records.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct MapSlice;

// Builds one least-squares problem from a map, or from the part of it that a slice names, and
// solves it in place: key-frame poses, map points, camera extrinsics and (optionally) intrinsics
// are the map's own arrays. The check operations then report which measurements of that last
// problem no longer fit. The map's records must stay in place between optimize and the checks.
// One thread uses an optimiser; the solver runs on that thread.
class MapOptimizer {
public:
    static constexpr int kImproved = 0;
    static constexpr int kNotImproved = 1;
    static constexpr int kFailed = 2; // callers do not write results back

    using ReprojectionCheck = std::function<void(int keyFrameId, int mapPointId, int cameraId, bool outlier)>;
    using OdometryLinkCheck = std::function<void(int previousKeyFrameId, int keyFrameId, bool valid)>;
    using LandmarkCheck = std::function<void(int keyFrameId, int landmarkId, bool outlier)>;

    // Backend 0 is the configured one; 1 is the only one built. Other values throw
    // std::invalid_argument ("built without support N").
    static std::unique_ptr<MapOptimizer> create(const odometry::Parameters &parameters, int backend);
    virtual ~MapOptimizer() = default;

    // A null slice or one without items means the whole map (keeping a given slice's fixed set).
    // An item listed twice takes part once; cameras the slice leaves out stay as they are.
    // Throws std::invalid_argument ("unsupported N") for a prior of a kind other than 1 or 2,
    // and std::out_of_range for ids the map does not hold.
    virtual int optimize(Map &map, const MapSlice *slice) = 0;

    // Reprojection residuals whose observation still exists: outlier when 2·cost / d exceeds the
    // squared outlier threshold, d = 3 for stereo observations, else 2.
    virtual void checkReprojectionErrors(const Map &map, const ReprojectionCheck &report) = 0;
    // Every odometry-link residual: valid when 2·cost is within the link threshold.
    virtual void checkOdometryLinks(const Map &map, const OdometryLinkCheck &report) = 0;
    // Landmark observations that still exist: outlier when a corner's cost exceeds the squared
    // outlier threshold.
    virtual void checkLandmarkErrors(const Map &map, const LandmarkCheck &report) = 0;

    // Builds the problem without solving and returns its cost; see ProblemAdapter::evaluateSolution.
    virtual double evaluate(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
        Eigen::MatrixXd *information, Eigen::VectorXd *negativeGradient) = 0;

    virtual int backend() const = 0;

    // What the last optimize did, for logs and measurements.
    struct SolveStatistics {
        int iterations = 0;
        double initialCost = 0;
        double finalCost = 0;
    };
    virtual SolveStatistics lastSolve() const = 0;
};

// Square-root information U (UᵀU = A; upper-triangular unless the position block is singular)
// of a relative or absolute pose from its
// uncertainty: values 0-8 an orientation covariance block, 9-17 a position covariance block
// (both 3x3, column-major). A = blockdiag(P⁺ / a², I / (n b²)) with P⁺ the pseudo-inverse of the
// position block and n the Frobenius norm of the orientation block; zero covariance gives zero
// information. Residual order: position, then orientation.
Eigen::Matrix<float, 6, 6> poseInformation(const Uncertainty &uncertainty, float a, float b);

// The rotation taking the bearing of the normalized point onto the optical axis (identity within
// 0.001 rad) and the weight 1 / max(a, b).
void bearingTangentBasis(const Eigen::Vector2f &point, double a, double b, Eigen::Matrix3f &rotation, float &weight);

} // namespace slam

#endif
