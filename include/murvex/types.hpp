#ifndef MURVEX_TYPES_HPP
#define MURVEX_TYPES_HPP

// Plain value types of the public interface.

namespace murvex {

// A GNSS position: WGS-84 latitude and longitude in degrees, altitude in metres.
struct WgsCoordinates {
    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
};

} // namespace murvex

#endif
