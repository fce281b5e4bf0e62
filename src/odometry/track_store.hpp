#ifndef MURVEX_ODOMETRY_TRACK_STORE_HPP
#define MURVEX_ODOMETRY_TRACK_STORE_HPP

// Feature observations of the frame in progress and of every frame of the filter's pose trail,
// keyed by track id. Stored frame 0 is the frame being processed (between steps, the
// placeholder of the next one); stored frame i >= 1 belongs to trail pose i - 1. The back end
// owns one store and keeps it in step with the filter's trail.
//
// Frame indices passed to the indexed accessors and queries are checked: an index outside the
// stored frames is a programming error and throws std::out_of_range (frameAt returns null).
// Only the thread that runs the back end touches the store; it takes no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "odometry/track_pixels.hpp"
#include "odometry/updates/track_observations.hpp"

namespace odometry {

struct Parameters;

class TrackStore {
public:
    struct CameraObservation {
        Eigen::Vector2d pixel{-1, -1};
        // Normalised coordinates after the rolling-shutter correction: the visual update's
        // measurement.
        Eigen::Vector2d normalized{-1, -1};
        Eigen::Vector2d velocity{0, 0}; // of the normalised coordinates, 1/s
        Eigen::Vector2d rawNormalized{-1, -1}; // as measured
        // Position along the rolling-shutter readout direction as a fraction of the image size.
        double rowFraction = 0;
    };

    struct Observation {
        // Slot 0: the feature's first camera; slot 1: the second camera of a stereo observation.
        std::array<CameraObservation, 2> cameras;
        // Index of each slot's camera in the frame set's frames; negative: the slot is empty.
        std::array<std::int32_t, 2> cameraIndex{-1, -1};
        // (X / Z, Y / Z, 1 / Z) in the slot-0 camera; known when the last entry is positive.
        Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
        Eigen::Matrix<double, 3, 4> stereoPointDerivative = Eigen::Matrix<double, 3, 4>::Zero();
        Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
        bool used = false; // took part in a visual update
        bool stereoValid = false; // triangulated, and within the configured distance
    };

    using ObservationMap = absl::flat_hash_map<std::int32_t, Observation>;

    struct Frame {
        std::int32_t frameNumber = 0;
        double time = 0; // s, the filter's time base: that of the IMU sample carrying the frame
        // s, the images' time minus `time`: the carrying sample is only the nearest one, and the
        // observations are moved to `time` along their image velocity.
        double imageOffset = 0;
        bool level = false;
        ObservationMap observations; // at most one per track
    };

    using TrackPixels = odometry::TrackPixels;

    // The parameters must outlive the store. Throws std::invalid_argument for settings the
    // store and the per-frame track processing cannot run with (see checkTrackParameters).
    explicit TrackStore(const Parameters &parameters);

    // Checks what would otherwise fail mid-stream: a trail too short for the slow slots and the
    // binary tiers, a drop interval or a visual-update frame stride below 1, a frame-selection
    // mode outside 0 to 2, a sample fraction outside [0, 1]. Throws std::invalid_argument.
    static void checkTrackParameters(const Parameters &parameters);

    // --- Frame bookkeeping
    // Drops a frame by the drop pattern when more than camPoseCount frames are stored, then
    // inserts {frameNumber, time} at index 0. Returns the dropped index, or camPoseCount when
    // nothing was dropped; the filter replaces trail position result - 1.
    std::int32_t addFrame(std::int32_t frameNumber, double time);
    // Removes one frame by the drop pattern and returns its index. Needs a full store.
    std::int32_t selectFrameToDrop();
    // Removes frame `index` unless SLAM still needs it; true when removed.
    bool removeFrameUnlessKept(std::int32_t index);
    // Removes frame 0 and erases the observations of the new frame 0 (keeping its number, time
    // and flag). Needs at least two frames.
    void removeFirstFrame();
    Frame &firstFrame();
    Frame *frameAt(std::int32_t index);
    const Frame *frameAt(std::int32_t index) const;
    std::size_t frameCount() const { return frames.size(); }
    std::int32_t frameNumberAt(std::int32_t index) const;
    double timeAt(std::int32_t index) const;
    // Smallest index with that frame number; -1 when none.
    std::int32_t frameIndexOf(std::int32_t frameNumber) const;
    // Index whose time is nearest; the smaller index on a tie; 0 for an empty store.
    std::int32_t nearestFrameIndex(double time) const;
    // One entry (i, camera) per stored frame, i ascending.
    void listFrames(std::vector<ObservationKey> &out, std::int64_t camera) const;
    std::int32_t getDropCounter() const { return dropCounter; }

    // --- Frames SLAM still works on
    // Frame numbers arrive in increasing order.
    void keepFrame(std::int32_t frameNumber);
    // Releases kept frames from the front while they are below `frameNumber`.
    void releaseKeptFramesBefore(std::int32_t frameNumber);
    const std::vector<std::int32_t> &getKeptFrames() const { return keptFrames; }
    // Frames that SLAM map constraints refer to (kept in the modes that use them).
    void setFrameNumbers(const std::vector<std::int32_t> &numbers);

    // --- Filter state-point slots: -1 free, else the id of the track holding the slot
    void clearSlots();
    // First free slot now holding `trackId`; -1 when all are taken.
    std::int32_t allocateSlot(std::int32_t trackId);
    const std::vector<std::int32_t> &getPointSlots() const { return pointSlots; }

    // After frame 0 received its observations: frees the slots of tracks frame 0 no longer
    // observes and erases those tracks from the older frames; once a frame is left without
    // observations, every older frame is emptied too.
    void updateTrackList();

    // --- Queries for the visual update, the views and the intake
    // Frame selection modes: 0 frames not yet used plus the oldest observing frame, 1 every
    // observing frame, 2 a random share of the frames not yet used, always with frame 0.
    // The track must be observed by frame 0. Fills `out` with (frame, camera) keys and returns
    // 0 (stereo with gaps: slot-0 keys then slot-1 keys, the camera field holding the slot),
    // 1 (every frame stereo: all first-camera keys, then all second-camera keys) or 2 (first
    // camera only). `stereoCount` counts the selected frames (with gaps: the stereo ones).
    std::int32_t selectTrackFrames(std::int32_t trackId, std::vector<ObservationKey> &out, std::int32_t mode,
        std::mt19937 &rng, bool stereo, std::size_t &stereoCount);
    // Stacks the normalised coordinates of the listed observations into z (2 rows each).
    void collectTrackObservations(std::int32_t trackId, const std::vector<ObservationKey> &refs,
        std::vector<Eigen::Vector2d> &coordinates, std::vector<Eigen::Vector2d> &velocities,
        Eigen::VectorXd &z) const;
    // The same without z, for callers that stack it into buffers of their own.
    void collectTrackObservations(std::int32_t trackId, const std::vector<ObservationKey> &refs,
        std::vector<Eigen::Vector2d> &coordinates, std::vector<Eigen::Vector2d> &velocities) const;
    // Copies the stereo points of the listed observations into records[k] (one per entry, same
    // order); false when some listed observation has none (its record is left unchanged).
    bool checkTrackFrames(std::int32_t trackId, const std::vector<ObservationKey> &refs,
        std::vector<ObservationCamera> &records) const;
    // Depth of the track's stereo point in frame 0; -1 without one.
    float observationWeight(std::int32_t trackId) const;
    // Pixel motion of the track between its two newest counted observations of one camera,
    // weighted (mode 2: the number of frames a selection would draw).
    float trackObservationScore(std::int32_t trackId, float monoWeight, std::int32_t mode) const;
    // Mode 0: every observation of the track; mode 2: the listed ones; other modes: none.
    void markTrackUsed(std::int32_t trackId, const std::vector<ObservationKey> &refs, std::int32_t mode);
    // Largest index whose frame observes the track; the frame count when none does.
    std::size_t oldestFrameWithTrack(std::int32_t trackId) const;
    // First stereo point of the track in frames [start, end) (end 0: all), as a Cartesian point
    // in camera `camera`; frame 0 may lack the track, a later gap ends the search.
    bool findObservation(std::int32_t trackId, std::size_t &frameIndex, std::int32_t &camera,
        Eigen::Vector3d &point, std::size_t start = 0, std::size_t end = 0) const;
    // First-camera pixel of the track in frame 0, else frame 1.
    bool findFirstObservation(std::int32_t trackId, float pixel[2], std::size_t &frameIndex,
        std::int32_t &camera) const;
    // Newest and oldest first-camera observations; true when they are in different frames.
    bool findObservationPair(std::int32_t trackId, std::size_t &first, std::size_t &last, std::int32_t &camera,
        Eigen::Vector2d &firstNormalized, Eigen::Vector2d &lastNormalized) const;
    // Image velocities of the track in frames 0 and 1 and, with correctRollingShutter and a
    // positive readout time (s), the correction of their coordinates to the middle image row.
    void updateTrackVelocity(std::int32_t trackId, double readoutTime);
    // The first-camera pixel history of every stored track.
    void collectTracks(std::map<std::int32_t, TrackPixels> &out) const;

private:
    const Frame &checkedFrame(std::int64_t index) const;
    Frame &checkedFrame(std::int64_t index);
    const Observation &checkedObservation(std::int32_t trackId, const ObservationKey &key) const;
    Observation &checkedObservation(std::int32_t trackId, const ObservationKey &key);
    void eraseFrame(std::size_t index);
    Frame &insertFrontFrame();
    bool isRemovable(std::int32_t frameNumber) const;

    const Parameters &parameters;
    std::vector<Frame> frames; // newest first
    std::int32_t dropCounter = 0;
    std::vector<std::int32_t> pointSlots;
    std::vector<std::int32_t> slamConstrainedFrames;
    std::vector<std::int32_t> keptFrames; // ascending
    std::vector<std::int32_t> selectionScratch;
    std::vector<std::int32_t> candidateScratch;
    // Removed frames keep their map's storage for the next frames.
    std::vector<Frame> spareFrames;
};

} // namespace odometry

#endif
