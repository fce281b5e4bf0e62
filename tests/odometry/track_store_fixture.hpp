#ifndef MURVEX_TESTS_ODOMETRY_TRACK_STORE_FIXTURE_HPP
#define MURVEX_TESTS_ODOMETRY_TRACK_STORE_FIXTURE_HPP

// Small helpers to lay out track stores for the store and query tests.

#include <cstdint>
#include <vector>

#include "odometry/track_store.hpp"

namespace test_support {

// Observation of `trackId` in stored frame `frame`, seen by camera 0 (and camera 1 when stereo).
inline odometry::TrackStore::Observation &observe(
    odometry::TrackStore &store, std::int32_t frame, std::int32_t trackId, bool stereo = false) {
    odometry::TrackStore::Observation &o = store.frameAt(frame)->observations[trackId];
    o.cameraIndex = {0, stereo ? 1 : -1};
    return o;
}

// Adds frames numbered 0 .. count - 1, 0.1 s apart, each observing track `trackId`.
inline void fillObserved(odometry::TrackStore &store, std::int32_t count, std::int32_t trackId = 1) {
    for (std::int32_t n = 0; n < count; ++n) {
        store.addFrame(n, 0.1 * n);
        observe(store, 0, trackId);
    }
}

inline std::vector<std::int32_t> frameNumbers(const odometry::TrackStore &store) {
    std::vector<std::int32_t> numbers;
    for (std::size_t i = 0; i < store.frameCount(); ++i) {
        numbers.push_back(store.frameNumberAt(static_cast<std::int32_t>(i)));
    }
    return numbers;
}

} // namespace test_support

#endif
