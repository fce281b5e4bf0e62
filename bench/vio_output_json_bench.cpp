// asJson of one output: every output (per frame and per IMU-rate prediction) goes through it
// when a session is recorded. Plain: extras off. Full: extras on with a 20-pose trail and a
// global pose, the largest line the engine writes.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/gnss_output.hpp"
#include "api/output.hpp"
#include "api/vio_output_json.hpp"
#include "util/gnss_converter.hpp"

namespace {

using Output = api::InternalAPI::Output;

// An output with tracking status, pose, velocity, angular velocity and acceleration set; every
// other member keeps its default.
Output movingOutput() {
    Output output;
    output.status = murvex::TrackingStatus::TRACKING;
    output.pose = {1234.56789, {1.2345678, -2.3456789, 0.3456789}, {0.01, -0.02, 0.7, 0.71}};
    output.velocity = {0.512345, -0.1234567, 0.0123456};
    output.angularVelocity = {0.001234, -0.05, 0.3};
    output.acceleration = {0.12, 0.034, -0.0056};
    return output;
}

// Builds the extras as a JSON object and returns its dump() text, which asJson then carries along;
// one vector and one covariance fill every entry.
std::string fullExtras(const Output &output) {
    const nlohmann::json vector = api::vectorToJson({1e-4, 2e-5, -3e-6});
    const murvex::Matrix3d covariance = {{{1e-3, 1e-5, 0}, {1e-5, 2e-3, 0}, {0, 0, 4e-3}}};
    nlohmann::json extras = {
        {"positionCovariance", api::rowsToJson(covariance)},
        {"velocityCovariance", api::rowsToJson(covariance)},
        {"focalLength", 458.654f},
        {"travelledDistance", 12.3456},
        {"travelledDistanceXY", 11.234},
        {"biasMean", {{"gyroscopeAdditive", vector}, {"accelerometerAdditive", vector},
                         {"accelerometerTransform", vector}}},
        {"biasCovarianceDiagonal", {{"gyroscopeAdditive", vector},
                                       {"accelerometerAdditive", vector},
                                       {"accelerometerTransform", vector}}},
        {"stationary", false},
        {"stationaryImu", false},
        {"stationaryVisual", false},
        {"poseTrail", api::emptyJsonArray()},
    };
    // Twenty trail entries whose times step back 0.05 s from the pose time, so i = 19 gives
    // 1234.56789 - 0.95 = 1233.61789; each repeats the current position and orientation.
    for (int i = 0; i < 20; ++i) {
        extras["poseTrail"].push_back({{"time", output.pose.time - 0.05 * i},
            {"position", api::vectorToJson(output.pose.position)},
            {"orientation", api::quaternionToJson(output.pose.orientation)}});
    }
    return extras.dump();
}

void BM_AsJsonPlain(benchmark::State &state) {
    const Output output = movingOutput();
    // The output is built before the loop, so only asJson is timed.
    for (auto _ : state) benchmark::DoNotOptimize(output.asJson());
}
BENCHMARK(BM_AsJsonPlain);

void BM_AsJsonFull(benchmark::State &state) {
    Output output = movingOutput();
    // The extras text is made once, before timing.
    output.extrasJson = fullExtras(output);
    const auto converter = util::GnssConverter::create();
    converter->toEnu({60.1, 24.9, 20}, 1, -1);
    output.globalPose = api::makeGnssVioOutput(output.outputCameras, output.pose,
        Eigen::Vector3d(0.5, 0.1, 0), Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity(),
        *converter);
    // The size of one serialized line, measured once outside the timed loop.
    state.counters["bytes"] = double(output.asJson().size());
    for (auto _ : state) benchmark::DoNotOptimize(output.asJson());
}
BENCHMARK(BM_AsJsonFull);

} // namespace

BENCHMARK_MAIN();
