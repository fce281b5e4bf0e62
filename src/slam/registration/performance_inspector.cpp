/*
 * Collects per-module ICP-chain timings in one TimingStatistics keyed by module name. report
 * formats the collected series, and the destructor prints that report to standard error.
 */
#include "slam/registration/performance_inspector.hpp"

#include <cstdio>

namespace registration {

PerformanceInspector::PerformanceInspector() : statistics("ICP chain", false) {}

PerformanceInspector::~PerformanceInspector() { std::fputs(report().c_str(), stderr); }

// Indexed by Module, so the names must follow the enum order.
const std::array<std::string, PerformanceInspector::kModuleCount> &PerformanceInspector::names() {
    static const std::array<std::string, kModuleCount> moduleNames = {
        "transformation", "matcher", "outlier filters", "minimizer", "checkers"};
    return moduleNames;
}

void PerformanceInspector::add(Module module, double seconds) { statistics.add(names()[module], seconds); }

std::string PerformanceInspector::report() const {
    std::string out = "ICP chain performance:\n";
    for (const std::string &name : names()) {
        const auto series = statistics.series(name);
        // Modules that never received a sample are left out of the report.
        if (!series) continue;
        char line[128];
        // Seconds are shown as milliseconds; the mean is the total divided by the call count.
        std::snprintf(line, sizeof line, "  %s: %.0f calls, total %.3f ms, mean %.4f ms\n", name.c_str(), series->count,
            1e3 * series->sum, 1e3 * series->sum / series->count);
        out += line;
    }
    return out;
}

} // namespace registration
