#ifndef MURVEX_UTIL_TIMING_STATISTICS_HPP
#define MURVEX_UTIL_TIMING_STATISTICS_HPP

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

// Named collector of timing values; every operation takes the object's own mutex, so any
// thread may call it. Detailed statistics also keep every value and one sum per frame (these
// series grow for the life of the object).
class TimingStatistics {
public:
    struct Series {
        double lastValue = 0.0;
        double sum = 0.0;
        double count = 0.0;
        std::vector<double> samples;   // detailed only: every value, in order
        std::vector<double> frameSums; // detailed only: from the frame of the name's first value
    };

    TimingStatistics(std::string name, bool detailed);
    TimingStatistics(const TimingStatistics &) = delete;
    TimingStatistics &operator=(const TimingStatistics &) = delete;

    void add(const std::string &key, double value);
    void nextFrame();

    // Copies taken under the lock; empty when nothing was added under `key`.
    std::optional<Series> series(const std::string &key) const;
    double frames() const;
    const std::string &name() const { return statisticsName; }
    bool detailed() const { return isDetailed; }

private:
    mutable std::mutex mutex;
    std::unordered_map<std::string, Series> entries;
    double frameCount = 0.0;
    const bool isDetailed;
    const std::string statisticsName;
};

// The process-wide statistics, absent until switched on. Users take the pointer once per use
// and do nothing when it is empty; a pointer taken stays valid even when the statistics are
// replaced meanwhile on another thread.
enum class GlobalTimingStatistics { VioFunctions, VioTotal, Slam, Reconstruction, AutoExposure };

std::shared_ptr<TimingStatistics> globalTimingStatistics(GlobalTimingStatistics which);
// Replaces all five with fresh, empty statistics ("VIO functions", "VIO total", "SLAM",
// "Reconstruction", "Auto exposure").
void resetGlobalTimingStatistics(bool detailed);

} // namespace util

#endif
