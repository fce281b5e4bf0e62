#ifndef MURVEX_TRACKER_DESCRIPTOR_CULLING_HPP
#define MURVEX_TRACKER_DESCRIPTOR_CULLING_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "tracker/feature.hpp"
#include "tracker/node_pool.hpp"
#include "util/image_cell_grid.hpp"

namespace tracker {

// The descriptor tracker's tracks by id; nodes come from a pool so that the per-frame copies
// and insertions stop allocating.
using TrackMap = std::map<int, Feature, std::less<int>, PoolAllocator<std::pair<const int, Feature>>>;

// Fisher-Yates from the back: one 32-bit draw per swap, so a given engine state always gives
// the same order (std::shuffle leaves the draw pattern to the library).
template <class T> void shuffleWithEngine(std::vector<T> &list, std::mt19937 &engine) {
    for (std::size_t k = list.size(); k-- > 1;) {
        const std::uint32_t u = engine();
        std::swap(list[k], list[u % (k + 1)]);
    }
}

// Thins the tracks found in a frame set to a budget. Tracks seen in one camera only may take
// `share` of the budget; tracks seen in two cameras get the rest. A culled track gets status
// {PRUNED, PRUNED} and its id is appended to `removed`. Work lists persist between frames.
class TrackCuller {
public:
    // The share of the budget for single-camera tracks: 1 when the rig has no overlaps,
    // else monoTrackFraction clamped to [0, 1] (a larger share would leave the two-camera pass
    // more to cull than it holds).
    static float monoShare(int cameraOverlapMode, float monoTrackFraction);

    // Crowded cells first, youngest first within a cell. cameraCount is the number of tracked
    // frames, width x height the size of tracked frame 0; the per-(camera, cell) buckets are
    // made on the first call for cameraCount cameras. A track whose camera lies beyond them
    // throws std::out_of_range.
    void cullWithCells(TrackMap &tracks, int width, int height, std::size_t cameraCount, int frameNumber,
        int maxTracks, float share, float cellFraction, std::mt19937 &engine, std::vector<int> &removed);

    // Youngest first, by age alone.
    void cullWithoutCells(TrackMap &tracks, int frameNumber, int maxTracks, float share, std::mt19937 &engine,
        std::vector<int> &removed);

private:
    struct Entry {
        std::uint64_t age;
        std::int32_t id;
    };
    struct Ranked {
        std::uint64_t key;
        std::size_t position; // after the shuffle; makes the sort stable
        std::size_t value;
    };

    void cull(TrackMap &tracks, int id, std::vector<int> &removed);
    int cullPass(TrackMap &tracks, int count, std::mt19937 &engine, std::vector<int> &removed);

    util::ImageCellGrid grid;
    std::vector<std::vector<Entry>> buckets;
    std::vector<Ranked> bucketOrder;
    std::vector<Entry> single;
    std::vector<Entry> dual;
    std::vector<Ranked> ranked;
};

} // namespace tracker

#endif
