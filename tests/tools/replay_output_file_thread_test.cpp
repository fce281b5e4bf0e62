#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../tools/replay_output_file.hpp"
#include "api/output.hpp"
#include "recording/temp_folder.hpp"

namespace {

api::InternalAPI::Output outputAt(double time, murvex::TrackingStatus status) {
    api::InternalAPI::Output output;
    output.pose.time = time;
    output.status = status;
    return output;
}

// Outputs come from the engine's delivery thread while the main thread may read the counts:
// every line must stay whole and parse on its own.
TEST(ReplayOutputFile, WritesOneWholeJsonLinePerOutput) {
    test_support::TempFolder folder;
    const std::string path = folder.file("outputs.jsonl");
    ReplayOutputFile file(path);
    constexpr int kPerThread = 200;
    auto writer = [&](int first) {
        for (int i = 0; i < kPerThread; ++i) {
            const auto status = i % 4 == 0 ? murvex::TrackingStatus::INIT : murvex::TrackingStatus::TRACKING;
            file.write(outputAt(first + i, status));
            file.counts();
        }
    };
    std::thread other(writer, 1000);
    writer(0);
    other.join();
    file.finish();

    EXPECT_EQ(file.counts().outputs, 2u * kPerThread);
    EXPECT_EQ(file.counts().tracking, 2u * kPerThread * 3 / 4);
    std::ifstream in(path);
    std::set<double> times;
    std::string line;
    while (std::getline(in, line)) {
        const auto json = nlohmann::json::parse(line);
        times.insert(json.at("time").get<double>());
        EXPECT_TRUE(json.contains("position"));
    }
    EXPECT_EQ(times.size(), 2u * kPerThread);
}

TEST(ReplayOutputFile, FailuresAreErrors) {
    EXPECT_THROW(ReplayOutputFile("/nonexistent-folder/outputs.jsonl"), std::runtime_error);
    // A device that is always full: the loss shows when the buffered lines are flushed.
    ReplayOutputFile full("/dev/full");
    full.write(outputAt(1.0, murvex::TrackingStatus::TRACKING));
    EXPECT_THROW(full.finish(), std::runtime_error);
}

} // namespace
