/*
 * Checks a slam::Map's consistency using only its public queries. mapIsConsistent first gathers
 * the committed key frames by address and id, and treats the pending key frame as existing too. It
 * then walks every id the caller lists. For ids whose record exists, it checks that each relation
 * has a matching entry on the other side: key frame to map point, key frame to landmark, map point
 * to observers, loop closures and odometry links. For ids whose record is gone, lookups must throw
 * std::out_of_range and no relation may still name them. All problems are collected as text lines
 * and reported together in one gtest AssertionResult instead of stopping at the first.
 */
#ifndef MURVEX_TESTS_SLAM_MAP_MAP_INVARIANTS_HPP
#define MURVEX_TESTS_SLAM_MAP_MAP_INVARIANTS_HPP

// Checks, through the map's interface only, that every relation of a map has its reverse and
// that nothing refers to a record that is gone. The caller names every id it ever used, so
// that leftovers of removed records are found too.

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"

namespace test_support {

// Every id the caller ever handed to the map, by kind, removed ones included; an id listed here
// that the map never held is checked the same way as a removed one.
struct MapIds {
    std::vector<int> keyFrames, mapPoints, landmarks;
};

// A normal return gives false, and any exception other than std::out_of_range propagates to the
// caller.
inline bool throwsOutOfRange(const std::function<void()> &lookup) {
    try {
        lookup();
    } catch (const std::out_of_range &) {
        return true;
    }
    return false;
}

// Succeeds only when no problem was recorded. The cost grows with the product of the id lists,
// since each key frame id is paired with every map point and landmark id.
inline ::testing::AssertionResult mapIsConsistent(const slam::Map &map, const MapIds &ids) {
    std::ostringstream problems;
    const slam::KeyFrame *pending = map.pendingKeyFrame();
    std::set<const slam::KeyFrame *> keyFrameRecords;
    std::set<int> keyFrameIds;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
        keyFrameRecords.insert(&keyFrame);
        keyFrameIds.insert(keyFrame.id);
    }
    // The pending key frame is not in map.keyFrames(), yet relations may already name it before
    // commit, so it counts as existing.
    const auto keyFrameExists = [&](int id) { return keyFrameIds.count(id) || (pending && pending->id == id); };

    // Previous pointers point into the committed table (compared by address, never followed).
    const auto checkPrevious = [&](const slam::KeyFrame &keyFrame) {
        if (keyFrame.previous && !keyFrameRecords.count(keyFrame.previous)) {
            problems << "key frame " << keyFrame.id << " has a dangling previous pointer\n";
        }
    };
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) checkPrevious(keyFrame);
    if (pending) checkPrevious(*pending);

    // For a removed key frame, both of its lists must throw, its priors must be empty, and no pair
    // with any known map point or landmark may still report an observation.
    for (int k : ids.keyFrames) {
        const bool exists = keyFrameExists(k);
        if (!exists) {
            if (!throwsOutOfRange([&] { map.keyFrameMapPointIds(k); })) problems << "removed key frame " << k << " keeps a map-point list\n";
            if (!throwsOutOfRange([&] { map.keyFrameLandmarkIds(k); })) problems << "removed key frame " << k << " keeps a landmark list\n";
            if (!map.priors(k).empty()) problems << "removed key frame " << k << " keeps priors\n";
            for (int m : ids.mapPoints) {
                if (map.hasObservation(k, m)) problems << "observation (" << k << ", " << m << ") of a removed key frame\n";
            }
            for (int l : ids.landmarks) {
                if (map.hasLandmarkObservation(k, l)) problems << "landmark observation (" << k << ", " << l << ") of a removed key frame\n";
            }
            continue;
        }
        const std::vector<int> &mapPoints = map.keyFrameMapPointIds(k);
        // Forward direction: each listed point needs an observation record carrying that same
        // point id, and a live map point that names k among its observers.
        for (int m : mapPoints) {
            if (!map.hasObservation(k, m)) problems << "key frame " << k << " lists map point " << m << " without a record\n";
            else if (map.observation(k, m).mapPointId != m) problems << "record (" << k << ", " << m << ") has another id\n";
            if (!map.hasMapPoint(m, true)) problems << "key frame " << k << " lists missing map point " << m << "\n";
            else if (!map.observingKeyFrameSet(m).contains(k)) problems << "map point " << m << " does not list observer " << k << "\n";
        }
        // Reverse direction: scanning every known id finds records that are missing from the key
        // frame's list, which the forward pass cannot see.
        for (int m : ids.mapPoints) {
            if (map.hasObservation(k, m) && std::find(mapPoints.begin(), mapPoints.end(), m) == mapPoints.end()) {
                problems << "record (" << k << ", " << m << ") not in the key frame's list\n";
            }
        }
        const std::vector<int> &landmarks = map.keyFrameLandmarkIds(k);
        for (int l : landmarks) {
            if (!map.hasLandmarkObservation(k, l)) problems << "key frame " << k << " lists landmark " << l << " without a record\n";
            if (!map.hasLandmark(l)) problems << "key frame " << k << " lists missing landmark " << l << "\n";
        }
        for (int l : ids.landmarks) {
            if (map.hasLandmarkObservation(k, l) && std::find(landmarks.begin(), landmarks.end(), l) == landmarks.end()) {
                problems << "landmark record (" << k << ", " << l << ") not in the key frame's list\n";
            }
        }
        // Only the far end of each closure is checked, since the near end is k itself.
        for (const slam::LoopClosure &closure : map.loopClosures(k)) {
            if (!keyFrameExists(closure.keyFrameB)) problems << "loop closure " << k << " -> removed " << closure.keyFrameB << "\n";
        }
    }

    // A removed map point must throw on observer and descriptor lookups. A live one may name only
    // existing key frames that also hold a matching observation record.
    for (int m : ids.mapPoints) {
        if (!map.hasMapPoint(m, true)) {
            if (!throwsOutOfRange([&] { map.observingKeyFrameSet(m); })) problems << "removed map point " << m << " keeps observers\n";
            if (!throwsOutOfRange([&] { map.hasDescriptors(m); })) problems << "removed map point " << m << " keeps descriptors\n";
            continue;
        }
        const slam::IdSet &observers = map.observingKeyFrameSet(m);
        for (int k : observers) {
            if (!keyFrameExists(k)) problems << "map point " << m << " observed by missing key frame " << k << "\n";
            if (!map.hasObservation(k, m)) problems << "map point " << m << " lists observer " << k << " without a record\n";
        }
    }

    for (int l : ids.landmarks) {
        if (!map.hasLandmark(l)) {
            if (!throwsOutOfRange([&] { map.landmarkObservationCount(l); })) problems << "removed landmark " << l << " keeps observers\n";
            continue;
        }
        if (map.landmark(l).id != l) problems << "landmark " << l << " has another id\n";
        // The count is rebuilt from records over every known key frame id, so a stored counter
        // that drifted is caught; records from key frames 1 and 3 give 2, which must equal
        // landmarkObservationCount.
        std::size_t records = 0;
        for (int k : ids.keyFrames) records += map.hasLandmarkObservation(k, l);
        if (records != map.landmarkObservationCount(l)) problems << "landmark " << l << " observer count differs from its records\n";
    }

    // Both ends of every odometry link must exist, and the pending key frame counts.
    for (const auto &entry : map.odometryLinks()) {
        const auto [a, b] = entry.first;
        if (!keyFrameExists(a) || !keyFrameExists(b)) problems << "odometry link (" << a << ", " << b << ") to a missing key frame\n";
    }

    const std::string text = problems.str();
    if (text.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text;
}

} // namespace test_support

#endif
