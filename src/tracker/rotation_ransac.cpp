/*
 * Classifies one camera's track pairs by whether a single rotation explains them. Both pixel lists
 * become rays, and RANSAC over random two-pair samples keeps the rotation with the most inliers.
 * The inliers of that rotation refine it in one least-squares fit, and the refined rotation sets
 * every status. The ray and index lists are members, so successive estimate calls reuse their
 * storage, and one instance cannot serve two estimates at once.
 */
#include "tracker/rotation_ransac.hpp"

#include <cmath>
#include <cstdint>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "cameras/camera.hpp"

namespace tracker {
namespace {

class RotRansacImpl final : public RotRansac {
public:
    explicit RotRansacImpl(const odometry::Parameters::TrackerGroup &parameters)
        : cosineThreshold(rotationInlierCosine(parameters.rotationRansacThresholdDegrees)),
          iterations(parameters.rotationRansacIterations) {}

    void estimate(const std::vector<Feature::Point> &previous, const std::vector<Feature::Point> &current,
        const Camera &previousCamera, const Camera &currentCamera, std::vector<int> &statuses,
        std::size_t &inlierCount, std::mt19937 &random) override {
        // previous and current are read in parallel, so current must hold at least n points.
        const std::size_t n = previous.size();
        if (n < 2) {
            // No sample can be drawn; nothing supports a single pair.
            for (std::size_t i = 0; i < n; ++i)
                statuses.at(i) = Feature::RANSAC_OUTLIER;
            inlierCount = 0;
            return;
        }
        toRays(previous, previousCamera, previousRays);
        toRays(current, currentCamera, currentRays);

        // Seeding with the first two pairs gives the final fit a valid sample even if no iteration
        // scores a single inlier.
        bestSample = {0, 1};
        inlierCount = 0;
        // Draws that pick the same index twice still use up an iteration, so fewer than
        // `iterations` rotations may be scored.
        for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
            const std::size_t i1 = random() % n;
            const std::size_t i2 = random() % n;
            if (i1 == i2) continue;
            sample = {i1, i2};
            const Eigen::Matrix3f R = fitRotation(sample);
            const std::size_t k = countInliers(R);
            // Strictly greater keeps the earliest sample among equal scores.
            if (k > inlierCount) {
                inlierCount = k;
                bestSample = sample;
            }
            if (k == n) break;
        }

        // Each point's inlier test is done again for the best rotation because only the sample,
        // not its inlier list, was kept during the search.
        Eigen::Matrix3f R = fitRotation(bestSample);
        inliers.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (isInlier(R, i)) inliers.push_back(i);
        }
        // The refit over all inliers can move the rotation, so the count and statuses below come
        // from a fresh pass and may differ from the RANSAC best.
        if (inliers.size() >= 2) R = fitRotation(inliers);

        inlierCount = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (isInlier(R, i)) {
                statuses.at(i) = Feature::TRACKED;
                ++inlierCount;
            } else {
                statuses.at(i) = Feature::RANSAC_OUTLIER;
            }
        }
    }

private:
    // A pixel without a ray gets the zero ray: it adds nothing to a fit and is never an inlier.
    static void toRays(const std::vector<Feature::Point> &points, const Camera &camera,
        std::vector<Eigen::Vector3f> &rays) {
        rays.resize(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            Eigen::Vector3d ray;
            const bool ok = camera.pixelToRay(Eigen::Vector2d(points[i].x, points[i].y), ray);
            rays[i] = ok ? Eigen::Vector3f(ray.cast<float>()) : Eigen::Vector3f::Zero();
        }
    }

    // Kabsch: the rotation R with current ≈ R previous over the chosen pairs.
    Eigen::Matrix3f fitRotation(const std::vector<std::size_t> &indices) const {
        // H = sum of previous·currentᵀ; with H = U S Vᵀ, R = V Uᵀ maximises the summed dot
        // products of current and R·previous.
        Eigen::Matrix3f H = Eigen::Matrix3f::Zero();
        for (std::size_t i : indices)
            H += previousRays[i] * currentRays[i].transpose();
        const Eigen::JacobiSVD<Eigen::Matrix3f> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3f V = svd.matrixV();
        Eigen::Matrix3f R = V * svd.matrixU().transpose();
        // A negative determinant means the best orthogonal fit is a reflection. Flipping the
        // column of V for the smallest singular value gives the nearest proper rotation.
        if (R.determinant() < 0) {
            V.col(2) = -V.col(2);
            R = V * svd.matrixU().transpose();
        }
        return R;
    }

    bool isInlier(const Eigen::Matrix3f &R, std::size_t i) const {
        // The dot product stands in for the cosine of the angle between the rays, so larger means
        // closer. A zero ray scores 0, below any threshold under 90 degrees.
        return currentRays[i].dot(R * previousRays[i]) >= cosineThreshold;
    }

    std::size_t countInliers(const Eigen::Matrix3f &R) const {
        std::size_t k = 0;
        for (std::size_t i = 0; i < previousRays.size(); ++i)
            k += isInlier(R, i) ? 1 : 0;
        return k;
    }

    const float cosineThreshold;
    const std::int64_t iterations;
    std::vector<Eigen::Vector3f> previousRays;
    std::vector<Eigen::Vector3f> currentRays;
    std::vector<std::size_t> inliers;
    std::vector<std::size_t> sample;
    std::vector<std::size_t> bestSample;
};

} // namespace

RotRansac::~RotRansac() = default;

// Degrees go to radians in double before the float rounding. For example, 1 degree gives about
// 0.0174533 rad and a cosine of about 0.9998477.
float rotationInlierCosine(float thresholdDegrees) {
    const float angle = static_cast<float>(static_cast<double>(thresholdDegrees) * M_PI / 180.0);
    return std::cos(angle);
}

std::unique_ptr<RotRansac> RotRansac::build(const odometry::Parameters::TrackerGroup &parameters) {
    return std::make_unique<RotRansacImpl>(parameters);
}

} // namespace tracker
