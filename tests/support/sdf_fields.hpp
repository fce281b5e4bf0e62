#ifndef MURVEX_TESTS_SUPPORT_SDF_FIELDS_HPP
#define MURVEX_TESTS_SUPPORT_SDF_FIELDS_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include <Eigen/Core>

#include "reconstruction/iso_octree.hpp"

namespace testsupport {

// An analytic signed-distance field (negative inside) for the iso-surface extractor. Cells
// that may hold the surface are refined to maxDepth where `fineSide` accepts the cell centre,
// elsewhere only to `coarseDepth`, so coarse and fine leaves meet along the surface.
class AnalyticSdf : public isoOctree::Octree<float>::Traverser {
public:
    using Distance = std::function<double(const Eigen::Vector3d &)>;

    AnalyticSdf(isoOctree::OctreeParameters parameters, Distance distance, int coarseDepth,
        std::function<bool(const Eigen::Vector3d &)> fineSide = {})
        : params(parameters), distance(std::move(distance)), coarseDepth(coarseDepth), fineSide(std::move(fineSide)) {}

    const isoOctree::OctreeParameters &parameters() override { return params; }

    bool shouldRefine(const isoOctree::NodeKey &node, const std::array<float, 8> &cornerValues) override {
        const double side = params.size / static_cast<double>(std::int64_t{1} << node.depth);
        float nearest = std::abs(cornerValues[0]);
        for (float v : cornerValues) nearest = std::min(nearest, std::abs(v));
        // A 1-Lipschitz field can only cross zero inside a cell near one of its corners.
        if (nearest > std::sqrt(3.0) * side) return false;
        if (node.depth < coarseDepth) return true;
        const Eigen::Vector3d centre = world(node, 0.5);
        return fineSide && fineSide(centre);
    }

    float valueAt(const std::array<float, 3> &position) override {
        ++valueCalls;
        if (recordSamples) ++samples[position];
        return static_cast<float>(distance(Eigen::Vector3d(position[0], position[1], position[2])));
    }

    int valueCalls = 0;
    bool recordSamples = false;
    // Calls per distinct position, when recorded.
    std::map<std::array<float, 3>, int> samples;

private:
    Eigen::Vector3d world(const isoOctree::NodeKey &node, double inCell) const {
        const double cell = 1.0 / static_cast<double>(std::int64_t{1} << node.depth);
        const Eigen::Vector3d unit((node.x + inCell) * cell, (node.y + inCell) * cell, (node.z + inCell) * cell);
        return (unit - Eigen::Vector3d::Constant(0.5)) * params.size +
               Eigen::Vector3d(params.center[0], params.center[1], params.center[2]);
    }

    isoOctree::OctreeParameters params;
    Distance distance;
    int coarseDepth;
    std::function<bool(const Eigen::Vector3d &)> fineSide;
};

inline AnalyticSdf::Distance sphereDistance(const Eigen::Vector3d &centre, double radius) {
    return [centre, radius](const Eigen::Vector3d &p) { return (p - centre).norm() - radius; };
}

inline AnalyticSdf::Distance boxDistance(const Eigen::Vector3d &centre, const Eigen::Vector3d &halfSides) {
    return [centre, halfSides](const Eigen::Vector3d &p) {
        const Eigen::Vector3d q = (p - centre).cwiseAbs() - halfSides;
        return q.cwiseMax(0.0).norm() + std::min(q.maxCoeff(), 0.0);
    };
}

} // namespace testsupport

#endif
