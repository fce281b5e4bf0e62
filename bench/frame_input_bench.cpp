// What the caller's thread pays for one stereo (addFrameStereo) or mono (addFrameMono) 640x400
// grey frame input before the call returns: camera look-up, the tracker images made from the
// pictures, the pooled frame set, camera set-up and the hand-over to a controller that drops the
// frame set. The counter "allocations" is heap allocations per call after warm-up. Report the
// median: --benchmark_repetitions=5.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/fake_engine.hpp"
#include "support/malloc_counter.hpp"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 400;

// Frames are handed over with times 0.05 s apart; the fake's call log is emptied after each call
// so that its own growth is not counted.
template <class Input> void measure(benchmark::State &state, test_support::FakeEngine &e, Input input) {
    e.control->keepFrameSets = false;
    e.control->calls.reserve(16);
    int frame = 0;
    for (; frame < 50; ++frame) {
        input(frame);
        e.control->calls.clear();
    }
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        input(frame);
        e.control->calls.clear();
        ++frame;
    }
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
}

std::vector<std::uint8_t> picture(int a, int b) {
    std::vector<std::uint8_t> pixels(kWidth * kHeight);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * a) % b);
    return pixels;
}

murvex::Vio::Builder builder(const char *yaml) {
    return murvex::Vio::builder()
        .setCalibrationJSON(test_support::stereoPinholeCalibration(kWidth, kHeight, 400, 0.1))
        .setConfigurationYAML(yaml);
}

void BM_StereoGreyFrameInput(benchmark::State &state) {
    test_support::FakeEngine e(builder("useStereo: true\n"));
    const std::vector<std::uint8_t> left = picture(7, 251), right = picture(5, 241);
    measure(state, e, [&](int frame) {
        e.engine->addFrameStereo(0.05 * frame, kWidth, kHeight, left.data(), right.data(), murvex::ColorFormat::GRAY, frame);
    });
}
BENCHMARK(BM_StereoGreyFrameInput)->Unit(benchmark::kMicrosecond);

void BM_MonoGreyFrameInput(benchmark::State &state) {
    test_support::FakeEngine e(builder("useStereo: false\n"));
    const std::vector<std::uint8_t> pixels = picture(7, 251);
    measure(state, e, [&](int frame) {
        e.engine->addFrameMono(0.05 * frame, kWidth, kHeight, pixels.data(), murvex::ColorFormat::GRAY, frame);
    });
}
BENCHMARK(BM_MonoGreyFrameInput)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
