/*
 * Reads a recording folder's data.jsonl, one JSON object per line, into two time-keyed maps of
 * 3-vectors: gyroscope samples in one, every other sensor type in the other.
 */
#ifndef MURVEX_TESTS_SUPPORT_SIM_IMU_HPP
#define MURVEX_TESTS_SUPPORT_SIM_IMU_HPP

// The IMU samples of a recording folder's data.jsonl, by time.

#include <fstream>
#include <map>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

namespace test_support {

struct ImuStream {
    std::map<double, Eigen::Vector3d> gyroscope, accelerometer;
};

// A missing file yields empty maps, and a repeated time keeps the last sample.
inline ImuStream readImu(const std::string &folder) {
    ImuStream imu;
    std::ifstream data(folder + "/data.jsonl");
    std::string line;
    while (std::getline(data, line)) {
        // Lines without a sensor key are skipped before any parsing.
        if (line.find("\"sensor\"") == std::string::npos) continue;
        const nlohmann::json j = nlohmann::json::parse(line);
        const auto &v = j.at("sensor").at("values");
        const std::string type = j.at("sensor").at("type");
        (type == "gyroscope" ? imu.gyroscope : imu.accelerometer)[j.at("time")] = Eigen::Vector3d(v[0], v[1], v[2]);
    }
    return imu;
}

} // namespace test_support

#endif
