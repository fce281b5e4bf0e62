#ifndef MURVEX_API_INTERNAL_API_HPP
#define MURVEX_API_INTERNAL_API_HPP

#include <string>

#include <nlohmann/json_fwd.hpp>

#include <murvex/vio.hpp>

namespace util {
class GnssConverter;
struct LidarSample;
} // namespace util

namespace api {

// The engine's internal interface: the public one plus what the replayer, the device plug-in and
// the Python module use. Its nested records are declared here and defined in their own headers,
// so that a user of one record does not pull in the others.
class InternalAPI : public murvex::Vio {
public:
    class CameraImpl;       // api/camera_impl.hpp
    struct Output;          // api/output.hpp
    struct DebugParameters; // api/debug_parameters.hpp

    // Not recorded; gated by lidarInputEnabled.
    virtual void addLidar(const util::LidarSample &sample) = 0;
    // Stops the odometry and frees the pools that hold graphics resources; the recorder and the
    // output delivery stay. Later inputs are recorded and otherwise ignored (one warning).
    virtual void glCleanup() = 0;
    // Throw std::logic_error without odometry (recording only, or after glCleanup).
    virtual void lockBiases() = 0;
    virtual void conditionOnLastPose() = 0;
    virtual util::GnssConverter &getGnssConverter() = 0;
    // One data.jsonl line when recording. The text must parse as JSON (std::invalid_argument
    // otherwise); it is written compact, so it can never span lines.
    virtual void recordJsonString(const std::string &jsonText) = 0;
    virtual void recordJson(const nlohmann::json &value) = 0;
};

} // namespace api

#endif
