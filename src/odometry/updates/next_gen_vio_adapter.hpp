#ifndef MURVEX_ODOMETRY_UPDATES_NEXT_GEN_VIO_ADAPTER_HPP
#define MURVEX_ODOMETRY_UPDATES_NEXT_GEN_VIO_ADAPTER_HPP

#include <memory>

#include "odometry/updates/vio_adapter.hpp"

namespace odometry {

struct Output;

// The odometry view of the map-based back end: a copy of its last output with a one-pose trail
// and the SLAM points of that output by track id. Before a tracking output it reports no
// trail and identity camera matrices.
struct NextGenVioAdapter : VioAdapter {
    // The current pose becomes the only trail pose; (position, orientation) at t the current.
    virtual void update(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
    virtual void setFromSlamResult(const Output &output) = 0;

    static std::unique_ptr<NextGenVioAdapter> build(const Parameters &parameters);
};

} // namespace odometry

#endif
