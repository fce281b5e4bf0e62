#ifndef MURVEX_SLAM_REGISTRATION_PERFORMANCE_INSPECTOR_HPP
#define MURVEX_SLAM_REGISTRATION_PERFORMANCE_INSPECTOR_HPP

#include <array>
#include <string>

#include "util/timing_statistics.hpp"

namespace registration {

// Time spent in each module of an ICP chain, for tuning the registration settings. The chain
// that owns it reports every module call; the statistics are printed to standard error when the
// inspector ends, that is when its chain does.
class PerformanceInspector {
public:
    enum Module { kTransformation, kMatcher, kOutlierFilters, kErrorMinimizer, kCheckers, kModuleCount };

    PerformanceInspector();
    ~PerformanceInspector();
    PerformanceInspector(const PerformanceInspector &) = delete;
    PerformanceInspector &operator=(const PerformanceInspector &) = delete;

    void add(Module module, double seconds);
    // One line per module that ran: its name, calls, total and mean time in milliseconds.
    std::string report() const;

private:
    static const std::array<std::string, kModuleCount> &names();

    util::TimingStatistics statistics;
};

} // namespace registration

#endif
