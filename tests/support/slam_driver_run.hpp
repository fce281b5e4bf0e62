#ifndef MURVEX_TESTS_SUPPORT_SLAM_DRIVER_RUN_HPP
#define MURVEX_TESTS_SUPPORT_SLAM_DRIVER_RUN_HPP

// The filter back end with the real SLAM driver over a rendered recording, with what each SLAM
// step did: its time, the Result's localised flag and its map points that no track made.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "odometry/back_end.hpp"
#include "parameters/parameters.hpp"
#include "slam/sync_slam.hpp"
#include "support/rendered_session.hpp"

namespace test_support {

struct SlamDriverRun {
    RenderedSessionRun session;
    std::vector<double> stepMilliseconds;
    std::vector<double> stepCpuMilliseconds; // of the calling thread: unaffected by other load on the core
    double firstLocalizedTime = -1; // key-frame time of the first localised Result; -1 never
    int imagePoints = 0;            // Result map points without a track, all steps together
};

class ObservedSlamDriver : public slam::SyncSlam {
public:
    ObservedSlamDriver(std::unique_ptr<slam::SyncSlam> driver, SlamDriverRun &run)
        : driver(std::move(driver)), run(run) {}

    void process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuMilliseconds();
        driver->process(input, result);
        run.stepCpuMilliseconds.push_back(threadCpuMilliseconds() - cpuStart);
        run.stepMilliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (result.localized && run.firstLocalizedTime < 0) run.firstLocalizedTime = input.poseTrail.at(0).time;
        for (const slam::Slam::Result::MapPoint &point : result.mapPoints) run.imagePoints += point.trackId < 0;
    }

    void finish() override { driver->finish(); }

private:
    static double threadCpuMilliseconds() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return 1e3 * static_cast<double>(now.tv_sec) + 1e-6 * static_cast<double>(now.tv_nsec);
    }

    std::unique_ptr<slam::SyncSlam> driver;
    SlamDriverRun &run;
};

// The SLAM steps run inline (slamAsync is turned off) so that each is timed on its own. The
// driver is destroyed (and a mapSavePath written) before this returns.
inline SlamDriverRun runWithSlamDriver(const std::string &folder, odometry::Parameters parameters) {
    parameters.slam.useSlam = true;
    parameters.slam.slamAsync = false;
    SlamDriverRun run;
    auto backEnd = odometry::BackEnd::buildWithSlamDriver(parameters, nullptr,
        [&run](const odometry::Parameters &p, const slam::Slam::Input &first, api::OutputProcessor *output,
            slam::DebugPublisher *debug) {
            return std::make_unique<ObservedSlamDriver>(slam::SyncSlam::create(p, first, output, debug), run);
        });
    run.session = runRenderedSession(folder, parameters, *backEnd);
    backEnd.reset();
    return run;
}

// The largest distance between the positions of two runs over the same recording, from the
// first output at or after `fromTime`.
inline double worstPositionGap(const RenderedSessionRun &a, const RenderedSessionRun &b, double fromTime) {
    double worst = 0;
    for (std::size_t i = 0; i < a.outputs.size() && i < b.outputs.size(); ++i) {
        if (b.outputs[i].time < fromTime) continue;
        worst = std::max(worst, (b.outputs[i].getPosition() - a.outputs[i].getPosition()).norm());
    }
    return worst;
}

// The largest distance between the outputs of `run`, from the first at or after `fromTime`, and
// the key frames of a trajectory file (trajectoryPath) at the same times.
inline double worstGapToTrajectory(const RenderedSessionRun &run, const std::string &trajectoryPath, double fromTime) {
    std::ifstream in(trajectoryPath);
    if (!in) throw std::runtime_error("cannot read " + trajectoryPath);
    double worst = 0;
    int compared = 0;
    std::size_t i = 0;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json keyFrame = nlohmann::json::parse(line);
        const double time = keyFrame.at("time").get<double>();
        if (time < fromTime) continue;
        while (i < run.outputs.size() && run.outputs[i].time < time - 1e-6) ++i;
        if (i == run.outputs.size() || std::abs(run.outputs[i].time - time) > 1e-6) continue;
        const nlohmann::json &p = keyFrame.at("position");
        const Eigen::Vector3d position(p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>());
        worst = std::max(worst, (run.outputs[i].getPosition() - position).norm());
        ++compared;
    }
    if (compared == 0) throw std::runtime_error("no key frame of " + trajectoryPath + " matches an output time");
    return worst;
}

} // namespace test_support

#endif
