#ifndef MURVEX_API_VIO_OUTPUT_JSON_HPP
#define MURVEX_API_VIO_OUTPUT_JSON_HPP

#include <string>

#include <nlohmann/json_fwd.hpp>

#include <murvex/types.hpp>

#include "api/internal_api.hpp"

namespace api {

// The output as one compact JSON object: the members of its extras text first, then its own
// fields (replacing extras of the same name). Keys sorted by byte value at every level; numbers
// in their shortest round-trip form. Throws std::invalid_argument ("invalid tracking status")
// for a status outside the enumeration.
std::string vioOutputToJson(const InternalAPI::Output &output);

nlohmann::json vectorToJson(const murvex::Vector3d &v);            // {"x", "y", "z"}
nlohmann::json quaternionToJson(const murvex::Quaternion &q);      // {"w", "x", "y", "z"}
nlohmann::json rowsToJson(const murvex::Matrix3d &rows);           // [[...], [...], [...]]
nlohmann::json emptyJsonArray();
// "INIT", "TRACKING" or "LOST_TRACKING".
const char *trackingStatusName(murvex::TrackingStatus status);

} // namespace api

#endif
