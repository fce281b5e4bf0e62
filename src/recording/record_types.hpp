#ifndef MURVEX_RECORDING_RECORD_TYPES_HPP
#define MURVEX_RECORDING_RECORD_TYPES_HPP

#include <array>

// Small value records shared by the data.jsonl writer and reader. They stay independent of the
// public SDK types so that the recording format does not move when those do.
namespace recording {

struct Vector3 {
    double x = 0;
    double y = 0;
    double z = 0;
};

struct Quaternion {
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 0;
};

struct Pose {
    double time = 0;
    Vector3 position;
    Quaternion orientation;
};

// Row by row.
using Matrix3 = std::array<std::array<double, 3>, 3>;

struct WgsCoordinates {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
};

// A camera ray matched to a 3-D point.
struct VpsMatch {
    Vector3 ray;
    Vector3 point;
};

} // namespace recording

#endif
