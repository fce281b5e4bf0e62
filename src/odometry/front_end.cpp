/*
 * Turns late filter outputs into pose predictions at trigger times by integrating buffered IMU
 * samples from the newest applied output, the anchor. Filter outputs wait in a queue until IMU
 * data runs past them by the configured delay. Each applied output resets the integrator and
 * re-integrates the retained samples with the output's biases and gravity. Each trigger, served
 * earliest first, copies the anchor, overwrites its kinematics with the integrated state and is
 * queued for nextOutput under a separate output lock. With smoothing, the step between the old and
 * the new anchored state is kept as a correction that fades out over IMU time. Every input except
 * the time offset takes the input lock and ends in processQueues.
 */
#include "odometry/front_end.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/quaternion_math.hpp"
#include "odometry/output.hpp"
#include "odometry/sample_queues.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/rate_limit.hpp"

namespace odometry {
namespace {

// Start value of the horizons and of lastPredictionTime, far below any real time. The first
// std::max takes the first input's time, no filter output passes the delay test before IMU data
// arrives, and lastPredictionTime >= 0 stays false until a prediction is made.
constexpr double kNoTime = -1e100;
// Above 2^-52 from 1 the slerp weights are well conditioned.
constexpr double kSlerpLimit = 0.9999999999999998;
// Without filter outputs (no anchor, or none for a long time) nothing else bounds the queues:
// about a minute of 200 Hz IMU data and as many triggers are kept.
constexpr std::size_t kMaxSamples = 12000;
constexpr std::size_t kMaxTriggers = 12000;

// Integrator state at `time`. The same layout carries the fading correction (see stateDifference)
// and the "no state" result of stateAt, told apart by an all-zero orientation.
struct State {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero(); // w x y z, world-to-IMU; zero: invalid
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero(); // world frame
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();    // world frame
};

struct PendingTrigger {
    double time;
    std::int32_t tag;
};

// A zero vector is returned unchanged, so the all-zero "invalid" marker survives normalisation
// instead of turning into NaN.
Eigen::Vector4d normalized(const Eigen::Vector4d &q) {
    const double norm = q.norm();
    return norm > 0.0 ? Eigen::Vector4d(q / norm) : q;
}

// old - new component-wise; the orientation part is new ⊗ conj(old).
State stateDifference(const State &older, const State &newer) {
    State d;
    d.time = older.time - newer.time;
    d.position = older.position - newer.position;
    d.velocity = older.velocity - newer.velocity;
    d.angularVelocity = older.angularVelocity - newer.angularVelocity;
    d.acceleration = older.acceleration - newer.acceleration;
    // Applied with weight 1 in blendedState to the re-anchored orientation, conj(new ⊗ conj(old))
    // ⊗ new gives back old, so a fade starts exactly at the previously published pose.
    d.orientation = normalized(quaternion::multiply(newer.orientation, quaternion::conjugate(older.orientation)));
    return d;
}

class FrontEndImpl : public FrontEnd {
public:
    // The member is a const value, so the parameters are copied and later changes to the caller's
    // object do not reach the predictor; gravity points along -z of the world frame.
    explicit FrontEndImpl(const Parameters &parameters)
        : parameters(parameters),
          gravity(0.0, 0.0, -parameters.odometry.gravity) {
        // The fade lasts the output interval divided by the divisor: only a positive divisor
        // gives a duration (0 would fade forever, through NaN blend weights).
        const float divisor = parameters.odometry.frontEndSmoothingDivisor;
        // The negated test also rejects NaN, which fails every comparison, and infinity. Example:
        // anchors 0.1 s apart with divisor 4 fade over 0.025 s.
        if (parameters.odometry.frontEndSmoothing && !(divisor > 0.0f && std::isfinite(divisor))) {
            throw std::invalid_argument(
                "frontEndSmoothingDivisor must be a positive number when frontEndSmoothing is set");
        }
        state.orientation = Eigen::Vector4d(1, 0, 0, 0);
        samples.reserve(1024);
        triggers.reserve(256);
    }

    void addImu(const ImuSample &sample) override {
        // The filter refuses the same readings: the prediction would otherwise turn non-finite.
        if (!std::isfinite(sample.time) || !isIntegrableImuSample(sample.gyroscope, sample.accelerometer)) {
            badInputs.drop("an IMU sample");
            return;
        }
        std::lock_guard<std::mutex> lock(inputMutex);
        // The newest IMU time seen, kept even when samples arrive out of order; filter outputs and
        // triggers are judged against it.
        imuHorizon = std::max(imuHorizon, sample.time);
        samples.push_back(sample);
        if (samples.size() > kMaxSamples) dropOldestSample();
        processQueues();
    }

    void addFilterOutput(const Output &output, bool emit) override {
        if (!std::isfinite(output.time) || !output.getPosition().allFinite() ||
            !output.getOrientation().allFinite() || !output.getVelocity().allFinite()) {
            badInputs.drop("a filter output");
            return;
        }
        std::lock_guard<std::mutex> lock(inputMutex);
        pendingFilterOutputs.push({output, emit});
        processQueues();
    }

    void setTimeOffset(double offset) override {
        if (!std::isfinite(offset)) {
            badInputs.drop("a time offset");
            return;
        }
        // Stored atomically without the input lock; triggers already queued keep the shift they
        // were given.
        triggerShift = offset;
    }

    // The offset is subtracted before queueing, so the heap and all later comparisons use IMU
    // time.
    void addTriggerShifted(double time, std::int32_t tag) override { queueTrigger(time - triggerShift, tag); }

    void addTrigger(double time, std::int32_t tag) override { queueTrigger(time, tag); }

    bool nextOutput(Output &out) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (outputs.empty()) return false;
        out = outputs.pop();
        return true;
    }

private:
    void queueTrigger(double time, std::int32_t tag) {
        if (!std::isfinite(time)) {
            badInputs.drop("a trigger");
            return;
        }
        std::lock_guard<std::mutex> lock(inputMutex);
        // With no trigger pending, processQueues integrates ahead up to this newest trigger time.
        triggerHorizon = std::max(triggerHorizon, time);
        triggers.push({time, tag});
        if (triggers.size() > kMaxTriggers) {
            // The cap removes the heap top, the earliest trigger, which would have been served
            // next.
            const PendingTrigger dropped = triggers.pop();
            if (droppedTriggers.next()) util::warn("discarding trigger %g", dropped.time);
        }
        processQueues();
    }

    // With inputMutex held.
    void processQueues() {
        const double delay = parameters.odometry.frontEndOutputDelay;
        // Example: with a delay of 0.02 s an output at 5.00 s waits for an IMU sample later than
        // 5.02 s. Outputs leave in queue order, so the first one still too new holds back all
        // behind it.
        while (!pendingFilterOutputs.empty() && imuHorizon - delay > pendingFilterOutputs.front().first.time) {
            auto entry = pendingFilterOutputs.pop();
            applyFilterOutput(std::move(entry.first), entry.second);
        }
        // Nothing can be predicted before the first anchor; triggers wait, and the next applied
        // output drops those older than it.
        if (!anchorSet) return;
        if (triggers.empty()) {
            stateAt(triggerHorizon); // integrates what the newest trigger time allows
        } else {
            // Only the earliest trigger is tried per call, so outside applyFilterOutput a backlog
            // drains one trigger per incoming input.
            predictOutput();
        }
    }

    // Order matters: triggers earlier than the new output are served from the old anchor first,
    // because reanchor erases the samples before o.time and moves the integrator onto the new
    // anchor.
    void applyFilterOutput(Output o, bool emit) {
        // False until some trigger has been served (lastPredictionTime starts at kNoTime), so the
        // first anchor change never fades.
        const bool predictedBefore = lastPredictionTime >= 0;
        // Without an anchor nothing can serve triggers older than this first output, so they are
        // all dropped; otherwise those older than the current anchor are.
        const double referenceTime = anchorSet ? anchor.time : o.time;
        while (!triggers.empty() && triggers.topTime() < referenceTime) triggers.pop();
        while (!triggers.empty() && triggers.topTime() < o.time) {
            const double t = triggers.topTime();
            // Triggers are served in time order; one earlier than the last served prediction is
            // dropped.
            if (lastPredictionTime > t) {
                util::warn("unexpected trigger time, discarding");
                triggers.pop();
            } else if (!predictOutput()) {
                util::warn("discarding trigger %g", t);
                triggers.pop();
            }
        }

        double blend = 0.0;
        const auto &p = parameters.odometry;
        if (p.frontEndSmoothing && predictedBefore) {
            // Example: anchors at 10.0 and 10.1 s with divisor 2 give a 0.05 s fade.
            blend = (o.time - anchor.time) / static_cast<double>(p.frontEndSmoothingDivisor);
        }
        reanchor(o, blend, p.frontEndSmoothingMaxJump);

        // Predictions share the anchor's point features: give them their own copy with the
        // pixel coordinates cleared now, so the list is never written after publication.
        if (o.pointFeatures) {
            auto features = std::make_shared<std::vector<PointFeature>>(*o.pointFeatures);
            for (PointFeature &f : *features) {
                f.pixelX = -1;
                f.pixelY = -1;
            }
            o.pointFeatures = std::move(features);
        }
        anchor = std::move(o);
        anchorEmit = emit;
        anchorSet = true;
    }

    // Samples before o.time are first integrated into the old state (when the integrator has
    // reached them) and then erased, so `previous` below is the old estimate at the same sample
    // the new state is re-integrated to.
    void reanchor(const Output &o, double blend, double maxJump) {
        std::size_t passed = 0;
        for (; passed < samples.size() && o.time > samples[passed].time; ++passed) {
            if (integratorReady && nextSample == passed) {
                nextSample = passed + 1;
                integrateSample(samples[passed]);
            }
        }
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(passed));

        // Only possible while the integrator is not ready, as with none integrated before the
        // first anchor; there is no old estimate to compare, so the state is simply reset.
        if (nextSample < passed) {
            nextSample = 0;
            resetState(o);
        } else {
            // Re-index after the erase; re-integrating the first nextSample retained samples from
            // o brings the new state to the time `previous` was taken at.
            nextSample -= passed;
            const State previous = blendedState();
            resetState(o);
            for (std::size_t i = 0; i < nextSample; ++i) integrateSample(samples[i]);
            if (blend > 0.0) {
                correction = stateDifference(previous, blendedState());
                // A negative maxJump disables the limit. Example: maxJump 0.5 m fades a 0.3 m
                // correction (0.25 > 0.09) but jumps on a 0.6 m one (0.25 < 0.36).
                if (maxJump < 0.0 || maxJump * maxJump > correction.position.squaredNorm()) {
                    blendDuration = blendRemaining = blend;
                } else {
                    correction.orientation.setZero(); // too far: jump to the new state
                }
            }
        }
        integratorReady = true;
    }

    // Zeroing the correction here means a reset without a new blend ends any fade in progress.
    void resetState(const Output &o) {
        state.time = o.time;
        state.position = o.getPosition();
        state.orientation = o.getOrientation();
        state.velocity = o.getVelocity();
        state.angularVelocity = o.angularVelocity.cast<double>();
        state.acceleration = o.acceleration.cast<double>();
        accBias = o.getAccelerometerBias();
        gyroBias = o.getGyroscopeBias();
        correction.orientation.setZero();
    }

    void integrateSample(const ImuSample &sample) {
        // state.time follows the sample even when dt <= 0 (a repeated or out-of-order time), but
        // nothing is integrated then.
        const double dt = sample.time - state.time;
        state.time = sample.time;
        if (dt <= 0.0) return;
        const Eigen::Vector3d w = sample.gyroscope - gyroBias;
        // q' = exp(-dt/2 Ω(w)) q, in closed form.
        const Eigen::Vector4d q = quaternion::propagationMatrix(w, dt) * state.orientation;
        const Eigen::Matrix3d R = quaternion::rotation(q);
        // Explicit Euler: position advances with the velocity from before this step, velocity then
        // with the new acceleration.
        state.position += dt * state.velocity;
        // R.transpose() takes the bias-corrected reading into the world frame, where gravity (0,
        // 0, -g) is added; a device at rest reading g upwards gets about zero.
        const Eigen::Vector3d a = R.transpose() * (sample.accelerometer - accBias) + gravity;
        state.acceleration = a;
        state.velocity += dt * a;
        state.orientation = q;
        state.angularVelocity = R.transpose() * w;
        // The fade counts down in IMU time. Example: a 0.05 s blend with 200 Hz samples ends after
        // 10 steps, when the correction is switched off.
        if (blendRemaining > 0.0) {
            blendRemaining -= dt;
            if (blendRemaining <= 0.0) {
                blendRemaining = 0.0;
                correction.orientation.setZero();
            }
        }
    }

    // The state as published: the correction of the last re-anchoring faded by the time left.
    State blendedState() const {
        // No correction: the integrated state is published as it is.
        if (correction.orientation.isZero(0.0)) return state;
        // c lies in (0, 1] because the correction is zeroed the moment blendRemaining reaches 0.
        // Example: 0.03 s left of 0.05 s gives c = 0.6, adding 60 % of the position and velocity
        // offsets.
        const double c = blendRemaining / blendDuration;
        const Eigen::Vector4d &p = correction.orientation;
        State s = state;
        s.position += c * correction.position;
        s.velocity += c * correction.velocity;
        // theta is the angle between p and the identity quaternion as 4-vectors; the weights slerp
        // from identity at c = 0 to p at c = 1.
        const double theta = std::acos(std::min(std::abs(p(0)), 1.0));
        double wI = 1.0 - c;
        double wP = c;
        // Near identity sin(theta) tends to 0, so the linear weights set above are kept.
        if (std::abs(p(0)) < kSlerpLimit) {
            wI = std::sin((1.0 - c) * theta) / std::sin(theta);
            wP = std::sin(c * theta) / std::sin(theta);
        }
        // p and -p are the same rotation; negating the identity's weight slerps along the shorter
        // arc when p's scalar part is negative.
        if (p(0) < 0.0) wI = -wI;
        const Eigen::Vector4d slerped = wP * p + wI * Eigen::Vector4d(1, 0, 0, 0);
        // conj(slerped) ⊗ state undoes the faded share of the rotation; at c = 1 this gives the
        // previous orientation.
        s.orientation = normalized(quaternion::multiply(quaternion::conjugate(slerped), state.orientation));
        // The world-frame rate is taken into the IMU frame with the integrated orientation and
        // back out with the blended one, so it matches the published orientation.
        s.angularVelocity = quaternion::rotation(s.orientation).transpose() * quaternion::rotation(state.orientation) *
                            state.angularVelocity;
        return s;
    }

    // The state at the last sample earlier than t (not extrapolated); zero orientation when
    // there is none.
    State stateAt(double t) {
        // No state unless the integrator is ready and at least one retained sample is not yet
        // integrated.
        if (!integratorReady || nextSample >= samples.size()) return State();
        if (samples[nextSample].time >= t) {
            const State s = blendedState();
            // The next sample is at or after t; if the one before it is earlier than t, the state
            // already stands at the last sample before t.
            if (nextSample > 0 && t > samples[nextSample - 1].time) return s;
            // Otherwise, with nothing integrated yet or the state already past t, the state serves
            // only when t is not before its time, as for a trigger between the anchor and the
            // first retained sample.
            if (!s.orientation.isZero(0.0) && t >= s.time) return s;
            return State();
        }
        while (nextSample < samples.size() && samples[nextSample].time < t) integrateSample(samples[nextSample++]);
        return blendedState();
    }

    // Serves the earliest pending trigger; false (the trigger stays) when it cannot yet.
    bool predictOutput() {
        const PendingTrigger trigger = triggers.top();
        const State s = stateAt(trigger.time);
        // IMU data must have reached the trigger time; otherwise the trigger stays and is retried
        // when more data arrives.
        if (s.orientation.isZero(0.0) || trigger.time > imuHorizon) return false;

        // Everything not overwritten below, such as the point features with cleared pixels, comes
        // from the anchor; the GNSS part is removed.
        Output prediction = anchor;
        lastPredictionTime = trigger.time;
        prediction.setPosition(s.position);
        prediction.setOrientation(s.orientation);
        prediction.setVelocity(s.velocity);
        prediction.angularVelocity = s.angularVelocity.cast<float>();
        prediction.acceleration = s.acceleration.cast<float>();
        prediction.time = trigger.time;
        prediction.tag = trigger.tag;
        prediction.gnss.reset();
        triggers.pop();

        // Queued while the anchor's emit flag is set, and once more at the first served trigger
        // after it turns false. Example: flags true, true, false, false queue three predictions.
        if (anchorEmit || anchorEmit != lastEmitFlag) {
            // Only the output lock is added here (the input lock is already held), so nextOutput
            // never waits for integration.
            std::lock_guard<std::mutex> lock(outputMutex);
            outputs.push(std::move(prediction));
        }
        lastEmitFlag = anchorEmit;
        return true;
    }

    // Drops the oldest sample when no filter output has come for long; an integrated one
    // first, so the integrator's position stays right.
    void dropOldestSample() {
        samples.erase(samples.begin());
        // The decrement keeps nextSample on the same sample; at 0 an unintegrated sample is lost
        // and integration later starts from the next one.
        if (nextSample > 0) --nextSample;
        if (droppedSamples.next()) {
            util::warn("IMU-rate predictor: no filter output for %zu IMU samples, dropping the oldest (%ld so far)",
                kMaxSamples, droppedSamples.total());
        }
    }

    const Parameters parameters;
    // IMU samples in arrival order from the anchor time on; reanchor erases those before each new
    // anchor.
    std::vector<ImuSample> samples;
    // Index into samples of the first sample not yet integrated into state.
    std::size_t nextSample = 0;
    State state;
    State correction; // orientation all zero: no correction
    // Read only while a correction is active, which sets it; 1.0 keeps the divisor non-zero.
    double blendDuration = 1.0;
    double blendRemaining = 0.0;
    const Eigen::Vector3d gravity;
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    // False until the first anchor; stateAt gives no state and reanchor integrates nothing before
    // then.
    bool integratorReady = false;
    TimeHeap<PendingTrigger, TimeOfSample> triggers;
    double imuHorizon = kNoTime;
    double triggerHorizon = kNoTime;
    double lastPredictionTime = kNoTime;
    // Atomic because setTimeOffset writes it without the input lock while addTriggerShifted reads
    // it.
    std::atomic<double> triggerShift{0.0};
    // Emit flag of the anchor behind the last served trigger.
    bool lastEmitFlag = false;
    Output anchor;
    bool anchorEmit = false;
    // Guarded by outputMutex; everything else here by inputMutex.
    RingQueue<Output> outputs;
    RingQueue<std::pair<Output, bool>> pendingFilterOutputs;
    bool anchorSet = false;
    std::mutex inputMutex;
    std::mutex outputMutex;
    util::RateLimit droppedTriggers;
    util::RateLimit droppedSamples;
    util::NonFiniteInputLog badInputs;
};

} // namespace

std::unique_ptr<FrontEnd> FrontEnd::build(const Parameters &parameters) {
    return std::make_unique<FrontEndImpl>(parameters);
}

} // namespace odometry
