// The rendered stereo recording through murvex::Vio: a corrupt IMU reading (one finite but huge
// gyroscope sample, as a caller or one data.jsonl line can give) must not turn the odometry into
// NaN while it keeps saying TRACKING; the pose trail reaches the outputs and their JSON.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <murvex/vio.hpp>

namespace {

std::string readWholeFile(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct DeliveredOutput {
    double time;
    murvex::TrackingStatus status;
    murvex::Vector3d position;
    murvex::Quaternion orientation;
    std::vector<murvex::Pose> poseTrail;
    std::string json;
};

bool isFiniteOutput(const DeliveredOutput &o) {
    return std::isfinite(o.position.x) && std::isfinite(o.position.y) && std::isfinite(o.position.z) &&
           std::isfinite(o.orientation.w) && std::isfinite(o.orientation.x) && std::isfinite(o.orientation.y) &&
           std::isfinite(o.orientation.z);
}

// The rendered stereo recording through murvex::Vio on the input thread, with these lines added
// to its configuration; with `badGyroTime` >= 0 the gyroscope sample of that time reads `badRate`
// on every axis.
std::vector<DeliveredOutput> runRecording(const std::string &settings, double badGyroTime = -1, double badRate = 0) {
    const std::string recording = RECORDING_RUNS_SIM_DIR;
    std::unique_ptr<murvex::Vio> vio = murvex::Vio::builder()
                                           .setCalibrationJSON(readWholeFile(recording + "/calibration.json"))
                                           .setConfigurationYAML(readWholeFile(recording + "/vio_config.yaml") +
                                                                 "\nvioThread: false\n" + settings)
                                           .build();
    std::mutex mutex;
    std::vector<DeliveredOutput> outputs;
    vio->setOutputCallback([&](std::shared_ptr<const murvex::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back({output->pose.time, output->status, output->pose.position, output->pose.orientation,
            output->poseTrail, output->asJson()});
    });
    std::ifstream data(recording + "/data.jsonl");
    int frameNumber = 0;
    for (std::string line; std::getline(data, line);) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("time")) continue;
        const double t = j.at("time").get<double>();
        if (j.contains("sensor")) {
            const auto &v = j.at("sensor").at("values");
            murvex::Vector3d value{v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>()};
            if (j.at("sensor").at("type") == "gyroscope") {
                if (t == badGyroTime) value = {badRate, -badRate, badRate};
                vio->addGyro(t, value);
            } else if (j.at("sensor").at("type") == "accelerometer") {
                vio->addAcc(t, value);
            }
        } else if (j.contains("frames")) {
            const int file = j.value("number", frameNumber);
            char name[64];
            std::snprintf(name, sizeof name, "/frames1/%08d.png", file);
            const cv::Mat left = cv::imread(recording + name, cv::IMREAD_GRAYSCALE);
            std::snprintf(name, sizeof name, "/frames2/%08d.png", file);
            const cv::Mat right = cv::imread(recording + name, cv::IMREAD_GRAYSCALE);
            EXPECT_FALSE(left.empty() || right.empty()) << name;
            if (left.empty() || right.empty()) break;
            vio->addFrameStereo(t, left.cols, left.rows, left.data, right.data, murvex::ColorFormat::GRAY, frameNumber);
            ++frameNumber;
        }
    }
    vio.reset();
    return outputs;
}

// The gyroscope time closest to the middle of the recording.
double middleGyroTime() {
    std::ifstream data(std::string(RECORDING_RUNS_SIM_DIR) + "/data.jsonl");
    std::vector<double> times;
    for (std::string line; std::getline(data, line);) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.contains("sensor") && j.at("sensor").at("type") == "gyroscope") {
            times.push_back(j.at("time").get<double>());
        }
    }
    return times.empty() ? -1 : times[times.size() / 2];
}

TEST(VioWithBadImu, OneHugeGyroscopeSampleIsDroppedAndTrackingGoesOn) {
    const std::vector<DeliveredOutput> clean = runRecording("");
    const double badTime = middleGyroTime();
    ASSERT_GT(badTime, 0);
    for (double rate : {1e155, 1e300}) {
        SCOPED_TRACE(rate);
        const std::vector<DeliveredOutput> outputs = runRecording("", badTime, rate);
        ASSERT_EQ(outputs.size(), clean.size());
        int trackingAfter = 0;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            ASSERT_TRUE(isFiniteOutput(outputs[i])) << outputs[i].time;
            if (outputs[i].time <= badTime) continue;
            if (outputs[i].status == murvex::TrackingStatus::TRACKING) ++trackingAfter;
            EXPECT_EQ(outputs[i].status, clean[i].status) << outputs[i].time;
            const double dx = outputs[i].position.x - clean[i].position.x;
            const double dy = outputs[i].position.y - clean[i].position.y;
            const double dz = outputs[i].position.z - clean[i].position.z;
            EXPECT_LT(std::sqrt(dx * dx + dy * dy + dz * dz), 0.05) << outputs[i].time;
        }
        EXPECT_GT(trackingAfter, 5);
    }
}

double positionDistance(const murvex::Vector3d &a, const murvex::Vector3d &b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// The trail of every output holds earlier frames of the run, newest first, near where those
// frames' own outputs put them; the extras JSON carries exactly the same trail when asked to
// (else an empty one).
TEST(VioPoseTrail, ReachesTheOutputsAndTheirJson) {
    for (bool inJson : {true, false}) {
        SCOPED_TRACE(inJson);
        const std::vector<DeliveredOutput> outputs = runRecording(
            std::string("outputJsonExtras: true\noutputJsonPoseTrail: ") + (inJson ? "true" : "false") + "\n");
        ASSERT_GE(outputs.size(), 10u);
        std::size_t longest = 0;
        int published = 0;
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            const DeliveredOutput &o = outputs[k];
            longest = std::max(longest, o.poseTrail.size());
            EXPECT_LE(o.poseTrail.size(), 21u);
            for (std::size_t i = 0; i < o.poseTrail.size(); ++i) {
                const murvex::Pose &pose = o.poseTrail[i];
                EXPECT_LE(pose.time, o.time);
                if (i > 0) {
                    EXPECT_LT(pose.time, o.poseTrail[i - 1].time);
                }
                // An earlier frame: when it was published (tracking), its own output put it within a
                // few centimetres of here.
                const auto end = outputs.begin() + static_cast<std::ptrdiff_t>(k + 1);
                const auto frame =
                    std::find_if(outputs.begin(), end, [&](const DeliveredOutput &e) { return e.time == pose.time; });
                if (frame == end) continue;
                ++published;
                EXPECT_LT(positionDistance(frame->position, pose.position), 0.05) << pose.time;
            }
            const nlohmann::json j = nlohmann::json::parse(o.json);
            EXPECT_TRUE(j.contains("positionCovariance"));
            // Without the setting the key keeps the extras' empty default.
            ASSERT_TRUE(j.contains("poseTrail"));
            const nlohmann::json &trail = j.at("poseTrail");
            if (!inJson) {
                EXPECT_TRUE(trail.empty());
                continue;
            }
            ASSERT_EQ(trail.size(), o.poseTrail.size());
            for (std::size_t i = 0; i < o.poseTrail.size(); ++i) {
                EXPECT_EQ(trail[i].at("time").get<double>(), o.poseTrail[i].time);
                EXPECT_EQ(trail[i].at("position").at("x").get<double>(), o.poseTrail[i].position.x);
                EXPECT_EQ(trail[i].at("orientation").at("w").get<double>(), o.poseTrail[i].orientation.w);
            }
        }
        EXPECT_GE(longest, 5u);
        EXPECT_GT(published, 20);
    }
}

// A trail whose filter matrices would need tens of GiB is refused when the engine is built, with
// that memory in the message, instead of running out of memory.
TEST(VioFilterSize, HugeTrailIsRefusedAtBuild) {
    const std::string recording = RECORDING_RUNS_SIM_DIR;
    try {
        murvex::Vio::builder()
            .setCalibrationJSON(readWholeFile(recording + "/calibration.json"))
            .setConfigurationYAML(readWholeFile(recording + "/vio_config.yaml") + "\ncamPoseCount: 3000\n")
            .build();
        ADD_FAILURE() << "built";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find("39.5 GiB"), std::string::npos) << e.what();
    }
}

} // namespace
