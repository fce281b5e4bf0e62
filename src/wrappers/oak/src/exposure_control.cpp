/*
 * Records recent camera exposure settings by frame time and turns an engine brightness request
 * into a manual exposure and gain. Each frame pushes its sensitivity and exposure into
 * ExposureHistory under the frame time. A later request takes the record of exactly that time and
 * drops the older ones. manualExposureFor then searches the exposure range for the shortest
 * exposure whose modelled gain stays within the gain limit. The history is guarded by a mutex, so
 * pushes and takes may come from different threads.
 */
#include "wrappers/oak/src/exposure_control.hpp"

#include <cmath>
#include <limits>

#include "util/logging.hpp"

namespace murvex {
namespace daiPlugin {
namespace {

// Sensor constant of the gain model.
constexpr float kGainOffset = 6.9099273681640625f;

// Gain that gives the requested brightness at exposure `e`, in single precision as the camera
// firmware's model.
std::int64_t neededGain(std::uint32_t f, std::uint32_t g, std::uint32_t target, std::uint32_t brightness,
    std::int64_t exposure) {
    // Gain model: (f - offset) * g * target / (brightness * exposure + 0.1) + offset; the added
    // 0.1 keeps a zero product from dividing by zero.
    const std::uint32_t product = brightness * static_cast<std::uint32_t>(exposure);
    const float value = (static_cast<float>(f) - kGainOffset) * static_cast<float>(g) * static_cast<float>(target) /
                            (static_cast<float>(product) + 0.1f) +
                        kGainOffset;
    // A vanishing exposure makes the gain huge: out of range it would not convert.
    constexpr float kRangeEnd = 9223372036854775808.0f; // 2^63
    const float rounded = std::round(value);
    // The negated comparison also catches NaN and +infinity, which both become the largest int64.
    if (!(rounded < kRangeEnd)) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -kRangeEnd) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

} // namespace

void ExposureHistory::push(ExposureSetting setting, double frameTime) {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back({setting, frameTime});
    // At most kCapacity records are kept: the eleventh push drops the oldest.
    if (records.size() > kCapacity) records.pop_front();
}

std::optional<ExposureSetting> ExposureHistory::take(double frameTime) {
    std::lock_guard<std::mutex> lock(mutex);
    while (!records.empty() && records.front().time < frameTime) records.pop_front();
    // Only a record stored under an identical double matches; a newer record is left in place for
    // a later take.
    if (!records.empty() && records.front().time == frameTime) {
        const ExposureSetting found = records.front().setting;
        records.pop_front();
        return found;
    }
    util::warn("Could not get exposure time and gain for image with timestamp=%f", frameTime);
    return std::nullopt;
}

ExposureSetting manualExposureFor(const murvex::AutoExposureOutput &request, ExposureSetting recorded) {
    // Target brightness is the current brightness plus the signed change, so a current brightness
    // of 100 with a change of -20 gives 80.
    const std::uint32_t target =
        static_cast<std::uint32_t>(request.brightnessChange + static_cast<std::int32_t>(request.currentBrightness));
    const auto gainAt = [&](std::int64_t exposure) {
        return neededGain(recorded.sensitivity, recorded.exposureMicroseconds, target, request.currentBrightness,
            exposure);
    };
    // The limits are read through int32 and then widened, so the search arithmetic below works in
    // int64.
    const std::int64_t minExposure = static_cast<std::int32_t>(request.minExposure);
    const std::int64_t maxExposure = static_cast<std::int32_t>(request.maxExposure);
    const std::int64_t minGain = static_cast<std::int32_t>(request.minGain);
    const std::int64_t maxGain = static_cast<std::int32_t>(request.maxGain);
    std::int64_t exposure = maxExposure;
    if (maxExposure >= minExposure) {
        std::int64_t lo = minExposure;
        std::int64_t hi = maxExposure;
        // Binary search for the lowest exposure whose gain is at most maxGain. If no exposure
        // qualifies, lo ends at maxExposure + 1 and exposure keeps maxExposure. If the limits are
        // inverted, the search is skipped.
        while (lo <= hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            const std::int64_t gain = gainAt(mid);
            if (gain < minGain || gain <= maxGain) {
                hi = mid - 1;
            } else {
                lo = mid + 1;
            }
        }
        if (lo <= maxExposure) exposure = lo;
    }
    // The gain is recomputed at the chosen exposure and clamped into [minGain, maxGain].
    std::int64_t gain = gainAt(exposure);
    if (gain < minGain) {
        gain = minGain;
    } else if (gain > maxGain) {
        gain = maxGain;
    }
    return {static_cast<std::uint32_t>(exposure), static_cast<std::uint32_t>(gain)};
}

} // namespace daiPlugin
} // namespace murvex
