/*
 * Gathers candidate key-frame views for each mesh triangle, then rescores them in assignViews
 * using the mesh connectivity. Vertex neighbourhoods are rebuilt from the triangles. For each key
 * frame, the vertices of its triangles are weighted by breadth-first rings, first from the border
 * of its coverage and then from the triangles where it is the best view. Each view's score is
 * multiplied by the mean weight of its triangle's three vertices. limitKeyFrames then drops whole
 * key frames that are the best view of the fewest triangles.
 */
#include "reconstruction/uv_mapper.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace reconstruction {
namespace {

using VertexSet = absl::flat_hash_set<std::uint32_t>;

// Only the low 32 bits of a vertex index are kept as its key.
std::uint32_t uvVertex(std::int64_t index) { return static_cast<std::uint32_t>(index & 0xffffffff); }

bool byScoreDescending(const FaceView &a, const FaceView &b) { return a.score > b.score; }

class UVMapperImpl final : public UVMapper {
public:
    void clear() override {
        viewsByTriangle.clear();
        trianglesByKeyFrame.clear();
    }

    void addView(int triangle, const FaceView &view) override { viewsByTriangle[triangle].push_back(view); }

    void getViews(int triangle, std::vector<FaceView> &views) const override {
        views.clear();
        const auto it = viewsByTriangle.find(triangle);
        if (it != viewsByTriangle.end()) views = it->second;
    }

    void assignViews(const isoOctree::IsoSurface &surface) override {
        trianglesByKeyFrame.clear();
        neighbours.clear();
        covered.clear();
        frontier.clear();
        nextFrontier.clear();
        weights.clear();
        for (const auto &t : surface.triangles) {
            for (int i = 0; i < 3; ++i) {
                // Each vertex's set holds every vertex of every triangle it belongs to, itself
                // included.
                VertexSet &set = neighbours[uvVertex(t[i])];
                for (int j = 0; j < 3; ++j) set.insert(uvVertex(t[j]));
            }
        }
        for (const auto &entry : viewsByTriangle) {
            for (const FaceView &view : entry.second) trianglesByKeyFrame[view.keyFrameId].insert(entry.first);
        }

        // Fade towards the border of each key frame's coverage: rings 0..4 weigh 0, 0.2 .. 0.8.
        for (const auto &entry : trianglesByKeyFrame) {
            collectCovered(surface, entry.second);
            frontier.clear();
            // Border vertices are covered vertices with at least one neighbour outside the
            // coverage. A key frame covering a closed surface has none, and all its weights stay
            // 1.
            for (const std::uint32_t v : covered) {
                for (const std::uint32_t n : neighbours.at(v)) {
                    if (!covered.contains(n)) {
                        frontier.insert(v);
                        break;
                    }
                }
            }
            // Example: a triangle with vertices in rings 0, 1 and 2 keeps (0 + 0.2 + 0.4) / 3 =
            // 0.2 of its score.
            walkRings(4, [](int ring) { return static_cast<float>(ring) / 5.0f; }, 1.0f);
            applyWeights(surface, entry.first, entry.second);
        }
        // Sorting here puts the best view after fading at the front of each triangle's list, which
        // the second pass reads.
        for (auto &entry : viewsByTriangle) sortViews(entry.second);

        // Confine each key frame to where it is the best view plus one ring.
        for (const auto &entry : trianglesByKeyFrame) {
            collectCovered(surface, entry.second);
            frontier.clear();
            for (const int triangle : entry.second) {
                const auto &views = viewsByTriangle.at(triangle);
                if (views.empty() || views.front().keyFrameId != entry.first) continue;
                for (const std::int64_t v : surface.triangles[triangle]) frontier.insert(uvVertex(v));
            }
            // Weights are 1 on vertices of winning triangles, 0.5 one ring out and 0 beyond. So a
            // triangle with two vertices in ring 1 and one further out keeps a third of its score.
            walkRings(1, [](int ring) { return 1.0f - 0.5f * static_cast<float>(ring); }, 0.0f);
            applyWeights(surface, entry.first, entry.second);
        }
        for (auto &entry : viewsByTriangle) {
            auto &views = entry.second;
            sortViews(views);
            // Written so that NaN scores go too.
            while (!views.empty() && !(views.back().score > 0.0f)) views.pop_back();
        }
    }

    void limitKeyFrames(int budget, std::vector<int> &removedIds) override {
        removedIds.clear();
        // Each round removes one key frame: the one that is the best view of the fewest triangles.
        // Ties go to the lowest id, because the map is ordered and only a strictly smaller count
        // replaces the choice.
        while (!trianglesByKeyFrame.empty() && static_cast<int>(trianglesByKeyFrame.size()) > budget) {
            int chosen = 0;
            std::size_t fewest = 0;
            bool first = true;
            for (const auto &entry : trianglesByKeyFrame) {
                std::size_t count = 0;
                for (const int triangle : entry.second) {
                    const auto &views = viewsByTriangle.at(triangle);
                    if (!views.empty() && views.front().keyFrameId == entry.first) ++count;
                }
                if (first || count < fewest) {
                    chosen = entry.first;
                    fewest = count;
                    first = false;
                }
            }
            // If that choice is the lowest or the highest id, the whole loop ends, even with more
            // than `budget` key frames left.
            if (chosen == trianglesByKeyFrame.begin()->first || chosen == trianglesByKeyFrame.rbegin()->first) break;
            for (const int triangle : trianglesByKeyFrame[chosen]) {
                auto &views = viewsByTriangle.at(triangle);
                // remove_if keeps the remaining views in their existing order.
                views.erase(std::remove_if(views.begin(), views.end(),
                                [chosen](const FaceView &view) { return view.keyFrameId == chosen; }),
                    views.end());
            }
            trianglesByKeyFrame.erase(chosen);
            removedIds.push_back(chosen);
        }
    }

private:
    static void sortViews(std::vector<FaceView> &views) { std::sort(views.begin(), views.end(), byScoreDescending); }

    void collectCovered(const isoOctree::IsoSurface &surface, const absl::flat_hash_set<int> &triangles) {
        covered.clear();
        for (const int triangle : triangles) {
            for (const std::int64_t v : surface.triangles[triangle]) covered.insert(uvVertex(v));
        }
    }

    // Breadth-first from the frontier through covered vertices; ring r gets weight(r) for r up
    // to lastRing, covered vertices not reached get `rest`.
    template <typename Weight> void walkRings(int lastRing, Weight weight, float rest) {
        weights.clear();
        // Weights for a ring are set before it expands, so each vertex keeps the first ring that
        // reaches it; expansion never leaves the covered vertices.
        for (int ring = 0; !frontier.empty() && ring <= lastRing; ++ring) {
            for (const std::uint32_t v : frontier) weights[v] = weight(ring);
            nextFrontier.clear();
            for (const std::uint32_t v : frontier) {
                for (const std::uint32_t n : neighbours.at(v)) {
                    if (!weights.contains(n) && !frontier.contains(n) && covered.contains(n)) nextFrontier.insert(n);
                }
            }
            frontier.swap(nextFrontier);
        }
        // try_emplace keeps the ring weights and gives `rest` only to covered vertices no ring
        // reached.
        for (const std::uint32_t v : covered) weights.try_emplace(v, rest);
    }

    void applyWeights(const isoOctree::IsoSurface &surface, int keyFrameId, const absl::flat_hash_set<int> &triangles) {
        for (const int triangle : triangles) {
            const auto &t = surface.triangles[triangle];
            double mean = 0.0;
            // Every vertex of these triangles is in `covered`, so `weights` has an entry for each.
            for (const std::int64_t v : t) mean += static_cast<double>(weights.at(uvVertex(v))) / 3.0;
            for (FaceView &view : viewsByTriangle.at(triangle)) {
                if (view.keyFrameId == keyFrameId) view.score = static_cast<float>(view.score * mean);
            }
        }
    }

    absl::flat_hash_map<int, std::vector<FaceView>> viewsByTriangle;
    // Ordered by id, so limitKeyFrames can find the lowest and the highest key frame.
    std::map<int, absl::flat_hash_set<int>> trianglesByKeyFrame;
    // Scratch state of assignViews, rebuilt on each call; clear leaves it as it is.
    absl::flat_hash_map<std::uint32_t, VertexSet> neighbours;
    absl::flat_hash_map<std::uint32_t, float> weights;
    VertexSet covered;
    VertexSet frontier;
    VertexSet nextFrontier;
};

} // namespace

UVMapper::~UVMapper() = default;

std::unique_ptr<UVMapper> UVMapper::create() { return std::make_unique<UVMapperImpl>(); }

} // namespace reconstruction
