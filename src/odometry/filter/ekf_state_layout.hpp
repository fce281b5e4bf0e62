#ifndef MURVEX_ODOMETRY_FILTER_EKF_STATE_LAYOUT_HPP
#define MURVEX_ODOMETRY_FILTER_EKF_STATE_LAYOUT_HPP

#include <array>
#include <cstdint>

namespace odometry {

struct Parameters;

// Blocks of the filter state; the values index EkfStateLayout::start.
enum class EkfVariable : int {
    POS = 0, // position in the world frame, 3
    VEL = 1, // velocity in the world frame, 3
    ORI = 2, // quaternion w, x, y, z; R(q) maps world into the IMU frame, 4
    BGA = 3, // gyroscope bias, 3
    BAA = 4, // accelerometer bias, 3
    BAT = 5, // accelerometer scale, 3 (optional)
    SFT = 6, // camera-IMU time shift in seconds, 1 (optional)
    CAM = 7, // start of the pose trail: 7 values (position, quaternion) per slot
};

// Where each block lives in the state vector:
//   POS 0, VEL 3, ORI 6, BGA 10, BAA 13, then BAT (16, when the scale prior std > 0),
//   SFT (when the time shift is estimated), CAM = the inertial size 16, 17, 19 or 20,
//   camPoseCount trail slots of 7 values, then pointCount 3-D points.
struct EkfStateLayout {
    std::array<std::int32_t, 8> start; // per EkfVariable, -1 for an absent block
    std::int64_t camPoseCount;
    std::int64_t pointCount;

    explicit EkfStateLayout(const Parameters &parameters);

    // Start index of block v; a value outside 0..7 prints an error line and gives -1.
    int index(EkfVariable v) const;
    // CAM + 7 camPoseCount + 3 pointCount.
    std::int64_t size() const;
    // Position / quaternion index of trail slot i; -1 means the current pose. Not checked.
    int positionIndex(int i) const { return i == -1 ? start[0] : start[7] + 7 * i; }
    int orientationIndex(int i) const { return i == -1 ? start[2] : start[7] + 7 * i + 3; }
    int inertialSize() const { return start[7]; }
};

} // namespace odometry

#endif
