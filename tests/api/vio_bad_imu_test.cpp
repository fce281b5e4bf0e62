// A corrupt IMU reading fed through the public SDK: one finite but huge gyroscope sample (as a
// caller or one data.jsonl line can give) must not turn the odometry into NaN while it keeps
// saying TRACKING.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <murvex/vio.hpp>

namespace {

// Returns the file's whole content; a path that cannot be opened gives an empty string, and no
// error is raised here.
std::string readWholeFile(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Copy of the fields the test compares, taken inside the callback, so the shared output object is
// not kept.
struct DeliveredOutput {
    double time;
    murvex::TrackingStatus status;
    murvex::Vector3d position;
    murvex::Quaternion orientation;
};

// True only when all three position components and all four quaternion components are finite; time
// and status are not checked.
bool isFinite(const DeliveredOutput &o) {
    return std::isfinite(o.position.x) && std::isfinite(o.position.y) && std::isfinite(o.position.z) &&
           std::isfinite(o.orientation.w) && std::isfinite(o.orientation.x) && std::isfinite(o.orientation.y) &&
           std::isfinite(o.orientation.z);
}

// The rendered stereo recording through murvex::Vio on the input thread; with `badGyroTime` >= 0
// the gyroscope sample of that time reads `badRate` on every axis.
std::vector<DeliveredOutput> runRecording(double badGyroTime, double badRate) {
    // The recording directory comes from the BAD_IMU_SIM_DIR macro, which must be defined when
    // this file is compiled.
    const std::string recording = BAD_IMU_SIM_DIR;
    // One line turning the processing thread off is appended to the recording's own configuration;
    // the test pairs outputs of two runs by index, which needs both runs to deliver the same
    // sequence.
    std::unique_ptr<murvex::Vio> vio = murvex::Vio::builder()
                                           .setCalibrationJSON(readWholeFile(recording + "/calibration.json"))
                                           .setConfigurationYAML(readWholeFile(recording + "/vio_config.yaml") +
                                                                 "\nvioThread: false\n")
                                           .build();
    // The mutex guards outputs in case the callback runs on a different thread from this loop.
    std::mutex mutex;
    std::vector<DeliveredOutput> outputs;
    vio->setOutputCallback([&](std::shared_ptr<const murvex::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back({output->pose.time, output->status, output->pose.position, output->pose.orientation});
    });
    std::ifstream data(recording + "/data.jsonl");
    int frameNumber = 0;
    // Each line of data.jsonl is one JSON object; parsing with exceptions off marks bad lines as
    // discarded, and those lines, like lines without "time", are skipped.
    for (std::string line; std::getline(data, line);) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("time")) continue;
        const double t = j.at("time").get<double>();
        if (j.contains("sensor")) {
            const auto &v = j.at("sensor").at("values");
            murvex::Vector3d value{v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>()};
            if (j.at("sensor").at("type") == "gyroscope") {
                // Exact equality works because badGyroTime was read from this same file by
                // middleGyroTime; the corrupt sample alternates signs, (r, -r, r).
                if (t == badGyroTime) value = {badRate, -badRate, badRate};
                vio->addGyro(t, value);
            } else if (j.at("sensor").at("type") == "accelerometer") {
                vio->addAcc(t, value);
            }
        } else if (j.contains("frames")) {
            // The image file number comes from the line's "number" field when present, otherwise
            // from the running count; the SDK always gets the running count.
            const int file = j.value("number", frameNumber);
            char name[64];
            std::snprintf(name, sizeof name, "/frames1/%08d.png", file);
            const cv::Mat left = cv::imread(recording + name, cv::IMREAD_GRAYSCALE);
            std::snprintf(name, sizeof name, "/frames2/%08d.png", file);
            const cv::Mat right = cv::imread(recording + name, cv::IMREAD_GRAYSCALE);
            // A missing image fails the test and stops feeding, so the remaining lines are never
            // sent.
            EXPECT_FALSE(left.empty() || right.empty()) << name;
            if (left.empty() || right.empty()) break;
            vio->addFrameStereo(t, left.cols, left.rows, left.data, right.data, murvex::ColorFormat::GRAY, frameNumber);
            ++frameNumber;
        }
    }
    // Destroying the Vio before returning releases the callback while outputs and mutex, which it
    // captures by reference, still exist.
    vio.reset();
    return outputs;
}

// The gyroscope time closest to the middle of the recording.
double middleGyroTime() {
    std::ifstream data(std::string(BAD_IMU_SIM_DIR) + "/data.jsonl");
    std::vector<double> times;
    for (std::string line; std::getline(data, line);) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.contains("sensor") && j.at("sensor").at("type") == "gyroscope") {
            times.push_back(j.at("time").get<double>());
        }
    }
    // With N samples this takes index N/2, for example index 500 of 1001; with no gyroscope lines
    // it returns -1, which the test's ASSERT_GT rejects.
    return times.empty() ? -1 : times[times.size() / 2];
}

TEST(VioWithBadImu, OneHugeGyroscopeSampleIsDroppedAndTrackingGoesOn) {
    // Baseline run in which no sample is altered.
    const std::vector<DeliveredOutput> clean = runRecording(-1, 0);
    const double badTime = middleGyroTime();
    ASSERT_GT(badTime, 0);
    // 1e155 squared is about 1e310, past the largest double (about 1.8e308), while 1e300 is itself
    // near that limit.
    for (double rate : {1e155, 1e300}) {
        SCOPED_TRACE(rate);
        const std::vector<DeliveredOutput> outputs = runRecording(badTime, rate);
        // Equal counts are required so that output i of each run can be paired.
        ASSERT_EQ(outputs.size(), clean.size());
        int trackingAfter = 0;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            // Finiteness is checked for every output, including those before the bad sample.
            ASSERT_TRUE(isFinite(outputs[i])) << outputs[i].time;
            // Only outputs after the bad sample are compared: same status as the clean run and
            // position within 0.05 in Euclidean distance.
            if (outputs[i].time <= badTime) continue;
            if (outputs[i].status == murvex::TrackingStatus::TRACKING) ++trackingAfter;
            EXPECT_EQ(outputs[i].status, clean[i].status) << outputs[i].time;
            const double dx = outputs[i].position.x - clean[i].position.x;
            const double dy = outputs[i].position.y - clean[i].position.y;
            const double dz = outputs[i].position.z - clean[i].position.z;
            EXPECT_LT(std::sqrt(dx * dx + dy * dy + dz * dz), 0.05) << outputs[i].time;
        }
        // At least six TRACKING outputs after the bad sample show that tracking went on.
        EXPECT_GT(trackingAfter, 5);
    }
}

} // namespace
