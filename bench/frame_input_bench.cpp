// What the caller's thread pays for one stereo 640x400 grey frame input (addFrameStereo) before
// the call returns: camera look-up, the tracker images made from the pictures, the pooled frame
// set, camera set-up and the hand-over to a controller that drops the frame set. The counter
// "allocations" is heap allocations per call after warm-up. Report the median:
// --benchmark_repetitions=5.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_engine.hpp"
#include "support/malloc_counter.hpp"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 400;

std::string stereoCalibration() {
    const std::string camera = R"({"model":"pinhole","focalLengthX":400,"focalLengthY":400,"principalPointX":320,)"
                               R"("principalPointY":200,"imageWidth":640,"imuToCamera":)";
    return R"({"cameras":[)" + camera + R"([[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]},)" + camera +
           R"([[1,0,0,-0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";
}

void BM_StereoGreyFrameInput(benchmark::State &state) {
    test_support::FakeEngine e(murvex::Vio::builder().setCalibrationJSON(stereoCalibration()));
    e.control->keepFrameSets = false;
    std::vector<std::uint8_t> left(kWidth * kHeight), right(kWidth * kHeight);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<std::uint8_t>((i * 7) % 251);
        right[i] = static_cast<std::uint8_t>((i * 5) % 241);
    }
    int frame = 0;
    for (; frame < 50; ++frame) {
        e.engine->addFrameStereo(0.05 * frame, kWidth, kHeight, left.data(), right.data(), murvex::ColorFormat::GRAY, frame);
    }
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        e.engine->addFrameStereo(0.05 * frame, kWidth, kHeight, left.data(), right.data(), murvex::ColorFormat::GRAY, frame);
        ++frame;
    }
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
}
BENCHMARK(BM_StereoGreyFrameInput)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
