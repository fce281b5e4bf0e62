/*
 * Serialises an InternalAPI::Output into one compact JSON string with nlohmann::json. An optional
 * extras object forms the base and the fixed fields are written over it. Small helpers turn
 * vectors, quaternions and 3x3 row matrices into JSON objects and arrays.
 */
#include "api/vio_output_json.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "api/output.hpp"

namespace api {
namespace {

using nlohmann::json;

// Written only when the output has a global pose, as a nested object with its own coordinates,
// orientation, velocity and covariances.
json globalPoseToJson(const murvex::GnssVioOutput &global) {
    return {
        {"coordinates",
            {{"latitude", global.coordinates.latitude},
                {"longitude", global.coordinates.longitude},
                {"altitude", global.coordinates.altitude}}},
        {"orientation", quaternionToJson(global.orientation)},
        {"velocity", vectorToJson(global.velocity)},
        {"enuPositionCovariance", rowsToJson(global.enuPositionCovariance)},
        {"velocityCovariance", rowsToJson(global.velocityCovariance)},
    };
}

} // namespace

json vectorToJson(const murvex::Vector3d &v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

json quaternionToJson(const murvex::Quaternion &q) {
    return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}};
}

json rowsToJson(const murvex::Matrix3d &rows) {
    json out = json::array();
    // Each row becomes a three-element array, which gives a 3x3 nested array.
    for (const auto &row : rows) out.push_back({row[0], row[1], row[2]});
    return out;
}

json emptyJsonArray() { return json::array(); }

const char *trackingStatusName(murvex::TrackingStatus status) {
    switch (status) {
    case murvex::TrackingStatus::INIT: return "INIT";
    case murvex::TrackingStatus::TRACKING: return "TRACKING";
    case murvex::TrackingStatus::LOST_TRACKING: return "LOST_TRACKING";
    }
    // Reached only for a value outside the three cases, such as an integer cast to the
    // enumeration.
    throw std::invalid_argument("invalid tracking status");
}

std::string vioOutputToJson(const InternalAPI::Output &output) {
    json out = json::object();
    if (!output.extrasJson.empty()) {
        // json::parse throws on malformed text. Fixed fields set below overwrite extras of the
        // same name: extras {"time":0,"note":1} keep "note" and get "time" replaced.
        json extras = json::parse(output.extrasJson);
        if (!extras.is_object()) throw std::invalid_argument("output extras are not a JSON object");
        out = std::move(extras);
    }
    out["time"] = output.pose.time;
    out["position"] = vectorToJson(output.pose.position);
    out["orientation"] = quaternionToJson(output.pose.orientation);
    out["velocity"] = vectorToJson(output.velocity);
    out["angularVelocity"] = vectorToJson(output.angularVelocity);
    out["acceleration"] = vectorToJson(output.acceleration);
    out["status"] = trackingStatusName(output.status);
    if (output.globalPose) out["globalPose"] = globalPoseToJson(*output.globalPose);
    // nlohmann's default object keeps keys sorted; dump() is compact and writes the shortest
    // decimal text that reads back as the same double.
    return out.dump();
}

} // namespace api
