/*
 * Buffers sensor inputs from any thread under one mutex and releases them as synchronized steps:
 * each step is one IMU sample in time order, with at most the frame set nearest to it and the
 * lidar, VPS, GNSS, altitude, pose samples and triggers due at that time. Steps either run on a
 * worker thread of their own, which polls every millisecond, or run inline from addImu and
 * enqueueTask when there is no worker. Frame sets are shifted by the time offset and numbered in
 * order of acceptance. They are dropped when their time stamp is a duplicate, when they are older
 * than the last frame set stepped, when the buffer overflows, or by the frame rate limiter. A
 * queued task runs on the processing side before the next step is taken.
 */
#include "odometry/sample_sync.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cameras/frame_set.hpp"
#include "odometry/lidar_sample.hpp"
#include "odometry/sample_queues.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/rate_limit.hpp"
#include "util/thread_settings.hpp"

namespace odometry {
namespace {

// Windows in seconds: an altitude or GNSS sample matches when the step or frame time lies from its
// own time up to this many seconds later.
constexpr double kAltitudeWindow = 1.0;
constexpr double kGnssWindow = 1.0;
constexpr double kVpsWindow = 5.0;
// A lidar sample more than this many seconds older than its step is discarded.
constexpr double kLidarMaxAge = 3.0;
constexpr double kImuGapWarning = 0.1;
constexpr double kFrameImuOffsetWarning = 0.05;
constexpr double kInputRateWarningRatio = 2.0;
constexpr int kRateCheckInterval = 5;
constexpr auto kPollInterval = std::chrono::milliseconds(1);
// Upper bound on the capacity reserved up front for any one buffer.
constexpr long long kMaxReserved = 4096;

// Monotonic wall-clock seconds, used only to compare data time with elapsed real time.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The last 15 time stamps of a stream.
class RateWindow {
public:
    // Overwrites the oldest stamp once 15 are held.
    void push(double t) {
        stamps[next] = t;
        next = (next + 1) % stamps.size();
        if (count < stamps.size()) ++count;
    }

    // The rate is (count - 1) / span: 15 stamps spanning 0.5 s give 28 Hz. Fewer than two stamps,
    // or a span that is not positive, give 0.
    float rate() const {
        if (count < 2) return 0.0f;
        const double newest = stamps[(next + stamps.size() - 1) % stamps.size()];
        const double oldest = stamps[(next + stamps.size() - count) % stamps.size()];
        if (!(newest - oldest > 0.0)) return 0.0f;
        return static_cast<float>(static_cast<double>(count - 1) / (newest - oldest));
    }

private:
    std::array<double, 15> stamps{};
    std::size_t next = 0;
    std::size_t count = 0;
};

struct TimeOfFrameSet {
    double operator()(const std::shared_ptr<tracker::FrameSet> &f) const { return f->time; }
};

using PoseSample = SampleSync::PoseSample;
using Trigger = SampleSync::Trigger;

class SampleSyncImplementation : public SampleSync {
public:
    // Keeps only a reference to the odometry group, so the parameters must outlive this object.
    SampleSyncImplementation(const Parameters &parameters, Callback callback)
        : parameters(parameters.odometry), callback(std::move(callback)) {
        // With room for no frame set, blocking replay would wait forever and every frame set
        // would overflow an empty buffer.
        if (this->parameters.maxBufferedFrames == 0) {
            throw std::invalid_argument("maxBufferedFrames must be at least 1");
        }
        // Room for the buffers' limits (plus the element that overflows), so that steady state
        // allocates nothing; a buffer without limit, or a very large one, grows as it fills.
        const auto &p = this->parameters;
        const auto room = [](long long limit) {
            // Example: a limit of 100 reserves 101 slots, while a limit of 0 (no limit) or one of
            // 4096 and above reserves 4096.
            return static_cast<std::size_t>(limit > 0 && limit < kMaxReserved ? limit + 1 : kMaxReserved);
        };
        imuBuffer.reserve(room(imuCapacity()));
        frameBuffer.reserve(room(p.maxBufferedFrames));
        frameScratch.reserve(room(p.maxBufferedFrames));
        triggerBuffer.reserve(room(p.maxBufferedTriggers));
        poseSampleBuffer.reserve(room(p.maxBufferedAuxSamples));
        // The worker starts last, so every buffer is reserved before it first locks the mutex.
        if (p.vioThread) worker = std::thread([this] { run(); });
    }

    // The worker checks the stop flag at the top of each loop, so join waits at most for the step
    // it is running.
    ~SampleSyncImplementation() override {
        if (worker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopRequested = true;
            }
            worker.join();
        }
    }

    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (!frameSet || !std::isfinite(frameSet->time)) {
            badInputs.drop("a frame set");
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // Blocking replay is honoured only with a worker, since without one a full buffer could
        // only empty by this very call.
        if (parameters.blockingReplay && parameters.vioThread) {
            while (!stopRequested && frameBuffer.size() >= parameters.maxBufferedFrames) {
                if (!isSyncedSampleReady()) {
                    // No step can be released, so waiting would never end.
                    util::warn("dropping frame instead of blocking to avoid deadlock");
                    // Pops the oldest buffered frame set by time; the loop then re-checks the fill
                    // level.
                    frameBuffer.pop();
                }
                lock.unlock();
                std::this_thread::sleep_for(kPollInterval);
                lock.lock();
            }
        }

        const double inputTime = frameSet->time;
        // Duplicates are detected on the raw input time, before the offset is applied.
        if (inputTime == lastFrameInputTime) {
            util::warn("Received frame with duplicate timestamp (%f s), discarding it", inputTime);
            return;
        }
        lastFrameInputTime = inputTime;
        // Moves the frame time into the IMU time base; VPS times are shifted the same way, while
        // the other inputs are not.
        const double frameTime = inputTime - timeOffset;
        // No step can take it any more: at the top of the buffer it would hold back every later one.
        if (frameTime < lastSteppedFrameTime) {
            if (staleFrames.next()) {
                util::warn("dropping a frame set at %g s, older than the last processed one at %f s (%ld so far)",
                    frameTime, lastSteppedFrameTime, staleFrames.total());
            }
            return;
        }
        frameSet->time = frameTime;

        if (frameBuffer.size() >= parameters.maxBufferedFrames) {
            util::warn("Dropping frames!");
            util::warn("  VIO may be running too slow, data is being input too fast, or IMU samples are "
                       "missing / time-offset from frames. (buffer size %zu)",
                frameBuffer.size());
            if (frameTime - latestImuTime > kFrameImuOffsetWarning) {
                util::warn("  Frames are ahead of IMU by %.4fs", frameTime - latestImuTime);
            } else if (latestImuTime - frameTime > kFrameImuOffsetWarning) {
                util::warn("  IMU is ahead of frames by %.4fs", latestImuTime - frameTime);
            }
            // One overflow halves the buffer rather than dropping a single frame, so a slow
            // consumer is not hit by a drop on every new frame.
            halveFrameBuffer();
            ++frameDropEvents;
        }

        // Called before the counter goes up, so the first accepted frame set records the start
        // times.
        checkInputRate(frameTime);
        // The number counts accepted frame sets (0, 1, 2, ...), so a frame set rejected above uses
        // no number; one dropped later by overflow or the limiter has already used one.
        frameSet->frameNumber = static_cast<std::int32_t>(acceptedFrameCount);
        ++acceptedFrameCount;

        // The limiter runs before the push, so it may drop an older buffered frame set, never this
        // one.
        if (parameters.frameRateLimiterEnabled) limitFrameRate(frameTime, frameSet->frameNumber);
        frameBuffer.push(std::move(frameSet));
    }

    void addImu(const ImuSample &sample) override {
        if (!isFiniteSample(sample.time, sample.gyroscope) ||
            !isFiniteSample(sample.accelerometerTime, sample.accelerometer)) {
            badInputs.drop("an IMU sample");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!imuBuffer.empty()) {
                const double gap = sample.time - latestImuTime;
                if (gap > kImuGapWarning) {
                    util::warn("Large time gap between IMU samples: %.4fs", gap);
                    util::warn("  Gaps in IMU data may cause frame drops and degrade VIO accuracy.");
                }
                // Taking the maximum keeps a late, out-of-order sample from moving the newest IMU
                // time backwards.
                latestImuTime = std::max(latestImuTime, sample.time);
            } else {
                latestImuTime = sample.time;
            }
            imuBuffer.push(sample);
            const std::size_t capacity = imuCapacity();
            // With a capacity of 0 the buffer is unbounded; otherwise the oldest sample by time is
            // dropped.
            if (capacity > 0 && imuBuffer.size() > capacity) {
                imuBuffer.pop();
                if (imuOverflows.next()) {
                    util::warn("dropping IMU samples: VIO is running too slow or IMU data is being input too fast "
                               "(%ld so far)",
                        imuOverflows.total());
                }
            }
        }
        // Without a worker, IMU input drives processing: every step that is ready runs here, on
        // the caller's thread.
        if (!worker.joinable()) processAvailable();
    }

    void addGnss(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) override {
        if (!std::isfinite(time) || !position.allFinite() || !covariance.allFinite()) {
            badInputs.drop("a GNSS sample");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        gnssBuffer.push({time, position, covariance});
        applyDropRule(gnssBuffer, parameters.maxBufferedAuxSamples, gnssDrops, "gnssSamples");
    }

    void addLidar(const std::shared_ptr<util::LidarSample> &sample) override {
        if (!sample || !std::isfinite(sample->time)) {
            badInputs.drop("a lidar sample");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        lidarBuffer.push(sample);
        applyDropRule(lidarBuffer, parameters.maxBufferedLidarSamples, lidarDrops, "lidarSamples");
    }

    void addAltitude(double time, float altitude) override {
        if (!std::isfinite(time) || !std::isfinite(altitude)) {
            badInputs.drop("an altitude sample");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        altitudeBuffer.push({time, altitude});
        applyDropRule(altitudeBuffer, parameters.maxBufferedAuxSamples, altitudeDrops, "altitudeSamples");
    }

    void addVps(double time, const std::vector<VpsMatch> &matches) override {
        bool finite = std::isfinite(time);
        for (const VpsMatch &m : matches) finite = finite && m.cameraRay.allFinite() && m.point.allFinite();
        if (!finite) {
            badInputs.drop("a VPS sample");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        vpsBuffer.push({time - timeOffset, matches});
        applyDropRule(vpsBuffer, parameters.maxBufferedAuxSamples, vpsDrops, "vpsSamples");
    }

    void addTrigger(double time, std::int32_t tag) override {
        if (!std::isfinite(time)) {
            badInputs.drop("a trigger");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        triggerBuffer.push({time, tag});
        applyDropRule(triggerBuffer, parameters.maxBufferedTriggers, triggerDrops, "triggers");
    }

    void addPoseSample(const PoseSample &sample) override {
        if (!std::isfinite(sample.time) || !sample.position.allFinite() || !sample.orientation.allFinite() ||
            !sample.positionCovariance.allFinite() || !std::isfinite(sample.orientationVariance)) {
            badInputs.drop("a pose sample");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        poseSampleBuffer.push(sample);
        applyDropRule(poseSampleBuffer, parameters.maxBufferedAuxSamples, poseDrops, "poseSamples");
    }

    void setTimeOffset(double offset) override {
        if (!std::isfinite(offset)) {
            badInputs.drop("a time offset");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        timeOffset = offset;
    }

    // A single task slot. The task runs with the mutex held, so it must not call this object's
    // locking methods. With `wait`, the call returns only after the task has been taken and has
    // finished, because the waiter can only see the empty slot once the mutex is released.
    void enqueueTask(std::function<void()> task, bool wait) override {
        std::unique_lock<std::mutex> lock(mutex);
        while (pendingTask) {
            lock.unlock();
            std::this_thread::sleep_for(kPollInterval);
            lock.lock();
        }
        pendingTask = std::move(task);
        lock.unlock();
        if (!worker.joinable()) processAvailable();
        if (!wait) return;
        lock.lock();
        while (pendingTask) {
            lock.unlock();
            std::this_thread::sleep_for(kPollInterval);
            lock.lock();
        }
    }

private:
    // With the mutex held.
    bool isSyncedSampleReady() const {
        const std::size_t n = imuBuffer.size();
        if (n < 2) return false;
        // The oldest sample must be at least imuSortDelay older than the newest, so late samples
        // can still be sorted in ahead of it.
        if (imuBuffer.topTime() > latestImuTime - static_cast<double>(parameters.imuSortDelay)) return false;
        if (!parameters.visualUpdatesEnabled) return true;
        const int beforeFirst = parameters.imuSamplesBeforeFirstFrame;
        // Before the first frame set, a step is released once more than imuSamplesBeforeFirstFrame
        // samples are buffered; a negative value turns this off.
        if (acceptedFrameCount == 0 && beforeFirst >= 0 && n > static_cast<std::size_t>(beforeFirst)) return true;
        if (imuLimitReached()) return true;
        if (frameBuffer.empty()) return false;
        // A step waits until the IMU covers the oldest frame set: with a frame set at 2.00 s and
        // the newest IMU sample at 1.99 s, no step is ready yet.
        return latestImuTime >= frameBuffer.topTime();
    }

    // The IMU buffer's bound: at the limit samples are released without waiting for frames, so
    // only a backlog the processing cannot work off reaches twice the limit. 0: unbounded.
    std::size_t imuCapacity() const { return 2 * static_cast<std::size_t>(parameters.maxBufferedImuSamples); }

    // With the mutex held. Before the first frame set only the newest samples are kept, trimmed
    // in one pass so that a fast IMU cannot outgrow one removal per pass.
    void trimBeforeFirstFrame() {
        const int beforeFirst = parameters.imuSamplesBeforeFirstFrame;
        // Pops only while a step could be released anyway, so nothing the sort delay still
        // protects is discarded.
        if (acceptedFrameCount != 0 || beforeFirst < 0) return;
        while (imuBuffer.size() > static_cast<std::size_t>(beforeFirst) && isSyncedSampleReady()) imuBuffer.pop();
    }

    bool imuLimitReached() const {
        return parameters.maxBufferedImuSamples > 0 && imuBuffer.size() >= parameters.maxBufferedImuSamples;
    }

    // Fills `s` (whose optional parts are already cleared) and the scratch vectors with the next
    // step. Runs a pending task first, whether or not a step is ready.
    bool nextSyncedSample(SyncedSample &s, bool &started) {
        std::lock_guard<std::mutex> lock(mutex);
        poseScratch.clear();
        triggerScratch.clear();
        // Read under the same lock as the triggers below, so processOnce knows whether this step's
        // triggers were already allowed.
        started = outputsStarted;
        if (pendingTask) {
            // Moved out first, so a task that throws is not run again.
            const std::function<void()> task = std::move(pendingTask);
            pendingTask = nullptr;
            task();
        }
        trimBeforeFirstFrame();
        if (!isSyncedSampleReady()) return false;

        if (imuLimitReached()) {
            // Warns on the first time the limit is reached and on every maxBufferedImuSamples-th
            // time after it.
            if (imuLimitDrops++ % static_cast<std::int64_t>(parameters.maxBufferedImuSamples) == 0) {
                util::warn("IMU buffer max size exceeded, not waiting for more frames");
            }
        }
        // Assigns only the ImuSample part of the step, leaving the optional parts as cleared.
        static_cast<ImuSample &>(s) = imuBuffer.pop();
        const double t = s.time;

        bool anyAltitude = false;
        // The last matching altitude in arrival order wins, and a single match clears the whole
        // buffer, unmatched samples included.
        for (std::size_t i = 0; i < altitudeBuffer.size(); ++i) {
            const AltitudeSample &a = altitudeBuffer[i];
            if (a.time <= t && t <= a.time + kAltitudeWindow) {
                s.altitude = a;
                s.hasAltitude = anyAltitude = true;
            }
        }
        if (anyAltitude) altitudeBuffer.clear();

        if (!frameBuffer.empty()) {
            const double f = frameBuffer.topTime();
            // Each frame set goes to the IMU sample nearest to it; a tie goes to the later one.
            if (imuBuffer.empty() || std::abs(f - imuBuffer.topTime()) > std::abs(f - t)) {
                s.frameSet = frameBuffer.pop();
                lastSteppedFrameTime = f;
            } else if (f < t) {
                // Only rounding ties the two distances: the frame set is so far in the past that
                // no step would ever take it, and it would hold back every later one.
                frameBuffer.pop();
                if (staleFrames.next()) {
                    util::warn("dropping a frame set at %g s, too far before the IMU sample at %f s (%ld so far)", f,
                        t, staleFrames.total());
                }
            }
        }
        // Auxiliary samples are matched against the frame time, not the IMU time, and only on
        // steps that carry a frame set.
        if (s.frameSet) attachFrameSamples(s, s.frameSet->time);

        // Until the callback first reports that it produces outputs, triggers stay buffered,
        // bounded by their drop rule.
        if (outputsStarted) {
            while (!triggerBuffer.empty() && triggerBuffer.topTime() <= t) triggerScratch.push_back(triggerBuffer.pop());
        }
        // The output rate is measured on the steps that carry a frame set, for comparison with the
        // input frame rate in limitFrameRate.
        if (parameters.frameRateLimiterEnabled && s.frameSet) processedFrameTimes.push(t);
        return true;
    }

    // The lidar, VPS, GNSS and pose samples due with a frame set at time F of step `s`.
    void attachFrameSamples(SyncedSample &s, double F) {
        const double t = s.time;
        // Each sample is popped once; those newer than the step are pushed back. Because n is
        // fixed first, a sample pushed back is not visited again, and the arrival order is kept.
        // Example: with the step at 10.0 s, a sample at 6.5 s is discarded.
        for (std::size_t i = 0, n = lidarBuffer.size(); i < n; ++i) {
            std::shared_ptr<util::LidarSample> sample = lidarBuffer.pop();
            const double L = sample->time;
            if (L > t) {
                lidarBuffer.push(std::move(sample)); // newer than the step: stays, in order
            } else if (t <= L + kLidarMaxAge) {
                s.lidarSamples.push_back(std::move(sample));
            } else {
                util::warn("discarding lidar sample at %f", L);
            }
        }

        bool anyVps = false;
        for (std::size_t i = 0; i < vpsBuffer.size(); ++i) {
            const VpsSample &v = vpsBuffer[i];
            // The last matching VPS sample in arrival order wins; one match clears the whole
            // buffer.
            if (v.time <= F && F <= v.time + kVpsWindow) {
                s.hasVps = anyVps = true;
                s.vpsTime = v.time;
                s.vpsMatches = v.matches;
            }
        }
        if (anyVps) vpsBuffer.clear();

        bool anyGnss = false;
        for (std::size_t i = 0; i < gnssBuffer.size(); ++i) {
            const GnssSample &g = gnssBuffer[i];
            if (g.time <= F && F <= g.time + kGnssWindow) {
                s.hasGnss = anyGnss = true;
                s.gnss = g;
            }
        }
        if (anyGnss) gnssBuffer.clear();

        // Every pose sample up to the frame time is delivered, oldest first.
        while (!poseSampleBuffer.empty() && poseSampleBuffer.topTime() <= F) {
            poseScratch.push_back(poseSampleBuffer.pop());
        }
    }

    // The IMU fields are overwritten by the next pop; the GNSS and altitude values may remain, but
    // their flags are cleared.
    static void clearStep(SyncedSample &s) {
        s.frameSet.reset();
        s.hasGnss = false;
        s.hasAltitude = false;
        s.hasVps = false;
        s.vpsMatches.clear();
        s.lidarSamples.clear();
    }

    bool processOnce() {
        clearStep(step);
        bool started = false;
        if (!nextSyncedSample(step, started)) return false;
        if (callback) {
            // The callback runs without the mutex, so inputs can still be added while a step is
            // processed.
            const bool producing = callback(step, poseScratch, triggerScratch);
            // The first step that reports output lets triggers through from the next step on.
            if (!started && producing) {
                std::lock_guard<std::mutex> lock(mutex);
                outputsStarted = true;
            }
        }
        clearStep(step); // hands pooled frame sets and lidar samples back promptly
        return true;
    }

    void processAvailable() {
        while (processOnce()) {
        }
    }

    // An exception from a queued task passes out of nextSyncedSample as well. Here it is caught
    // and reported; without a worker it reaches the caller of addImu or enqueueTask.
    void run() {
        util::setThreadName("vio");
        try {
            util::setCpuAffinity(parameters.cpuAffinity);
        } catch (const std::exception &e) {
            util::warn("vio thread: invalid CPU core list `%s`: %s", parameters.cpuAffinity.c_str(), e.what());
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopRequested) return;
            }
            bool processed = false;
            try {
                processed = processOnce();
            } catch (const std::exception &e) {
                // A failing step must not end the process; the next step goes on.
                std::fprintf(stderr, "Murvex ERROR: vio step failed: %s\n", e.what());
                processed = true;
            }
            // Sleeps only when nothing was ready, so a backlog drains without pauses.
            if (!processed) std::this_thread::sleep_for(kPollInterval);
        }
    }

    // With the mutex held: the first drop and every limit-th after it warn; the oldest goes.
    template <class Buffer>
    void applyDropRule(Buffer &buffer, int limit, std::int32_t &drops, const char *name) {
        // Example: with a limit of 100, the 101st buffered element pushes out the oldest, and
        // drops 0, 100, 200 and so on warn. A TimeHeap loses its oldest element by time, a
        // RingQueue its oldest by arrival.
        if (limit <= 0 || buffer.size() <= static_cast<std::size_t>(limit)) return;
        if (drops++ % limit == 0) util::warn("dropping %s", name);
        buffer.pop();
    }

    // Keeps the 1st, 3rd, 5th ... buffered frame sets, oldest first.
    void halveFrameBuffer() {
        frameScratch.clear();
        while (!frameBuffer.empty()) frameScratch.push_back(frameBuffer.pop());
        // Example: six buffered frame sets leave three, and the incoming one then makes four.
        for (std::size_t i = 0; i < frameScratch.size(); i += 2) frameBuffer.push(std::move(frameScratch[i]));
        frameScratch.clear();
    }

    void checkInputRate(double frameTime) {
        if (acceptedFrameCount == 0) {
            firstFrameTime = frameTime;
            firstFrameWallTime = steadySeconds();
            return;
        }
        // The check runs only after a frame drop, only on every fifth accepted frame set, and
        // warns once. Example: 10 s of data fed in 4 s of wall time gives a ratio of 2.5, which
        // exceeds 2.
        if (frameDropEvents == 0 || rateWarningGiven || acceptedFrameCount % kRateCheckInterval != 0) return;
        const double wall = steadySeconds() - firstFrameWallTime;
        if (!(wall > 0.0)) return;
        const double ratio = (frameTime - firstFrameTime) / wall;
        if (ratio > kInputRateWarningRatio) {
            util::warn("Data is likely being input too fast to VIO (ratio %.2f), causing frames to be dropped.", ratio);
            util::warn("  If you are playing back data from the disk, please add delay between inputs, or set the "
                       "parameter `blockingReplay: True` or `vioThread: False` to make VIO API calls blocking.");
            rateWarningGiven = true;
        }
    }

    void limitFrameRate(double frameTime, std::int32_t frameNumber) {
        inputFrameTimes.push(frameTime);
        if (frameBuffer.size() <= 2) return;
        const float rateIn = inputFrameTimes.rate();
        const float rateOut = processedFrameTimes.rate();
        if (!(rateIn > 0.0f) || !(rateOut > 0.0f)) return;
        // Example: 30 Hz in and 20 Hz out give x = 0.667 and g = 0.367, so k = ceil(2.73) = 3.
        // Every frame set whose number is a multiple of 3 drops the oldest buffered one, about a
        // third of them.
        const float x = rateOut / rateIn;
        const float g = static_cast<float>((1.0f - x) * 1.1);
        if (!(g > 0.0f)) return;
        const int k = static_cast<int>(std::ceil(1.0f / g));
        if (k > 0 && frameNumber % k == 0) {
            frameBuffer.pop();
            util::warn("Dropping frames! VIO is running too slow or data is being input too fast. (warning from "
                       "frame rate limiter)");
        }
    }

    const Parameters::OdometryGroup &parameters;
    const Callback callback;
    std::thread worker;
    bool stopRequested = false;
    bool outputsStarted = false;
    std::function<void()> pendingTask;
    double timeOffset = 0.0;
    std::int64_t acceptedFrameCount = 0;
    // -1 until the first IMU sample arrives.
    double latestImuTime = -1.0;
    bool rateWarningGiven = false;
    std::int64_t frameDropEvents = 0;
    double firstFrameTime = -1.0;
    double firstFrameWallTime = -1.0;
    double lastFrameInputTime = std::numeric_limits<double>::min();
    // Negative infinity, so no frame set counts as stale before one has been stepped.
    double lastSteppedFrameTime = -std::numeric_limits<double>::infinity();
    std::int32_t lidarDrops = 0, poseDrops = 0, gnssDrops = 0, altitudeDrops = 0, vpsDrops = 0, triggerDrops = 0;
    std::int64_t imuLimitDrops = 0;
    util::RateLimit imuOverflows;
    util::RateLimit staleFrames;
    RingQueue<GnssSample> gnssBuffer;
    RingQueue<std::shared_ptr<util::LidarSample>> lidarBuffer;
    RingQueue<AltitudeSample> altitudeBuffer;
    RingQueue<VpsSample> vpsBuffer;
    TimeHeap<ImuSample, TimeOfSample> imuBuffer;
    TimeHeap<std::shared_ptr<tracker::FrameSet>, TimeOfFrameSet> frameBuffer;
    TimeHeap<Trigger, TimeOfSample> triggerBuffer;
    TimeHeap<PoseSample, TimeOfSample> poseSampleBuffer;
    std::mutex mutex;
    RateWindow inputFrameTimes;
    RateWindow processedFrameTimes;
    // Cleared and refilled for each step and handed to the callback by reference, so their
    // capacity is reused.
    std::vector<PoseSample> poseScratch;
    std::vector<Trigger> triggerScratch;
    std::vector<std::shared_ptr<tracker::FrameSet>> frameScratch;
    // A single reused step, so its vectors keep their storage from one step to the next.
    SyncedSample step;
    util::NonFiniteInputLog badInputs;
};

} // namespace

std::unique_ptr<SampleSync> SampleSync::build(const Parameters &parameters, Callback callback) {
    return std::make_unique<SampleSyncImplementation>(parameters, std::move(callback));
}

} // namespace odometry
