#ifndef MURVEX_TRACKER_STEREO_UPRIGHT_2P_HPP
#define MURVEX_TRACKER_STEREO_UPRIGHT_2P_HPP

// Joint outlier test of stereo tracks with gravity-aligned predictions: points triangulated
// from the previous stereo observations and the current rays of the first camera are both
// rotated into vertical axes by rotations predicted from the filter, leaving a rotation
// about z and a translation, which two correspondences determine.

#include <array>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/estimator.hpp"
#include "estimation/ransac_parameters.hpp"
#include "estimation/sample_consensus.hpp"
#include "parameters/parameters.hpp"
#include "tracker/ransac_result.hpp"

namespace tracker {

class Frame;

struct UprightCorrespondence {
    Eigen::Vector3d point = Eigen::Vector3d::Zero(); // A · previous stereo point
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();   // B · current unit ray
    Eigen::Vector2d observation = Eigen::Vector2d::Zero(); // current ray's x / z, y / z (unrotated)
};

// Maps a rotated previous point into the rotated current camera: R(rotation) · p + translation.
// The default translation is NaN, so a consensus run that accepts no candidate scores no
// inliers for it.
struct UprightPose {
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
};

class UprightEstimator final : public theia::Estimator<UprightCorrespondence, UprightPose> {
public:
    // backRotation: B⁻¹, which takes rotated current-camera points back to the camera.
    explicit UprightEstimator(const Eigen::Matrix3d &backRotation = Eigen::Matrix3d::Identity())
        : backRotation(backRotation) {}

    double sampleSize() const override { return 2; }
    // Every solution of the two-point solver; false when there is none.
    bool estimateModel(const std::vector<UprightCorrespondence> &data, std::vector<UprightPose> *models) const override;
    // Squared distance in normalised coordinates of the current camera (the threshold is a
    // squared distance too).
    double error(const UprightCorrespondence &datum, const UprightPose &pose) const override {
        const Eigen::Vector3d P = backRotation * (pose.rotation * datum.point + pose.translation);
        const double dx = P.x() / P.z() - datum.observation.x();
        const double dy = P.y() / P.z() - datum.observation.y();
        return dx * dx + dy * dy;
    }
    void residuals(const std::vector<UprightCorrespondence> &data, const UprightPose &pose,
        std::vector<double> *residuals) const override {
        residuals->resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            (*residuals)[i] = UprightEstimator::error(data[i], pose);
    }

    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    Eigen::Matrix3d backRotation;
};

// The consensus variant the type code selects (1 PROSAC, 3 exhaustive, otherwise RANSAC),
// initialised; a failed initialisation is reported on standard output. Keeps references to
// both arguments.
std::unique_ptr<theia::SampleConsensusEstimator<UprightEstimator>> buildUprightRansac(
    theia::RansacType type, const theia::RansacParameters &parameters, const UprightEstimator &estimator);

class StereoUpright2p {
public:
    virtual ~StereoUpright2p();

    // previousFrames / currentFrames: frames (a, b) of the camera pair; points: slot 0 (camera
    // a) and slot 1 (camera b), previous and current, in candidate order; upright: two
    // column-major 4x4 matrices whose rotations take the previous (A) and the current (B)
    // camera axes into vertical world axes. `inliers` holds one false flag per candidate.
    // True with result kind STEREO_UPRIGHT, its inlier count and the candidates' flags set;
    // false, touching neither, with fewer than two usable correspondences or a failed run.
    virtual bool estimate(const std::vector<Frame *> &previousFrames, const std::vector<Frame *> &currentFrames,
        const std::array<CandidatePoints, 2> &points, const double *upright, RansacResult &result,
        std::vector<bool> &inliers) = 0;

    // Reseeds the calling thread's theia generator with ransacSeed.
    static std::unique_ptr<StereoUpright2p> build(const odometry::Parameters::TrackerGroup &parameters);
};

} // namespace tracker

#endif
