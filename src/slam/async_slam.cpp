#include <chrono>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"
#include "util/allocator.hpp"
#include "util/logging.hpp"
#include "util/thread_settings.hpp"

namespace slam {

Slam::~Slam() = default;
SyncSlam::~SyncSlam() = default;

namespace {

// No condition variable: an idle worker looks at its queue this often.
constexpr std::chrono::milliseconds kIdlePoll{10};

class AsyncSlam : public Slam {
public:
    using DriverFactory = std::function<std::unique_ptr<SyncSlam>(
        const odometry::Parameters &, const Input &, api::OutputProcessor *, DebugPublisher *)>;

    AsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor, DriverFactory makeDriver)
        : parameters(parameters),
          outputProcessor(outputProcessor),
          makeDriver(std::move(makeDriver)),
          asyncResults([] { return std::make_unique<AsyncResult>(); }, "SLAM async result store", 0),
          results([] { return std::make_unique<Result>(); }, "SLAM result store", 0) {
        if (!this->makeDriver) throw std::invalid_argument("SLAM worker made without a driver factory");
        if (parameters.slam.slamAsync) worker = std::make_unique<std::thread>([this] { run(); });
    }

    // Inputs still queued were never processed: their futures fail rather than wait forever.
    // The driver goes last (its destructor does the final map work unless finish did).
    ~AsyncSlam() override {
        stopWorker(false);
        for (Entry &entry : queue) {
            entry.result->promise.set_exception(
                std::make_exception_ptr(std::runtime_error("SLAM worker stopped before the input was processed")));
        }
        if (!finished) warnWithoutMap();
    }

    std::shared_ptr<AsyncResult> addInput(std::shared_ptr<Input> input) override {
        std::shared_ptr<AsyncResult> asyncResult = takeAsyncResult();
        if (finished) {
            asyncResult->promise.set_exception(std::make_exception_ptr(std::runtime_error("SLAM has finished")));
            return asyncResult;
        }
        if (!worker) {
            step(*input, *asyncResult);
            return asyncResult;
        }
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back({std::move(input), asyncResult});
        return asyncResult;
    }

    void setDebugPublisher(DebugPublisher *publisher) override {
        std::lock_guard<std::mutex> lock(mutex);
        debugPublisher = publisher;
    }

    // A driver that could not be made, or that stopped, ends SLAM with its error here too; a
    // stopped one still does its final map work when it goes.
    void finish() override {
        if (finished) return;
        finished = true;
        stopWorker(true);
        if (driverFailure) std::rethrow_exception(driverFailure);
        if (driver) {
            driver->finish();
        } else {
            warnWithoutMap();
        }
    }

private:
    struct Entry {
        std::shared_ptr<Input> input;
        std::shared_ptr<AsyncResult> result;
    };

    // Producer side only.
    std::shared_ptr<AsyncResult> takeAsyncResult() {
        std::shared_ptr<AsyncResult> asyncResult = asyncResults.allocate();
        asyncResult->promise = std::promise<std::shared_ptr<Result>>();
        asyncResult->future = asyncResult->promise.get_future();
        return asyncResult;
    }

    // Consumer side only (the worker, or the caller without one). A failing step, driver
    // construction included, reaches the caller through the future. A driver that could not be
    // made, or that stopped, is not tried again: its error is reported once and answers every
    // later input.
    void step(const Input &input, AsyncResult &asyncResult) {
        if (driverFailure) {
            asyncResult.promise.set_exception(driverFailure);
            return;
        }
        if (!driver) {
            DebugPublisher *publisher;
            {
                std::lock_guard<std::mutex> lock(mutex);
                publisher = debugPublisher;
            }
            try {
                driver = makeDriver(parameters, input, outputProcessor, publisher);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "Murvex ERROR: SLAM stopped: %s\n", e.what());
                driverFailure = std::current_exception();
                asyncResult.promise.set_exception(driverFailure);
                return;
            }
        }
        try {
            std::shared_ptr<Result> result = results.allocate();
            // A reused result never shows an earlier step's content, whatever the driver fills.
            result->localized = false;
            result->mapPoints.clear();
            result->keyFrames.clear();
            result->mesh.reset();
            result->icpApplied = false;
            driver->process(input, *result);
            asyncResult.promise.set_value(std::move(result));
        } catch (const SlamStopped &e) {
            std::fprintf(stderr, "Murvex ERROR: SLAM stopped: %s\n", e.what());
            driverFailure = std::current_exception();
            asyncResult.promise.set_exception(driverFailure);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "Murvex ERROR: SLAM step of frame %d failed: %s\n", input.frameNumber, e.what());
            asyncResult.promise.set_exception(std::current_exception());
        } catch (...) {
            std::fprintf(stderr, "Murvex ERROR: SLAM step of frame %d failed\n", input.frameNumber);
            asyncResult.promise.set_exception(std::current_exception());
        }
    }

    // Producer side. With `drain` the worker stops once the queue is empty.
    void stopWorker(bool drain) {
        if (!worker) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            draining = drain;
        }
        worker->join();
        worker.reset();
    }

    // Every file SLAM writes at the end is made by the driver, which comes with the first key frame.
    void warnWithoutMap() const {
        if (driver || driverFailure) return;
        const auto &s = parameters.slam;
        for (const std::string *path : {&s.mapSavePath, &s.trajectoryPath, &s.reconstructionMeshOutputPath}) {
            if (path->empty()) continue;
            util::warn("no key frame reached SLAM (the run was too short): no %s written to %s",
                path == &s.mapSavePath ? "map" : path == &s.trajectoryPath ? "trajectory" : "mesh", path->c_str());
        }
    }

    void run() {
        // A bad core list must not end the process from this thread: the worker runs unpinned.
        try {
            util::setCpuAffinity(parameters.odometry.cpuAffinity);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "Murvex ERROR: SLAM worker affinity: %s\n", e.what());
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop || (draining && !queue.empty())) {
            Entry entry;
            if (!queue.empty()) {
                entry = std::move(queue.front());
                queue.erase(queue.begin());
            }
            lock.unlock();
            if (entry.input) {
                step(*entry.input, *entry.result);
            } else {
                std::this_thread::sleep_for(kIdlePoll);
            }
            entry = {};
            lock.lock();
        }
    }

    const odometry::Parameters &parameters;
    api::OutputProcessor *outputProcessor;
    DriverFactory makeDriver;
    std::unique_ptr<SyncSlam> driver;
    std::exception_ptr driverFailure; // consumer side only; also a driver's SlamStopped
    util::Allocator<AsyncResult> asyncResults;
    util::Allocator<Result> results;
    DebugPublisher *debugPublisher = nullptr;
    bool stop = false;
    bool draining = false;
    bool finished = false; // producer side only
    std::mutex mutex;
    std::vector<Entry> queue; // oldest first; a few entries at most, kept without reallocating
    std::unique_ptr<std::thread> worker;
};

} // namespace

std::unique_ptr<Slam> Slam::create(const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor,
    std::function<std::unique_ptr<SyncSlam>(const odometry::Parameters &, const Input &, api::OutputProcessor *,
        DebugPublisher *)> makeDriver) {
    return std::make_unique<AsyncSlam>(parameters, outputProcessor, std::move(makeDriver));
}

} // namespace slam
