// Replay decoding of a 640x400 grey lossless (ffv1) video: frames per second through a video input
// (ffmpeg, pipe and pooled bitmaps; with and without decoding ahead; opening reported apart as
// open_ms) against ffmpeg decoding the same file to /dev/null (its start included), so the
// difference is the reader's own cost. allocs_per_frame counts the
// consumer thread's allocations per frame after the first frames.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "recording/video_input.hpp"
#include "recording/video_recorder.hpp"
#include "support/allocation_counter.hpp"
#include "util/bitmap.hpp"
#include "util/process.hpp"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 400;
constexpr int kFrames = 300;

// The video, made once per run and removed at exit.
struct BenchVideo {
    BenchVideo() {
        folder = (std::filesystem::temp_directory_path() / "murvex_video_bench_XXXXXX").string();
        if (!::mkdtemp(folder.data())) std::abort();
        auto video = recorder::createVideoRecorder(folder, "ffv1", "mkv", false);
        std::vector<std::uint8_t> pixels(kWidth * kHeight);
        for (int i = 0; i < kFrames; ++i) {
            for (std::size_t k = 0; k < pixels.size(); ++k) {
                pixels[k] = static_cast<std::uint8_t>((k % kWidth + k / kWidth + 3 * i) & 0xff);
            }
            if (!video->writeMonoFrame(kWidth, kHeight, pixels.data(), murvex::ColorFormat::GRAY, 30)) std::abort();
        }
    }
    ~BenchVideo() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder;
};

std::string videoPath() {
    static const BenchVideo video;
    return video.folder + "/data.mkv";
}

void BM_VideoInputDecode(benchmark::State &state) {
    recording::VideoInputOptions options;
    options.path = videoPath();
    options.decodeAhead = state.range(0) != 0;
    std::size_t frames = 0;
    std::size_t steadyFrames = 0;
    std::size_t allocations = 0;
    double openSeconds = 0;
    for (auto _ : state) {
        // Opening runs three ffprobe probes: timed apart, so the rate is the decoding's.
        state.PauseTiming();
        const auto openStart = std::chrono::steady_clock::now();
        auto input = recording::createVideoInput(options);
        openSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - openStart).count();
        state.ResumeTiming();
        std::shared_ptr<util::Bitmap> frame;
        for (int i = 0;; ++i) {
            const std::size_t before = test_support::allocationCount();
            input->getFrame(frame);
            if (i >= 10) {
                allocations += test_support::allocationCount() - before;
                ++steadyFrames;
            }
            if (frame->isEmpty()) break;
            ++frames;
        }
        if (frames % kFrames != 0) state.SkipWithError("frames missing");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["open_ms"] = 1000.0 * openSeconds / static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(steadyFrames);
}
BENCHMARK(BM_VideoInputDecode)->Arg(1)->Arg(0)->ArgNames({"decodeAhead"})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegToDevNull(benchmark::State &state) {
    for (auto _ : state) {
        bool started = false;
        util::readProgramOutput({"ffmpeg", "-loglevel", "error", "-i", "file:" + videoPath(), "-f", "rawvideo",
                                    "-vcodec", "rawvideo", "-vsync", "vfr", "-pix_fmt", "gray", "-y", "/dev/null"},
            started);
        if (!started) state.SkipWithError("ffmpeg did not start");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
}
BENCHMARK(BM_FfmpegToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
