#include "util/timing_statistics.hpp"

#include <array>
#include <utility>

namespace util {

TimingStatistics::TimingStatistics(std::string name, bool detailed)
    : isDetailed(detailed), statisticsName(std::move(name)) {}

void TimingStatistics::add(const std::string &key, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    Series &entry = entries[key];
    entry.lastValue = value;
    entry.sum += value;
    entry.count += 1.0;
    if (!isDetailed) return;
    entry.samples.push_back(value);
    // A name first seen after some frames starts at the current frame.
    if (entry.frameSums.empty()) entry.frameSums.push_back(0.0);
    entry.frameSums.back() += value;
}

void TimingStatistics::nextFrame() {
    std::lock_guard<std::mutex> lock(mutex);
    frameCount += 1.0;
    if (!isDetailed) return;
    for (auto &entry : entries) entry.second.frameSums.push_back(0.0);
}

std::optional<TimingStatistics::Series> TimingStatistics::series(const std::string &key) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = entries.find(key);
    if (found == entries.end()) return std::nullopt;
    return found->second;
}

double TimingStatistics::frames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frameCount;
}

namespace {

constexpr std::size_t kGlobalCount = 5;
constexpr std::array<const char *, kGlobalCount> kGlobalNames = {
    "VIO functions", "VIO total", "SLAM", "Reconstruction", "Auto exposure"};

// Slots replaced only through std::atomic_store and read only through std::atomic_load, so a
// replacement never frees statistics that another thread still holds. The slots themselves are
// never destroyed: threads still running at process exit may read them.
std::array<std::shared_ptr<TimingStatistics>, kGlobalCount> &globals() {
    static auto *slots = new std::array<std::shared_ptr<TimingStatistics>, kGlobalCount>();
    return *slots;
}

} // namespace

std::shared_ptr<TimingStatistics> globalTimingStatistics(GlobalTimingStatistics which) {
    return std::atomic_load(&globals().at(static_cast<std::size_t>(which)));
}

void resetGlobalTimingStatistics(bool detailed) {
    for (std::size_t i = 0; i < kGlobalCount; ++i) {
        std::atomic_store(
            &globals()[i], std::make_shared<TimingStatistics>(kGlobalNames[i], detailed));
    }
}

} // namespace util
