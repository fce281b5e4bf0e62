/*
 * Tests a converter from WGS latitude, longitude and altitude to local east-north-up metres and
 * back, around an origin fixed by the first accepted finite fix. The metres-per-degree factors
 * follow the origin's latitude. toEnu gates each fix on its accuracy against a limit. A refused or
 * non-finite fix returns the previous result, or zero before any fix was accepted, and leaves the
 * origin alone.
 */
#include "util/gnss_converter.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using util::GnssConverter;

murvex::WgsCoordinates fix(double latitude, double longitude, double altitude) {
    murvex::WgsCoordinates c;
    c.latitude = latitude;
    c.longitude = longitude;
    c.altitude = altitude;
    return c;
}

// Any limit of zero or below switches the accuracy gate off, as the second test's loop checks.
constexpr double kNoLimit = -1.0;

TEST(GnssConverter, FirstFixIsTheOriginAndFactorsFollowIt) {
    auto converter = GnssConverter::create();
    EXPECT_EQ(converter->toEnu(fix(0, 0, 0), 1.0, kNoLimit), Eigen::Vector3d::Zero());
    EXPECT_DOUBLE_EQ(converter->metersPerDegreeLatitude(), 111132.95277777778);
    EXPECT_DOUBLE_EQ(converter->metersPerDegreeLongitude(), 111319.49166666667);

    const Eigen::Vector3d east = converter->toEnu(fix(0, 0.001, 0), 1.0, kNoLimit);
    // 0.001° × 111319.49 m ≈ 111.319 m east, with north exactly zero.
    EXPECT_NEAR(east.x(), 111.319, 1e-3);
    EXPECT_DOUBLE_EQ(east.y(), 0.0);
    EXPECT_NEAR(converter->toEnu(fix(0.001, 0, 0), 1.0, kNoLimit).y(), 111.133, 1e-3);
    EXPECT_DOUBLE_EQ(converter->toEnu(fix(0, 0, 10), 1.0, kNoLimit).z(), 10.0);

    auto north = GnssConverter::create();
    north->toEnu(fix(60, 25, 5), 1.0, kNoLimit);
    // At latitude 60° the longitude factor halves, because cos 60° is 0.5.
    EXPECT_NEAR(north->metersPerDegreeLongitude(), 111319.49166666667 / 2, 1e-6);
    // The origin stays fixed: a later fix never moves it.
    north->toEnu(fix(0, 0, 0), 1.0, kNoLimit);
    EXPECT_NEAR(north->metersPerDegreeLongitude(), 111319.49166666667 / 2, 1e-6);
    // The origin fix itself still maps to zero after the other fix.
    EXPECT_EQ(north->toEnu(fix(60, 25, 5), 1.0, kNoLimit), Eigen::Vector3d::Zero());
}

TEST(GnssConverter, AccuracyGateKeepsThePreviousResult) {
    auto converter = GnssConverter::create();
    // Rejected before any accepted fix: (0, 0, 0), and the origin stays unset.
    EXPECT_EQ(converter->toEnu(fix(10, 10, 10), 7.0, 5.0), Eigen::Vector3d::Zero());
    EXPECT_EQ(converter->toEnu(fix(10, 10, 10), -1.0, 5.0), Eigen::Vector3d::Zero());
    EXPECT_EQ(converter->toEnu(fix(1, 2, 3), 5.0, 5.0), Eigen::Vector3d::Zero()); // accepted: the origin
    const Eigen::Vector3d accepted = converter->toEnu(fix(1.001, 2, 3), 5.0, 5.0);
    EXPECT_NEAR(accepted.y(), 111.133, 1e-3);
    // A refused fix returns the last accepted position exactly, not zero.
    EXPECT_EQ(converter->toEnu(fix(1.5, 2.5, 30), 7.0, 5.0), accepted);
    EXPECT_EQ(converter->toEnu(fix(1.5, 2.5, 30), -1.0, 5.0), accepted);
    // NaN accuracy passes the gate.
    EXPECT_DOUBLE_EQ(converter->toEnu(fix(1, 2, 4), std::nan(""), 5.0).z(), 1.0);

    for (double limit : {0.0, -1.0}) {
        auto open = GnssConverter::create();
        open->toEnu(fix(1, 2, 3), 1e9, limit);
        // The origin altitude is 3, so altitude 5 gives z = 2 despite a negative accuracy.
        EXPECT_DOUBLE_EQ(open->toEnu(fix(1, 2, 5), -7.0, limit).z(), 2.0) << "limit " << limit;
    }
}

TEST(GnssConverter, RoundTripsLocalPositions) {
    auto converter = GnssConverter::create();
    converter->toEnu(fix(60.1699, 24.9384, 12.5), 0.5, kNoLimit);
    for (const Eigen::Vector3d &enu : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1234.5, -987.25, 42.0),
             Eigen::Vector3d(-0.01, 0.02, -3.0)}) {
        const murvex::WgsCoordinates wgs = converter->fromEnu(enu);
        EXPECT_LT((converter->toEnu(wgs, 0.5, kNoLimit) - enu).norm(), 1e-6);
    }
    const murvex::WgsCoordinates original = fix(60.17, 24.95, 20.0);
    const murvex::WgsCoordinates back = converter->fromEnu(converter->toEnu(original, 0.5, kNoLimit));
    // The reverse trip keeps degrees to 1e-12 and altitude to 1e-9 m.
    EXPECT_NEAR(back.latitude, original.latitude, 1e-12);
    EXPECT_NEAR(back.longitude, original.longitude, 1e-12);
    EXPECT_NEAR(back.altitude, original.altitude, 1e-9);
}

TEST(GnssConverter, NonFiniteFixNeverBecomesTheOrigin) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto converter = GnssConverter::create();
    EXPECT_EQ(converter->toEnu(fix(nan, 0, 0), 1.0, kNoLimit), Eigen::Vector3d::Zero());
    EXPECT_EQ(converter->toEnu(fix(0, inf, 0), 1.0, kNoLimit), Eigen::Vector3d::Zero());
    EXPECT_EQ(converter->toEnu(fix(0, 0, -inf), 1.0, kNoLimit), Eigen::Vector3d::Zero());
    // The first finite fix is the origin; later non-finite fixes keep the previous result.
    EXPECT_EQ(converter->toEnu(fix(45, 7, 100), 1.0, kNoLimit), Eigen::Vector3d::Zero());
    const Eigen::Vector3d up = converter->toEnu(fix(45, 7, 110), 1.0, kNoLimit);
    EXPECT_DOUBLE_EQ(up.z(), 10.0);
    EXPECT_EQ(converter->toEnu(fix(nan, 7, 120), 1.0, kNoLimit), up);
    // The factors stay finite because no non-finite fix ever set the origin.
    EXPECT_TRUE(std::isfinite(converter->metersPerDegreeLongitude()));
}

} // namespace
