#ifndef MURVEX_WRAPPERS_OAK_SRC_EXPOSURE_CONTROL_HPP
#define MURVEX_WRAPPERS_OAK_SRC_EXPOSURE_CONTROL_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include <murvex/auto_exposure.hpp>

namespace murvex {
namespace daiPlugin {

struct ExposureSetting {
    std::uint32_t exposureMicroseconds = 0;
    std::uint32_t sensitivity = 0;
};

// The exposure of the newest frames, so that the engine's brightness requests, which name a
// frame by its time, can be turned into camera settings.
class ExposureHistory {
public:
    static constexpr std::size_t kCapacity = 10;

    void push(ExposureSetting setting, double frameTime);
    // Drops the records older than `frameTime` and takes the one of exactly that time; warns and
    // gives nothing when there is none.
    std::optional<ExposureSetting> take(double frameTime);

private:
    struct Record {
        ExposureSetting setting;
        double time;
    };
    std::mutex mutex;
    std::deque<Record> records;
};

// The shortest exposure within the limits whose gain for the requested brightness stays within
// the gain limit (else the longest exposure), and that gain clamped to the gain limits.
ExposureSetting manualExposureFor(const murvex::AutoExposureOutput &request, ExposureSetting recorded);

} // namespace daiPlugin
} // namespace murvex

#endif
