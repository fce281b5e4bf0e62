#ifndef MURVEX_TESTS_SUPPORT_SYNTHETIC_PNP_HPP
#define MURVEX_TESTS_SUPPORT_SYNTHETIC_PNP_HPP

// Synthetic 2-D/3-D matches for absolute-pose tests and benchmarks: a random camera pose,
// world points in front of it, projections with optional noise, and a known set of gross
// outliers.

#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/absolute_pose.hpp"

namespace synthetic {

struct PnpOptions {
    int numPoints = 200;
    double outlierRatio = 0.3;
    // Standard deviation of the noise added to inlier image points (normalised units).
    double noise = 0;
    // Outlier image points are moved at least this far from their true projection.
    double minOutlierOffset = 0.05;
    double minDepth = 2;
    double maxDepth = 10;
    // Half-width of the field of view in normalised units.
    double fieldOfView = 0.6;
};

struct PnpProblem {
    theia::CalibratedAbsolutePose pose;
    std::vector<theia::FeatureCorrespondence2D3D> matches;
    // Ascending indices of the matches that are not outliers.
    std::vector<int> inliers;
};

inline Eigen::Matrix3d randomRotation(std::mt19937 &engine) {
    std::normal_distribution<double> normal;
    Eigen::Quaterniond q(normal(engine), normal(engine), normal(engine), normal(engine));
    return q.normalized().toRotationMatrix();
}

inline PnpProblem makePnpProblem(const PnpOptions &options, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_real_distribution<double> depth(options.minDepth, options.maxDepth);
    std::normal_distribution<double> noise(0, options.noise > 0 ? options.noise : 1);

    PnpProblem problem;
    problem.pose.rotation = randomRotation(engine);
    problem.pose.position = Eigen::Vector3d(unit(engine), unit(engine), unit(engine)) * 5;
    const int numOutliers = static_cast<int>(options.numPoints * options.outlierRatio);
    std::vector<bool> outlier(static_cast<std::size_t>(options.numPoints), false);
    for (int i = 0; i < numOutliers; ++i)
        outlier[static_cast<std::size_t>(i)] = true;
    std::shuffle(outlier.begin(), outlier.end(), engine);

    for (int i = 0; i < options.numPoints; ++i) {
        const Eigen::Vector2d image(unit(engine) * options.fieldOfView, unit(engine) * options.fieldOfView);
        const Eigen::Vector3d cameraPoint = Eigen::Vector3d(image.x(), image.y(), 1.0) * depth(engine);
        theia::FeatureCorrespondence2D3D match;
        match.worldPoint = problem.pose.rotation.transpose() * cameraPoint + problem.pose.position;
        match.feature = image;
        if (outlier[static_cast<std::size_t>(i)]) {
            Eigen::Vector2d offset(unit(engine), unit(engine));
            offset = offset.normalized() * (options.minOutlierOffset + 0.5 * (1 + unit(engine)));
            match.feature += offset;
        } else {
            if (options.noise > 0) match.feature += Eigen::Vector2d(noise(engine), noise(engine));
            problem.inliers.push_back(i);
        }
        problem.matches.push_back(match);
    }
    return problem;
}

} // namespace synthetic

#endif
