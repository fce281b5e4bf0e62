#ifndef MURVEX_SLAM_SLAM_HPP
#define MURVEX_SLAM_SLAM_HPP

// The records that cross between the odometry and the SLAM worker, and the worker's front
// interface. The records are pooled and reused: whoever fills one resets every field it fills.
// An Input is written only before it goes to addInput and only read afterwards; a Result is
// written only before its promise is fulfilled. The promise/future pair is the only
// synchronisation between the two sides.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/slam_feedback.hpp"
#include "odometry/updates/tracker_control.hpp"
#include "slam/map/records.hpp"
#include "util/point_cloud.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}
namespace reconstruction {
class Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class SyncSlam;

// Absolute pose prior of a key frame (from an external pose or a GNSS fix); the map keeps it
// as a prior of kind 1.
using PosePrior = Prior::Payload;

// Thrown by a driver step after which SLAM cannot go on (the map's ids are used up): the worker
// reports it once, answers every later input with it and ends the run with it at finish.
class SlamStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Slam {
public:
    // One key frame for the SLAM step. Filled in two stages by the hand-over: when queued
    // (frameSet, trackerOutput, externalPosesInUse, frameNumber; posePrior reset, poseTrail
    // emptied) and when completed some frames later (poseTrail, pointCloud, posePrior).
    struct Input {
        struct TrailPose {
            // World-to-camera matrix as handed to SLAM (the transformer's camera matrix times
            // the inverse odometry pose).
            Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
            // Uncertainty of the motion to the next older record: columns 0-2 an isotropic
            // orientation block s I, columns 3-5 the position block in the camera frame. All
            // zero for the oldest record.
            Eigen::Matrix<double, 3, 6> uncertainty = Eigen::Matrix<double, 3, 6>::Zero();
            double time = 0;
            std::int32_t frameNumber = 0;
        };

        std::shared_ptr<const tracker::FrameSet> frameSet;
        // What the tracker saw in the key frame; each feature's `distance` is set by the
        // hand-over (-1 without a triangulated point).
        odometry::TrackerControl::Output trackerOutput;
        std::vector<TrailPose> poseTrail; // newest first; the key frame's own pose first
        util::PointCloud pointCloud; // lidar points in the key frame's camera frame
        std::optional<PosePrior> posePrior;
        bool externalPosesInUse = false;
        std::int32_t frameNumber = 0;
    };

    // One SLAM step's answer. Map-point positions and key-frame poses are in the SLAM map's
    // frame.
    struct Result {
        // id, trackId (-1 without an odometry track), position and observations.
        using MapPoint = odometry::SlamMapPoint;
        // (index into keyFrames, index into that record's observations).
        using MapPointObservation = std::pair<std::uint64_t, std::uint64_t>;
        // (index into mapPoints; x, y in normalised coordinates of the observing camera, 0, 0
        // when its model could not map the key point). Such unmapped observations stay in the
        // key frame's list but no map point refers to them.
        using KeyFrameObservation = odometry::SlamKeyPoint;

        struct KeyFrame {
            double time = 0;
            std::int32_t frameNumber = 0;
            Eigen::Matrix4d pose = Eigen::Matrix4d::Identity(); // world-to-camera in the map
            std::vector<KeyFrameObservation> observations;
        };

        bool localized = false;
        std::vector<MapPoint> mapPoints;
        // The step's key frame first, then up to four predecessors, newest first.
        std::vector<KeyFrame> keyFrames;
        std::shared_ptr<const reconstruction::Mesh> mesh; // empty without reconstruction
        bool icpApplied = false; // the key frame's odometry link was replaced by ICP
    };

    // Each hand-out carries a new promise; the worker fulfils it with the Result or with the
    // exception its step threw.
    struct AsyncResult {
        std::promise<std::shared_ptr<Result>> promise;
        std::future<std::shared_ptr<Result>> future;
    };

    virtual ~Slam();
    // Queues the input (or, without the worker, processes it at once). The caller takes the
    // Result out of the returned future once.
    virtual std::shared_ptr<AsyncResult> addInput(std::shared_ptr<Input> input) = 0;
    // Used only by a driver made after this call.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
    // Ends SLAM once every queued input was processed: stops the worker and does the driver's
    // final map work (map file, trajectory) on this thread; throws what that work throws. Later
    // inputs fail. Without it the destructor does the same and only reports a failure.
    virtual void finish() = 0;

    // The worker; with `slamAsync` its thread starts here, else every input is processed in
    // addInput. `makeDriver` makes the driver from the first input. Parameters and output
    // processor must outlive the worker.
    static std::unique_ptr<Slam> create(const odometry::Parameters &parameters,
        api::OutputProcessor *outputProcessor, std::function<std::unique_ptr<SyncSlam>(const odometry::Parameters &,
            const Input &, api::OutputProcessor *, DebugPublisher *)> makeDriver);
};

} // namespace slam

#endif
