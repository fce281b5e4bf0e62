#ifndef MURVEX_TYPES_HPP
#define MURVEX_TYPES_HPP

// Plain value types of the public interface.

#include <cstdint>

namespace murvex {

enum class TrackingStatus : std::int32_t {
    INIT = 0,
    TRACKING = 1,
    LOST_TRACKING = 2,
};

// A GNSS position: WGS-84 latitude and longitude in degrees, altitude in metres.
struct WgsCoordinates {
    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
};

} // namespace murvex

#endif
