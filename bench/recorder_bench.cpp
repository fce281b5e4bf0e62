// Recording cost on the caller's thread: one IMU sample (gyroscope and accelerometer records),
// and one 640x480 grey stereo frame with lossless (ffv1) or default encoding, fed at 30 Hz as a
// camera would. The counters give the median and worst call and the caller's allocations; frame
// counters leave out the first second, in which the encoders start.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "recording/recorder.hpp"
#include "support/allocation_counter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string temporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murvex_recorder_bench_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void setTimingCounters(benchmark::State &state, std::vector<double> &microseconds, std::size_t allocations) {
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    state.counters["max_us"] = microseconds.back();
    state.counters["allocs_per_call"] = static_cast<double>(allocations) / microseconds.size();
}

void BM_RecordImuSample(benchmark::State &state) {
    const std::string folder = temporaryFolder();
    std::vector<double> microseconds;
    std::size_t allocations = 0;
    {
        auto recorder = recorder::Recorder::create(folder, odometry::Parameters());
        double t = 0;
        for (auto _ : state) {
            const std::size_t before = test_support::allocationCount();
            const auto start = Clock::now();
            recorder->recordGyro(t, {0.01, -0.02, 0.03});
            recorder->recordAcc(t, {0.1, 9.81, -0.2});
            const auto end = Clock::now();
            allocations += test_support::allocationCount() - before;
            microseconds.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
            t += 0.005;
            // 200 Hz in bursts of ten, as an IMU driver delivers them.
            if (microseconds.size() % 10 == 0) {
                state.PauseTiming();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                state.ResumeTiming();
            }
        }
    }
    setTimingCounters(state, microseconds, allocations);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordImuSample)->UseManualTime()->Iterations(20000);

// `codec` empty: raw frame files, the cost of handing the bytes on without an encoder.
void BM_RecordStereoFrame(benchmark::State &state, const char *codec) {
    const std::string folder = temporaryFolder();
    odometry::Parameters parameters;
    parameters.odometry.recordingEncoderOptions = codec;
    parameters.odometry.recordingBinaryVideo = *codec == '\0';
    std::vector<std::uint8_t> left(640 * 480), right(640 * 480);
    std::vector<double> microseconds;
    std::size_t allocations = 0;
    {
        auto recorder = recorder::Recorder::create(folder, parameters);
        int frame = 0;
        auto next = Clock::now();
        for (auto _ : state) {
            for (std::size_t i = 0; i < left.size(); ++i) {
                left[i] = static_cast<std::uint8_t>(i % 640 + frame);
                right[i] = static_cast<std::uint8_t>(i / 640 + frame);
            }
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(33333);
            const std::size_t before = test_support::allocationCount();
            const auto start = Clock::now();
            recorder->recordStereoFrame(frame / 30.0, 640, 480, left.data(), right.data(), nullptr, nullptr,
                murvex::ColorFormat::GRAY, 30.0);
            const auto end = Clock::now();
            // The first second starts the encoders; steady state after that.
            if (frame++ >= 30) {
                allocations += test_support::allocationCount() - before;
                microseconds.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            }
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }
    }
    setTimingCounters(state, microseconds, allocations);
    std::filesystem::remove_all(folder);
}
BENCHMARK_CAPTURE(BM_RecordStereoFrame, lossless_ffv1, "ffv1")->UseManualTime()->Iterations(330);
BENCHMARK_CAPTURE(BM_RecordStereoFrame, raw_files, "")->UseManualTime()->Iterations(330);
BENCHMARK_CAPTURE(BM_RecordStereoFrame, default_libx264, "libx264 -crf 15")->UseManualTime()->Iterations(330);

} // namespace

BENCHMARK_MAIN();
