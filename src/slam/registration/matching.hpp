#ifndef MURVEX_SLAM_REGISTRATION_MATCHING_HPP
#define MURVEX_SLAM_REGISTRATION_MATCHING_HPP

#include <cstdint>
#include <vector>

#include "slam/registration/kd_tree.hpp"
#include "slam/registration/point_set.hpp"

namespace registration {

// For each reading point its nearest reference point and a weight in [0, 1]; a point without a
// reference point within the matcher's distance has weight 0 and an infinite distance.
struct Matches {
    std::vector<std::uint32_t> ids;
    std::vector<float> squaredDistances;
    std::vector<float> weights;

    std::size_t size() const { return ids.size(); }
    std::size_t inlierCount() const;
};

// Nearest-neighbour matcher (one neighbour) over a reference set.
class Matcher {
public:
    explicit Matcher(float maxDistance) : maxDistance(maxDistance) {}
    void init(const PointSet &reference);
    // Weights are 1 for matched points and 0 for the others.
    void match(const PointSet &reading, Matches &matches) const;

private:
    float maxDistance;
    KdTree tree;
};

// The outlier filters; their weights multiply.
struct OutlierFilterOptions {
    // Trimmed distance: only the closest ratio of the reading's points keep their weight.
    float trimmedRatio = 0.85f;
    // Surface-normal angle (radians): matches whose normals differ more lose their weight; <= 0 off.
    // The angle ignores the normals' signs.
    float maxNormalAngle = 0;
};

// Throws std::invalid_argument when the angle filter is on and a set has no normals.
void weighMatches(const PointSet &reading, const PointSet &reference, const OutlierFilterOptions &options,
    Matches &matches);

} // namespace registration

#endif
