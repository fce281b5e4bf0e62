/*
 * Implements the auto-exposure controller and its brightness measurement. update first validates
 * the frame through imageProblem, which meanBrightness also uses; it then uses the first good
 * frame only to store its time and waits out the update interval. After that it measures mean
 * brightness on a bordered, strided grid, accumulates a clamped integral of the error and, when
 * outside the tolerance, hands the callback a damped, rounded brightness change. create checks the
 * settings before building the controller. All state lives in the controller and is touched only
 * by update.
 */
#include "util/auto_exposure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/logging.hpp"
#include "util/timing_statistics.hpp"

namespace util {
namespace {

// 0 for the formats the controller cannot measure.
int bytesPerPixel(murvex::ColorFormat format) {
    // Formats not listed here return 0, which imageProblem reports as an unsupported format.
    switch (format) {
    case murvex::ColorFormat::GRAY:
        return 1;
    case murvex::ColorFormat::RGB:
    case murvex::ColorFormat::BGR:
        return 3;
    case murvex::ColorFormat::RGBA:
    case murvex::ColorFormat::BGRA:
        return 4;
    default:
        return 0;
    }
}

// Indexes the per-kind warning flags; kProblemCount sizes that array.
enum Problem { kNone = 0, kFormat, kSize, kStride, kPixels, kTime, kProblemCount };

Problem imageProblem(int width, int height, const std::uint8_t *pixels, murvex::ColorFormat format, int rowStride) {
    const int b = bytesPerPixel(format);
    if (b == 0) return kFormat;
    // A negative size would walk the pointer backwards.
    if (width <= 0 || height <= 0) return kSize;
    // A stride of 0 means packed rows. A positive stride must hold a whole row: for example, RGB
    // width 640 needs at least 1920 bytes.
    if (rowStride < 0 || (rowStride > 0 && rowStride < static_cast<long long>(std::max(width, 0)) * b)) {
        return kStride;
    }
    if (pixels == nullptr) return kPixels;
    return kNone;
}

std::string problemMessage(Problem problem, murvex::ColorFormat format, int rowStride, int width, int height) {
    char buffer[kMessageBufferSize];
    switch (problem) {
    case kFormat:
        std::snprintf(buffer, sizeof(buffer), "Auto-exposure: Unsupported color format: %d", static_cast<int>(format));
        return buffer;
    case kSize:
        std::snprintf(buffer, sizeof(buffer), "Auto-exposure: invalid image size %dx%d", width, height);
        return buffer;
    case kStride:
        std::snprintf(buffer, sizeof(buffer), "Auto-exposure: invalid row stride %d", rowStride);
        return buffer;
    case kPixels:
        return "Auto-exposure: image without pixels";
    // Reached for kTime, the only remaining kind that update reports.
    default:
        return "Auto-exposure: non-finite image time";
    }
}

class AutoExposureImpl : public AutoExposure {
public:
    AutoExposureImpl(const Settings &settings, Callback callback)
        : settings(settings), callback(std::move(callback)), target(static_cast<float>(settings.targetBrightness)),
          integralGain(settings.integralTime > 0.0f ? 1.0f / settings.integralTime : 0.0f) {}

    void update(double time, int width, int height, const std::uint8_t *pixels, murvex::ColorFormat format,
        int rowStride, int frameIndex) override {
        // The timing statistics count every call, skipped frames included.
        if (auto statistics = globalTimingStatistics(GlobalTimingStatistics::AutoExposure)) statistics->nextFrame();
        Problem problem = imageProblem(width, height, pixels, format, rowStride);
        if (problem == kNone && !std::isfinite(time)) problem = kTime;
        if (problem != kNone) {
            // A bad frame must not stop the stream: skip it, and say so once per kind.
            if (!warned[problem]) {
                warned[problem] = true;
                util::warn("%s (image skipped)", problemMessage(problem, format, rowStride, width, height).c_str());
            }
            return;
        }
        // With no previous time there is no interval yet, so the first usable frame is not
        // measured.
        if (!seenFirstImage) {
            seenFirstImage = true;
            lastUpdateTime = time;
            return;
        }
        const float dt = static_cast<float>(time - lastUpdateTime);
        // Not measured: the interval keeps counting from the last measured image.
        if (settings.updateInterval > dt) return;
        lastUpdateTime = time;

        const float brightness = meanBrightness(settings, width, height, pixels, format, rowStride);
        const float error = target - brightness;
        // A time jump beyond the float range makes dt infinite; 0 * inf must not poison the integral.
        const float nextIntegral = integral + error * dt;
        // The integral is updated even when no callback is set, and stays within ±255.
        if (!std::isnan(nextIntegral)) integral = std::clamp(nextIntegral, -kIntegralLimit, kIntegralLimit);

        if (std::fabs(brightness - static_cast<float>(settings.targetBrightness)) >
            static_cast<float>(settings.tolerance)) {
            if (!callback) return;
            // NaN (a denormal integral time gives an infinite gain) requests nothing.
            const float raw = (integral * integralGain + error) * settings.dampingFactor;
            const float u = std::isnan(raw) ? 0.0f : std::clamp(raw, -255.0f, 255.0f);
            murvex::AutoExposureOutput output;
            output.brightnessChange = static_cast<std::int32_t>(std::lround(u));
            // Truncates toward zero, so a mean of 99.7 reports 99.
            output.currentBrightness = static_cast<std::uint8_t>(brightness);
            output.minExposure = settings.minExposure;
            output.maxExposure = settings.maxExposure;
            output.minGain = settings.minGain;
            output.maxGain = settings.maxGain;
            output.time = time;
            output.frameIndex = frameIndex;
            callback(output);
        } else {
            // Convergence stays set; later frames outside the tolerance do not clear it.
            converged = true;
        }
    }

    bool hasConverged() const override { return converged; }

    void connectDebugApi(void *api) override { debugApi = api; }

private:
    static constexpr float kIntegralLimit = 255.0f;

    const Settings settings;
    const Callback callback;
    void *debugApi = nullptr;
    const float target;
    const float integralGain;
    float integral = 0.0f;
    double lastUpdateTime = 0.0;
    // An explicit flag, so that negative time stamps are measured too.
    bool seenFirstImage = false;
    bool converged = false;
    bool warned[kProblemCount] = {};
};

} // namespace

std::unique_ptr<AutoExposure> AutoExposure::create(const Settings &settings, Callback callback) {
    char buffer[kMessageBufferSize];
    if (settings.targetBrightness > 255) {
        std::snprintf(buffer, sizeof(buffer), "Auto-exposure: invalid target brightness value %u (0-255)",
            static_cast<unsigned>(settings.targetBrightness));
        throw std::invalid_argument(buffer);
    }
    // Written so that NaN fails too; the float is compared in double, so 0.1f passes.
    const double damping = settings.dampingFactor;
    // Both ends are inclusive, even though the message prints the interval as open.
    if (!(damping >= 0.1 && damping <= 1.0)) {
        std::snprintf(
            buffer, sizeof(buffer), "Auto-exposure: aeDampingFactor (%f) must be in interval (0.1, 1.0)", damping);
        throw std::invalid_argument(buffer);
    }
    if (settings.stride == 0) throw std::invalid_argument("Auto-exposure: aeStride must be > 0");
    return std::make_unique<AutoExposureImpl>(settings, std::move(callback));
}

float AutoExposure::meanBrightness(const Settings &settings, int width, int height, const std::uint8_t *pixels,
    murvex::ColorFormat format, int rowStride) {
    if (const Problem problem = imageProblem(width, height, pixels, format, rowStride)) {
        throw std::invalid_argument(problemMessage(problem, format, rowStride, width, height));
    }
    if (settings.stride == 0) throw std::invalid_argument("Auto-exposure: aeStride must be > 0");
    const std::int64_t b = bytesPerPixel(format);
    // Signed 64-bit throughout: width - border may be negative, offsets may exceed 32 bits.
    const std::int64_t s = rowStride > 0 ? rowStride : static_cast<std::int64_t>(width) * b;
    const std::int64_t m = settings.border;
    const std::int64_t k = settings.stride;
    const std::int64_t endY = static_cast<std::int64_t>(height) - m;
    const std::int64_t endX = static_cast<std::int64_t>(width) - m;
    // A border that takes up the whole height leaves no rows to sample, so the mean is 0.
    if (m >= endY) return 0.0f;

    std::int64_t sum = 0;
    std::int64_t count = 0;
    for (std::int64_t y = m; y < endY; y += k) {
        const std::uint8_t *row = pixels + y * s;
        if (b == 1) {
            for (std::int64_t x = m; x < endX; x += k) sum += row[x];
        } else {
            for (std::int64_t x = m; x < endX; x += k) {
                const std::uint8_t *p = row + x * b;
                // Integer division floors the mean of the first three bytes; a fourth byte, as in
                // RGBA or BGRA, is ignored.
                sum += (p[0] + p[1] + p[2]) / 3;
            }
        }
        // Samples per row are the ceiling of (endX - m) / k. With width 640, border 10 and stride
        // 5, that is (630 - 10 + 4) / 5 = 124, at x = 10, 15, …, 625.
        count += endX > m ? (endX - m + k - 1) / k : 0;
    }
    // A border at least half the width leaves every row empty, so the mean is 0.
    return count == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(count);
}

} // namespace util
