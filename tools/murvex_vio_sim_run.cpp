// Runs the odometry end to end on a recording of tools/vio-sim (data.jsonl, calibration.json,
// PNG frame folders or videos, read with the replayer's readers): IMU samples and frame sets go
// through odometry::Control with the real tracker, and every published output becomes one JSON
// line that vio-sim's evaluate.py reads.
//
//   murvex_vio_sim_run RECORDING OUTPUT.jsonl [--mono] [--vio-thread] [--max-frames N] [-KEY=VALUE ...]
//
// -KEY=VALUE arguments set configuration keys as on the replay program's command line (for
// ablations); everything else keeps its default. Values the engine refuses end the program with
// status 1 and a message naming the key.
//
// Prints, to stderr, the time of the first TRACKING output, the number of back-end resets and of
// losses of tracking, and the median and 90th-percentile processing time of the frame steps
// (meaningful without --vio-thread, where the step runs in the IMU input call). The time is the
// processing thread's own CPU time: the readers decode pictures ahead on other threads, and
// pinned to the same core they would otherwise be counted into the steps they interrupt; the
// wall time is printed beside it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/calibration.hpp"
#include "api/engine_settings.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "murvex/types.hpp"
#include "odometry/back_end.hpp"
#include "odometry/control.hpp"
#include "odometry/control_factory.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/output.hpp"
#include "parameters/command_line_parameters.hpp"
#include "recording/input_filter.hpp"
#include "recording/input_filters.hpp"
#include "recording/video_input.hpp"
#include "tracker/legacy_frame_sets.hpp"
#include "util/bitmap.hpp"

namespace {

struct Options {
    std::string recording;
    std::string output;
    bool mono = false;
    bool vioThread = false;
    int maxFrames = -1;
    std::vector<std::string> keys; // "-key=value"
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
        } else if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('=') != std::string::npos) {
            o.keys.push_back(a);
        } else if (!a.empty() && a[0] == '-') {
            throw std::invalid_argument("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        throw std::invalid_argument(
            "usage: murvex_vio_sim_run RECORDING OUTPUT.jsonl [--mono] [--vio-thread] [--max-frames N] [-KEY=VALUE ...]");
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

// The recording's lines with the pictures of cameras 0 (and 1 unless mono) attached to each
// frames line, grey, in the order of the frame folders or videos.
odometry::InputFilterPtr openRecording(const std::string &folder, bool mono) {
    std::shared_ptr<odometry::InputI> input = odometry::InputI::create(folder);
    const int cameraCount = mono ? 1 : 2;
    if (input->getCameraCount() < cameraCount) {
        throw std::runtime_error(folder + " has pictures of " + std::to_string(input->getCameraCount()) +
            " camera(s), " + std::to_string(cameraCount) + " needed");
    }
    auto cameraList = std::make_shared<std::vector<int>>();
    odometry::ReplayVideoSet videos;
    videos.cameras.resize(static_cast<std::size_t>(cameraCount));
    for (int c = 0; c < cameraCount; ++c) {
        cameraList->push_back(c);
        recording::VideoInputOptions options;
        options.path = input->findVideoFile(c, options.isImageFolder);
        options.convertToGray = true;
        odometry::ReplayVideoSet::Camera &camera = videos.cameras[static_cast<std::size_t>(c)];
        camera.input = recording::createVideoInput(options);
        camera.input->getResolution(camera.width, camera.height);
    }
    return odometry::createReadImagesFilter(std::move(input), cameraList, std::move(videos), true, false);
}

// Legacy frame sets for the cameras of calibration.json, made once the first pictures give the
// cameras their size.
class FrameSets {
public:
    FrameSets(const std::string &calibrationPath, const odometry::Parameters &parameters) : parameters(parameters) {
        std::ifstream file(calibrationPath);
        if (!file) throw std::runtime_error("cannot read " + calibrationPath);
        char name[] = "murvex_vio_sim_run";
        char *argv[] = {name, nullptr};
        CommandLineParameters record(1, argv, false);
        api::parseCalibrationJson(record, file);
        calibration = record.cameras;
    }

    // right null: a mono frame set.
    std::shared_ptr<tracker::FrameSet> make(const util::Bitmap &left, const util::Bitmap *right, double time,
        int number) {
        if (!frameSets) {
            std::vector<std::shared_ptr<const tracker::Camera>> cameras;
            std::vector<Eigen::Matrix4d> imuToCamera;
            const util::Bitmap *pictures[2] = {&left, right};
            // With the configured field of view, as the engine builds its cameras (the calibration
            // reader leaves it at 180 degrees).
            for (std::size_t i = 0; i < calibration.size() && i < 2 && pictures[i]; ++i) {
                api::CameraModelParameters model = calibration[i].parameters;
                model.fieldOfView = parameters.odometry.cameraFieldOfView;
                cameras.push_back(tracker::Camera::build(model, pictures[i]->getWidth(), pictures[i]->getHeight()));
            }
            std::vector<tracker::RollingShutter> rollingShutter;
            for (const api::CameraCalibration &c : calibration) {
                imuToCamera.push_back(c.imuToCamera);
                rollingShutter.push_back({c.shutterRollTimeSeconds, c.rollingShutterLeftToRight});
            }
            frameSets = std::make_unique<tracker::LegacyFrameSets>(cameras, imuToCamera, parameters, rollingShutter);
        }
        return frameSets->make(left, right, time, number);
    }

private:
    const odometry::Parameters &parameters;
    std::vector<api::CameraCalibration> calibration;
    std::unique_ptr<tracker::LegacyFrameSets> frameSets;
};

// Yaw of the IMU-to-world rotation and its variance, from the world-to-IMU quaternion and its
// covariance (first order; the homogeneous form makes the yaw blind to the quaternion's norm).
void yawWithVariance(const Eigen::Vector4d &q, const Eigen::Matrix4d &covariance, double &yaw, double &variance) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double a = 2.0 * (x * y - w * z), b = w * w + x * x - y * y - z * z;
    yaw = std::atan2(a, b);
    const Eigen::Vector4d da(-2.0 * z, 2.0 * y, 2.0 * x, -2.0 * w), db(2.0 * w, 2.0 * x, -2.0 * y, -2.0 * z);
    const Eigen::Vector4d gradient = (b * da - a * db) / (a * a + b * b);
    variance = gradient.dot(covariance * gradient);
}

// varianceScale: the filter's covariances are kept multiplied by it.
std::string outputLine(const odometry::Output &out, double varianceScale) {
    // The filter keeps world-to-IMU; the ground truth is IMU-to-world.
    const Eigen::Vector4d q = out.getOrientation();
    const Eigen::Vector3d p = out.getPosition();
    nlohmann::json j;
    j["time"] = out.time;
    j["status"] = out.status == 2 ? "TRACKING" : out.status == 3 ? "LOST_TRACKING" : "INIT";
    j["position"] = {{"x", p.x()}, {"y", p.y()}, {"z", p.z()}};
    j["orientation"] = {{"w", q[0]}, {"x", -q[1]}, {"y", -q[2]}, {"z", -q[3]}};
    // Covariances in m^2 and rad^2, for the consistency figures of bench/odometry_accuracy.py.
    const Eigen::Matrix3d positionCovariance = out.getPositionCovariance() / varianceScale;
    j["positionCovariance"] = std::vector<double>(positionCovariance.data(), positionCovariance.data() + 9);
    double yaw = 0.0, yawVariance = 0.0;
    yawWithVariance(q, out.getOrientationCovariance() / varianceScale, yaw, yawVariance);
    j["yawVariance"] = yawVariance;
    // For finding where a scale error comes from: velocity, the bias estimates and the still-image verdict.
    const Eigen::Vector3d v = out.getVelocity(), ba = out.getAccelerometerBias(), bg = out.getGyroscopeBias();
    j["velocity"] = {{"x", v.x()}, {"y", v.y()}, {"z", v.z()}};
    j["accelerometerBias"] = {ba.x(), ba.y(), ba.z()};
    j["gyroscopeBias"] = {bg.x(), bg.y(), bg.z()};
    j["stationaryVisual"] = out.stationaryVisual;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double percentile(std::vector<double> v, double f) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(f * (v.size() - 1) + 0.5))];
}

odometry::Parameters parametersOf(const Options &options) {
    std::vector<std::string> arguments{"murvex_vio_sim_run"};
    arguments.insert(arguments.end(), options.keys.begin(), options.keys.end());
    std::vector<char *> argv;
    for (std::string &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    return CommandLineParameters(static_cast<int>(arguments.size()), argv.data(), true).parameters;
}

int run(const Options &options) {
    odometry::Parameters parameters = parametersOf(options);
    parameters.odometry.vioThread = options.vioThread;
    parameters.odometry.blockingReplay = options.vioThread; // never drop frames for speed here
    parameters.tracker.useStereo = !options.mono;
    // Refused as at the engine's build: the odometry below takes the settings as they are.
    api::checkLowerLayerSettings(parameters);

    FrameSets frameSets(options.recording + "/calibration.json", parameters);
    const odometry::InputFilterPtr input = openRecording(options.recording, options.mono);

    const double varianceScale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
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
            lines.push_back(outputLine(out, varianceScale));
        },
        nullptr, std::move(factory));
    StepCounter counter;
    odometry::DebugAPI *slot = &counter;
    control->connectDebugAPI(slot);

    std::vector<double> frameStepSeconds, frameStepWallSeconds;
    double firstFrameTime = -1.0;
    int frameNumber = 0;
    for (;;) {
        odometry::InputLine line;
        if (!input->readLine(line)) break;
        const double t = line.time;
        if (line.hasGyroscope || line.hasAccelerometer) {
            const int before = counter.steps;
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = threadCpuSeconds();
            if (line.hasGyroscope) {
                control->addGyro(t, Eigen::Vector3d(line.gyroscope.x, line.gyroscope.y, line.gyroscope.z));
            } else {
                control->addAcc(
                    t, Eigen::Vector3d(line.accelerometer.x, line.accelerometer.y, line.accelerometer.z));
            }
            const double cpu = threadCpuSeconds() - cpuStart;
            const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
            if (!options.vioThread && counter.steps > before) {
                frameStepSeconds.push_back(cpu);
                frameStepWallSeconds.push_back(wall.count());
            }
        } else if (line.hasFrames) {
            if (options.maxFrames >= 0 && frameNumber >= options.maxFrames) break;
            if (firstFrameTime < 0) firstFrameTime = t;
            const auto left = line.images.find(0);
            const auto right = line.images.find(1);
            if (left == line.images.end() || !left->second || (!options.mono && right == line.images.end())) {
                throw std::runtime_error("cannot read the pictures of frame " + std::to_string(frameNumber));
            }
            control->addFrameSet(
                frameSets.make(*left->second, options.mono ? nullptr : right->second.get(), t, frameNumber));
            ++frameNumber;
        }
    }
    // With the "vio" thread, wait until everything queued ran: the controller joins the thread
    // when it goes, so hand it the time it needs first.
    if (options.vioThread) {
        int last = -1;
        while (counter.steps != last) {
            last = counter.steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    // The status of the last step (read on the processing side).
    const std::string status = control->getStatusString();
    control.reset();

    std::ofstream out(options.output);
    if (!out) throw std::runtime_error("cannot write " + options.output);
    for (const auto &l : lines) out << l << '\n';

    std::fprintf(stderr, "frames %d, frame steps %d, outputs %zu\n", frameNumber, counter.steps.load(), lines.size());
    std::fprintf(stderr, "first frame %.3f s, first TRACKING output %.3f s (%.3f s after it)\n", firstFrameTime,
        firstTracking, firstTracking < 0 ? -1.0 : firstTracking - firstFrameTime);
    if (!frameStepSeconds.empty()) {
        std::fprintf(stderr, "frame step: median %.2f ms, 90th percentile %.2f ms (thread CPU time)\n",
            1e3 * percentile(frameStepSeconds, 0.5), 1e3 * percentile(frameStepSeconds, 0.9));
        std::fprintf(stderr, "frame step wall time: median %.2f ms, 90th percentile %.2f ms\n",
            1e3 * percentile(frameStepWallSeconds, 0.5), 1e3 * percentile(frameStepWallSeconds, 0.9));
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
