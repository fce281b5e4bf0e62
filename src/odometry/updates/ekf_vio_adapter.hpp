#ifndef MURVEX_ODOMETRY_UPDATES_EKF_VIO_ADAPTER_HPP
#define MURVEX_ODOMETRY_UPDATES_EKF_VIO_ADAPTER_HPP

#include <memory>
#include <vector>

#include "odometry/updates/vio_adapter.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class TrackStore;

// The odometry view of the filter back end: poses from the filter, frames and track points
// from the track store. Trail index i is filter trail pose i and store record i + 1.
struct EKFVioAdapter : VioAdapter {
    // Caches the observation cameras of every store record for the frames of the current
    // frame set; track points use these cached poses until the next update.
    virtual void update(const std::vector<tracker::Frame *> &frames) = 0;

    // Filter, store and parameters must outlive the view.
    static std::unique_ptr<EKFVioAdapter> build(const EKF &filter, const TrackStore &store, const Parameters &parameters);
};

} // namespace odometry

#endif
