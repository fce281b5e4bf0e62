#ifndef MURVEX_SLAM_OPTIMIZATION_RESIDUAL_BLOCKS_HPP
#define MURVEX_SLAM_OPTIMIZATION_RESIDUAL_BLOCKS_HPP

#include <functional>

#include <Eigen/Core>

#include "slam/optimization/noise_parameters.hpp"

namespace slam {

// Projection of one camera at given intrinsics: the camera model's project (camera_model.hpp)
// with `intrinsics` in place of the model's own parameters. Either Jacobian may be null; the
// intrinsics Jacobian is 2xN, column by column.
using ProjectionFunction = std::function<bool(const Eigen::Vector2d &normalized, const double *intrinsics,
    Eigen::Vector2d &pixel, Eigen::Matrix2d *jacobianNormalized, double *jacobianIntrinsics)>;

namespace optimization {

// The residual terms of the map optimiser (the problem adapter's ResidualBlock). Each record
// holds the constant data of one measurement and, last, the raw pointers to the parameter blocks
// it connects (`parameterBlocks`, in the order given per record); the problem adapter fills a
// record and creates the term with createCostFunction (cost_terms.hpp), which copies the record.
//
// Conventions shared by all records:
// - Blocks: position 3 doubles; orientation a quaternion stored x, y, z, w whose rotation turns
//   body vectors into map vectors; velocity-and-biases 9 doubles (map-frame velocity, gyroscope
//   bias, accelerometer bias); intrinsics the camera model's parameter array (3 or 4); a switch
//   weight 1 double in [0, 1]. The map's z axis points up; gravity is (0, 0, -g).
// - Stored matrices are column-major and single precision, except the inertial terms' double
//   matrices (their 2x3 gravityProjection is row-major); all arithmetic is double.
// - evaluate(parameters, residuals, jacobians): parameters[i] points to block i; residuals has
//   room for kResidualCount values and is always written; jacobians is null (residuals only) or
//   holds one entry per block, each null (not wanted) or a row-major kResidualCount x blockSize
//   matrix with respect to the raw block coordinates (all four quaternion components). Only the
//   requested blocks are written. Returns false only where a record says so.
// - Orientation errors are twice the vector part of an error quaternion.
// - kHuberLoss: the problem adds the term with the Huber loss of the noise record
//   (createHuberLoss); the other terms get no loss.
struct ResidualBlock {
    // Observation of a point, compared as a normalized image point (x/z, y/z).
    // Blocks: key-frame position, key-frame orientation, point, camera position, camera orientation.
    struct ReprojectionError {
        static constexpr int kResidualCount = 2;
        static constexpr bool kHuberLoss = true;
        Eigen::Vector2f observation = Eigen::Vector2f::Zero();
        Eigen::Matrix2f weight = Eigen::Matrix2f::Identity(); // square-root information
        double *parameterBlocks[5] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
    };

    // As ReprojectionError, compared in the camera model's coordinates at free intrinsics.
    // Blocks: the five of ReprojectionError, then the intrinsics (intrinsicCount, 3 or 4).
    // Returns false, writing nothing, when the projection fails.
    struct ReprojectionErrorWithVariableCamera {
        static constexpr int kResidualCount = 2;
        static constexpr bool kHuberLoss = true;
        Eigen::Vector2f observation = Eigen::Vector2f::Zero(); // model coordinates
        Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
        int intrinsicCount = 0;
        const ProjectionFunction *projection = nullptr; // not owned; never null in a term
        double *parameterBlocks[6] = {};

        template <int K>
        bool evaluate(const double *const *parameters, double *residuals, double **jacobians,
            const ProjectionFunction &projectionFunction) const;
    };

    // Observation with a depth: the point's offset from the observed ray (in the frame that
    // `bearingBasis` turns onto the ray) and its inverse distance along it against `inverseDepth`.
    // The camera pose is a copy taken when the record is made.
    // Blocks: key-frame position, key-frame orientation, point.
    struct ReprojectionErrorWithDepth {
        static constexpr int kResidualCount = 3;
        static constexpr bool kHuberLoss = true;
        Eigen::Matrix3f bearingBasis = Eigen::Matrix3f::Identity(); // observed bearing to (0, 0, 1)
        float inverseDepth = 0;
        Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
        Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
        Eigen::Vector4d cameraOrientation = Eigen::Vector4d(0, 0, 0, 1); // x, y, z, w
        double *parameterBlocks[3] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
    };

    // Observation with a depth at free intrinsics: model-coordinate error and inverse depth error.
    // Blocks: key-frame position, key-frame orientation, point, intrinsics (intrinsicCount).
    // Returns false, writing nothing, when the projection fails.
    struct ErrDepthAndVariableIntrinsics {
        static constexpr int kResidualCount = 3;
        static constexpr bool kHuberLoss = true;
        Eigen::Vector2f observation = Eigen::Vector2f::Zero(); // model coordinates
        float inverseDepth = 0;
        Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
        Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
        Eigen::Vector4d cameraOrientation = Eigen::Vector4d(0, 0, 0, 1);
        int intrinsicCount = 0;
        const ProjectionFunction *projection = nullptr; // not owned; never null in a term
        double *parameterBlocks[4] = {};

        template <int K> bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
    };

    // Absolute pose prior: position error in the prior's frame, then orientation error.
    // Blocks: position, orientation.
    struct PosePrior {
        static constexpr int kResidualCount = 6;
        static constexpr bool kHuberLoss = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
        Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Identity();
        double *parameterBlocks[2] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
    };

    // Relative pose: (position, orientation) is the measured pose of A in the frame of B.
    // Blocks: position A, orientation A, position B, orientation B.
    struct PoseGraphConstraint {
        static constexpr int kResidualCount = 6;
        static constexpr bool kHuberLoss = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
        Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Identity();
        double *parameterBlocks[4] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
    };

    // PoseGraphConstraint scaled by a switch weight w, plus (1 - w) switchPriorWeight.
    // Blocks: the four of PoseGraphConstraint, then the switch weight.
    struct RobustPoseGraphConstraint {
        static constexpr int kResidualCount = 7;
        static constexpr bool kHuberLoss = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
        Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Identity();
        float switchPriorWeight = 0;
        double *parameterBlocks[5] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
    };

    // The map position of a body-frame point `offset` of a pose against a measured position.
    // Blocks: position, orientation.
    struct AbsolutePositionPrior {
        static constexpr int kResidualCount = 3;
        static constexpr bool kHuberLoss = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector3f offset = Eigen::Vector3f::Zero();
        Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
        double *parameterBlocks[2] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
    };

    // The map's `up` seen in the body frame, projected on the basis (b1, b2) orthogonal to the
    // measured body-frame up direction. Blocks: orientation.
    struct GravityPrior {
        static constexpr int kResidualCount = 2;
        static constexpr bool kHuberLoss = false;
        Eigen::Matrix<float, 3, 2> basis = Eigen::Matrix<float, 3, 2>::Zero(); // columns b1, b2
        Eigen::Vector3f up = Eigen::Vector3f::UnitZ();
        Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
        double *parameterBlocks[1] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
    };

    // Rotation about the map's vertical axis since the reference `orientation`, weighted by the
    // noise record's gaugeWeight. Blocks: orientation.
    struct GaugeFixConstraint {
        static constexpr int kResidualCount = 1;
        static constexpr bool kHuberLoss = false;
        Eigen::Vector4f orientation = Eigen::Vector4f(0, 0, 0, 1);
        double *parameterBlocks[1] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians,
            const NoiseParameters &noise) const;
    };

    // One IMU sample over one interval (one Euler step), weighted by the noise record.
    // Blocks: position i, orientation i, velocity-and-biases i, the same three of state j.
    // `dt` must be non-zero.
    struct ImuFactor {
        static constexpr int kResidualCount = 15;
        static constexpr bool kHuberLoss = false;
        float dt = 0;
        Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();     // body frame
        Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero(); // specific force, body frame
        double *parameterBlocks[6] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians,
            const NoiseParameters &noise) const;
    };

    // A stored linearisation of the visual-inertial odometry between two states: r = A e + b
    // with the 26-component error e of the two states. Blocks as ImuFactor.
    struct VioFactor {
        static constexpr int kResidualCount = 26;
        static constexpr bool kHuberLoss = false;
        Eigen::Vector4d referenceRotation = Eigen::Vector4d(0, 0, 0, 1); // expected q_i^-1 q_j
        Eigen::Matrix<double, 2, 3, Eigen::RowMajor> gravityProjection = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>::Zero();
        Eigen::Matrix<double, 26, 26> errorToResidual = Eigen::Matrix<double, 26, 26>::Zero();
        Eigen::Matrix<double, 26, 1> residualOffset = Eigen::Matrix<double, 26, 1>::Zero();
        double *parameterBlocks[6] = {};

        bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
    };
};

namespace nextGen {
// Data of a stored inertial linearisation r = A e + b over the 23-component error of two states.
struct NonLinearRecoveredImuFactor {
    static constexpr int kResidualCount = 15;
    static constexpr bool kHuberLoss = false;
    static constexpr int kErrorCount = 23;
    Eigen::Vector4d referenceRotation = Eigen::Vector4d(0, 0, 0, 1); // expected q_i^-1 q_j
    Eigen::Matrix<double, 2, 3, Eigen::RowMajor> gravityProjection = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>::Zero();
    Eigen::Matrix<double, 15, 23> errorToResidual = Eigen::Matrix<double, 15, 23>::Zero();
    Eigen::Matrix<double, 15, 1> residualOffset = Eigen::Matrix<double, 15, 1>::Zero();
    float dt = 0;
};
} // namespace nextGen

// An inertial term over the data of `Factor`; only ImuBlock<nextGen::NonLinearRecoveredImuFactor>
// exists. Blocks as ResidualBlock::ImuFactor.
template <class Factor> struct ImuBlock : Factor {
    double *parameterBlocks[6] = {};

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

template <>
bool ImuBlock<nextGen::NonLinearRecoveredImuFactor>::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const;

} // namespace optimization
} // namespace slam

#endif
