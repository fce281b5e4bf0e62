#ifndef MURVEX_TESTS_SUPPORT_SYNTHETIC_TWO_VIEW_HPP
#define MURVEX_TESTS_SUPPORT_SYNTHETIC_TWO_VIEW_HPP

// Synthetic two-view correspondences for relative-pose tests and benchmarks: a random
// relative pose, scene points in front of both cameras, their normalised image points with
// optional noise, and a known set of gross outliers (second point moved away).

#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/relative_pose.hpp"

namespace synthetic {

struct TwoViewOptions {
    int numPoints = 100;
    double outlierRatio = 0;
    // Standard deviation of the noise added to inlier second-view points (normalised units).
    double noise = 0;
    // Outlier second-view points are moved at least this far.
    double minOutlierOffset = 0.05;
    double minDepth = 2;
    double maxDepth = 10;
    // Half-width of the first camera's field of view in normalised units.
    double fieldOfView = 0.6;
    // Length of the baseline (distance between the camera centres).
    double baseline = 1;
};

struct TwoViewProblem {
    // X in the first camera is rotation·(X − position) in the second.
    Eigen::Matrix3d rotation;
    Eigen::Vector3d position;
    std::vector<theia::FeatureCorrespondence> correspondences;
    // Ascending indices of the correspondences that are not outliers.
    std::vector<int> inliers;

    // [t]×·R with t = −R·position, which maps (x1, 1) to the epipolar line of x2.
    Eigen::Matrix3d essential() const {
        const Eigen::Vector3d t = -rotation * position;
        Eigen::Matrix3d cross;
        cross << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
        return cross * rotation;
    }
};

inline TwoViewProblem makeTwoViewProblem(const TwoViewOptions &options, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_real_distribution<double> depth(options.minDepth, options.maxDepth);
    std::normal_distribution<double> normal;

    TwoViewProblem problem;
    // A moderate rotation (up to about 30°) so that the views share the scene.
    const Eigen::Vector3d angleAxis = Eigen::Vector3d(unit(engine), unit(engine), unit(engine)) * 0.3;
    problem.rotation = Eigen::AngleAxisd(angleAxis.norm(), angleAxis.normalized()).toRotationMatrix();
    problem.position = Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized() * options.baseline;

    const int numOutliers = static_cast<int>(options.numPoints * options.outlierRatio);
    std::vector<bool> outlier(static_cast<std::size_t>(options.numPoints), false);
    for (int i = 0; i < numOutliers; ++i)
        outlier[static_cast<std::size_t>(i)] = true;
    std::shuffle(outlier.begin(), outlier.end(), engine);

    for (int i = 0; i < options.numPoints;) {
        const Eigen::Vector2d image(unit(engine) * options.fieldOfView, unit(engine) * options.fieldOfView);
        const Eigen::Vector3d X = Eigen::Vector3d(image.x(), image.y(), 1.0) * depth(engine);
        const Eigen::Vector3d Y = problem.rotation * (X - problem.position);
        if (Y.z() < 0.5) continue;
        theia::FeatureCorrespondence correspondence;
        correspondence.feature1 = image;
        correspondence.feature2 = Y.head<2>() / Y.z();
        if (outlier[static_cast<std::size_t>(i)]) {
            Eigen::Vector2d offset(unit(engine), unit(engine));
            offset = offset.normalized() * (options.minOutlierOffset + 0.5 * (1 + unit(engine)));
            correspondence.feature2 += offset;
        } else {
            if (options.noise > 0)
                correspondence.feature2 += options.noise * Eigen::Vector2d(normal(engine), normal(engine));
            problem.inliers.push_back(i);
        }
        problem.correspondences.push_back(correspondence);
        ++i;
    }
    return problem;
}

} // namespace synthetic

#endif
