#ifndef MURVEX_UTIL_GNSS_CONVERTER_HPP
#define MURVEX_UTIL_GNSS_CONVERTER_HPP

#include <memory>

#include <Eigen/Core>

#include <murvex/types.hpp>

namespace util {

// Converts GNSS fixes into a local east-north-up frame (metres) and back. The origin is the
// first accepted fix; the conversion is equirectangular around it with fixed factors, so it
// is meant for areas that are small against the earth's radius. No lock: calls on one
// converter must not overlap.
struct GnssConverter {
    static constexpr double kMetersPerDegreeLatitude = 40007863.0 / 360.0;

    virtual ~GnssConverter() = default;

    // Returns the fix in the local frame (east, north, up). A fix is rejected, and the
    // previous result returned unchanged, when accuracyLimit > 0 and accuracy lies outside
    // [0, accuracyLimit], or when a coordinate is not finite. Before any accepted fix the
    // previous result is (0, 0, 0). Accuracy and limit are in metres.
    virtual Eigen::Vector3d toEnu(
        const murvex::WgsCoordinates &coordinates, double accuracy, double accuracyLimit) = 0;

    // Inverse of toEnu. Before the first accepted fix the origin is (0, 0, 0).
    virtual murvex::WgsCoordinates fromEnu(const Eigen::Vector3d &enu) const = 0;

    virtual double metersPerDegreeLatitude() const = 0;
    // Fixed with the origin; before the first accepted fix, the value at the equator.
    virtual double metersPerDegreeLongitude() const = 0;

    static std::unique_ptr<GnssConverter> create();
};

} // namespace util

#endif
