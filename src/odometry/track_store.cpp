/*
 * Frames live in one vector, newest first, and are recycled: insertFrontFrame rotates a spare or
 * new Frame to the front, and eraseFrame rotates a removed one to the back and parks it in
 * spareFrames so its map keeps its storage. Once the store is full, addFrame calls
 * selectFrameToDrop. Each drop it picks must pass isRemovable against keptFrames and, in some SLAM
 * feedback modes, slamConstrainedFrames; the final forced drop is the exception. updateTrackList
 * trims the point slots and the older frames to the tracks of frame 0.
 */
#include "odometry/track_store.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "parameters/parameters.hpp"

namespace odometry {
namespace {

// clear() would free a large map's storage; erasing one by one keeps it for the next frame.
void eraseAll(TrackStore::ObservationMap &observations) {
    // Post-increment steps past the element before it is erased, so the loop never touches the
    // erased entry.
    for (auto it = observations.begin(); it != observations.end();) observations.erase(it++);
}

bool contains(const std::vector<std::int32_t> &numbers, std::int32_t number) {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

void require(bool condition, const std::string &message) {
    if (!condition) throw std::invalid_argument(message);
}

} // namespace

void TrackStore::checkTrackParameters(const Parameters &parameters) {
    const auto &p = parameters.odometry;
    require(p.camPoseCount >= 1, "camPoseCount must be at least 1");
    require(p.trailBinaryTierCount >= 0 && p.trailSlowSlotCount >= 0,
        "trailBinaryTierCount and trailSlowSlotCount must not be negative");
    // The forced drop removes trail frame camPoseCount - slow slots - tiers.
    require(p.camPoseCount - p.trailSlowSlotCount - p.trailBinaryTierCount >= 1,
        "camPoseCount must exceed trailSlowSlotCount + trailBinaryTierCount");
    // The interval only matters with slow slots; selectFrameToDrop uses 1 when there are none.
    require(p.trailSlowSlotCount == 0 || p.trailSlowDropInterval >= 1,
        "trailSlowDropInterval must be at least 1");
    require(p.visualUpdateFrameStride >= 1, "visualUpdateFrameStride must be at least 1");
    require(p.trackFrameSelectionMode >= 0 && p.trackFrameSelectionMode <= 2,
        "trackFrameSelectionMode must be 0, 1 or 2");
    // A larger share would draw more frames than there are.
    require(p.trackFrameSampleFraction >= 0 && p.trackFrameSampleFraction <= 1,
        "trackFrameSampleFraction must be between 0 and 1");
}

TrackStore::TrackStore(const Parameters &parameters) : parameters(parameters) {
    checkTrackParameters(parameters);
    // After each addFrame the store holds at most camPoseCount + 1 frames (frame 0 plus the
    // trail), so this reserve avoids reallocation in steady state.
    const auto capacity = static_cast<std::size_t>(parameters.odometry.camPoseCount) + 2;
    frames.reserve(capacity);
    spareFrames.reserve(capacity);
    selectionScratch.reserve(capacity);
    candidateScratch.reserve(capacity);
    pointSlots.assign(static_cast<std::size_t>(std::max(parameters.odometry.statePointCount, 0)), -1);
}

// A signed 64-bit index makes negative int32 inputs fail the check instead of wrapping to a huge
// unsigned value.
const TrackStore::Frame &TrackStore::checkedFrame(std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= frames.size()) {
        throw std::out_of_range("track store frame index out of range");
    }
    return frames[static_cast<std::size_t>(index)];
}

TrackStore::Frame &TrackStore::checkedFrame(std::int64_t index) {
    const auto &store = *this;
    return const_cast<Frame &>(store.checkedFrame(index));
}

const TrackStore::Observation &TrackStore::checkedObservation(
    std::int32_t trackId, const ObservationKey &key) const {
    // Only the key's frameIndex picks the map; its camera field plays no part here.
    const ObservationMap &observations = checkedFrame(key.frameIndex).observations;
    const auto it = observations.find(trackId);
    if (it == observations.end()) throw std::out_of_range("track store frame does not hold the track");
    return it->second;
}

TrackStore::Observation &TrackStore::checkedObservation(std::int32_t trackId, const ObservationKey &key) {
    const auto &store = *this;
    return const_cast<Observation &>(store.checkedObservation(trackId, key));
}

void TrackStore::eraseFrame(std::size_t index) {
    // Newer frames keep their index and older ones shift down by one. The map is cleared only when
    // insertFrontFrame reuses the frame, and callers must check the index first.
    std::rotate(frames.begin() + static_cast<std::ptrdiff_t>(index),
        frames.begin() + static_cast<std::ptrdiff_t>(index) + 1, frames.end());
    spareFrames.push_back(std::move(frames.back()));
    frames.pop_back();
}

TrackStore::Frame &TrackStore::insertFrontFrame() {
    if (spareFrames.empty()) {
        frames.emplace_back();
    } else {
        frames.push_back(std::move(spareFrames.back()));
        spareFrames.pop_back();
    }
    // Every stored frame moves up one index; observations and level are reset here, while
    // frameNumber and time are left to the caller.
    std::rotate(frames.begin(), frames.end() - 1, frames.end());
    Frame &frame = frames.front();
    eraseAll(frame.observations);
    frame.level = false;
    return frame;
}

std::int32_t TrackStore::addFrame(std::int32_t frameNumber, double time) {
    const std::int32_t N = parameters.odometry.camPoseCount;
    // Example with camPoseCount 5: at 6 stored frames one is dropped (say index 3, which is
    // returned), so the store holds 6 again after the insert; at 4 stored frames nothing is
    // dropped and 5 is returned.
    const std::int32_t result = frames.size() > static_cast<std::size_t>(N) ? selectFrameToDrop() : N;
    Frame &frame = insertFrontFrame();
    frame.frameNumber = frameNumber;
    frame.time = time;
    return result;
}

std::int32_t TrackStore::selectFrameToDrop() {
    const auto &p = parameters.odometry;
    const std::int32_t N = p.camPoseCount;
    const std::int32_t Q = p.trailBinaryTierCount;
    const std::int32_t S = p.trailSlowSlotCount;
    const std::int32_t R = S > 0 ? p.trailSlowDropInterval : 1;
    const std::int32_t T = N - S - Q;

    if (!p.trailKeepUnobservedFrames) {
        // Only the first empty trail frame i is used: indices N down to i are tried, and N is
        // valid because more than N frames are stored. The loop breaks whether or not a frame was
        // removed.
        for (std::size_t i = 1; i < frames.size(); ++i) {
            if (!frames[i].observations.empty()) continue;
            for (std::int32_t j = N; j >= static_cast<std::int32_t>(i); --j) {
                if (removeFrameUnlessKept(j)) return j;
            }
            break;
        }
    }

    const std::size_t attempts = frames.size();
    // Bounding the attempts by the frame count ends the search when every candidate is kept;
    // dropCounter advances on each attempt, so every retry moves on to the next index of the
    // pattern.
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        const std::int32_t c = ++dropCounter;
        if (Q == 0 || c % R != 0) {
            // Dense rule; index 1, the newest trail frame, always stays.
            for (std::int32_t j = T; j >= 2; --j) {
                if (removeFrameUnlessKept(j)) return j;
            }
        } else {
            // Binary tiers: the lowest set bit of d picks the tier, none of them the oldest frame.
            const std::int32_t d = c / R;
            std::int32_t candidate = N;
            // The bit < 31 bound keeps 1 << bit within a 32-bit int.
            for (std::int32_t bit = 0; bit < Q && bit < 31; ++bit) {
                if (d & (1 << bit)) {
                    candidate = N - Q + bit;
                    break;
                }
            }
            if (removeFrameUnlessKept(candidate)) return candidate;
        }
    }
    // Every candidate is kept: frame T goes anyway.
    checkedFrame(T);
    eraseFrame(static_cast<std::size_t>(T));
    return T;
}

bool TrackStore::isRemovable(std::int32_t frameNumber) const {
    if (contains(keptFrames, frameNumber)) return false;
    const int mode = parameters.slam.slamFeedbackMode;
    // SLAM-constrained frames are protected only when slamFeedback or slamFeedbackAlternate is on
    // and the mode is 1, 2, 5 or 6; kept frames are always protected.
    const bool constraintModes = mode == 1 || mode == 2 || mode == 5 || mode == 6;
    if ((parameters.slam.slamFeedback || parameters.slam.slamFeedbackAlternate) && constraintModes &&
        contains(slamConstrainedFrames, frameNumber)) {
        return false;
    }
    return true;
}

bool TrackStore::removeFrameUnlessKept(std::int32_t index) {
    if (!isRemovable(checkedFrame(index).frameNumber)) return false;
    eraseFrame(static_cast<std::size_t>(index));
    return true;
}

void TrackStore::removeFirstFrame() {
    if (frames.size() < 2) throw std::out_of_range("removeFirstFrame needs at least two frames");
    eraseFrame(0);
    eraseAll(frames.front().observations);
}

TrackStore::Frame &TrackStore::firstFrame() { return checkedFrame(0); }

TrackStore::Frame *TrackStore::frameAt(std::int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= frames.size()) return nullptr;
    return &frames[static_cast<std::size_t>(index)];
}

const TrackStore::Frame *TrackStore::frameAt(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= frames.size()) return nullptr;
    return &frames[static_cast<std::size_t>(index)];
}

std::int32_t TrackStore::frameNumberAt(std::int32_t index) const { return checkedFrame(index).frameNumber; }

double TrackStore::timeAt(std::int32_t index) const { return checkedFrame(index).time; }

std::int32_t TrackStore::frameIndexOf(std::int32_t frameNumber) const {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].frameNumber == frameNumber) return static_cast<std::int32_t>(i);
    }
    return -1;
}

std::int32_t TrackStore::nearestFrameIndex(double time) const {
    std::int32_t best = 0;
    double bestDifference = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double difference = std::abs(frames[i].time - time);
        // The i == 0 case seeds the search, and the strict < keeps the earlier index on a tie.
        if (i == 0 || difference < bestDifference) {
            best = static_cast<std::int32_t>(i);
            bestDifference = difference;
        }
    }
    return best;
}

void TrackStore::listFrames(std::vector<ObservationKey> &out, std::int64_t camera) const {
    out.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) out.push_back({static_cast<std::int32_t>(i), camera});
}

void TrackStore::keepFrame(std::int32_t frameNumber) { keptFrames.push_back(frameNumber); }

void TrackStore::releaseKeptFramesBefore(std::int32_t frameNumber) {
    auto end = keptFrames.begin();
    while (end != keptFrames.end() && *end < frameNumber) ++end;
    keptFrames.erase(keptFrames.begin(), end);
}

void TrackStore::setFrameNumbers(const std::vector<std::int32_t> &numbers) {
    if (&numbers != &slamConstrainedFrames) slamConstrainedFrames = numbers;
}

void TrackStore::clearSlots() { std::fill(pointSlots.begin(), pointSlots.end(), -1); }

std::int32_t TrackStore::allocateSlot(std::int32_t trackId) {
    // First fit: the lowest free index is returned, so slots freed by updateTrackList or
    // clearSlots are reused from the front.
    for (std::size_t k = 0; k < pointSlots.size(); ++k) {
        if (pointSlots[k] == -1) {
            pointSlots[k] = trackId;
            return static_cast<std::int32_t>(k);
        }
    }
    return -1;
}

void TrackStore::updateTrackList() {
    const ObservationMap &current = firstFrame().observations;
    for (std::int32_t &slot : pointSlots) {
        if (slot != -1 && !current.contains(slot)) slot = -1;
    }
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ObservationMap &observations = frames[i].observations;
        for (auto it = observations.begin(); it != observations.end();) {
            if (current.contains(it->first)) {
                ++it;
            } else {
                observations.erase(it++);
            }
        }
        // Example with frames 1 to 4: if frame 2 loses all its tracks, frames 3 and 4 are emptied
        // and the loop stops. Every frame from the first empty one onward is then empty, matching
        // what the unobserved-frame pass of selectFrameToDrop tries to remove.
        if (observations.empty()) {
            for (std::size_t older = i + 1; older < frames.size(); ++older) eraseAll(frames[older].observations);
            break;
        }
    }
}

} // namespace odometry
