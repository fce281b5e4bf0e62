/*
 * Turns the per-frame outcome of the visual update into a four-state tracking status. update
 * classifies each frame from its tried and accepted counts and pushes the result into two ring
 * windows. The short recovery window may then promote to TRACKING. Once it is more than half full,
 * the long quality window can demote to DEGRADED or LOST, or undo an unsupported recovery. build
 * validates the parameters and sizes both windows from frame rate, stride and window lengths.
 */
#include "odometry/updates/tracking_quality.hpp"

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

enum State : std::int32_t { INIT = 0, TRACKING = 1, DEGRADED = 2, LOST = 3 };

// Fixed-capacity ring of frame outcomes (1 success, 0 failure).
class SuccessWindow {
public:
    // Capacity must be positive because push wraps the index modulo it; windowCapacity never
    // returns 0.
    explicit SuccessWindow(std::size_t capacity) : values(capacity, 0.0f), capacity(capacity) {
        MURVEX_ASSERT(capacity > 0, "x:168");
    }

    void push(float value) {
        // Once the ring is full, each push overwrites the oldest entry.
        values[nextIndex] = value;
        nextIndex = (nextIndex + 1) % capacity;
        if (count < capacity) ++count;
    }

    // Accumulated in float over the first `count` slots (all slots once the ring is full).
    float mean() const {
        if (count == 0) return 0.0f;
        float sum = 0.0f;
        // Slots fill from index 0 before the ring wraps, so the first count slots are exactly the
        // pushed values.
        for (std::size_t i = 0; i < count; ++i) sum += values[i];
        return sum / static_cast<float>(count);
    }

    std::size_t size() const { return count; }
    std::size_t getCapacity() const { return capacity; }

private:
    std::vector<float> values;
    std::size_t nextIndex = 0;
    std::size_t count = 0;
    std::size_t capacity;
};

// Example: 30 fps, stride 2 and 3 s give 30 / 2 x 3 = 45 entries; 0.01 s gives 0.15, which
// truncates to 0 and is raised to 1.
std::size_t windowCapacity(double rate, std::int32_t stride, float seconds) {
    const double product = rate / stride * static_cast<double>(seconds);
    const auto capacity = static_cast<std::uint64_t>(product);
    return capacity == 0 ? 1 : static_cast<std::size_t>(capacity);
}

// A window of more entries than any session could fill stands for a configuration mistake.
constexpr double kMaxWindowEntries = 1e7;

void checkParameters(const Parameters::OdometryGroup &o, double rate) {
    if (o.visualUpdateFrameStride < 1) {
        throw std::invalid_argument("visualUpdateFrameStride must be at least 1.");
    }
    for (const float seconds : {o.trackingQualityWindowSeconds, o.trackingQualityRecoveryWindowSeconds}) {
        // The negated comparisons also reject NaN lengths and a non-finite product. The entry
        // bound uses rate x seconds without dividing by the stride.
        if (!(seconds >= 0.0f) || !(rate * seconds <= kMaxWindowEntries)) {
            throw std::invalid_argument(
                "Tracking-quality windows must be of finite, non-negative length (check cameraFrameRate).");
        }
    }
}

class TrackingQualityEstimatorImpl final : public TrackingQualityEstimator {
public:
    TrackingQualityEstimatorImpl(const Parameters &parameters, double rate)
        : parameters(parameters),
          qualityWindow(windowCapacity(rate, parameters.odometry.visualUpdateFrameStride,
              parameters.odometry.trackingQualityWindowSeconds)),
          recoveryWindow(windowCapacity(rate, parameters.odometry.visualUpdateFrameStride,
              parameters.odometry.trackingQualityRecoveryWindowSeconds)) {}

    std::int32_t getState() const override {
        // TRACKING and DEGRADED share code 2; isGood and getStatusText tell them apart.
        switch (state) {
        case INIT: return 0;
        case TRACKING:
        case DEGRADED: return 2;
        case LOST: return 3;
        }
        util::fatal("invalid state %d", static_cast<int>(state));
    }

    bool isGood() const override { return state == TRACKING; }

    void update(bool forcedSuccess, const std::int32_t counts[2], double time) override {
        const auto &o = parameters.odometry;
        const std::int32_t tried = counts[0];
        const std::int32_t accepted = counts[1];
        // Needs enough accepted tracks and rejections strictly below the allowed fraction of those
        // tried. Example: maxSuccessfulVisualUpdates 20 and accepted fraction 0.5 need 10
        // accepted. With 30 tried, 12 accepted and rejected fraction 0.8, 24 > 18 passes. With
        // nothing tried, 0 > 0 fails, so an empty frame is a failure unless forced.
        const bool success = forcedSuccess ||
            (static_cast<float>(accepted) >=
                    static_cast<float>(o.maxSuccessfulVisualUpdates) * o.trackingQualityMinAcceptedFraction &&
                static_cast<float>(tried) * o.trackingQualityMaxRejectedFraction >
                    static_cast<float>(tried - accepted));
        // The earliest time TRACKING may be entered counts from the first update, not from
        // construction.
        if (!started) {
            started = true;
            trackingAllowedTime = time + static_cast<double>(o.trackingQualityMinInitSeconds);
        }
        const float value = success ? 1.0f : 0.0f;
        qualityWindow.push(value);
        recoveryWindow.push(value);

        const State prior = state;
        // Recovery needs the window filled to the given fraction of its capacity, a mean at or
        // above the INIT or recovery threshold, and time past trackingAllowedTime.
        if (prior != TRACKING) {
            const float threshold =
                prior == INIT ? o.trackingQualityInitThreshold : o.trackingQualityRecoveryThreshold;
            const bool recovered = static_cast<float>(recoveryWindow.size()) >=
                    static_cast<float>(recoveryWindow.getCapacity()) * o.trackingQualityRecoveryWindowFill &&
                recoveryWindow.mean() >= threshold && time > trackingAllowedTime;
            if (recovered) {
                state = TRACKING;
            } else if (prior == INIT || prior == LOST) {
                // Without a recovery, INIT and LOST stay put. DEGRADED falls through so the long
                // window can lower it to LOST or raise it back to TRACKING.
                return;
            }
        }
        // The long window decides only once it is more than half full.
        if (!(static_cast<double>(qualityWindow.size()) > static_cast<double>(qualityWindow.getCapacity()) * 0.5)) {
            // Until then, a state just promoted to TRACKING by the recovery window stands.
            return;
        }
        const float m = qualityWindow.mean();
        if (m < o.trackingQualityLostThreshold) {
            // Any prior state, including a fresh recovery from INIT, becomes LOST here.
            state = LOST;
        } else if (m < o.trackingQualityDegradedThreshold) {
            // A recovery from INIT or LOST that the long window does not support is undone.
            state = (prior == TRACKING || prior == DEGRADED) ? DEGRADED : prior;
        } else {
            state = TRACKING;
        }
    }

    const char *getStatusText() const override {
        switch (state) {
        case INIT: return "INIT";
        case TRACKING: return "";
        case DEGRADED: return "DEGRADED";
        case LOST: return "LOST";
        }
        // Routes an out-of-range state to getState's util::fatal call.
        getState();
        return "";
    }

private:
    const Parameters &parameters;
    SuccessWindow qualityWindow;
    SuccessWindow recoveryWindow;
    State state = INIT;
    bool started = false;
    double trackingAllowedTime = 0;
};

} // namespace

std::unique_ptr<TrackingQualityEstimator> TrackingQualityEstimator::build(const Parameters &parameters) {
    const double frameRate = parameters.odometry.cameraFrameRate;
    // A zero, negative or NaN frame rate falls back to 30.
    const double rate = frameRate > 0 ? frameRate : 30.0;
    checkParameters(parameters.odometry, rate);
    return std::make_unique<TrackingQualityEstimatorImpl>(parameters, rate);
}

} // namespace odometry
