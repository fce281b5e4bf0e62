/*
 * Builds an adaptive octree over coloured surface samples, fuses a truncated signed-distance field
 * into it and answers the queries of an iso-surface extractor and of mesh colouring. build fits a
 * cube around the samples and sorts them by Morton key, so each cell's samples form one contiguous
 * run. It then splits cells by sample count, adds neighbour cells in balance and fuses every
 * sample into the deepest node containing it. Nodes live in one vector reached through a table of
 * (key, depth) ids, and a corner table keeps, for each cell corner, the deepest depth of a node
 * touching it. buildNodeViews must run after build and before keyFramesAroundCorner, which indexes
 * its per-node lists.
 */
#include "reconstruction/fusion_octree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "parameters/parameters.hpp"
#include "reconstruction/morton.hpp"
#include "util/logging.hpp"

namespace reconstruction {
namespace {

// Keys are Morton codes of full-resolution coordinates: a depth-d cell keeps its index in the top
// bits of each coordinate, shifted left by kFusionKeyDepth - d, so one key works at every depth.
constexpr int kFusionKeyDepth = FusionOctree::kKeyDepth;
// Splitting stops where the extractor's corner keys stop being distinct.
constexpr int kFusionSplitDepth = std::min(kFusionKeyDepth, isoOctree::kMaxSupportedDepth);

// Keeps the Morton bits of the depth-d cell index.
std::uint64_t depthMask(int depth) {
    // Each level below depth drops three Morton bits, one per axis; at depth kFusionKeyDepth
    // nothing is dropped.
    const int dropped = 3 * (kFusionKeyDepth - depth);
    return ~std::uint64_t{0} << dropped;
}

// (key, depth) as one word: the cell index bits below a marker bit that encodes the depth.
std::uint64_t nodeId(std::uint64_t key, int depth) {
    // The marker bit sits above the 3 * depth index bits, so equal indices at different depths
    // give different ids: index 5 is 5 | 64 = 69 at depth 1 and 5 | 512 = 517 at depth 2.
    return (key >> (3 * (kFusionKeyDepth - depth))) | std::uint64_t{1} << (3 * (depth + 1));
}

// Black marks a sample without colour, so colour averages skip it.
bool isBlack(const Eigen::Vector3f &c) { return c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f; }

// Maps [0, 1] to a byte by flooring: 0.5 gives 127; negatives and NaN give 0 and values of 1 or
// more give 255.
std::uint8_t toByte(float c) {
    const float v = std::floor(c * 255.0f);
    if (!(v > 0.0f)) return 0;
    return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

// The Chebyshev distance, used below for tent weights that reach zero one cell (or half a cell)
// away.
float largestAxisDistance(const Eigen::Vector3f &a, const Eigen::Vector3f &b) {
    return (a - b).cwiseAbs().maxCoeff();
}

} // namespace

// maxDepth starts at 1 and is reset by each build.
FusionOctree::FusionOctree(const odometry::Parameters &parameters) : parameters_(parameters) {
    octreeParameters.maxDepth = 1;
}

// Positions outside the cube clamp to its faces, so every point falls in some cell.
Eigen::Vector3d FusionOctree::unitCoordinates(const Eigen::Vector3f &p) const {
    Eigen::Vector3d u = (p.cast<double>() - (center.array() - side / 2).matrix()) / side;
    return u.cwiseMax(0.0).cwiseMin(1.0);
}

std::uint64_t FusionOctree::cellKey(const Eigen::Vector3f &p, int depth) const {
    const Eigen::Vector3d u = unitCoordinates(p);
    const double cells = std::ldexp(1.0, depth);
    std::array<std::uint32_t, 3> c{};
    for (int axis = 0; axis < 3; ++axis) {
        // The clamp puts u = 1 into the last cell: at depth 2 there are 4 cells, u = 0.6 gives
        // cell 2 and u = 1 gives cell 3, not 4.
        const double v = std::min(std::floor(cells * u[axis]), cells - 1);
        c[axis] = static_cast<std::uint32_t>(v) << (kFusionKeyDepth - depth);
    }
    return mortonEncode(c);
}

// Unlike cellKey this rounds and does not clamp, so the index ranges over 0..cells, including
// corners on the far faces: at depth 2, u = 0.6 gives corner 2 and u = 0.9 gives corner 4.
std::uint64_t FusionOctree::nearestCornerKey(const Eigen::Vector3f &p, int depth) const {
    const Eigen::Vector3d u = unitCoordinates(p);
    const double cells = std::ldexp(1.0, depth);
    std::array<std::uint32_t, 3> c{};
    for (int axis = 0; axis < 3; ++axis) {
        c[axis] = static_cast<std::uint32_t>(std::floor(cells * u[axis] + 0.5)) << (kFusionKeyDepth - depth);
    }
    return mortonEncode(c);
}

// offset 0.5 gives the cell centre, 0 its lowest corner.
Eigen::Vector3f FusionOctree::keyPosition(std::uint64_t key, int depth, double offset) const {
    const auto c = mortonDecode(key);
    const double cell = cellSize(depth);
    Eigen::Vector3f p;
    for (int axis = 0; axis < 3; ++axis) {
        const double index = static_cast<double>(c[axis] >> (kFusionKeyDepth - depth));
        p[axis] = static_cast<float>(center[axis] - side / 2 + cell * (index + offset));
    }
    return p;
}

double FusionOctree::cellSize(int depth) const { return side / std::ldexp(1.0, depth); }

const FusionOctree::Node *FusionOctree::findNode(std::uint64_t key, int depth) const {
    const auto found = nodeTable.find(nodeId(key, depth));
    return found == nodeTable.end() ? nullptr : &nodes[found->second];
}

FusionOctree::Node *FusionOctree::findNode(std::uint64_t key, int depth) {
    const auto found = nodeTable.find(nodeId(key, depth));
    return found == nodeTable.end() ? nullptr : &nodes[found->second];
}

// Walks from maxDepth up to the root and returns the index into nodes of the deepest node
// containing the full-depth key, or -1 when none exists.
int FusionOctree::deepestNode(std::uint64_t key20) const {
    for (int depth = octreeParameters.maxDepth; depth >= 0; --depth) {
        const auto found = nodeTable.find(nodeId(key20 & depthMask(depth), depth));
        if (found != nodeTable.end()) return static_cast<int>(found->second);
    }
    return -1;
}

int FusionOctree::deepestDepthAt(const Eigen::Vector3f &p) const {
    const int index = deepestNode(cellKey(p, kFusionKeyDepth));
    return index < 0 ? -1 : nodes[index].depth;
}

bool FusionOctree::hasPlaneAt(const Eigen::Vector3f &p) const {
    const int index = deepestNode(cellKey(p, kFusionKeyDepth));
    return index >= 0 && !nodes[index].noPlane;
}

std::uint32_t FusionOctree::makeNode(std::uint64_t key, int depth) {
    // The new node's index is reserved as nodes.size() before the push; computeStatistics makes no
    // nodes, so the index stays right. A repeated (key, depth) returns the existing node
    // unchanged.
    const auto inserted = nodeTable.try_emplace(nodeId(key, depth), static_cast<std::uint32_t>(nodes.size()));
    if (!inserted.second) return inserted.first->second;
    Node node;
    node.key = key;
    node.depth = depth;
    computeStatistics(node);
    nodes.push_back(node);
    return inserted.first->second;
}

void FusionOctree::computeStatistics(Node &node) {
    const std::uint64_t mask = depthMask(node.depth);
    // sortedKeys is sorted by full key, and masking keeps only the cell prefix, so the cell's
    // samples are one run found by two binary searches.
    const auto first = std::lower_bound(sortedKeys.begin(), sortedKeys.end(), node.key,
        [mask](std::uint64_t k, std::uint64_t target) { return (k & mask) < target; });
    const auto last = std::upper_bound(first, sortedKeys.end(), node.key,
        [mask](std::uint64_t target, std::uint64_t k) { return target < (k & mask); });
    node.begin = static_cast<std::uint32_t>(first - sortedKeys.begin());
    node.end = static_cast<std::uint32_t>(last - sortedKeys.begin());

    const auto c = mortonDecode(node.key);
    const std::uint32_t step = std::uint32_t{1} << (kFusionKeyDepth - node.depth);
    // Records each of the cell's eight corners with the deepest depth of any node touching it;
    // valueAt and the corner queries look that depth up.
    for (int corner = 0; corner < 8; ++corner) {
        const std::uint64_t cornerKey = mortonEncode(
            {c[0] + (corner & 1) * step, c[1] + (corner >> 1 & 1) * step, c[2] + (corner >> 2 & 1) * step});
        const auto inserted = cornerTable.try_emplace(cornerKey, node.depth);
        if (!inserted.second) inserted.first->second = std::max(inserted.first->second, node.depth);
    }

    node.position = keyPosition(node.key, node.depth, 0.5);
    const std::uint32_t n = node.end - node.begin;
    // An empty cell keeps its centre and black colour and starts with half its cell size as value.
    if (n == 0) {
        node.color = {0, 0, 0};
        node.value = static_cast<float>(cellSize(node.depth) / 2);
        return;
    }
    Eigen::Vector3f positionSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
    int colorCount = 0;
    for (std::uint32_t i = node.begin; i < node.end; ++i) {
        const FusionSample &s = sampleList[sortedSamples[i]];
        positionSum += s.position;
        normalSum += s.normal;
        if (!isBlack(s.color)) {
            colorSum += s.color;
            ++colorCount;
        }
    }
    // Only cells with more than reconstructionMinPlaneSamples samples get a plane: the mean
    // position and the normalised normal sum; the others keep noPlane.
    if (n > parameters_.slam.reconstructionMinPlaneSamples) {
        node.position = positionSum / static_cast<float>(n);
        const float length = normalSum.norm();
        node.normal = length > 0.0f ? Eigen::Vector3f(normalSum / length) : normalSum;
        node.noPlane = false;
    }
    // With no coloured sample colorCount is 0 and the max keeps the division defined, giving
    // black.
    const Eigen::Vector3f mean = colorSum / static_cast<float>(std::max(colorCount, 1));
    node.color = {toByte(mean[0]), toByte(mean[1]), toByte(mean[2])};
}

void FusionOctree::refine(std::uint64_t key, int depth) {
    const std::uint32_t index = makeNode(key, depth);
    const std::uint32_t n = nodes[index].end - nodes[index].begin;
    const auto &slam = parameters_.slam;
    const double halfCell = side / std::ldexp(1.0, depth) / 2;
    // Splits only while half the cell is at least the voxel size, below the split depth, and with
    // more than the plane minimum and at least the leaf maximum of samples. Every child of a split
    // node is made, even empty ones.
    const bool split = halfCell >= static_cast<double>(slam.reconstructionVoxelSize) && depth < kFusionSplitDepth &&
                       n > slam.reconstructionMinPlaneSamples && n >= slam.reconstructionMaxLeafSamples;
    if (!split) return;
    nodes[index].refined = true;
    const auto c = mortonDecode(key);
    const std::uint32_t step = std::uint32_t{1} << (kFusionKeyDepth - depth - 1);
    for (int child = 0; child < 8; ++child) {
        refine(mortonEncode({c[0] + (child & 1) * step, c[1] + (child >> 1 & 1) * step,
                   c[2] + (child >> 2 & 1) * step}),
            depth + 1);
    }
}

void FusionOctree::balance() {
    for (int pass = 0; pass < 2; ++pass) {
        // Nodes made during a pass are appended past count, so the loop skips them and the next
        // pass visits them.
        const std::size_t count = nodes.size();
        for (std::size_t i = 0; i < count; ++i) {
            const int depth = nodes[i].depth;
            const auto c = mortonDecode(nodes[i].key);
            const int shift = kFusionKeyDepth - depth;
            const std::int64_t cells = std::int64_t{1} << depth;
            for (int dz = -1; dz <= 1; ++dz) {
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (dx == 0 && dy == 0 && dz == 0) continue;
                        const std::int64_t x = (c[0] >> shift) + dx;
                        const std::int64_t y = (c[1] >> shift) + dy;
                        const std::int64_t z = (c[2] >> shift) + dz;
                        if (x < 0 || y < 0 || z < 0 || x >= cells || y >= cells || z >= cells) continue;
                        const std::uint64_t key = mortonEncode({static_cast<std::uint32_t>(x << shift),
                            static_cast<std::uint32_t>(y << shift), static_cast<std::uint32_t>(z << shift)});
                        if (findNode(key, depth)) continue;
                        makeNode(key, depth);
                        // A missing neighbour needs a chain of refined ancestors; this walks up,
                        // making and marking each missing ancestor, and stops after marking the
                        // first one that already existed.
                        for (int up = depth - 1; up >= 0; --up) {
                            const std::uint64_t parentKey = key & depthMask(up);
                            if (Node *parent = findNode(parentKey, up)) {
                                parent->refined = true;
                                break;
                            }
                            nodes[makeNode(parentKey, up)].refined = true;
                        }
                    }
                }
            }
        }
    }
    // Gives every refined node all eight children, as shouldRefine will make the extractor ask for
    // them. nodes.size() is reread, so children made here are visited too; they are not refined
    // and add nothing.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i].refined) continue;
        const int depth = nodes[i].depth;
        const auto c = mortonDecode(nodes[i].key);
        const std::uint32_t step = std::uint32_t{1} << (kFusionKeyDepth - depth - 1);
        for (int child = 0; child < 8; ++child) {
            makeNode(mortonEncode({c[0] + (child & 1) * step, c[1] + (child >> 1 & 1) * step,
                         c[2] + (child >> 2 & 1) * step}),
                depth + 1);
        }
    }
}

void FusionOctree::addSignedDistance(const Eigen::Vector3f &q, float value, float weight) {
    const int index = deepestNode(cellKey(q, kFusionKeyDepth));
    if (index < 0) return;
    Node &node = nodes[index];
    const float band = static_cast<float>(cellSize(node.depth)) * parameters_.slam.reconstructionBandWidth;
    // The value is clamped to the band around the node's cell size, keeping its sign, then folded
    // into the running weighted mean: weight 2 and value 0.1 with value 0.4, weight 1 and band 0.3
    // give (0.3 + 0.2) / 3 = 0.167.
    const float clamped = std::copysign(std::min(std::abs(value), band), value);
    node.value = (clamped * weight + node.weight * node.value) / (node.weight + weight);
    node.weight += weight;
    node.observed = true;
}

void FusionOctree::addSampleField(const FusionSample &sample) {
    const auto &slam = parameters_.slam;
    // Nearer samples weigh more: a sample 2 units from the camera adds weight 0.5.
    const float weight = 1.0f / sample.distance;
    addSignedDistance(sample.position, 0.0f, weight);
    const int index = deepestNode(cellKey(sample.position, kFusionKeyDepth));
    // A sample whose deepest node is the root adds only its surface value.
    if (index < 0 || nodes[index].depth == 0) return;

    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Squaring packs the offsets towards the surface: with 4 samples, i = 2 gives 0.25 of the
    // range.
    auto fraction = [&](unsigned i, unsigned count) {
        const double f = slam.reconstructionRandomSamples ? uniform(generator) : static_cast<double>(i) / count;
        return static_cast<float>(f * f);
    };
    const unsigned freeCount = slam.reconstructionFreeSpaceSamples;
    for (unsigned i = 1; i <= freeCount; ++i) {
        // Free-space points run back along the view direction, up to (1 - margin) of the camera
        // distance, with positive values equal to their offset; their weights share the sample's
        // weight.
        const float u = (1.0f - slam.reconstructionFreeSpaceMargin) * sample.distance * fraction(i, freeCount);
        addSignedDistance(sample.position - u * sample.viewDirection, u, weight / freeCount);
    }
    const float band = static_cast<float>(cellSize(nodes[index].depth)) * slam.reconstructionBandWidth;
    const unsigned behindCount = slam.reconstructionBehindSamples;
    for (unsigned i = 1; i <= behindCount; ++i) {
        const float u = band * fraction(i, behindCount);
        // Points along the normal, at most one band deep, get the negative of their offset.
        addSignedDistance(sample.position + u * sample.normal, -u, weight / behindCount);
    }
}

void FusionOctree::build() {
    if (!sampleList.empty()) {
        Eigen::Vector3f low = sampleList.front().position;
        Eigen::Vector3f high = low;
        for (const FusionSample &s : sampleList) {
            low = low.cwiseMin(s.position);
            high = high.cwiseMax(s.position);
        }
        sampleCenter = ((low + high) / 2).cast<double>();
        // The small addition keeps side positive when every sample sits at one point. With no
        // samples the previous cube is kept.
        sampleSide = static_cast<double>((high - low).maxCoeff()) + 1e-6;
    }
    center = sampleCenter;
    side = sampleSide;

    sortScratch.clear();
    for (std::size_t i = 0; i < sampleList.size(); ++i) {
        sortScratch.emplace_back(cellKey(sampleList[i].position, kFusionKeyDepth), static_cast<std::uint32_t>(i));
    }
    // Sorting (key, index) pairs orders samples by Morton key, which makes every cell's samples
    // contiguous, as computeStatistics requires.
    std::sort(sortScratch.begin(), sortScratch.end());
    sortedKeys.clear();
    sortedSamples.clear();
    for (const auto &entry : sortScratch) {
        sortedKeys.push_back(entry.first);
        sortedSamples.push_back(entry.second);
    }

    nodes.clear();
    nodeTable.clear();
    cornerTable.clear();
    // deepestNode is not used while refining; maxDepth is set from the refined nodes before
    // balance and fuse, which look nodes up through it.
    octreeParameters.maxDepth = 1;
    refine(0, 0);
    for (const Node &node : nodes) octreeParameters.maxDepth = std::max(octreeParameters.maxDepth, node.depth);
    balance();

    // Fusion runs after balance, so samples land in the final deepest nodes.
    fuse(sampleList);

    for (int axis = 0; axis < 3; ++axis) octreeParameters.center[axis] = static_cast<float>(center[axis]);
    octreeParameters.size = static_cast<float>(side);
}

void FusionOctree::fuse(const std::vector<FusionSample> &samples) {
    for (const FusionSample &s : samples) addSampleField(s);
}

// Converts the extractor's cell indices to a full-depth key and answers with the node's refined
// flag.
bool FusionOctree::shouldRefine(const isoOctree::NodeKey &node, const std::array<float, 8> &) {
    const int shift = kFusionKeyDepth - node.depth;
    const std::uint64_t key = mortonEncode({static_cast<std::uint32_t>(node.x << shift),
        static_cast<std::uint32_t>(node.y << shift), static_cast<std::uint32_t>(node.z << shift)});
    const Node *found = findNode(key, node.depth);
    if (!found) {
        util::warn("should not happen");
        return false;
    }
    return found->refined;
}

template <typename Visit>
void FusionOctree::forCellsAroundCorner(std::uint64_t cornerKey, int depth, Visit visit) const {
    const auto c = mortonDecode(cornerKey);
    const int shift = kFusionKeyDepth - depth;
    const std::int64_t cells = std::int64_t{1} << depth;
    for (int k = 0; k < 8; ++k) {
        std::array<std::uint32_t, 3> cell{};
        bool inside = true;
        for (int axis = 0; axis < 3; ++axis) {
            const std::int64_t index = static_cast<std::int64_t>(c[axis] >> shift) - (k >> axis & 1);
            inside = inside && index >= 0 && index < cells;
            cell[axis] = static_cast<std::uint32_t>(std::max<std::int64_t>(index, 0) << shift);
        }
        if (!inside) continue;
        if (const Node *node = findNode(mortonEncode(cell), depth)) visit(*node);
    }
}

// With at least two plane cells around the corner, returns their planes' signed distances to the
// corner, averaged by sample count; positive means the corner lies against the normal. Otherwise
// it uses the fused values of observed nodes.
float FusionOctree::cornerValue(std::uint64_t key, int depth) const {
    const Eigen::Vector3f corner = keyPosition(key, depth, 0.0);
    float valueSum = 0.0f;
    float weightSum = 0.0f;
    float planeSum = 0.0f;
    float countSum = 0.0f;
    int planes = 0;
    bool observed = false;
    forCellsAroundCorner(key, depth, [&](const Node &node) {
        // A node no sample reached holds only its start value: it knows nothing of the field.
        if (node.observed) {
            valueSum += node.value;
            weightSum += node.weight;
            observed = true;
        }
        if (node.noPlane) return;
        const float n = static_cast<float>(node.end - node.begin);
        planeSum += -(corner - node.position).dot(node.normal) * n;
        countSum += n;
        ++planes;
    });
    if (planes >= 2) return planeSum / countSum;
    // Where nothing was observed the start values of the nodes would make a second, phantom
    // surface behind every observed one: leave the surface out there.
    if (!observed) return std::numeric_limits<float>::quiet_NaN();
    return valueSum / weightSum;
}

// Corner keys are full-resolution, so the corner of a shallower cell has the same key when rounded
// at maxDepth; the corner table then supplies the depth to evaluate at.
float FusionOctree::valueAt(const std::array<float, 3> &position) {
    // The extractor asks only at corners of its tree, none deeper than maxDepth: rounding there
    // is immune to the single-precision error of far-off world positions.
    const std::uint64_t key =
        nearestCornerKey(Eigen::Vector3f(position[0], position[1], position[2]), octreeParameters.maxDepth);
    const auto found = cornerTable.find(key);
    if (found == cornerTable.end()) {
        util::warn("should not happen (vertex not found)");
        return 1.0f;
    }
    return cornerValue(key, found->second);
}

// For each node, the sorted distinct non-zero key-frame ids of its samples, in the same order as
// nodes.
void FusionOctree::buildNodeViews() {
    nodeViews.resize(nodes.size());
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        std::vector<std::int32_t> &ids = nodeViews[index];
        ids.clear();
        for (std::uint32_t i = nodes[index].begin; i < nodes[index].end; ++i) {
            const std::int32_t id = sampleList[sortedSamples[i]].keyFrameId;
            // Neighbouring samples mostly share their key frame.
            if (id != 0 && (ids.empty() || ids.back() != id)) ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
}

// Appends without clearing, so ids may repeat across cells. Returns false when no node at depth or
// deeper touches the corner.
bool FusionOctree::keyFramesAroundCorner(const Eigen::Vector3f &p, int depth, std::vector<std::int32_t> &ids) const {
    const std::uint64_t cornerKey = nearestCornerKey(p, depth);
    const auto found = cornerTable.find(cornerKey);
    if (found == cornerTable.end() || found->second < depth) return false;
    forCellsAroundCorner(cornerKey, depth, [&](const Node &node) {
        const auto &views = nodeViews[static_cast<std::size_t>(&node - nodes.data())];
        ids.insert(ids.end(), views.begin(), views.end());
    });
    return true;
}

// From the deepest depth upwards, averages the planes of cells around the nearest corner, weighted
// by a tent of one cell on the distance to each cell centre times the sample count; the first
// depth with weight wins. The normal is negated.
bool FusionOctree::localPlane(const Eigen::Vector3f &q, Eigen::Vector3f &normal, Eigen::Vector3f &point) const {
    for (int depth = octreeParameters.maxDepth; depth >= 0; --depth) {
        const std::uint64_t cornerKey = nearestCornerKey(q, depth);
        const auto found = cornerTable.find(cornerKey);
        if (found == cornerTable.end() || found->second < depth) continue;
        const float cell = static_cast<float>(cellSize(depth));
        Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
        Eigen::Vector3f positionSum = Eigen::Vector3f::Zero();
        float weightSum = 0.0f;
        forCellsAroundCorner(cornerKey, depth, [&](const Node &node) {
            if (node.noPlane) return;
            float w = 1.0f - largestAxisDistance(q, keyPosition(node.key, depth, 0.5)) / cell;
            if (w <= 0.0f) return;
            w *= static_cast<float>(node.end - node.begin);
            normalSum -= w * node.normal;
            positionSum += w * node.position;
            weightSum += w;
        });
        if (weightSum > 0.0f) {
            const float length = normalSum.norm();
            normal = length > 0.0f ? Eigen::Vector3f(normalSum / length) : normalSum;
            point = positionSum / weightSum;
            return true;
        }
    }
    return false;
}

float FusionOctree::vertexColor(const Eigen::Vector3f &v, std::array<std::uint8_t, 3> &rgb) const {
    const float voxel = parameters_.slam.reconstructionVoxelSize;
    for (int depth = octreeParameters.maxDepth; depth >= 0; --depth) {
        const std::uint64_t cornerKey = nearestCornerKey(v, depth);
        const auto found = cornerTable.find(cornerKey);
        if (found == cornerTable.end() || found->second < depth) continue;
        const float cell = static_cast<float>(cellSize(depth));
        Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
        float weightSum = 0.0f;
        forCellsAroundCorner(cornerKey, depth, [&](const Node &node) {
            // When cells are under twice the voxel size, raw sample colours are blended with a
            // half-cell tent and 1 / distance; otherwise node colours with a one-cell tent times
            // the fused weight.
            if (voxel > cell / 2) {
                for (std::uint32_t i = node.begin; i < node.end; ++i) {
                    const FusionSample &s = sampleList[sortedSamples[i]];
                    if (isBlack(s.color)) continue;
                    float w = 1.0f - largestAxisDistance(v, s.position) / (cell / 2);
                    if (w <= 0.0f) continue;
                    w /= s.distance;
                    colorSum += w * s.color;
                    weightSum += w;
                }
                return;
            }
            if (node.color[0] == 0 && node.color[1] == 0 && node.color[2] == 0) return;
            float w = 1.0f - largestAxisDistance(v, keyPosition(node.key, depth, 0.5)) / cell;
            if (w <= 0.0f) return;
            w *= node.weight;
            colorSum += w * Eigen::Vector3f(node.color[0], node.color[1], node.color[2]) / 255.0f;
            weightSum += w;
        });
        if (weightSum > 0.0f) {
            const Eigen::Vector3f mean = colorSum / weightSum;
            rgb = {toByte(mean[0]), toByte(mean[1]), toByte(mean[2])};
            // The returned weight grows as cells get finer: voxel 0.02 and cell 0.08 give 0.625,
            // capped at 1.
            return std::min(1.0f, 2.5f * voxel / cell);
        }
    }
    // Nothing coloured around v at any depth: black with weight 0.
    rgb = {0, 0, 0};
    return 0.0f;
}

} // namespace reconstruction
