/*
 * Thins the descriptor tracker's tracks for one frame set to a budget: first the tracks seen by
 * one camera, up to their share, then those seen by two, up to what the single-camera pass left.
 * cullWithCells puts tracks into per-(camera, cell) buckets and repeatedly takes the youngest
 * track from each of the fullest buckets; cullWithoutCells ranks by age alone. Both break ties by
 * a shuffle drawn from the caller's engine, so the same engine state gives the same picks. Both
 * mark tracks through cull, which prunes both statuses and records the id.
 */
#include "tracker/descriptor_culling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/logging.hpp"

namespace tracker {
namespace {

// Orders by key, then by the position after the shuffle: the result of a stable sort of the
// shuffled list, without the stable sort's scratch buffer.
template <class T> bool keyAscending(const T &a, const T &b) {
    return a.key != b.key ? a.key < b.key : a.position < b.position;
}

// Largest key first; equal keys keep their shuffled order.
template <class T> bool keyDescending(const T &a, const T &b) {
    return a.key != b.key ? a.key > b.key : a.position < b.position;
}

// A budget near INT_MAX rounds up to 2^31 as a float, which no int holds.
int shareOfBudget(int maxTracks, float share) {
    // For example 1000 tracks at share 0.3 give 300; the int cast truncates any fraction.
    const float budget = static_cast<float>(maxTracks) * share;
    return budget < 2147483648.0f ? static_cast<int>(budget) : std::numeric_limits<int>::max();
}

} // namespace

float TrackCuller::monoShare(int cameraOverlapMode, float monoTrackFraction) {
    if (cameraOverlapMode == 1) return 1.0f;
    // Zero, negative and NaN fractions all give 0, because NaN fails the comparison.
    if (!(monoTrackFraction > 0.0f)) return 0.0f;
    return std::min(monoTrackFraction, 1.0f);
}

void TrackCuller::cull(TrackMap &tracks, int id, std::vector<int> &removed) {
    // at throws std::out_of_range for an id not in the map; both camera slots are pruned, so the
    // whole track is dropped.
    Feature &track = tracks.at(id);
    track.status[0] = Feature::PRUNED;
    track.status[1] = Feature::PRUNED;
    removed.push_back(id);
}

void TrackCuller::cullWithCells(TrackMap &tracks, int width, int height, std::size_t cameraCount, int frameNumber,
    int maxTracks, float share, float cellFraction, std::mt19937 &engine, std::vector<int> &removed) {
    grid.resize(width, height, cellFraction);
    const std::size_t cells = grid.cellCount();
    // A frame size change changes the cell count: the lists follow it (emptied below).
    if (buckets.size() != cameraCount * cells) buckets.resize(cameraCount * cells);
    // Points of other cameras are in their own pixels; keep them inside frame 0's grid.
    const float maxX = std::nextafter(static_cast<float>(width), 0.0f);
    const float maxY = std::nextafter(static_cast<float>(height), 0.0f);

    int keptSingle = 0;
    // Pass 1 gathers the tracks good in slot 0 only, pass 2 those good in both slots; each pass
    // rebuilds the buckets from scratch.
    for (int pass = 1; pass <= 2; ++pass) {
        for (auto &bucket : buckets) bucket.clear();
        int found = 0;
        for (const auto &[id, track] : tracks) {
            // Only tracks updated in this frame set that have a camera in slot 0 are counted;
            // negative ids are skipped.
            if (id < 0 || track.frameNumber < frameNumber || track.frameIndex[0] < 0) continue;
            if (!Feature::isGood(track.status[0])) continue;
            if ((pass == 2) != Feature::isGood(track.status[1])) continue;
            const float x = std::clamp(track.point[0].x, 0.0f, maxX);
            const float y = std::clamp(track.point[0].y, 0.0f, maxY);
            // std::clamp passes NaN through unchanged, so NaN coordinates are sent to position 0
            // here.
            const std::size_t cell = grid.add(std::isnan(x) ? 0.0f : x, std::isnan(y) ? 0.0f : y, 0);
            // at throws when the track's camera is at or beyond cameraCount.
            buckets.at(static_cast<std::size_t>(track.frameIndex[0]) * cells + cell).push_back({track.age, id});
            ++found;
        }

        int count;
        if (pass == 1) {
            // Single-camera tracks may keep their share; keptSingle records how many survive, for
            // pass 2.
            const int budget = shareOfBudget(maxTracks, share);
            count = found - budget;
            keptSingle = std::min(found, budget);
        } else {
            // Two-camera tracks get what the singles left: with maxTracks 100, share 0.3 and 50
            // singles, 30 singles stay and 90 two-camera tracks lose 90 - 100 + 30 = 20.
            count = found - maxTracks + keptSingle;
        }
        if (count <= 0) continue;
        // Every found track goes, so no ranking is needed.
        if (count == found) {
            for (const auto &bucket : buckets)
                for (const Entry &entry : bucket) cull(tracks, entry.id, removed);
            continue;
        }

        bucketOrder.clear();
        for (std::size_t b = 0; b < buckets.size(); ++b) bucketOrder.push_back({buckets[b].size(), 0, b});
        // Shuffling before the sort puts equally full buckets in a random order that the engine
        // state fixes.
        shuffleWithEngine(bucketOrder, engine);
        for (std::size_t k = 0; k < bucketOrder.size(); ++k) bucketOrder[k].position = k;
        std::sort(bucketOrder.begin(), bucketOrder.end(), keyDescending<Ranked>);
        for (auto &bucket : buckets) {
            if (bucket.size() < 2) continue;
            // Oldest first, so back() is the youngest track and pop_back removes it.
            std::sort(bucket.begin(), bucket.end(), [](const Entry &a, const Entry &b) { return a.age > b.age; });
        }

        int culled = 0;
        // Each round takes the youngest track from every bucket of the current largest size m.
        // Those buckets sit at the front of bucketOrder and shrink to m - 1, so the order stays
        // descending without re-sorting. Sizes 5, 3, 3 with count 4 become 4, 3, 3, then 3, 3, 3,
        // then 2, 2, 3.
        while (culled < count) {
            const std::size_t m = buckets[bucketOrder.front().value].size();
            // The largest bucket is empty, so there is nothing left to cull.
            if (m == 0) {
                util::warn("Track culling removed too much.");
                break;
            }
            for (const Ranked &ranked : bucketOrder) {
                auto &bucket = buckets[ranked.value];
                if (bucket.size() != m) break;
                cull(tracks, bucket.back().id, removed);
                bucket.pop_back();
                if (++culled == count) break;
            }
        }
        if (culled != count) util::warn("Track culling did not remove correct number of tracks.");
    }
}

void TrackCuller::cullWithoutCells(TrackMap &tracks, int frameNumber, int maxTracks, float share, std::mt19937 &engine,
    std::vector<int> &removed) {
    single.clear();
    dual.clear();
    for (const auto &[id, track] : tracks) {
        if (track.frameNumber < frameNumber || !Feature::isGood(track.status[0])) continue;
        (Feature::isGood(track.status[1]) ? dual : single).push_back({track.age, id});
    }
    const int singleCount = static_cast<int>(single.size());
    const int countSingle = singleCount - shareOfBudget(maxTracks, share);
    const int culledSingle = std::max(countSingle, 0);
    // Two-camera tracks get the budget the surviving singles leave: 50 singles with a budget of 30
    // keep 30, so 90 two-camera tracks under maxTracks 100 lose 20.
    const int countDual = static_cast<int>(dual.size()) + singleCount - maxTracks - culledSingle;

    for (auto [list, count] : {std::pair<std::vector<Entry> *, int>{&single, countSingle}, {&dual, countDual}}) {
        if (count <= 0) continue;
        shuffleWithEngine(*list, engine);
        ranked.clear();
        // The key is the age and the position is the shuffled index, so ascending order puts the
        // youngest first, with ties in shuffled order.
        for (std::size_t k = 0; k < list->size(); ++k) ranked.push_back({(*list)[k].age, k, k});
        std::sort(ranked.begin(), ranked.end(), keyAscending<Ranked>);
        // n caps the count at the list's size.
        const std::size_t n = std::min(static_cast<std::size_t>(count), ranked.size());
        for (std::size_t k = 0; k < n; ++k) cull(tracks, (*list)[ranked[k].value].id, removed);
    }
}

} // namespace tracker
