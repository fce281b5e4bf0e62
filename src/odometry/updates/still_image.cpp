/*
 * Keeps per-camera maps from track id to bearing and compares two sets of them to decide whether
 * the image has stopped moving. Bearings are appended with their insertion order. finish sorts
 * them by id and keeps the newest per id, after which find binary-searches. isImageStill walks
 * each frame's current entries, looks up the same id in the reference, and counts matches and
 * nearly unchanged rays.
 */
#include "odometry/updates/still_image.hpp"

#include <algorithm>
#include <cmath>

#include "parameters/parameters.hpp"

namespace odometry {

void BearingMap::clear() { entries.clear(); }

void BearingMap::add(std::int32_t trackId, const Eigen::Vector3f &bearing) {
    // The insertion index breaks ties, so the latest add for an id sorts last.
    entries.push_back({trackId, static_cast<std::uint32_t>(entries.size()), bearing});
}

void BearingMap::finish() {
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.trackId != b.trackId ? a.trackId < b.trackId : a.order < b.order;
    });
    // Keep the last entry of each id.
    auto out = entries.begin();
    // An entry is kept only when the next one has a different id, so each run of equal ids keeps
    // its last entry.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const auto next = it + 1;
        if (next != entries.end() && next->trackId == it->trackId) continue;
        *out++ = *it;
    }
    entries.erase(out, entries.end());
}

const Eigen::Vector3f *BearingMap::find(std::int32_t trackId) const {
    // The binary search relies on the order set by finish.
    const auto it = std::lower_bound(entries.begin(), entries.end(), trackId,
        [](const Entry &e, std::int32_t id) { return e.trackId < id; });
    return it != entries.end() && it->trackId == trackId ? &it->bearing : nullptr;
}

bool isImageStill(const std::vector<BearingMap> &reference, const std::vector<BearingMap> &current,
    const Parameters &parameters) {
    if (reference.empty()) return false;
    // For unit rays, a turn of at most the angle means a dot product of at least its cosine; 2
    // degrees gives about 0.99939.
    const float minDot = std::cos(static_cast<float>(parameters.odometry.stillImageMaxAngle * M_PI / 180.0));
    int matched = 0;
    int still = 0;
    // Frames are paired by index; extra maps in the longer list are ignored.
    const std::size_t frames = std::min(reference.size(), current.size());
    for (std::size_t k = 0; k < frames; ++k) {
        for (const BearingMap::Entry &c : current[k]) {
            const Eigen::Vector3f *r = reference[k].find(c.trackId);
            if (!r) continue;
            ++matched;
            const Eigen::Vector3f &b = c.bearing;
            const float dot = (r->z() * b.z() + r->y() * b.y()) + r->x() * b.x();
            if (dot >= minDot) ++still;
        }
    }
    if (matched == 0) return false;
    // In single precision on purpose: at the defaults 200 * 0.15f is slightly above 30, so
    // 31 matches are needed.
    const float needed = static_cast<float>(parameters.tracker.maxTracks) * parameters.odometry.stillImageMinTrackFraction;
    // Too few matches fail before the still fraction is considered.
    if (needed > static_cast<float>(matched)) return false;
    // For example, 36 still out of 40 matches gives 0.9.
    return static_cast<float>(still) / static_cast<float>(matched) >= parameters.odometry.stillImageMinStillFraction;
}

} // namespace odometry
