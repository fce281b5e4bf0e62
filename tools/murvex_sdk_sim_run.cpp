// Runs a recording of tools/vio-sim through the public SDK: the engine is built from the
// recording's calibration.json and vio_config.yaml, IMU samples and stereo frames go in through
// murvex::Vio, and every delivered output becomes one JSON line in the form murvex_vio_sim_run
// writes, so the two runs can be compared line by line.
//
//   murvex_sdk_sim_run RECORDING OUTPUT.jsonl [--max-frames N] [--slam]
//
// The odometry runs on the input thread (vioThread false), as in murvex_vio_sim_run.

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <murvex/vio.hpp>

namespace {

// Reads the whole file as text; a path that cannot be opened throws, which main turns into status
// 1.
std::string readFile(const std::string &path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Any status other than TRACKING or LOST_TRACKING is written as INIT; the -1 indent keeps each
// output on one line, and the replace handler substitutes bad UTF-8 instead of throwing.
std::string outputLine(const murvex::VioOutput &output) {
    const murvex::Pose &pose = output.pose;
    nlohmann::json j;
    j["time"] = pose.time;
    j["status"] = output.status == murvex::TrackingStatus::TRACKING ? "TRACKING"
                  : output.status == murvex::TrackingStatus::LOST_TRACKING ? "LOST_TRACKING"
                                                                            : "INIT";
    j["position"] = {{"x", pose.position.x}, {"y", pose.position.y}, {"z", pose.position.z}};
    j["orientation"] = {{"w", pose.orientation.w}, {"x", pose.orientation.x}, {"y", pose.orientation.y},
        {"z", pose.orientation.z}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Outputs are gathered in memory and written only after the engine is gone, so an unwritable
// output path fails only after the whole replay.
int run(const std::string &recording, const std::string &outputPath, int maxFrames, bool slam) {
    std::string configuration = readFile(recording + "/vio_config.yaml");
    // The leading newline keeps the appended key on a line of its own even when the recording's
    // file does not end with one.
    configuration += "\nvioThread: false\n";
    if (slam) configuration += "useSlam: true\n";
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::unique_ptr<murvex::Vio> vio = murvex::Vio::builder()
                                           .setCalibrationJSON(readFile(recording + "/calibration.json"))
                                           .setConfigurationYAML(configuration)
                                           .build();
    // The lock guards the vector against the thread that delivers outputs.
    vio->setOutputCallback([&](std::shared_ptr<const murvex::VioOutput> output) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(outputLine(*output));
    });

    std::ifstream data(recording + "/data.jsonl");
    if (!data) throw std::runtime_error("cannot read " + recording + "/data.jsonl");
    int frameNumber = 0;
    for (std::string line; std::getline(data, line);) {
        // Parsing without exceptions turns a malformed line into a discarded value, so such lines
        // are skipped like lines without a time.
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("time")) continue;
        const double t = j.at("time").get<double>();
        // Sensor types other than gyroscope and accelerometer are ignored; a sensor line without
        // three values throws from at().
        if (j.contains("sensor")) {
            const auto &sensor = j.at("sensor");
            const auto &v = sensor.at("values");
            const murvex::Vector3d value{v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>()};
            if (sensor.at("type") == "gyroscope") {
                vio->addGyro(t, value);
            } else if (sensor.at("type") == "accelerometer") {
                vio->addAcc(t, value);
            }
        } else if (j.contains("frames")) {
            // The default -1 means no limit and 0 stops at the first frame line; break ends the
            // whole read, so later IMU samples are not fed either.
            if (maxFrames >= 0 && frameNumber >= maxFrames) break;
            // Picture files are named by the recording's frame number, which skips dropped frames.
            const int file = j.value("number", frameNumber);
            char name[64];
            std::snprintf(name, sizeof name, "/frames1/%08d.png", file);
            const cv::Mat left = cv::imread(recording + name, cv::IMREAD_GRAYSCALE);
            std::snprintf(name, sizeof name, "/frames2/%08d.png", file);
            const cv::Mat right = cv::imread(recording + name, cv::IMREAD_GRAYSCALE);
            // Only data and cols are handed over with no row stride, so both pictures must be
            // continuous and share one size.
            if (left.empty() || right.empty() || !left.isContinuous() || !right.isContinuous() ||
                left.size() != right.size()) {
                throw std::runtime_error("cannot read the pictures of frame " + std::to_string(frameNumber));
            }
            vio->addFrameStereo(t, left.cols, left.rows, left.data, right.data, murvex::ColorFormat::GRAY, frameNumber);
            ++frameNumber;
        }
    }
    // After this no callback can still run, so lines is read below without the lock.
    vio.reset(); // delivers what is queued, then stops

    std::ofstream out(outputPath);
    if (!out) throw std::runtime_error("cannot write " + outputPath);
    for (const auto &l : lines) out << l << '\n';
    // frameNumber counts the frame sets actually fed.
    std::fprintf(stderr, "frames %d, outputs %zu\n", frameNumber, lines.size());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        std::vector<std::string> positional;
        int maxFrames = -1;
        bool slam = false;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // A trailing --max-frames without a value becomes a positional argument and so a usage
            // error; a value that is not a number makes stoi throw.
            if (a == "--max-frames" && i + 1 < argc) {
                maxFrames = std::stoi(argv[++i]);
            } else if (a == "--slam") {
                slam = true;
            } else {
                positional.push_back(a);
            }
        }
        if (positional.size() != 2) {
            throw std::invalid_argument("usage: murvex_sdk_sim_run RECORDING OUTPUT.jsonl [--max-frames N] [--slam]");
        }
        return run(positional[0], positional[1], maxFrames, slam);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "murvex_sdk_sim_run: %s\n", e.what());
        return 1;
    }
}
