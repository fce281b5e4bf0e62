#ifndef MURVEX_BENCH_FRAME_STEPS_HPP
#define MURVEX_BENCH_FRAME_STEPS_HPP

// Whole recordings through a filter back end, one per iteration, the back end built before and
// destroyed after the timed part; the counter "frameSet" is the time per frame set.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"

namespace bench_support {

template <class BuildBackEnd>
void timeFrameSteps(benchmark::State &state, const std::vector<odometry::SyncedSample> &samples,
    BuildBackEnd buildBackEnd) {
    std::int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto backEnd = buildBackEnd();
        state.ResumeTiming();
        for (const odometry::SyncedSample &sample : samples) {
            odometry::SyncedSample s = sample;
            odometry::Output out;
            frames += backEnd->process(s, out) != 0;
        }
        state.PauseTiming();
        backEnd.reset();
        state.ResumeTiming();
    }
    state.counters["frameSet"] = benchmark::Counter(static_cast<double>(frames),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace bench_support

#endif
