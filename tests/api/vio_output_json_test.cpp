/*
 * Checks the exact JSON text that Output::asJson builds: key order, number formatting, merging of
 * extra fields from extrasJson, the globalPose block and the error cases. Every test starts from
 * trackingOutput, changes one thing and compares against literal text, so the expected strings
 * also document the format. Keys appear in sorted order at every level, and non-finite numbers are
 * written as null.
 */
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/gnss_output.hpp"
#include "api/output.hpp"
#include "api/vio_output_json.hpp"
#include "util/gnss_converter.hpp"

namespace {

using Output = api::InternalAPI::Output;

// Time 12.5, position (1, 2, 3), identity orientation given as (x, y, z, w) = (0, 0, 0, 1), status
// TRACKING; the other vectors stay at their defaults, which ExactExample shows are written as
// zeros.
Output trackingOutput() {
    Output output;
    output.pose = {12.5, {1, 2, 3}, {0, 0, 0, 1}};
    output.status = murvex::TrackingStatus::TRACKING;
    return output;
}

// Whole numbers keep a trailing ".0", and orientation lists w first although the pose stores it
// last.
TEST(VioOutputJson, ExactExample) {
    EXPECT_EQ(trackingOutput().asJson(),
        R"({"acceleration":{"x":0.0,"y":0.0,"z":0.0},"angularVelocity":{"x":0.0,"y":0.0,"z":0.0},)"
        R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":3.0},)"
        R"("status":"TRACKING","time":12.5,"velocity":{"x":0.0,"y":0.0,"z":0.0}})");
}

TEST(VioOutputJson, NumberFormats) {
    struct Case {
        double value;
        const char *text;
    };
    // Below 1e-4 and from 1e16 upward the output switches to exponent form with at least two
    // exponent digits; a widened float prints all the digits of its exact double value.
    const Case cases[] = {
        {1e-7, "1e-07"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1e16, "1e+16"},
        {1e-5, "1e-05"},
        {0.0001, "0.0001"},
        {-2.0, "-2.0"},
        {0.1, "0.1"},
        {static_cast<double>(458.654f), "458.65399169921875"}, // a float widened
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Output output = trackingOutput();
        output.velocity.x = c.value;
        const std::string json = output.asJson();
        // Matching up to the following "y" key makes sure the whole number matched, not just a
        // prefix of it.
        EXPECT_NE(json.find(std::string("\"velocity\":{\"x\":") + c.text + ",\"y\""), std::string::npos)
            << json;
    }
}

// Keys from the extras merge into one sorted object with the output's own keys, nested objects are
// sorted too (z, x, y becomes x, y, z), and integers stay without ".0".
TEST(VioOutputJson, ExtrasComeFirstSortedAndAreReplacedByOwnFields) {
    Output output = trackingOutput();
    output.status = murvex::TrackingStatus::LOST_TRACKING;
    nlohmann::json extras = {
        {"velocityCovariance", nullptr},
        {"focalLength", 458.654f},
        {"biasMean", {{"gyroscopeAdditive", nullptr}, {"accelerometerTransform", nullptr},
                         {"accelerometerAdditive", {{"z", 3}, {"x", 1}, {"y", 2}}}}},
        {"poseTrail", api::emptyJsonArray()},
        {"stationary", false},
        {"time", -1.0},  // replaced by the output's own time
        {"status", "X"}, // replaced
    };
    output.extrasJson = extras.dump();
    const std::string json = output.asJson();
    EXPECT_EQ(json,
        R"({"acceleration":{"x":0.0,"y":0.0,"z":0.0},"angularVelocity":{"x":0.0,"y":0.0,"z":0.0},)"
        R"("biasMean":{"accelerometerAdditive":{"x":1,"y":2,"z":3},"accelerometerTransform":null,)"
        R"("gyroscopeAdditive":null},"focalLength":458.65399169921875,)"
        R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"poseTrail":[],)"
        R"("position":{"x":1.0,"y":2.0,"z":3.0},"stationary":false,"status":"LOST_TRACKING",)"
        R"("time":12.5,"velocity":{"x":0.0,"y":0.0,"z":0.0},"velocityCovariance":null})");
    // No pose trail unless the extras carry one.
    EXPECT_EQ(trackingOutput().asJson().find("poseTrail"), std::string::npos);
}

TEST(VioOutputJson, GlobalPose) {
    Output output = trackingOutput();
    output.status = murvex::TrackingStatus::INIT;
    const auto converter = util::GnssConverter::create();
    // After this call the ENU origin maps back to latitude 60.25, longitude 24.5, altitude 10, as
    // the expected coordinates below show.
    converter->toEnu({60.25, 24.5, 10}, 1, -1);
    Eigen::Matrix3d positionCovariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
    output.globalPose = api::makeGnssVioOutput(output.outputCameras,
        {12.5, {0, 0, 0}, {0, 0, 0, 1}}, Eigen::Vector3d(0.5, 0, 0), positionCovariance,
        Eigen::Matrix3d::Zero(), *converter);
    const std::string json = output.asJson();
    // globalPose sorts just before orientation, and each 3x3 covariance is written as an array of
    // rows.
    EXPECT_NE(json.find(R"("globalPose":{"coordinates":{"altitude":10.0,"latitude":60.25,)"
                        R"("longitude":24.5},"enuPositionCovariance":[[1.0,0.0,0.0],[0.0,2.0,0.0],)"
                        R"([0.0,0.0,3.0]],"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
                        R"("velocity":{"x":0.5,"y":0.0,"z":0.0},"velocityCovariance":[[0.0,0.0,0.0],)"
                        R"([0.0,0.0,0.0],[0.0,0.0,0.0]]},"orientation")"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("status":"INIT")"), std::string::npos);
}

TEST(VioOutputJson, Errors) {
    Output output = trackingOutput();
    // A status value outside those the serialiser names makes asJson throw invalid_argument with
    // this message.
    output.status = static_cast<murvex::TrackingStatus>(3);
    try {
        output.asJson();
        ADD_FAILURE() << "invalid status accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "invalid tracking status");
    }
    output = trackingOutput();
    // Extras that parse as JSON but are not an object are also rejected.
    output.extrasJson = "[1]";
    EXPECT_THROW(output.asJson(), std::invalid_argument);

    // The public base writes nothing.
    struct Plain : murvex::VioOutput {
        // Overrides only getCameraPose, so the base class's own asJson is what gets called.
        murvex::CameraPose getCameraPose(int) const override { return {}; }
    };
    EXPECT_EQ(Plain().asJson(), "");
}

} // namespace
