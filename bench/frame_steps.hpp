#ifndef MURVEX_BENCH_FRAME_STEPS_HPP
#define MURVEX_BENCH_FRAME_STEPS_HPP

// Whole recordings through a filter back end, one per iteration, the back end built before and
// destroyed after the timed part. Counters: "frameSet", the calling thread's CPU time per frame
// set; "step_median_ms" and "step_p90_ms", the wall time of single frame steps (waits included).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"

namespace bench_support {

inline double stepQuantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

template <class BuildBackEnd>
void timeFrameSteps(benchmark::State &state, const std::vector<odometry::SyncedSample> &samples,
    BuildBackEnd buildBackEnd) {
    std::int64_t frames = 0;
    std::vector<double> stepMilliseconds;
    stepMilliseconds.reserve(samples.size());
    for (auto _ : state) {
        state.PauseTiming();
        auto backEnd = buildBackEnd();
        state.ResumeTiming();
        for (const odometry::SyncedSample &sample : samples) {
            odometry::SyncedSample s = sample;
            odometry::Output out;
            const auto start = std::chrono::steady_clock::now();
            const bool frame = backEnd->process(s, out) != 0;
            if (frame) {
                stepMilliseconds.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
            frames += frame;
        }
        state.PauseTiming();
        backEnd.reset();
        state.ResumeTiming();
    }
    state.counters["frameSet"] = benchmark::Counter(static_cast<double>(frames),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["step_median_ms"] = stepQuantile(stepMilliseconds, 0.5);
    state.counters["step_p90_ms"] = stepQuantile(stepMilliseconds, 0.9);
}

} // namespace bench_support

#endif
