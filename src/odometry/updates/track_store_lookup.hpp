#ifndef MURVEX_ODOMETRY_UPDATES_TRACK_STORE_LOOKUP_HPP
#define MURVEX_ODOMETRY_UPDATES_TRACK_STORE_LOOKUP_HPP

// The feature-track store look-ups that the external-pose fusion and the stereo initialisation
// make, behind a small interface so that they need not know the store's type. Frame index 0 is
// the frame in progress, index j the frame of trail pose j - 1.

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

namespace odometry {

struct TrackStoreLookup {
    virtual ~TrackStoreLookup() = default;
    // Index of the frame nearest in time (ties: the lower index); 0 for an empty store.
    virtual std::int32_t nearestFrameIndex(double time) const = 0;
    // Smallest index of a frame with that number; -1 when none.
    virtual std::int32_t frameIndexOf(std::int32_t frameNumber) const = 0;
    // Camera-frame stereo point of a track, searching frames start .. end - 1 (end 0: all).
    virtual bool findObservation(std::int32_t trackId, std::size_t &frameIndex, std::int32_t &camera,
        Eigen::Vector3d &point, std::size_t start, std::size_t end) const = 0;
    // Pixel of a track in frame 0 or 1.
    virtual bool findFirstObservation(
        std::int32_t trackId, float pixel[2], std::size_t &frameIndex, std::int32_t &camera) const = 0;
};

// Forwards to any store type with these operations under the same names.
template <class Store> class TrackStoreLookupOf final : public TrackStoreLookup {
public:
    explicit TrackStoreLookupOf(const Store &store) : store(store) {}

    std::int32_t nearestFrameIndex(double time) const override { return store.nearestFrameIndex(time); }
    std::int32_t frameIndexOf(std::int32_t frameNumber) const override { return store.frameIndexOf(frameNumber); }
    bool findObservation(std::int32_t trackId, std::size_t &frameIndex, std::int32_t &camera,
        Eigen::Vector3d &point, std::size_t start, std::size_t end) const override {
        return store.findObservation(trackId, frameIndex, camera, point, start, end);
    }
    bool findFirstObservation(
        std::int32_t trackId, float pixel[2], std::size_t &frameIndex, std::int32_t &camera) const override {
        return store.findFirstObservation(trackId, pixel, frameIndex, camera);
    }

private:
    const Store &store;
};

} // namespace odometry

#endif
