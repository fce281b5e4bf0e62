/*
 * Stands in for the engine in replay tests. RecordingEngine implements api::InternalAPI by turning
 * each input call into one text line: `format` prints the arguments, `record` runs the optional
 * `failOn` hook and then appends the line to a CallLog shared with the test. Per-camera frame
 * inputs then run the FrameHook, which lets a test act as the engine's output side through `emit`,
 * `emitMapperOutput` and `emitFrameSet`. Outputs reach the stored callbacks directly on the
 * calling thread, or, after `deliverOnThread`, through an OutputProcessor's own thread.
 * `makeReplay` wires this engine into a replay builder through its `buildEngine` factory.
 */
#ifndef MURVEX_TESTS_RECORDING_REPLAY_FAKES_HPP
#define MURVEX_TESTS_RECORDING_REPLAY_FAKES_HPP

// A recording fake of the engine for replay tests: every input call becomes one text line of
// its arguments (times and values printed exactly, pixels as checksums).

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "api/output_processor.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/lidar_sample.hpp"
#include "recording/input_line.hpp"
#include "recording/internal_replay.hpp"

namespace test_support {

// FNV-1a of `size` bytes; 0 for null.
inline std::uint64_t checksum(const std::uint8_t *data, std::size_t size) {
    // A null pointer gives 0 whatever `size` is; a non-null pointer with size 0 returns the
    // starting value unchanged.
    if (!data) return 0;
    std::uint64_t hash = 1469598103934665603ull;
    // Each byte is XORed in before the multiply; the unsigned multiply wraps modulo 2^64, so long
    // buffers never overflow into undefined behaviour.
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// The attribute makes the compiler check each call's arguments against its printf pattern.
inline std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *pattern, ...) {
    // vsnprintf truncates to 511 characters plus the terminator, so each call's text is capped,
    // although callers that append several results (addFrameSet) can grow longer.
    char buffer[512];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(buffer, sizeof(buffer), pattern, arguments);
    va_end(arguments);
    return buffer;
}

// Written from the replay's worker and read from the test thread, so both paths take the mutex.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;

    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy taken under the lock, so a test can compare it while the worker may still add
    // lines.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Inputs that do not run the hook: the stereo-feature calls, rgbdSameSize, trackerFrameSet,
// triggers, poses and other non-frame inputs.
class RecordingEngine : public api::InternalAPI {
public:
    // Called at the end of every per-camera frame input (after it was logged) with the time and
    // the frame number; tests use it to act like the engine's output side.
    using FrameHook = std::function<void(RecordingEngine &, double, int)>;

    explicit RecordingEngine(std::shared_ptr<CallLog> log, FrameHook hook = {})
        : log(std::move(log)), hook(std::move(hook)) {}
    // Runs before any member is destroyed, so `onDestroyed` can still emit through `delivery` and
    // wait for it, as the lifecycle tests do.
    ~RecordingEngine() override {
        if (onDestroyed) onDestroyed();
    }

    // Outputs (and mapper outputs) then reach the callbacks on a delivery thread, as the
    // engine's do, and outputs still queued when the engine is released are lost.
    void deliverOnThread() {
        // The callbacks are copied at this moment: `mapperCallback` must already be set, and later
        // output-callback changes are forwarded by setOutputCallback.
        delivery = api::OutputProcessor::create({});
        delivery->setVioOutputCallback(outputCallback);
        delivery->setMapperOutputCallback(mapperCallback);
    }

    // What the engine would deliver on its output thread.
    void emit(std::shared_ptr<const murvex::VioOutput> output) {
        // Without a delivery thread, the callback runs synchronously on the caller's thread, which
        // is usually the replay worker inside an input call; with no callback either, the output
        // is dropped.
        if (delivery) {
            delivery->addVioOutput(std::move(output));
        } else if (outputCallback) {
            outputCallback(std::move(output));
        }
    }
    // An empty mapper output for the builder's mapper callback, on the delivery thread.
    void emitMapperOutput() {
        // Must follow deliverOnThread: `delivery` is used here without a check.
        delivery->addMapperOutput(std::make_shared<api::MapperOutputTask>(
            api::MapperOutputTask{std::make_shared<murvex::mapping::MapperOutput>(), {}}));
    }
    void emitFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) {
        if (frameSetCallback) frameSetCallback(std::move(frameSet));
    }
    // Because record calls it before logging, a throw from it leaves that call out of the log;
    // tests also use it as a per-input hook that emits outputs.
    std::function<void(const std::string &)> failOn; // throws for a call of that name when set
    // Called first by the calls that change callbacks or settings, with the call's name.
    std::function<void(const char *)> onSetting;
    std::function<void()> onFinish; // called by finishOdometry
    std::function<void()> onDestroyed;
    murvex::Vio::MapperCallback mapperCallback; // the engine builder's

    void setOutputCallback(OutputCallback callback) override {
        // The hook runs before the callback changes, so a test can stall a setter while the replay
        // ends.
        if (onSetting) onSetting("setOutputCallback");
        outputCallback = std::move(callback);
        if (delivery) delivery->setVioOutputCallback(outputCallback);
    }
    void addAcc(double t, const murvex::Vector3d &v) override {
        // %.17g prints enough digits to give back the exact double, e.g. 1.1 prints as
        // 1.1000000000000001.
        record("acc", format("acc %.17g %.17g %.17g %.17g", t, v.x, v.y, v.z));
    }
    void addGyro(double t, const murvex::Vector3d &v) override {
        record("gyro", format("gyro %.17g %.17g %.17g %.17g", t, v.x, v.y, v.z));
    }
    // The float altitude gets %.9g, which is enough digits to give back a float exactly.
    void addAltitude(double t, float altitude) override { record("altitude", format("altitude %.17g %.9g", t, altitude)); }
    // The covariance matrix is ignored; only time and coordinates are logged.
    void addGnss(double t, const murvex::WgsCoordinates &c, const murvex::Matrix3d &) override {
        record("gnss", format("gnss %.17g %.17g %.17g %.17g", t, c.latitude, c.longitude, c.altitude));
    }
    void addVps(double t, const std::vector<murvex::CameraRayTo3DMatch> &matches) override {
        record("vps", format("vps %.17g %zu", t, matches.size()));
    }
    void addMonoFeatures(double t, int width, int height, const murvex::MonocularFeature *, std::size_t count,
        int frameNumber) override {
        record("monoFeatures", format("monoFeatures %.17g %d %d %zu %d", t, width, height, count, frameNumber));
        frame(t, frameNumber);
    }
    void addFrameMono(double t, int width, int height, const std::uint8_t *pixels, murvex::ColorFormat format_,
        int frameNumber) override {
        // Bytes per picture: one per pixel for GRAY and three for any other format, e.g. 32x24
        // GRAY gives 768. The cast to size_t comes before the multiply so that the product is not
        // computed in int.
        const std::size_t size = std::size_t(width) * height * (format_ == murvex::ColorFormat::GRAY ? 1 : 3);
        record("mono", format("mono %.17g %d %d %d %d %llx", t, width, height, int(format_), frameNumber,
                           (unsigned long long)checksum(pixels, size)));
        frame(t, frameNumber);
    }
    void addStereoFeaturesWithFrames(double t, int, int, const murvex::StereoFeature *, std::size_t,
        const std::uint8_t *, const std::uint8_t *, murvex::ColorFormat, int frameNumber) override {
        // Logs only time and frame number and does not run the hook.
        record("stereoFeaturesWithFrames", format("stereoFeaturesWithFrames %.17g %d", t, frameNumber));
    }
    void addStereoFeatures(double t, int, int, const murvex::StereoFeature *, std::size_t, int frameNumber) override {
        record("stereoFeatures", format("stereoFeatures %.17g %d", t, frameNumber));
    }
    void addFrameStereo(double t, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        murvex::ColorFormat format_, int frameNumber) override {
        const std::size_t size = std::size_t(width) * height * (format_ == murvex::ColorFormat::GRAY ? 1 : 3);
        record("stereo", format("stereo %.17g %d %d %d %d %llx %llx", t, width, height, int(format_), frameNumber,
                             (unsigned long long)checksum(left, size), (unsigned long long)checksum(right, size)));
        frame(t, frameNumber);
    }
    void addMonoFeaturesWithFrame(double t, int width, int height, const murvex::MonocularFeature *, std::size_t count,
        const std::uint8_t *depth, murvex::ColorFormat depthFormat, const std::uint8_t *image0,
        const std::uint8_t *image1, murvex::ColorFormat imageFormat, double depthScale, int frameNumber) override {
        // Only whether each buffer is non-null is logged, never its contents.
        record("monoFeaturesWithFrame",
            format("monoFeaturesWithFrame %.17g %d %d %zu %d %d %d %d %d %g %d", t, width, height, count, depth != nullptr,
                int(depthFormat), image0 != nullptr, image1 != nullptr, int(imageFormat), depthScale, frameNumber));
        frame(t, frameNumber);
    }
    void addMonoFeaturesWithUnalignedDepth(double t, int width, int height, const murvex::MonocularFeature *,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth, murvex::ColorFormat depthFormat,
        double depthScale, const std::uint8_t *image, murvex::ColorFormat imageFormat, int frameNumber) override {
        record("monoFeaturesWithUnalignedDepth",
            format("monoFeaturesWithUnalignedDepth %.17g %d %d %zu %d %d %d %d %g %d %d %d", t, width, height, count,
                depthWidth, depthHeight, depth != nullptr, int(depthFormat), depthScale, image != nullptr,
                int(imageFormat), frameNumber));
        frame(t, frameNumber);
    }
    void addRgbdFrame(double t, int cw, int ch, int dw, int dh, const std::uint8_t *, const std::uint8_t *,
        murvex::ColorFormat cf, murvex::ColorFormat df, double scale, int frameNumber) override {
        record("rgbd", format("rgbd %.17g %d %d %d %d %d %d %g %d", t, cw, ch, dw, dh, int(cf), int(df), scale, frameNumber));
        frame(t, frameNumber);
    }
    void addRgbdFrameSameSize(double t, int, int, const std::uint8_t *, const std::uint8_t *, murvex::ColorFormat,
        murvex::ColorFormat, double, int frameNumber) override {
        record("rgbdSameSize", format("rgbdSameSize %.17g %d", t, frameNumber));
    }
    void addRgbdFrameUnalignedDepth(double t, int cw, int ch, int dw, int dh, const std::uint8_t *, const std::uint8_t *,
        murvex::ColorFormat cf, murvex::ColorFormat df, double scale, int frameNumber) override {
        record("rgbdUnaligned",
            format("rgbdUnaligned %.17g %d %d %d %d %d %d %g %d", t, cw, ch, dw, dh, int(cf), int(df), scale, frameNumber));
        frame(t, frameNumber);
    }
    void addFrameSet(const murvex::InputFrameSet &set) override {
        // Header is time, frame number and frame count, followed by one bracketed group per frame.
        std::string text = format("frameSet %.17g %d %zu", set.time, set.frameNumber, set.frameCount);
        for (std::size_t i = 0; i < set.frameCount; ++i) {
            const murvex::InputFrame &f = set.frames[i];
            text += format(" [%d %d %d %d %zu %d", f.width, f.height, int(f.colorFormat), f.data != nullptr,
                f.featureCount, f.extraDataType);
            // For FREAK extra data, `extraData` is read as a FreakDescriptorList, and each
            // record's first value and size are logged, e.g. "freak 1 7".
            if (f.extraDataType == murvex::InputFrame::kFreakDescriptors) {
                const auto *list = static_cast<const murvex::FreakDescriptorList *>(f.extraData);
                for (std::size_t k = 0; k < list->count; ++k) {
                    text += format(" freak %g %d", list->records[k].values[0], list->records[k].size);
                }
            }
            text += "]";
        }
        record("frameSet", text);
        frame(set.time, set.frameNumber);
    }
    void addTrigger(double t, std::int32_t tag) override { record("trigger", format("trigger %.17g %d", t, tag)); }
    void addAbsolutePose(const murvex::Pose &pose, const murvex::Matrix3d &, double variance) override {
        record("pose", format("pose %.17g %.17g %g", pose.time, pose.position.x, variance));
    }
    // Always throws, so a test can see a visualization request fail.
    void createVisualization(const std::string &) override { throw std::invalid_argument("no visualization"); }
    void addFrameMonoWithCameraParameters(double, const api::CameraParameters &, int, int, const std::uint8_t *,
        murvex::ColorFormat, int) override {
        record("monoWithIntrinsics", "monoWithIntrinsics");
    }
    // Logs per frame whether a bitmap and a depth bitmap exist and how many features there are; it
    // does not run the hook.
    void addTrackerFrameSet(const tracker::FrameSet &set) override {
        std::string text = format("trackerFrameSet %.17g %d %zu", set.time, set.index, set.frames.size());
        for (const auto &f : set.frames) {
            text += format(" [%d %d %zu]", f->bitmap != nullptr, f->depthBitmap != nullptr, f->features.size());
        }
        record("trackerFrameSet", text);
    }
    void setExtendedOutputCallback(ExtendedOutputCallback callback) override {
        if (onSetting) onSetting("setExtendedOutputCallback");
        frameSetCallback = std::move(callback);
    }
    void setVisualizationEnabled(bool enabled) override {
        if (onSetting) onSetting("setVisualizationEnabled");
        // The bool is promoted to int, so it prints as 1 or 0.
        record("visualization", format("visualization %d", enabled));
    }
    void connectDebugApi(odometry::DebugAPI &) override {
        if (onSetting) onSetting("connectDebugApi");
        record("debugApi", "debugApi");
    }
    void addLidar(const util::LidarSample &sample) override {
        record("lidar", format("lidar %.17g %zu", sample.time, sample.points.size()));
    }
    void glCleanup() override {}
    void finishOdometry() override {
        // The tests' onFinish may throw; the exception leaves finishOdometry unchanged.
        if (onFinish) onFinish();
    }
    void lockBiases() override {}
    void conditionOnLastPose() override {}
    // Has nothing to return, so it throws instead.
    util::GnssConverter &getGnssConverter() override { throw std::logic_error("no GNSS converter"); }
    api_visualization_helpers::VisualizationHelper &getVisualizationHelper() override {
        throw std::logic_error("no visualisation helper");
    }
    void recordJsonString(const std::string &) override {}
    void recordJson(const nlohmann::json &) override {}
    void waitForOutputs() override {
        // Without a delivery thread, emit has already run each callback synchronously, so there is
        // nothing to wait for.
        if (delivery) delivery->waitUntilDelivered();
    }
    void recordFrames(double, double, const recorder::Intrinsics *, const recorder::Intrinsics *, murvex::ColorFormat,
        const util::Bitmap *, const util::Bitmap *) override {}
    void recordFramesWithFocalLength(
        double, double, double, double, murvex::ColorFormat, const util::Bitmap *, const util::Bitmap *) override {}

private:
    void record(const std::string &name, std::string call) {
        // failOn runs first, so a throw stops the line from being logged.
        if (failOn) failOn(name);
        log->add(std::move(call));
    }
    void frame(double t, int frameNumber) {
        // The hook receives the engine itself so that it can call emit and emitFrameSet.
        if (hook) hook(*this, t, frameNumber);
    }

    std::shared_ptr<CallLog> log;
    FrameHook hook;
    OutputCallback outputCallback;
    ExtendedOutputCallback frameSetCallback;
    // Members are destroyed in reverse order, so this goes first and its threads stop before the
    // callbacks they call are destroyed.
    std::unique_ptr<api::OutputProcessor> delivery; // last: its threads call the callbacks above
};

// A replay of `folder` whose engine is a RecordingEngine writing to `log`; `configure` may set
// more of the builder's fields first.
inline std::unique_ptr<recording::InternalReplay> makeReplay(const std::string &folder, std::shared_ptr<CallLog> log,
    RecordingEngine::FrameHook hook = {}, RecordingEngine **engineOut = nullptr,
    const std::function<void(recording::ReplayBuilderData &)> &configure = {}) {
    murvex::Replay::Builder builder = murvex::Replay::builder(folder, murvex::Vio::builder());
    // A reference dynamic_cast throws std::bad_cast if the builder's data is not a
    // ReplayBuilderData.
    auto &data = dynamic_cast<recording::ReplayBuilderData &>(*builder.getData());
    // `log` and `hook` are copied into the factory; `engineOut` is written whenever the factory
    // builds an engine.
    data.buildEngine = [log, hook, engineOut](murvex::Vio::Builder &vio) {
        auto engine = std::make_unique<RecordingEngine>(log, hook);
        // Copied from the builder the factory is given, so that deliverOnThread can hand the
        // mapper callback to its delivery thread.
        engine->mapperCallback = api::builderData(vio).mapperCallback;
        // This raw pointer stays valid only while the replay owns the engine; after the replay
        // releases it (getVio returns null), the pointer dangles.
        if (engineOut) *engineOut = engine.get();
        return std::unique_ptr<api::InternalAPI>(std::move(engine));
    };
    // configure runs after the factory is installed, so it can still change any field, even
    // buildEngine, before the replay is created from the data.
    if (configure) configure(data);
    return recording::createInternalReplay(data);
}

} // namespace test_support

#endif
