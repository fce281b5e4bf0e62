// Runs the odometry end to end on a recording of tools/vio-sim (data.jsonl, calibration.json,
// PNG frame folders): IMU samples and frame sets go through odometry::Control with the real
// tracker, and every published output becomes one JSON line that vio-sim's evaluate.py reads.
//
//   murvex_vio_sim_run RECORDING OUTPUT.jsonl [--mono] [--vio-thread] [--max-frames N]
//
// Prints, to stderr, the time of the first TRACKING output, the number of back-end resets and of
// losses of tracking, and the median and 90th-percentile processing time of the frame steps
// (meaningful without --vio-thread, where the step runs in the IMU input call).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "murvex/types.hpp"
#include "odometry/back_end.hpp"
#include "odometry/control.hpp"
#include "odometry/control_factory.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/output.hpp"
#include "support/legacy_frame_sets.hpp"

namespace {

struct Options {
    std::string recording;
    std::string output;
    bool mono = false;
    bool vioThread = false;
    int maxFrames = -1;
};

Options parseOptions(int argc, char **argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mono") {
            o.mono = true;
        } else if (a == "--vio-thread") {
            o.vioThread = true;
        } else if (a == "--max-frames" && i + 1 < argc) {
            o.maxFrames = std::stoi(argv[++i]);
        } else if (!a.empty() && a[0] == '-') {
            throw std::invalid_argument("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        throw std::invalid_argument(
            "usage: murvex_vio_sim_run RECORDING OUTPUT.jsonl [--mono] [--vio-thread] [--max-frames N]");
    }
    o.recording = positional[0];
    o.output = positional[1];
    return o;
}

// Counts the frame steps that produced an output, whether published or not, and how often the
// published status left TRACKING.
struct StepCounter : odometry::DebugAPI {
    std::atomic<int> steps{0};
    std::atomic<int> trackingLosses{0};
    std::int32_t lastStatus = 0;
    void onTrackingStatus(std::int32_t status) override {
        ++steps;
        if (lastStatus == static_cast<std::int32_t>(murvex::TrackingStatus::TRACKING) && status != lastStatus) {
            ++trackingLosses;
        }
        lastStatus = status;
    }
};

std::string outputLine(const odometry::Output &out) {
    // The filter keeps world-to-IMU; the ground truth is IMU-to-world.
    const Eigen::Vector4d q = out.getOrientation();
    const Eigen::Vector3d p = out.getPosition();
    nlohmann::json j;
    j["time"] = out.time;
    j["status"] = out.status == 2 ? "TRACKING" : out.status == 3 ? "LOST_TRACKING" : "INIT";
    j["position"] = {{"x", p.x()}, {"y", p.y()}, {"z", p.z()}};
    j["orientation"] = {{"w", q[0]}, {"x", -q[1]}, {"y", -q[2]}, {"z", -q[3]}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double percentile(std::vector<double> v, double f) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(f * (v.size() - 1) + 0.5))];
}

int run(const Options &options) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = options.vioThread;
    parameters.odometry.blockingReplay = options.vioThread; // never drop frames for speed here
    parameters.tracker.useStereo = !options.mono;

    auto rig = test_support::readRig(options.recording + "/calibration.json");
    test_support::LegacyFrameSets frameSets(rig, parameters);

    std::mutex linesMutex;
    std::vector<std::string> lines;
    double firstTracking = -1.0;
    // The real back end, with its rebuilds (resets of the odometry) counted.
    std::atomic<int> resets{0};
    odometry::BackEndFactory factory{&odometry::BackEnd::build,
        [&resets](const odometry::Parameters &p, std::unique_ptr<odometry::BackEnd> old) {
            ++resets;
            return odometry::BackEnd::rebuild(p, std::move(old));
        }};
    auto control = odometry::buildControl(
        parameters,
        [&](const odometry::Output &out) {
            std::lock_guard<std::mutex> lock(linesMutex);
            if (firstTracking < 0 && out.status == 2) firstTracking = out.time;
            lines.push_back(outputLine(out));
        },
        nullptr, std::move(factory));
    StepCounter counter;
    odometry::DebugAPI *slot = &counter;
    control->connectDebugAPI(slot);

    std::ifstream data(options.recording + "/data.jsonl");
    if (!data) throw std::runtime_error("cannot read " + options.recording + "/data.jsonl");
    std::vector<double> frameStepSeconds;
    double firstFrameTime = -1.0;
    int frameNumber = 0;
    std::string line;
    while (std::getline(data, line)) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("time")) continue;
        const double t = j.at("time").get<double>();
        if (j.contains("sensor")) {
            const auto &sensor = j.at("sensor");
            const auto &v = sensor.at("values");
            const Eigen::Vector3d value(v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>());
            const int before = counter.steps;
            const auto start = std::chrono::steady_clock::now();
            if (sensor.at("type") == "gyroscope") {
                control->addGyro(t, value);
            } else if (sensor.at("type") == "accelerometer") {
                control->addAcc(t, value);
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (!options.vioThread && counter.steps > before) frameStepSeconds.push_back(took.count());
        } else if (j.contains("frames")) {
            if (options.maxFrames >= 0 && frameNumber >= options.maxFrames) break;
            if (firstFrameTime < 0) firstFrameTime = t;
            // Picture files are named by the recording's frame number, which skips dropped frames.
            const int file = j.value("number", frameNumber);
            char name[64];
            std::snprintf(name, sizeof name, "/frames1/%08d.png", file);
            const cv::Mat left = cv::imread(options.recording + name, cv::IMREAD_GRAYSCALE);
            cv::Mat right;
            if (!options.mono) {
                std::snprintf(name, sizeof name, "/frames2/%08d.png", file);
                right = cv::imread(options.recording + name, cv::IMREAD_GRAYSCALE);
            }
            if (left.empty() || (!options.mono && right.empty())) {
                throw std::runtime_error("cannot read the pictures of frame " + std::to_string(frameNumber));
            }
            control->addFrameSet(frameSets.make(left, options.mono ? nullptr : &right, t, frameNumber));
            ++frameNumber;
        }
    }
    const std::string status = control->getStatusString();
    // With the "vio" thread, wait until everything queued ran: the controller joins the thread
    // when it goes, so hand it the time it needs first.
    if (options.vioThread) {
        int last = -1;
        while (counter.steps != last) {
            last = counter.steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    control.reset();

    std::ofstream out(options.output);
    if (!out) throw std::runtime_error("cannot write " + options.output);
    for (const auto &l : lines) out << l << '\n';

    std::fprintf(stderr, "frames %d, frame steps %d, outputs %zu\n", frameNumber, counter.steps.load(), lines.size());
    std::fprintf(stderr, "first frame %.3f s, first TRACKING output %.3f s (%.3f s after it)\n", firstFrameTime,
        firstTracking, firstTracking < 0 ? -1.0 : firstTracking - firstFrameTime);
    if (!frameStepSeconds.empty()) {
        std::fprintf(stderr, "frame step: median %.2f ms, 90th percentile %.2f ms\n",
            1e3 * percentile(frameStepSeconds, 0.5), 1e3 * percentile(frameStepSeconds, 0.9));
    }
    std::fprintf(stderr, "resets %d, tracking lost %d times\n", resets.load(), counter.trackingLosses.load());
    std::fprintf(stderr, "status: %s\n", status.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(parseOptions(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "murvex_vio_sim_run: %s\n", e.what());
        return 1;
    }
}
