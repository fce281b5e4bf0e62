// Reading the data.jsonl lines of a 60 s recording (IMU at 200 Hz, stereo frames at 20 Hz) through
// the JSON-lines reader, against a plain nlohmann::json parse of the same lines.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "recording/input_filter.hpp"
#include "recording/record_builder.hpp"

namespace {

// 60 s at 200 Hz gives 12,000 IMU samples, each written as one gyroscope line and one
// accelerometer line.
constexpr int kImuSamples = 60 * 200;
// One stereo frame every 10 samples gives 200 / 10 = 20 Hz, that is 1,200 frame lines, for 1 +
// 24,000 + 1,200 = 25,201 lines in all.
constexpr int kImuSamplesPerFrame = 10;

// Holds the lines in memory as well as on disk, so one baseline can parse them without any file
// reading.
struct Recording {
    std::string folder;
    std::vector<std::string> lines;

    Recording() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern string itself becomes the
        // folder name; without a folder no benchmark can read anything, hence the abort.
        std::string pattern = (std::filesystem::temp_directory_path() / "murvex_jsonl_bench_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        recorder::RecordBuilder builder;
        const recorder::Intrinsics intrinsics{458.654, 457.296, 367.215, 248.375};
        lines.push_back(recorder::RecordBuilder::versionLine());
        for (int i = 0; i < kImuSamples; ++i) {
            // Samples are 1/200 s apart; the small per-sample drift in gyroscope x and
            // accelerometer y keeps the lines from being identical.
            const double t = 1403715273.262142976 + i / 200.0;
            lines.push_back(builder.gyroscope(t, {-0.0020943951023931952 + i * 1e-6, 0.017453292519943295, 0.0774926}));
            lines.push_back(builder.accelerometer(t, {9.087495666666666, 0.13075533333333333 - i * 1e-6, -3.6938381}));
            if (i % kImuSamplesPerFrame == 0) {
                lines.push_back(builder.stereoFrame(
                    t, 752, 480, true, true, &intrinsics, &intrinsics, murvex::ColorFormat::GRAY));
            }
        }
        // The stream closes when the constructor returns, so the file is flushed before any
        // benchmark opens it.
        std::ofstream out(folder + "/data.jsonl");
        for (const auto &line : lines) out << line << '\n';
    }
    ~Recording() { std::filesystem::remove_all(folder); }
};

// Built on the first call, which happens before any timed loop, and removed at static destruction
// after the benchmarks finish.
const Recording &recording() {
    static const Recording instance;
    return instance;
}

void BM_ReadDataJsonl(benchmark::State &state) {
    auto input = odometry::InputI::create(recording().folder);
    // Counts across all iterations, so the items-processed figure covers the whole run.
    std::int64_t lines = 0;
    for (auto _ : state) {
        // The reader is created once; rewinding restarts it at the first line for each pass.
        input->rewind();
        odometry::InputLine line;
        while (input->readLine(line)) {
            benchmark::DoNotOptimize(line.time);
            ++lines;
        }
    }
    state.SetItemsProcessed(lines);
}
BENCHMARK(BM_ReadDataJsonl)->Unit(benchmark::kMillisecond);

// Baseline: nlohmann's parse of the same lines, held in memory.
void BM_NlohmannParseLines(benchmark::State &state) {
    const auto &lines = recording().lines;
    for (auto _ : state) {
        for (const auto &text : lines) {
            auto value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_NlohmannParseLines)->Unit(benchmark::kMillisecond);

// Baseline with the file reading the reader does: getline, then parse.
void BM_NlohmannParseFile(benchmark::State &state) {
    std::int64_t lines = 0;
    for (auto _ : state) {
        // The file is reopened on every iteration, so opening it is part of the measured time.
        std::ifstream in(recording().folder + "/data.jsonl");
        std::string text;
        while (std::getline(in, text)) {
            auto value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
            ++lines;
        }
    }
    state.SetItemsProcessed(lines);
}
BENCHMARK(BM_NlohmannParseFile)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
