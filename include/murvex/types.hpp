#ifndef MURVEX_TYPES_HPP
#define MURVEX_TYPES_HPP

// Plain value types of the public interface. Matrices are std::array of rows (row-major).
// Quaternions are Hamilton, stored x, y, z, w; in a pose the orientation rotates local
// coordinates into world coordinates.

#include <array>
#include <cstdint>

namespace murvex {

using Matrix3d = std::array<std::array<double, 3>, 3>;
using Matrix4d = std::array<std::array<double, 4>, 4>;

struct Vector3d {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct Vector3f {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct Quaternion {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 1.0;
};

// Pixel position in the image; the centre of the top-left pixel is (0, 0).
struct PixelCoordinates {
    float x = 0.0f;
    float y = 0.0f;
};

// A GNSS position: WGS-84 latitude and longitude in degrees, altitude in metres.
struct WgsCoordinates {
    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
};

// The pose of a local frame in the world (local-to-world). Time in seconds of the device's
// monotonic clock.
struct Pose {
    double time = 0.0;
    Vector3d position;
    Quaternion orientation;

    // [R(q) p; 0 0 0 1]. The quaternion is not normalised first: a non-unit one scales R.
    Matrix4d asMatrix() const;
    // Translation column as position, quaternion of the upper-left 3x3 block (not
    // normalised afterwards) as orientation; the last row is not read.
    static Pose fromMatrix(double time, const Matrix4d &localToWorld);
};

// A visual-positioning match: a ray in the camera's coordinates and the world point it sees.
struct CameraRayTo3DMatch {
    Vector3d ray;
    Vector3d point;
};

enum class TrackingStatus : std::int32_t {
    INIT = 0,
    TRACKING = 1,
    LOST_TRACKING = 2,
};

} // namespace murvex

#endif
