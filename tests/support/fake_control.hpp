/*
 * Implements odometry::Control for tests: most input methods append a tag to calls in arrival
 * order, and those carrying data also keep it (GNSS positions, altitude and VPS pairs, pose
 * samples, the latest lidar sample, frame sets), so a test can check both order and contents.
 * publish holds the output callback, which the test fills and calls itself to act as the odometry.
 * Status, reset, finish and visualization calls do nothing.
 */
#ifndef MURVEX_TESTS_SUPPORT_FAKE_CONTROL_HPP
#define MURVEX_TESTS_SUPPORT_FAKE_CONTROL_HPP

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/lidar_sample.hpp"

namespace test_support {

// Stands in for the odometry: records what reaches it and lets the test publish core outputs.
struct FakeControl : odometry::Control {
    // One tag per recorded call, in call order; addFrameSet adds none.
    std::vector<std::string> calls;
    std::vector<odometry::SampleSync::PoseSample> poses;
    std::vector<Eigen::Vector3d> gnss;
    // Only the latest sample is kept; each addLidar call replaces it.
    std::shared_ptr<util::LidarSample> lidar;
    OutputCallback publish;

    void lockBiases() override { calls.push_back("lockBiases"); }
    void conditionOnLastPose() override { calls.push_back("conditionOnLastPose"); }
    odometry::DebugAPI *const *debugSlot = nullptr;
    // Stores the address of the caller's slot, not the pointer inside it, so a later change to the
    // slot shows through debugSlot; the slot must outlive any use of debugSlot.
    void connectDebugAPI(odometry::DebugAPI *const &slot) override { debugSlot = &slot; }
    std::string getStatusString() const override { return ""; }
    void resetBackEnd(bool) override {}
    void finish() override {}
    void addGyro(double, const Eigen::Vector3d &) override { calls.push_back("gyro"); }
    void addAcc(double, const Eigen::Vector3d &) override { calls.push_back("acc"); }
    void addGnss(double, const Eigen::Vector3d &position, const Eigen::Matrix3d &) override {
        calls.push_back("gnss");
        gnss.push_back(position);
    }
    void addLidar(const std::shared_ptr<util::LidarSample> &sample) override {
        calls.push_back("lidar");
        lidar = sample;
    }
    std::vector<std::pair<double, float>> altitudes;
    std::vector<std::pair<double, std::vector<murvex::CameraRayTo3DMatch>>> vps;
    void addAltitude(double time, float altitude) override {
        calls.push_back("altitude");
        altitudes.emplace_back(time, altitude);
    }
    void addVps(double time, const std::vector<murvex::CameraRayTo3DMatch> &matches) override {
        calls.push_back("vps");
        vps.emplace_back(time, matches);
    }
    void addPoseSample(const odometry::SampleSync::PoseSample &sample) override {
        calls.push_back("pose");
        poses.push_back(sample);
    }
    void emitFrontEndOutputs() override { calls.push_back("emit"); }
    // Frame sets reach it on the input thread; keepFrameSets false lets the pool recycle them.
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
    bool keepFrameSets = true;
    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (keepFrameSets) frameSets.push_back(std::move(frameSet));
    }
    void addTrigger(double, std::int32_t) override { calls.push_back("trigger"); }
    void enqueueAndWaitVisualizationHelper(const std::function<void(const odometry::BackEnd &)> &) override {}
};

} // namespace test_support

#endif
