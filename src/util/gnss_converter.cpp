/*
 * Turns WGS fixes into east-north-up metres relative to the first accepted fix, and back, using
 * per-degree factors fixed at that fix's latitude. toEnu drops fixes with bad accuracy or
 * non-finite coordinates, returns the last accepted result for them, and sets the origin on the
 * first fix that passes. fromEnu uses the same origin and factors.
 */
#include "util/gnss_converter.hpp"

#include <cmath>

#include "util/logging.hpp"

namespace util {
namespace {

constexpr double kMetersPerCircleAtEquator = 40075017.0;

double metersPerDegreeLongitudeAt(double latitudeDegrees) {
    // Shrinks the equator's degree length by the cosine of the latitude: at 60° that is 0.5 ×
    // 40075017 / 360 ≈ 55660 m per degree.
    return std::cos(latitudeDegrees * 3.141592653589793 / 180.0) * kMetersPerCircleAtEquator / 360.0;
}

class GnssConverterImpl : public GnssConverter {
public:
    Eigen::Vector3d toEnu(
        const murvex::WgsCoordinates &coordinates, double accuracy, double accuracyLimit) override {
        // A limit of zero or below turns the accuracy test off; with a positive limit, a negative
        // accuracy also counts as invalid.
        if (accuracyLimit > 0 && (accuracy > accuracyLimit || accuracy < 0)) return lastResult;
        // A non-finite fix would poison the origin (or every later result) for good.
        if (!std::isfinite(coordinates.latitude) || !std::isfinite(coordinates.longitude) ||
            !std::isfinite(coordinates.altitude)) {
            // Warns only once per converter, so a stream of bad fixes does not flood the log.
            if (!warnedNonFinite) {
                warnedNonFinite = true;
                util::warn("%s", "GNSS fix with non-finite coordinates ignored.");
            }
            return lastResult;
        }
        if (!originSet) {
            originLatitude = coordinates.latitude;
            originLongitude = coordinates.longitude;
            originAltitude = coordinates.altitude;
            longitudeFactor = metersPerDegreeLongitudeAt(coordinates.latitude);
            // Later fixes never move the origin or the longitude factor, so all results share one
            // frame.
            originSet = true;
        }
        lastResult = Eigen::Vector3d(
            (coordinates.longitude - originLongitude) * longitudeFactor,
            (coordinates.latitude - originLatitude) * kMetersPerDegreeLatitude,
            coordinates.altitude - originAltitude);
        return lastResult;
    }

    murvex::WgsCoordinates fromEnu(const Eigen::Vector3d &enu) const override {
        murvex::WgsCoordinates result;
        result.latitude = enu.y() / kMetersPerDegreeLatitude + originLatitude;
        result.longitude = enu.x() / longitudeFactor + originLongitude;
        result.altitude = enu.z() + originAltitude;
        return result;
    }

    double metersPerDegreeLatitude() const override { return kMetersPerDegreeLatitude; }
    double metersPerDegreeLongitude() const override { return longitudeFactor; }

private:
    bool originSet = false;
    double originLatitude = 0.0;
    double originLongitude = 0.0;
    double originAltitude = 0.0;
    double longitudeFactor = metersPerDegreeLongitudeAt(0.0);
    // Returned for rejected fixes; stays zero until the first accepted one.
    Eigen::Vector3d lastResult = Eigen::Vector3d::Zero();
    bool warnedNonFinite = false;
};

} // namespace

std::unique_ptr<GnssConverter> GnssConverter::create() { return std::make_unique<GnssConverterImpl>(); }

} // namespace util
