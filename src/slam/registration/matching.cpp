/*
 * Pairs each reading point with its nearest reference point within a fixed distance, then weighs
 * the pairs. Matcher::init indexes the reference positions, and match fills ids, squared distances
 * and weights, with weight 1 for each point found within range. weighMatches then zeroes weights,
 * first by distance rank to keep the trimmed ratio, then by the angle between the paired normals.
 * A nonzero weight marks an inlier for inlierCount.
 */
#include "slam/registration/matching.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace registration {

std::size_t Matches::inlierCount() const {
    return static_cast<std::size_t>(std::count_if(weights.begin(), weights.end(), [](float w) { return w != 0; }));
}

void Matcher::init(const PointSet &reference) { tree.build(reference.features); }

void Matcher::match(const PointSet &reading, Matches &matches) const {
    const auto count = static_cast<std::size_t>(reading.size());
    // Unmatched points keep id 0, infinite distance and weight 0; their id is meaningless because
    // the weight is 0.
    matches.ids.assign(count, 0);
    matches.squaredDistances.assign(count, std::numeric_limits<float>::infinity());
    matches.weights.assign(count, 0.0f);
    const float maxSquared = maxDistance * maxDistance;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t id;
        float squared;
        const Eigen::Vector3f p = reading.features.col(static_cast<Eigen::Index>(i)).head<3>();
        if (tree.nearest(p, 1, maxSquared, &id, &squared) == 1) {
            matches.ids[i] = id;
            matches.squaredDistances[i] = squared;
            matches.weights[i] = 1;
        }
    }
}

void weighMatches(const PointSet &reading, const PointSet &reference, const OutlierFilterOptions &options,
    Matches &matches) {
    const std::size_t count = matches.size();
    // Rank-based so that ties (identical clouds) still keep exactly the ratio.
    const auto keep = static_cast<std::size_t>(std::floor(static_cast<double>(options.trimmedRatio) * count));
    if (keep < count) {
        std::vector<std::uint32_t> order(count);
        std::iota(order.begin(), order.end(), 0u);
        const auto closer = [&](std::uint32_t a, std::uint32_t b) {
            return matches.squaredDistances[a] < matches.squaredDistances[b] ||
                   (matches.squaredDistances[a] == matches.squaredDistances[b] && a < b);
        };
        // The index tie-break gives a strict order, so exactly `keep` entries land before the
        // partition point even when all distances are equal.
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), closer);
        for (std::size_t i = keep; i < count; ++i) matches.weights[order[i]] = 0;
    }
    if (options.maxNormalAngle > 0) {
        if (!reading.hasNormals || !reference.hasNormals) {
            throw std::invalid_argument("The surface-normal outlier filter needs normals in both point sets.");
        }
        const float minCos = std::cos(options.maxNormalAngle);
        for (std::size_t i = 0; i < count; ++i) {
            // Matches already dropped by trimming are not checked.
            if (matches.weights[i] == 0) continue;
            const Eigen::Vector3f a = reading.normals.col(static_cast<Eigen::Index>(i));
            const Eigen::Vector3f b = reference.normals.col(matches.ids[i]);
            const float norms = a.norm() * b.norm();
            // The absolute dot product accepts opposite normals as aligned, and a zero-length
            // normal fails the norms > 0 test. For example, 0.5 rad needs |cos| of at least about
            // 0.878.
            if (!(norms > 0) || std::abs(a.dot(b)) < minCos * norms) matches.weights[i] = 0;
        }
    }
}

} // namespace registration
