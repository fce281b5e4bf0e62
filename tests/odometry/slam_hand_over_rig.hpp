#ifndef MURVEX_TESTS_ODOMETRY_SLAM_HAND_OVER_RIG_HPP
#define MURVEX_TESTS_ODOMETRY_SLAM_HAND_OVER_RIG_HPP

// The SLAM hand-over with the Session's other modules and a fake SLAM driver, fed frames of a
// textured rig.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "cameras/frame_set.hpp"
#include "odometry/back_end_context.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/sample_sync.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/textured_rig.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/ekf_vio_adapter.hpp"
#include "odometry/updates/external_pose.hpp"
#include "odometry/updates/gnss_state.hpp"
#include "odometry/updates/point_cloud_handler.hpp"
#include "odometry/updates/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/sync_slam.hpp"

namespace test_support {

using slam::Slam;


// The SLAM map frame of the fake driver: the odometry world moved by this transform.
inline Eigen::Matrix4d slamFromOdometry() {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    t.block<3, 1>(0, 3) = Eigen::Vector3d(1, -2, 0.5);
    return t;
}

// A map point of the fake map: its odometry position and the track it came from.
inline const Eigen::Vector3d kMapPointInOdometry(0.3, 0.2, 4.0);
constexpr int kMapPointTrack = 77;

struct ReceivedInput {
    int frameNumber = 0;
    std::optional<slam::PosePrior> posePrior;
    int sentAt = 0; // hand-over frame during which the input arrived
    std::vector<Slam::Input::TrailPose> poseTrail;
};

struct FakeSlamLog {
    std::mutex mutex;
    std::atomic<int> currentFrame{0};
    std::vector<ReceivedInput> inputs;
    std::vector<int> failingFrames; // steps that throw
    bool reportMissingKeyFrame = false;
    bool newestKeyFrameUnknown = false; // a first record names a frame the odometry never had
    std::atomic<int> stepDelayMs{0};
    std::atomic<bool> holdSteps{false}; // steps wait until it is cleared
    std::shared_ptr<const reconstruction::Mesh> mesh; // put in every result
};

// Answers with the input's key frame and up to four earlier ones, newest first, posed in its
// own map frame, and one map point.
class FakeSlamDriver : public slam::SyncSlam {
public:
    explicit FakeSlamDriver(FakeSlamLog &log) : log(log) {}

    void process(const Slam::Input &input, Slam::Result &result) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(log.stepDelayMs.load()));
        while (log.holdSteps) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.inputs.push_back({input.frameNumber, input.posePrior, log.currentFrame.load(), input.poseTrail});
            for (int f : log.failingFrames) {
                if (f == input.frameNumber) throw std::runtime_error("lost");
            }
        }
        Slam::Result::KeyFrame keyFrame;
        keyFrame.frameNumber = log.reportMissingKeyFrame ? -100 : input.frameNumber;
        keyFrame.time = input.poseTrail.at(0).time;
        keyFrame.pose = input.poseTrail.at(0).pose * slamFromOdometry().inverse();
        history.insert(history.begin(), keyFrame);
        if (history.size() > 5) history.pop_back();
        result = {};
        result.keyFrames = history;
        result.mesh = log.mesh;
        if (log.newestKeyFrameUnknown) {
            Slam::Result::KeyFrame unknown = keyFrame;
            unknown.frameNumber = -100;
            unknown.pose.block<3, 1>(0, 3) += Eigen::Vector3d(1, 2, 3);
            result.keyFrames.insert(result.keyFrames.begin(), unknown);
        }
        result.mapPoints.resize(1);
        result.mapPoints[0].id = 1;
        result.mapPoints[0].trackId = kMapPointTrack;
        result.mapPoints[0].position = (slamFromOdometry() * kMapPointInOdometry.homogeneous()).head<3>();
    }

private:
    FakeSlamLog &log;
    std::vector<Slam::Result::KeyFrame> history;
};

// The hand-over with the Session's other modules, fed frames at rest.
struct HandOverRig {
    // Without a driver factory the driver is a FakeSlamDriver writing to `log`.
    explicit HandOverRig(const odometry::Parameters &p, slam::SyncSlam::Factory driver = nullptr)
        : parameters(p), context(parameters), store(parameters), transformer(parameters) {
        // OpenCV's own worker pool is not instrumented for ThreadSanitizer: the rig's pictures
        // are made on this thread.
        cv::setNumThreads(1);
        context.makeSlamDriver = driver ? std::move(driver)
                                        : [this](const odometry::Parameters &, const Slam::Input &,
                                              api::OutputProcessor *, slam::DebugPublisher *) {
                                              return std::make_unique<FakeSlamDriver>(log);
                                          };
        filter = odometry::EKF::build(parameters);
        pointClouds = odometry::PointCloudHandler::build(parameters);
        adapter = odometry::EKFVioAdapter::build(*filter, store, parameters);
        visualUpdate = odometry::VisualUpdate::build(parameters);
        store.addFrame(0, 0.0);
        handler = odometry::SlamHandler::create(context, transformer, *pointClouds);
    }

    ~HandOverRig() { handler.reset(); }

    // One frame; returns what process returned.
    bool step(int frameNumber, std::shared_ptr<tracker::FrameSet> frameSet = nullptr) {
        prepare(frameNumber, std::move(frameSet));
        const bool applied = handOver();
        if (lastQueued) queued.push_back(frameNumber);
        return applied;
    }

    // What the Session does before the hand-over: the filter's step and the new trail pose.
    void prepare(int frameNumber, std::shared_ptr<tracker::FrameSet> frameSet = nullptr) {
        const double t = 0.05 * frameNumber;
        if (frameNumber == 0) filter->initializeOrientation(Eigen::Vector3d(0, 0, 9.81));
        filter->predict(t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
        if (!frameSet) frameSet = rig.frameSet(t, frameNumber, {1, 2});
        frameSet->getTrackedFrames(frames);
        if (!frames.empty()) {
            transformer.imuToCamera = frames[0]->getCameraPose();
            transformer.imuToCameraSet = true;
        }
        store.firstFrame().frameNumber = frameNumber;
        store.firstFrame().time = t;
        filter->augmentPoseTrail(store.addFrame(frameNumber, t) - 1);
        log.currentFrame = frameNumber;
        sample.time = t;
        sample.frameSet = std::move(frameSet);
    }

    bool handOver() {
        return handler->process(*filter, store, *adapter, framePoints, externalPose, gnss, *visualUpdate, 2, sample,
            frames, trackerOutput, true, lastQueued);
    }

    odometry::Parameters parameters;
    odometry::BackEndContext context;
    FakeSlamLog log;
    std::unique_ptr<odometry::EKF> filter;
    odometry::TrackStore store;
    odometry::CoordinateTransformer transformer;
    std::unique_ptr<odometry::PointCloudHandler> pointClouds;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::unique_ptr<odometry::SlamHandler> handler;
    test_support::TexturedRig rig{2};
    odometry::SyncedSample sample;
    std::vector<tracker::Frame *> frames;
    std::vector<odometry::PointFeature> framePoints;
    odometry::TrackerControl::Output trackerOutput;
    bool lastQueued = false;
    std::vector<int> queued;
    odometry::ExternalPoseState *externalPose = nullptr;
    odometry::GnssState *gnss = nullptr;
};

inline odometry::Parameters slamParameters(bool async) {
    odometry::Parameters p;
    p.slam.useSlam = true;
    p.slam.slamAsync = async;
    return p;
}

} // namespace test_support

#endif
