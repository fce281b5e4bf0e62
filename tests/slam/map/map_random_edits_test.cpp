// Seeded random sequences of the edits the SLAM pipeline makes (begin, observe, commit,
// discard, remove, re-link, landmarks, loop closures, priors); the map must stay consistent
// after every one of them.

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_invariants.hpp"

namespace {

// Drives one slam::Map through random edits drawn from a seeded mt19937, so each seed replays the
// same sequence. Every id it hands out is recorded in ids, so the invariant check can also probe
// removed records.
class RandomMapEditor {
public:
    explicit RandomMapEditor(unsigned seed) : rng(seed) {}

    // One of 16 equally likely slots is chosen, and an edit's weight is its number of slots.
    // Observe gets slots 2 to 5 plus 80% of slot 15, which is 4/16 + 0.8/16 = 0.3 of all steps.
    // Slot 8 discards the pending key frame 40% of the time and otherwise removes a key frame.
    void step() {
        switch (pick(16)) {
        case 0:
        case 1: begin(); break;
        case 2:
        case 3:
        case 4:
        case 5: observe(); break;
        case 6:
        case 7: commit(); break;
        case 8:
            if (chance(0.4)) map->discardPendingKeyFrame();
            else removeKeyFrame();
            break;
        case 9: removeObservation(); break;
        case 10: removeMapPoints(); break;
        case 11:
        case 12: landmarkEdit(); break;
        case 13: relink(); break;
        case 14: closureOrPrior(); break;
        default:
            if (chance(0.2)) removeKeyFrameObservations();
            else observe();
        }
    }

    // Beyond the general invariants: links follow previous pointers, and every committed map
    // point (always created with an observer here) still has one.
    ::testing::AssertionResult consistent() const {
        // The general invariants run first, and returning early keeps their message.
        auto result = test_support::mapIsConsistent(*map, ids);
        if (!result) return result;
        for (const auto &entry : map->odometryLinks()) {
            // Each link (a, b) needs b's previous to be a; link (3, 5) needs key frame 5 whose
            // previous is 3.
            const slam::KeyFrame &later = map->keyFrame(entry.first.second, true);
            if (!later.previous || later.previous->id != entry.first.first) {
                return ::testing::AssertionFailure() << "link (" << entry.first.first << ", " << entry.first.second
                                                     << ") does not follow previous";
            }
        }
        for (const slam::MapPoint &mapPoint : map->mapPoints()) {
            if (map->observationCount(mapPoint.id) == 0) {
                return ::testing::AssertionFailure() << "map point " << mapPoint.id << " without observer";
            }
        }
        return ::testing::AssertionSuccess();
    }

    std::size_t keyFrameCount() const { return map->keyFrameCount(); }

private:
    // The distribution bounds are inclusive, so the result lies in 0..n-1 and n must be positive.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

    std::vector<int> committedKeyFrames() const {
        std::vector<int> result;
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) result.push_back(keyFrame.id);
        return result;
    }
    std::vector<int> committedMapPoints() const {
        std::vector<int> result;
        for (const slam::MapPoint &mapPoint : map->mapPoints()) result.push_back(mapPoint.id);
        return result;
    }
    // Every caller checks that values is non-empty before calling.
    template <class T> T any(const std::vector<T> &values) { return values[pick(static_cast<int>(values.size()))]; }

    // A key frame to edit: the pending one or a committed one; 0 when there is none.
    int someKeyFrame() {
        const std::vector<int> committed = committedKeyFrames();
        if (map->pendingKeyFrame() && (committed.empty() || chance(0.5))) return map->pendingKeyFrame()->id;
        return committed.empty() ? 0 : any(committed);
    }

    // Identity pose with a small uniform uncertainty, enough to make a valid link.
    slam::OdometryLink link() {
        slam::Uncertainty uncertainty;
        uncertainty.fill(0.01f);
        return {slam::Pose(), uncertainty};
    }

    // Only one pending key frame may exist at a time. Points of an earlier pending frame were
    // committed or discarded with it, so the list restarts. With 80% probability, and only when
    // something is committed, the new frame's previous becomes the last committed frame in the
    // map's order. 70% of those also get a link, so links always follow previous pointers.
    void begin() {
        if (map->pendingKeyFrame()) return;
        const int id = newId(ids.keyFrames, nextKeyFrame);
        pendingMapPoints.clear();
        map->beginKeyFrame(id).pose.position = {double(id), 0, 0};
        const std::vector<int> committed = committedKeyFrames();
        if (committed.empty() || !chance(0.8)) return;
        map->setPreviousKeyFrame(id, committed.back());
        if (chance(0.7)) map->addOdometryLink(committed.back(), id) = link();
    }

    // kind is uniform in [0, 1). On the pending frame, below 0.4 makes a pending point. Below 0.6
    // makes a committed point. On a committed frame, below 0.7 reuses a point made for the pending
    // frame, so a committed frame at 0.65 observes a pending point. Everything else picks an
    // existing committed point.
    void observe() {
        const int keyFrame = someKeyFrame();
        if (keyFrame == 0) return;
        const bool toPending = map->pendingKeyFrame() && map->pendingKeyFrame()->id == keyFrame;
        int mapPoint;
        const double kind = std::uniform_real_distribution<double>(0, 1)(rng);
        if (toPending && kind < 0.4) {
            mapPoint = newId(ids.mapPoints, nextMapPoint);
            map->addPendingMapPoint(mapPoint).position = {0, 0, double(mapPoint)};
            pendingMapPoints.push_back(mapPoint);
            addDescriptor(mapPoint);
        } else if (kind < 0.6) {
            mapPoint = newId(ids.mapPoints, nextMapPoint);
            map->addMapPoint(mapPoint).position = {0, 0, double(mapPoint)};
            addDescriptor(mapPoint);
        } else if (!toPending && !pendingMapPoints.empty() && kind < 0.7) {
            // Another key frame also sees a point triangulated for the pending key frame.
            mapPoint = any(pendingMapPoints);
            if (!map->hasMapPoint(mapPoint, true)) return;
        } else {
            const std::vector<int> committed = committedMapPoints();
            if (committed.empty()) return;
            mapPoint = any(committed);
        }
        // Duplicate observations are skipped rather than added. Each new observation gets one key
        // point and depth 2.
        if (map->hasObservation(keyFrame, mapPoint)) return;
        slam::KeyPointObservation &observation = map->addObservation(keyFrame, mapPoint);
        observation.keyPoints.push_back({1, 0.1f, 0.2f});
        observation.depth = 2;
    }

    // Half of the new points get a 32-byte descriptor whose first byte is the low byte of the
    // point id.
    void addDescriptor(int mapPoint) {
        if (!chance(0.5)) return;
        slam::DescriptorObservationImpl<32> descriptor;
        descriptor.descriptor[0] = static_cast<std::uint8_t>(mapPoint);
        map->addDescriptor(mapPoint, descriptor, 32);
    }

    // After commit the pending points are ordinary committed points, so the reuse branch of
    // observe stops.
    void commit() {
        if (!map->pendingKeyFrame()) return;
        map->commitPendingKeyFrame();
        pendingMapPoints.clear();
    }

    // As the SLAM pipeline does: a key frame with links on both sides first gets them chained.
    void removeKeyFrame() {
        const int id = someKeyFrame();
        if (id == 0) return;
        if (map->pendingKeyFrame() && map->pendingKeyFrame()->id == id) {
            map->removeKeyFrame(id, true);
            return;
        }
        const slam::KeyFrame &removed = map->keyFrame(id);
        // Runs only when the removed frame is linked from its previous frame. Removing 3 from
        // 2->3->4 adds 2->4 as chain(2->3, 3->4) and drops 3->4, for every follower including the
        // pending one.
        if (removed.previous && map->hasOdometryLink(removed.previous->id, id)) {
            const int previous = removed.previous->id;
            std::vector<slam::KeyFrame *> followers;
            for (slam::KeyFrame &keyFrame : map->keyFrames()) followers.push_back(&keyFrame);
            if (map->pendingKeyFrame()) followers.push_back(map->pendingKeyFrame());
            for (slam::KeyFrame *follower : followers) {
                if (follower->previous != &removed || !map->hasOdometryLink(id, follower->id)) continue;
                map->addOdometryLink(previous, follower->id) =
                    slam::OdometryLink::chain(map->odometryLink(previous, id), map->odometryLink(id, follower->id));
                map->removeOdometryLink(id, follower->id);
            }
        }
        // The second flag is chosen at random so both of its settings are exercised.
        map->removeKeyFrame(id, chance(0.5));
    }

    void removeObservation() {
        const int keyFrame = someKeyFrame();
        if (keyFrame == 0) return;
        const std::vector<int> &listed = map->keyFrameMapPointIds(keyFrame);
        if (listed.empty()) return;
        map->removeObservation(keyFrame, any(listed));
    }

    void removeMapPoints() {
        const std::vector<int> committed = committedMapPoints();
        if (committed.empty()) return;
        std::vector<int> removed;
        // pick(3) yields 0..2, so 1 to 3 ids are drawn, possibly repeated, which gives
        // removeMapPoints duplicate input; the single removal uses only the first.
        for (int n = pick(3); n >= 0; --n) removed.push_back(any(committed));
        if (chance(0.5)) map->removeMapPoint(removed.front(), true);
        else map->removeMapPoints(removed, true);
    }

    void removeKeyFrameObservations() {
        const int keyFrame = someKeyFrame();
        if (keyFrame != 0) map->removeKeyFrameObservations(keyFrame);
    }

    void landmarkEdit() {
        const int keyFrame = someKeyFrame();
        std::vector<int> landmarks;
        for (const slam::Landmark &landmark : map->landmarks()) landmarks.push_back(landmark.id);
        // The four actions are equally likely, and one whose precondition fails does nothing this
        // step.
        const int action = pick(4);
        if (action == 0 && keyFrame != 0) {
            const int id = newId(ids.landmarks, nextLandmark);
            // A new landmark gets four zero corners and is observed at once with camera id 1.
            map->addLandmark(id).corners.assign(4, Eigen::Vector3d::Zero());
            map->addLandmarkObservation(keyFrame, id).cameraId = 1;
        } else if (action == 1 && keyFrame != 0 && !landmarks.empty()) {
            const int id = any(landmarks);
            if (!map->hasLandmarkObservation(keyFrame, id)) map->addLandmarkObservation(keyFrame, id);
        } else if (action == 2 && keyFrame != 0) {
            const std::vector<int> &listed = map->keyFrameLandmarkIds(keyFrame);
            if (!listed.empty()) map->removeLandmarkObservation(keyFrame, any(listed));
        } else if (action == 3 && !landmarks.empty()) {
            map->removeLandmark(any(landmarks));
        }
    }

    // Points a key frame at another earlier key frame and moves its link along.
    void relink() {
        const int id = someKeyFrame();
        std::vector<int> earlier;
        // Only committed frames with smaller ids qualify. Together with begin, which links only to
        // an earlier-created frame, previous ids always decrease along a chain.
        for (int k : committedKeyFrames()) {
            if (k < id) earlier.push_back(k);
        }
        // An id of 0 has no smaller committed id, so earlier is empty in that case as well.
        if (id == 0 || earlier.empty()) return;
        slam::KeyFrame &keyFrame = map->keyFrame(id, true);
        // The old link is removed first so that any remaining link still matches the new previous
        // pointer.
        if (keyFrame.previous) map->removeOdometryLink(keyFrame.previous->id, id);
        const int previous = any(earlier);
        map->setPreviousKeyFrame(id, previous);
        if (chance(0.5)) map->addOdometryLink(previous, id) = link();
    }

    void closureOrPrior() {
        const std::vector<int> committed = committedKeyFrames();
        if (committed.empty()) return;
        if (chance(0.5)) {
            const int a = any(committed), b = any(committed);
            // a and b are drawn independently, so self-closures are skipped; with one committed
            // frame no closure is ever added.
            if (a != b) map->addLoopClosure(a, b).weight = 0.5;
        } else {
            map->addPrior(any(committed)) = slam::Prior(slam::Prior::Payload());
        }
    }

    // Ids increase from 1 and are never reused, and each is recorded before the map sees it.
    static int newId(std::vector<int> &used, int &next) {
        used.push_back(next);
        return next++;
    }

    std::mt19937 rng;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    test_support::MapIds ids;
    std::vector<int> pendingMapPoints; // created for the current pending key frame
    // Starting at 1 keeps 0 free as the none value that someKeyFrame returns.
    int nextKeyFrame = 1, nextMapPoint = 1, nextLandmark = 1;
};

// Runs 8 seeds of 400 steps each. ASSERT_TRUE ends a seed at its first inconsistency and reports
// the step number.
TEST(SlamMapRandomEdits, StaysConsistentAfterEveryEdit) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        RandomMapEditor editor(seed);
        std::size_t mostKeyFrames = 0;
        for (int step = 0; step < 400; ++step) {
            editor.step();
            ASSERT_TRUE(editor.consistent()) << "after step " << step;
            mostKeyFrames = std::max(mostKeyFrames, editor.keyFrameCount());
        }
        EXPECT_GT(mostKeyFrames, 5u); // the sequence built a map worth checking
    }
}

} // namespace
