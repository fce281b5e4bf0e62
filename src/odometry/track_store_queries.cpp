// The track-store operations that read or update one track across the stored frames.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "odometry/track_store.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

using Observation = TrackStore::Observation;

// Null when the frame holds no observation of the track; otherwise the pointer refers into the
// frame's observation map.
const Observation *find(const TrackStore::Frame &frame, std::int32_t trackId) {
    const auto it = frame.observations.find(trackId);
    return it == frame.observations.end() ? nullptr : &it->second;
}

// Mutable twin of the lookup above, used where velocities, coordinates or used flags are written.
Observation *find(TrackStore::Frame &frame, std::int32_t trackId) {
    const auto it = frame.observations.find(trackId);
    return it == frame.observations.end() ? nullptr : &it->second;
}

// A negative camera index marks an empty slot, so this is true only when both slots are filled.
bool hasBothCameras(const Observation &o) { return o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0; }

// Rate of the raw normalised coordinates of slot s between frame a (newer) and frame b, the
// readout offset of the two rows added to the frame interval. False when the interval is not
// positive.
bool imageVelocity(const Observation &a, double timeA, const Observation &b, double timeB, std::size_t s,
    double readoutTime, bool correctRollingShutter, Eigen::Vector2d &velocity) {
    double dt = timeA - timeB;
    if (correctRollingShutter && readoutTime > 0) {
        // Example: interval 0.1, row fractions 0.8 and 0.2 and readout 0.03 give dt = 0.1 + 0.6 *
        // 0.03 = 0.118.
        dt += (a.cameras[s].rowFraction - b.cameras[s].rowFraction) * readoutTime;
    }
    if (dt <= 0) return false;
    velocity = (a.cameras[s].rawNormalized - b.cameras[s].rawNormalized) / dt;
    return true;
}

// The image's own time: the frame time plus the frame's image offset.
double imageTime(const TrackStore::Frame &frame) { return frame.time + frame.imageOffset; }

} // namespace

// Fills out with (frame index, camera) keys and returns 0, 1 or 2 to tell their layout. It walks
// from frame 0, the newest, toward the oldest; a frame without the track is skipped under
// allowTrackGaps and otherwise ends the walk. Mode 1 takes every frame reached, mode 0 the unused
// ones plus the oldest frame holding the track, and mode 2 a random share of the unused ones. The
// scratch vectors are members cleared at the start of each call.
std::int32_t TrackStore::selectTrackFrames(std::int32_t trackId, std::vector<ObservationKey> &out,
    std::int32_t mode, std::mt19937 &rng, bool stereo, std::size_t &stereoCount) {
    MURVEX_ASSERT(mode >= 0 && mode <= 2, "x:163");
    const auto &p = parameters.odometry;
    stereoCount = 0;
    out.clear();
    selectionScratch.clear();
    candidateScratch.clear();
    // Becomes frames.size() when no frame holds the track, so no i matches it then.
    const std::size_t oldest = mode == 0 ? oldestFrameWithTrack(trackId) : 0;

    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Observation *o = find(frames[i], trackId);
        if (!o) {
            if (p.allowTrackGaps) continue;
            break;
        }
        const auto index = static_cast<std::int32_t>(i);
        if (mode == 1 || (mode == 0 && (!o->used || i == oldest))) selectionScratch.push_back(index);
        if (mode == 2 && !o->used) candidateScratch.push_back(index);
    }

    if (mode == 2) {
        // Example: fraction 0.5 with 5 unused frames rounds 2.5 away from zero to 3 draws; a
        // negative product is clamped to 0.
        const auto draws = static_cast<std::size_t>(
            std::max(0.0, std::round(p.trackFrameSampleFraction * static_cast<double>(candidateScratch.size()))));
        for (std::size_t k = 0; k < draws && !candidateScratch.empty(); ++k) {
            // Swap-with-last removal keeps every draw distinct at constant cost; r is the
            // generator output modulo the remaining count.
            const std::size_t r = rng() % candidateScratch.size();
            selectionScratch.push_back(candidateScratch[r]);
            candidateScratch[r] = candidateScratch.back();
            candidateScratch.pop_back();
        }
        if (!selectionScratch.empty()) {
            // Frame 0 must be in the sample; when no draw picked it, the first drawn index is
            // overwritten by 0 rather than added, so the count stays at draws.
            if (std::find(selectionScratch.begin(), selectionScratch.end(), 0) == selectionScratch.end()) {
                selectionScratch.front() = 0;
            }
        } else if (find(checkedFrame(0), trackId)) {
            // A share that rounds to no frame still takes frame 0, as the mode promises.
            selectionScratch.push_back(0);
        }
        // Sorted so the keys run from newest to oldest frame, as in modes 0 and 1.
        std::sort(selectionScratch.begin(), selectionScratch.end());
    }
    if (selectionScratch.empty()) throw std::out_of_range("no frame selected for the track");

    // With gaps and stereo, keys are grouped by slot: every selected frame with a slot-0 camera,
    // then every one with a slot-1 camera, each key holding the slot number s. Example: frames {0,
    // 2}, frame 2 having only slot 0, give (0,0), (2,0), (0,1) and stereoCount 1.
    if (stereo && p.allowTrackGaps) {
        for (std::size_t s = 0; s < 2; ++s) {
            for (std::int32_t i : selectionScratch) {
                const Observation &o = *find(frames[static_cast<std::size_t>(i)], trackId);
                if (o.cameraIndex[s] < 0) continue;
                out.push_back({i, static_cast<std::int64_t>(s)});
                if (s == 0 && hasBothCameras(o)) ++stereoCount;
            }
        }
        return 0;
    }

    // Without gaps every key takes the camera indices of the first selected observation. Return 1
    // means a camera-0 block followed by an equal camera-1 block; return 2 means the camera-0
    // block alone, chosen when stereo is off or any selected observation lacks a slot. stereoCount
    // is the selection size in both cases.
    stereoCount = selectionScratch.size();
    bool allStereo = stereo;
    for (std::size_t k = 0; allStereo && k < selectionScratch.size(); ++k) {
        allStereo = hasBothCameras(*find(frames[static_cast<std::size_t>(selectionScratch[k])], trackId));
    }
    const Observation &first = *find(frames[static_cast<std::size_t>(selectionScratch.front())], trackId);
    for (std::int32_t i : selectionScratch) out.push_back({i, first.cameraIndex[0]});
    if (!allStereo) return 2;
    for (std::int32_t i : selectionScratch) out.push_back({i, first.cameraIndex[1]});
    return 1;
}

// Same gathering, plus z stacked as x0, y0, x1, y1, ... in refs order, two entries per reference.
void TrackStore::collectTrackObservations(std::int32_t trackId, const std::vector<ObservationKey> &refs,
    std::vector<Eigen::Vector2d> &coordinates, std::vector<Eigen::Vector2d> &velocities,
    Eigen::VectorXd &z) const {
    collectTrackObservations(trackId, refs, coordinates, velocities);
    z.resize(static_cast<Eigen::Index>(2 * refs.size()));
    for (std::size_t k = 0; k < coordinates.size(); ++k) z.segment<2>(static_cast<Eigen::Index>(2 * k)) = coordinates[k];
}

void TrackStore::collectTrackObservations(std::int32_t trackId, const std::vector<ObservationKey> &refs,
    std::vector<Eigen::Vector2d> &coordinates, std::vector<Eigen::Vector2d> &velocities) const {
    coordinates.clear();
    velocities.clear();
    for (std::size_t k = 0; k < refs.size(); ++k) {
        const Observation &o = checkedObservation(trackId, refs[k]);
        // A key whose camera equals the observation's cameraIndex[0] reads slot 0; any other value
        // reads slot 1.
        const CameraObservation &c = o.cameras[refs[k].cameraIndex == o.cameraIndex[0] ? 0 : 1];
        // normalized is the coordinate updateTrackVelocity shifts to the pose time, not
        // rawNormalized.
        coordinates.push_back(c.normalized);
        velocities.push_back(c.velocity);
    }
}

// records are matched to refs by position and need at least one entry per reference. Stereo-valid
// observations copy their point, derivative and covariance in; the other entries are left as they
// were, hasStereoPoint included. Returns true only when every reference is stereo-valid, hence
// also for empty refs.
bool TrackStore::checkTrackFrames(std::int32_t trackId, const std::vector<ObservationKey> &refs,
    std::vector<ObservationCamera> &records) const {
    if (records.size() < refs.size()) throw std::out_of_range("fewer observation records than references");
    bool allStereo = true;
    for (std::size_t k = 0; k < refs.size(); ++k) {
        const Observation &o = checkedObservation(trackId, refs[k]);
        if (!o.stereoValid) {
            allStereo = false;
            continue;
        }
        ObservationCamera &record = records[k];
        record.hasStereoPoint = true;
        record.stereoPoint = o.stereoPoint;
        record.stereoPointDerivative = o.stereoPointDerivative;
        record.stereoPointCovariance = o.stereoPointCovariance;
    }
    return allStereo;
}

float TrackStore::observationWeight(std::int32_t trackId) const {
    if (frames.empty()) return -1;
    const Observation *o = find(frames.front(), trackId);
    // The negated comparison also yields -1 for a NaN depth; otherwise the result is inverse
    // depth, e.g. depth 4 gives 0.25.
    if (!o || !(o->stereoPoint.z() > 0)) return -1;
    return static_cast<float>(1 / o->stereoPoint.z());
}

// Modes 0 and 1 return the L1 pixel step of slot 0 between the first counted observation and the
// one walked just before it, when both share the camera-0 index, scaled by monoWeight for one-slot
// observations under allowTrackGaps; 0 when no such pair is met. Example: a step of (3, -4) pixels
// at weight 1 scores 7. Mode 2 returns round(trackFrameSampleFraction * count) over the frames
// counted before the walk stops.
float TrackStore::trackObservationScore(std::int32_t trackId, float monoWeight, std::int32_t mode) const {
    MURVEX_ASSERT(mode >= 0 && mode <= 2, "x:85");
    const bool gaps = parameters.odometry.allowTrackGaps;
    const std::size_t oldest = mode == 0 ? oldestFrameWithTrack(trackId) : 0;
    std::size_t count = 0;
    float result = 0;
    const Observation *previous = nullptr;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Observation *o = find(frames[i], trackId);
        if (!o) {
            if (gaps) continue;
            break;
        }
        bool counted = true;
        if (mode == 2) counted = !o->used;
        // In mode 0 the oldest frame counts even when used, but only without gaps, whereas
        // selectTrackFrames keeps it either way.
        if (mode == 0) counted = !o->used || (i == oldest && !gaps);
        if (!counted) {
            // Uncounted observations still serve as the previous step for the next one.
            previous = o;
            continue;
        }
        ++count;
        const bool mono = (o->cameraIndex[0] >= 0) != (o->cameraIndex[1] >= 0);
        const float weight = gaps && mono ? monoWeight : 1.0f;
        // The first matching pair ends the walk, so only the newest counted step is scored.
        if (previous && o->cameraIndex[0] >= 0 && previous->cameraIndex[0] == o->cameraIndex[0]) {
            const Eigen::Vector2d d = o->cameras[0].pixel - previous->cameras[0].pixel;
            result = weight * static_cast<float>(std::abs(d.x()) + std::abs(d.y()));
            break;
        }
        previous = o;
    }
    if (mode == 2) {
        return static_cast<float>(std::round(parameters.odometry.trackFrameSampleFraction * static_cast<double>(count)));
    }
    return result;
}

// Mode 0 flags the track in every stored frame, mode 2 only the referenced observations, and mode
// 1 flags nothing. Flagged observations drop out of later mode 0 and mode 2 selections and scores.
void TrackStore::markTrackUsed(std::int32_t trackId, const std::vector<ObservationKey> &refs, std::int32_t mode) {
    if (mode == 0) {
        for (Frame &frame : frames) {
            if (Observation *o = find(frame, trackId)) o->used = true;
        }
    } else if (mode == 2) {
        for (const ObservationKey &key : refs) checkedObservation(trackId, key).used = true;
    }
}

std::size_t TrackStore::oldestFrameWithTrack(std::int32_t trackId) const {
    // Counts down from the oldest end; i-- > 0 tests before decrementing, so the unsigned index
    // stops after 0. Returns frames.size() when no frame holds the track.
    for (std::size_t i = frames.size(); i-- > 0;) {
        if (frames[i].observations.contains(trackId)) return i;
    }
    return frames.size();
}

// Searches frames [start, end), end 0 meaning every frame, for the first observation with positive
// stereo depth. A missing observation is skipped only in frame 0; anywhere else it ends the search
// with false. frameIndex is left at the frame reached.
bool TrackStore::findObservation(std::int32_t trackId, std::size_t &frameIndex, std::int32_t &camera,
    Eigen::Vector3d &point, std::size_t start, std::size_t end) const {
    if (end == 0) end = frames.size();
    for (frameIndex = start; frameIndex < end; ++frameIndex) {
        const Observation *o = find(checkedFrame(static_cast<std::int64_t>(frameIndex)), trackId);
        if (!o) {
            if (frameIndex == 0) continue;
            return false;
        }
        const Eigen::Vector3d &q = o->stereoPoint;
        if (q.z() > 0) {
            // Inverse-depth form: q = (2, 1, 4) gives (0.5, 0.25, 0.25).
            point = Eigen::Vector3d(q.x() / q.z(), q.y() / q.z(), 1 / q.z());
            camera = o->cameraIndex[0];
            return true;
        }
    }
    return false;
}

// Looks only at frames 0 and 1 and takes the first whose observation has a camera-0 slot; pixel is
// read from slot 0.
bool TrackStore::findFirstObservation(
    std::int32_t trackId, float pixel[2], std::size_t &frameIndex, std::int32_t &camera) const {
    for (std::size_t i = 0; i < 2 && i < frames.size(); ++i) {
        const Observation *o = find(frames[i], trackId);
        if (!o || o->cameraIndex[0] < 0) continue;
        camera = o->cameraIndex[0];
        pixel[0] = static_cast<float>(o->cameras[0].pixel.x());
        pixel[1] = static_cast<float>(o->cameras[0].pixel.y());
        frameIndex = i;
        return true;
    }
    return false;
}

// first and last become the smallest and largest frame indices whose observation has a camera-0
// slot, that is the newest and oldest such frames; the result is false unless they differ. camera
// is the newest one's index, and the outputs may be written even when false is returned.
bool TrackStore::findObservationPair(std::int32_t trackId, std::size_t &first, std::size_t &last,
    std::int32_t &camera, Eigen::Vector2d &firstNormalized, Eigen::Vector2d &lastNormalized) const {
    if (frames.size() < 2) return false;
    bool found = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Observation *o = find(frames[i], trackId);
        if (!o || o->cameraIndex[0] < 0) continue;
        if (!found) {
            found = true;
            first = i;
            camera = o->cameraIndex[0];
            firstNormalized = o->cameras[0].normalized;
        }
        last = i;
        lastNormalized = o->cameras[0].normalized;
    }
    return found && last != first;
}

// Needs frames 0 and 1 with frame 0 strictly later. For each slot, frame 0's velocity comes from
// frames 0 and 1; frame 1's comes from frames 1 and 2 when frame 2 holds the track, else it reuses
// frame 0's. A non-positive interval returns at once, which can leave slot 1 or the coordinate
// shift undone.
void TrackStore::updateTrackVelocity(std::int32_t trackId, double readoutTime) {
    if (frames.size() < 2 || frames[1].time >= frames[0].time) return;
    Observation *o0 = find(frames[0], trackId);
    Observation *o1 = find(frames[1], trackId);
    if (!o0 || !o1) return;
    const Observation *o2 = frames.size() >= 3 ? find(frames[2], trackId) : nullptr;
    const bool correct = parameters.odometry.correctRollingShutter;
    for (std::size_t s = 0; s < 2; ++s) {
        Eigen::Vector2d velocity;
        if (!imageVelocity(*o0, imageTime(frames[0]), *o1, imageTime(frames[1]), s, readoutTime, correct, velocity)) {
            return;
        }
        o0->cameras[s].velocity = velocity;
        if (o2) {
            if (frames[2].time >= frames[0].time) return;
            if (!imageVelocity(*o1, imageTime(frames[1]), *o2, imageTime(frames[2]), s, readoutTime, correct,
                    velocity)) {
                return;
            }
        }
        o1->cameras[s].velocity = velocity;
    }
    // With no rolling-shutter correction and both offsets zero, normalized is not rewritten here.
    const double rollingShutter = correct ? readoutTime : 0.0;
    if (rollingShutter <= 0 && frames[0].imageOffset == 0 && frames[1].imageOffset == 0) return;
    // Move each observation to the time of its frame's pose: that of the middle image row, less
    // the images' offset from the IMU sample that carried them.
    for (std::size_t i = 0; i < 2; ++i) {
        for (CameraObservation &c : (i == 0 ? o0 : o1)->cameras) {
            // Example: rowFraction 0.9, readout 0.02 and imageOffset 0.001 give shift 0.4 * 0.02 +
            // 0.001 = 0.009, so normalized = raw - 0.009 * velocity.
            const double shift = (c.rowFraction - 0.5) * rollingShutter + frames[i].imageOffset;
            c.normalized = c.rawNormalized - shift * c.velocity;
        }
    }
}

// Maps each track id to its slot-0 pixels in frame order, newest first; out is cleared first, and
// inNewestFrame is set once, when the id first appears.
void TrackStore::collectTracks(std::map<std::int32_t, TrackPixels> &out) const {
    out.clear();
    for (const Frame &frame : frames) {
        for (const auto &[trackId, o] : frame.observations) {
            auto [it, inserted] = out.try_emplace(trackId);
            if (inserted) it->second.inNewestFrame = frames.front().observations.contains(trackId);
            it->second.pixels.push_back(o.cameras[0].pixel);
        }
    }
}

} // namespace odometry
