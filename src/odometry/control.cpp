/*
 * Implements Control by routing every input to the synchroniser and running the back end inside
 * the synchroniser's step callback. IMU samples pass the optional per-sensor anomaly filters and
 * are paired by ImuSampleSync, with the gyroscope as leader. Each pair goes to the synchroniser
 * and to the optional front end; the other sensors go straight to the synchroniser. Each
 * synchronised step runs processSyncedSample: the back end processes the sample,
 * superviseAndPublish keeps the tracking status and may rebuild the back end, and triggers get
 * poses from the current back end. Task operations are enqueued so that they run between steps on
 * the processing side; the waiting ones block the caller until they have run.
 */
#include "odometry/control.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "cameras/frame_set.hpp"
#include "murvex/types.hpp"
#include "odometry/back_end.hpp"
#include "odometry/control_factory.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/front_end.hpp"
#include "odometry/imu_anomaly_filter.hpp"
#include "odometry/imu_sample_sync.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/timing_statistics.hpp"

namespace odometry {
namespace {

class ControlImplementation : public Control {
public:
    ControlImplementation(const Parameters &parameters, const OutputCallback &outputCallback,
        api::OutputProcessor *outputProcessor, BackEndFactory factory)
        : parameters(&parameters),
          outputProcessor(outputProcessor),
          buildBackEnd(std::move(factory.build)),
          rebuildBackEnd(std::move(factory.rebuild)),
          // The back end exists before the synchroniser can start a step on the "vio" thread.
          backEnd(buildBackEnd(parameters, outputProcessor)),
          outputCallback(outputCallback),
          outputProduced(!parameters.odometry.visualUpdatesEnabled) {
        const auto &p = parameters.odometry;
        if (p.gyroAnomalyFilterEnabled) {
            gyroFilter = ImuAnomalyFilter::build(p.gyroAnomalyThreshold, p.gyroAnomalyRunLength);
        }
        if (p.accAnomalyFilterEnabled) {
            accFilter = ImuAnomalyFilter::build(p.accAnomalyThreshold, p.accAnomalyRunLength);
        }
        imuSampleSync = ImuSampleSync::build(parameters);
        if (p.frontEndEnabled) frontEnd = FrontEnd::build(parameters);
        // The callback's return value tells the synchroniser whether the back end has produced
        // output yet. It is true from the start when visual updates are off; otherwise it becomes
        // true at the first step whose process call returns non-zero, and then stays true.
        sampleSync = SampleSync::build(parameters,
            [this](SyncedSample &sample, const std::vector<SampleSync::PoseSample> &poseSamples,
                const std::vector<SampleSync::Trigger> &triggers) {
                processSyncedSample(sample, poseSamples, triggers);
                return outputProduced;
            });
    }

    void lockBiases() override {
        sampleSync->enqueueTask([this] { currentBackEnd().lockBiases(); }, false);
    }

    void conditionOnLastPose() override {
        sampleSync->enqueueTask([this] { currentBackEnd().conditionOnLastPose(); }, false);
    }

    void connectDebugAPI(DebugAPI *const &slot) override {
        // The slot's address is kept, not its value, so whatever the slot holds later still
        // reaches the back end. debugSink caches the interface only if the slot held one when the
        // task ran.
        DebugApiSlot slotPointer = &slot;
        sampleSync->enqueueTask(
            [this, slotPointer] {
                if (*slotPointer) debugSink = *slotPointer;
                debugSlot = slotPointer;
                currentBackEnd().connectDebugAPI(slotPointer);
            },
            false);
    }

    // The "vio" thread may be stepping or replacing the back end: the text is read on the
    // processing side.
    std::string getStatusString() const override {
        std::string text;
        sampleSync->enqueueTask(
            [this, &text] {
                if (backEnd) text = backEnd->getStatusString();
            },
            true);
        return text;
    }

    void finish() override {
        std::exception_ptr failure;
        sampleSync->enqueueTask(
            [this, &failure] {
                try {
                    if (backEnd) backEnd->finish();
                } catch (...) {
                    // The exception is carried out of the processing side and rethrown on the
                    // caller's thread once the waited task has returned.
                    failure = std::current_exception();
                }
            },
            true);
        if (failure) std::rethrow_exception(failure);
    }

    void resetBackEnd(bool keepPose) override {
        double t = 0.0;
        // With no filter time yet, the reset is skipped entirely, including the reference-time
        // restart.
        if (!currentBackEnd().getTime(t)) return;
        // Restarting the timeout reference at the reset gives the new back end a full
        // trackingTimeout before supervision can reset it again.
        statusReferenceTime = t;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation(1, 0, 0, 0);
        // The pose is read before the rebuild, because rebuildBackEnd takes ownership of the old
        // back end.
        if (keepPose) {
            position = backEnd->getLastGoodPosition();
            orientation = backEnd->getOrientation();
        }
        try {
            // The old back end is moved into the parameter before the call, so if rebuildBackEnd
            // throws, backEnd is null. currentBackEnd below then builds one with buildBackEnd and
            // reconnects the debug slot, and the saved pose is restored into that back end.
            backEnd = rebuildBackEnd(*parameters, std::move(backEnd));
        } catch (const std::exception &e) {
            // The old back end went down with the failed rebuild; a fresh one keeps the
            // odometry running.
            util::warn("back-end reset failed, starting a new back end: %s", e.what());
        }
        BackEnd &next = currentBackEnd();
        if (keepPose) next.restorePose(position, orientation);
    }

    void addGyro(double time, const Eigen::Vector3d &angularRate) override {
        addImuSample(time, angularRate, gyroFilter.get(), true);
    }

    void addAcc(double time, const Eigen::Vector3d &acceleration) override {
        addImuSample(time, acceleration, accFilter.get(), false);
    }

    void addGnss(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) override {
        sampleSync->addGnss(time, position, covariance);
    }

    void addLidar(const std::shared_ptr<util::LidarSample> &sample) override { sampleSync->addLidar(sample); }

    void addAltitude(double time, float altitude) override {
        // The first altitude becomes the base. Example: first 120, later 125, so the synchroniser
        // receives 0 and then 5.
        if (parameters->odometry.altitudeRelativeToFirst) {
            if (!altitudeBaseSet) {
                altitudeBase = altitude;
                altitudeBaseSet = true;
            }
            altitude -= altitudeBase;
        }
        sampleSync->addAltitude(time, altitude);
    }

    void addVps(double time, const std::vector<murvex::CameraRayTo3DMatch> &matches) override {
        std::vector<VpsMatch> converted;
        converted.reserve(matches.size());
        for (const auto &m : matches) {
            converted.push_back({{m.ray.x, m.ray.y, m.ray.z}, {m.point.x, m.point.y, m.point.z}});
        }
        sampleSync->addVps(time, converted);
    }

    void addPoseSample(const SampleSync::PoseSample &sample) override { sampleSync->addPoseSample(sample); }

    // The gyroscope and the accelerometer may come from two threads, each draining after its
    // sample: one drains at a time, so the predictions are published once each and in order.
    void emitFrontEndOutputs() override {
        if (!frontEnd) return;
        std::lock_guard<std::mutex> lock(frontEndDrainMutex);
        Output prediction;
        // onOutputRates takes the rates by non-const reference, so a debug interface may change
        // them before the prediction is published.
        while (frontEnd->nextOutput(prediction)) {
            if (DebugAPI *sink = debugSink.load()) {
                sink->onTriggerPose(prediction.time, prediction.getPosition(), prediction.getOrientation());
                sink->onOutputRates(prediction.angularVelocity, prediction.acceleration);
            }
            publish(prediction);
        }
    }

    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (!frameSet) return;
        // The front end learns of the frame's trigger only when output is enabled; the
        // synchroniser gets the frame set either way.
        if (frontEnd && parameters->odometry.outputEnabled) {
            frontEnd->addTriggerShifted(frameSet->time, frameSet->index);
        }
        sampleSync->addFrameSet(std::move(frameSet));
    }

    void addTrigger(double time, std::int32_t tag) override {
        // With a front end, triggers are answered from its IMU-rate predictions. Without one, the
        // synchroniser hands them back to processSyncedSample, which answers each with outputAt on
        // the current back end.
        if (frontEnd) {
            frontEnd->addTrigger(time, tag);
        } else {
            sampleSync->addTrigger(time, tag);
        }
    }

    void enqueueAndWaitVisualizationHelper(const std::function<void(const BackEnd &)> &helper) override {
        // The task keeps its own copy and the call waits, so the caller's function may go away.
        sampleSync->enqueueTask([this, helper] { helper(currentBackEnd()); }, true);
    }

private:
    void addImuSample(double time, const Eigen::Vector3d &value, ImuAnomalyFilter *filter, bool isGyroscope) {
        // The flag is set only when a sample actually passed the filter; a filter that holds
        // samples back leaves nothing new to pair, so pairing is not drained.
        bool forwarded = false;
        const auto forward = [&](double t, const Eigen::Vector3d &v) {
            if (isGyroscope) {
                imuSampleSync->addLeaderSample(t, v);
            } else {
                imuSampleSync->addFollowerSample(t, v);
            }
            forwarded = true;
        };
        if (filter) {
            filter->addSample(time, value);
            double t = 0.0;
            Eigen::Vector3d v;
            while (filter->nextSample(t, v)) forward(t, v);
        } else {
            forward(time, value);
        }
        if (!forwarded) return;
        ImuSample pair;
        while (imuSampleSync->nextPair(pair)) {
            sampleSync->addImu(pair);
            if (frontEnd) {
                frontEnd->addImu(pair);
                // Tag -1 marks the per-IMU-sample output triggers, as opposed to caller-given
                // tags.
                if (parameters->odometry.frontEndOutputPerImuSample) frontEnd->addTrigger(pair.time, -1);
            }
        }
    }

    void processSyncedSample(SyncedSample &sample, const std::vector<SampleSync::PoseSample> &poseSamples,
        const std::vector<SampleSync::Trigger> &triggers) {
        const auto &p = parameters->odometry;
        Output out;
        bool produced = false;
        // The timing statistics advance one frame per step that carries a frame set, and only when
        // both collections exist.
        if (sample.frameSet) {
            const auto functions = util::globalTimingStatistics(util::GlobalTimingStatistics::VioFunctions);
            const auto total = util::globalTimingStatistics(util::GlobalTimingStatistics::VioTotal);
            if (functions && total) {
                functions->nextFrame();
                total->nextFrame();
            }
        }
        BackEnd &stepping = currentBackEnd();
        if (stepping.process(sample, out) != 0) {
            outputProduced = true;
            produced = true;
        }
        // Example: an estimated shift of 0.004 plus a timeShiftOffset of 0.001 gives 0.005,
        // applied to both the synchroniser and the front end.
        if (p.estimateTimeShift) {
            const double offset = stepping.getTimeShift() + p.timeShiftOffset;
            sampleSync->setTimeOffset(offset);
            if (frontEnd) frontEnd->setTimeOffset(offset);
        }
        double t = 0.0;
        // Without a filter time, pose samples, publishing and triggers are all skipped for this
        // step.
        if (!stepping.getTime(t)) return;
        for (const auto &poseSample : poseSamples) stepping.addPoseSample(poseSample);
        if (produced) superviseAndPublish(out, t);
        // A reset above leaves a back end without a filter time, which has nothing to say about
        // the triggers of this step.
        if (triggers.empty()) return;
        // superviseAndPublish may have rebuilt the back end, so `stepping` may no longer be the
        // controller's back end; it is fetched again.
        BackEnd &current = currentBackEnd();
        if (!current.getTime(t)) return;
        DebugAPI *sink = debugSink.load();
        for (const auto &trigger : triggers) {
            // outputAt overwrites `out` for each trigger; the time and tag are then set to the
            // trigger's own.
            current.outputAt(trigger.time, out, true);
            out.time = trigger.time;
            out.tag = trigger.tag;
            if (sink) sink->onTriggerPose(out.time, out.getPosition(), out.getOrientation());
            publish(out);
        }
    }

    // Keeps a sticky status, restarts the back end on a timeout or on lost tracking, and decides
    // whether `out` is published here or handed to the front end.
    void superviseAndPublish(Output &out, double t) {
        const auto &p = parameters->odometry;
        out.time = t;
        const std::int32_t status = out.status;
        const std::int32_t previousStatus = lastStatus;
        // A zero status never replaces a non-zero one. Example: after 2 comes 0, so lastStatus
        // stays 2; a later non-zero status replaces it.
        if (lastStatus == 0 || status != 0) lastStatus = status;
        const std::int32_t kept = lastStatus;
        if (statusReferenceTime < 0) statusReferenceTime = t;
        // Example: trackingTimeout 5 and the first supervised output at t=10, so the reference is
        // 10 and t=16 is late.
        const bool late = t > statusReferenceTime + p.trackingTimeout;
        // Still zero after the timeout: start over from the origin. A non-zero kept status with a
        // raw zero after the timeout, or a raw 3 with resetOnLostTracking, rebuilds the back end
        // keeping the pose.
        if (kept == 0 && late && p.resetIfNeverTracking) {
            resetBackEnd(false);
        } else if ((p.resetOnLostTracking && status == 3) || (kept != 0 && status == 0 && late)) {
            resetBackEnd(true);
        }

        // What is published is the kept status, not this step's raw one.
        out.status = lastStatus;
        const murvex::TrackingStatus published = toTrackingStatus(out.status);
        const murvex::TrackingStatus raw = toTrackingStatus(status);
        DebugAPI *sink = debugSink.load();
        if (sink) sink->onTrackingStatus(static_cast<std::int32_t>(published));

        const bool emitNew = p.outputAllStatuses || published == murvex::TrackingStatus::TRACKING ||
                             (raw == murvex::TrackingStatus::INIT && p.outputInitialization) ||
                             (raw == murvex::TrackingStatus::LOST_TRACKING && p.outputLostTracking);
        // This lets through the first lost status after a kept status of 2, even when
        // outputLostTracking is off.
        const bool firstLost = raw == murvex::TrackingStatus::LOST_TRACKING && previousStatus == 2;
        if (frontEnd) {
            // With a front end, publishing happens in emitFrontEndOutputs; here the front end only
            // gets the filter output and whether it counts as new.
            frontEnd->addFilterOutput(out, emitNew);
        } else if ((emitNew || firstLost) && p.outputEnabled) {
            publish(out);
        }
    }

    // Processing side. Null only after a failed reset whose replacement failed as well; the
    // next use tries again.
    BackEnd &currentBackEnd() {
        // The back end is rebuilt lazily here, and the debug slot reconnected, so every caller of
        // currentBackEnd gets a usable back end.
        if (!backEnd) {
            backEnd = buildBackEnd(*parameters, outputProcessor);
            if (debugSlot) backEnd->connectDebugAPI(debugSlot);
        }
        return *backEnd;
    }

    // An engine without an output callback still runs the odometry; nothing is published.
    void publish(const Output &out) {
        if (outputCallback) outputCallback(out);
    }

    // Members are destroyed from the bottom up: the synchroniser (joining the "vio" thread) goes
    // first and the back end last.
    const Parameters *parameters;
    api::OutputProcessor *const outputProcessor; // for a back end built anew after a failed reset
    const std::function<std::unique_ptr<BackEnd>(const Parameters &, api::OutputProcessor *)> buildBackEnd;
    const std::function<std::unique_ptr<BackEnd>(const Parameters &, std::unique_ptr<BackEnd>)> rebuildBackEnd;
    std::unique_ptr<BackEnd> backEnd;
    std::unique_ptr<FrontEnd> frontEnd;
    OutputCallback outputCallback;
    std::unique_ptr<ImuAnomalyFilter> gyroFilter;
    std::unique_ptr<ImuAnomalyFilter> accFilter;
    std::unique_ptr<ImuSampleSync> imuSampleSync;
    // Processing side only (std::atomic for debugSink, which emitFrontEndOutputs reads).
    std::int32_t lastStatus = 0;
    // Negative until set at the first supervised output; resetBackEnd also sets it.
    double statusReferenceTime = -1.0;
    bool outputProduced;
    std::atomic<DebugAPI *> debugSink{nullptr};
    // Kept so that a back end built by currentBackEnd can be reconnected.
    DebugApiSlot debugSlot = nullptr;
    // Caller's side only.
    bool altitudeBaseSet = false;
    float altitudeBase = 0.0f;
    std::mutex frontEndDrainMutex;
    std::unique_ptr<SampleSync> sampleSync;
};

} // namespace

// Control::build passes BackEnd::build and BackEnd::rebuild here; any other factory gives the
// controller different back ends.
std::unique_ptr<Control> buildControl(const Parameters &parameters, const Control::OutputCallback &outputCallback,
    api::OutputProcessor *outputProcessor, BackEndFactory backEndFactory) {
    return std::make_unique<ControlImplementation>(
        parameters, outputCallback, outputProcessor, std::move(backEndFactory));
}

} // namespace odometry
