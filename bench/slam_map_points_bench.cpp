// Per-call cost of the SLAM map-point searches: Hamming distance of two 32-byte descriptors,
// brute-force matching of 500 x 500 key points, and the reprojection search of 1,000 map points
// into one key frame with 1,000 key points. Counter: heap allocations per call once warm.
//   taskset -c 2 build/release/bench/bench_slam_map_points

#include <deque>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/orb_descriptors.hpp"
#include "slam/reprojection_search.hpp"
#include "support/allocation_counter.hpp"

namespace {

// Built once on first call and shared by all three benchmarks, so each reads the same default
// parameters.
const odometry::Parameters &benchParameters() {
    static const odometry::Parameters parameters;
    return parameters;
}

// Takes the low byte of each draw; the fixed seeds below make every run see the same descriptors.
std::array<std::uint8_t, 32> benchDescriptor(std::mt19937 &random) {
    std::array<std::uint8_t, 32> out;
    for (auto &byte : out) byte = static_cast<std::uint8_t>(random() & 0xff);
    return out;
}

void BM_HammingDistance32(benchmark::State &state) {
    auto descriptors = slam::OrbDescriptors::create(benchParameters().slam);
    std::mt19937 random(1);
    const auto a = benchDescriptor(random), b = benchDescriptor(random);
    // DoNotOptimize keeps the result alive so the distance call is not dropped from the timed
    // loop.
    for (auto _ : state) benchmark::DoNotOptimize(descriptors->distance(a.data(), b.data(), 4));
}

void BM_MatchKeyPoints500x500(benchmark::State &state) {
    auto descriptors = slam::OrbDescriptors::create(benchParameters().slam);
    std::mt19937 random(2);
    std::vector<slam::MultiLevelKeyPoint> a(500), b(500);
    for (auto *list : {&a, &b}) {
        for (auto &keyPoint : *list) keyPoint.descriptors.push_back({benchDescriptor(random), 0, 0});
    }
    std::vector<cv::DMatch> matches;
    // An untimed first call lets `matches` and any internal buffers grow, so the counted calls
    // measure the warm state.
    descriptors->matchKeyPoints(a, b, matches);
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = test_support::allocationCount();
        descriptors->matchKeyPoints(a, b, matches);
        allocations += test_support::allocationCount() - before;
    }
    // kAvgIterations divides the summed allocations by the iteration count, giving allocations per
    // call.
    state.counters["allocations/call"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

void BM_ReprojectionSearch1000(benchmark::State &state) {
    auto map = slam::Map::create();
    slam::Camera &camera = map->addCamera(0);
    const double values[] = {400, 400, 320, 240};
    camera.model = slam::Camera::Model::create(1, values, 4);
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    keyFrame.pose.position = {0.1, 0, 0.05};
    std::mt19937 random(3);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::vector<int> candidates;
    // A deque, because push_back never moves its existing elements, so each `&stored.back()`
    // handed to a key point stays valid as more are added.
    std::deque<slam::DescriptorObservationImpl<32>> stored;
    std::vector<slam::KeyPointWithDescriptorObservation> keyPoints;
    for (int id = 1; id <= 1000; ++id) {
        // Points spread over x in [-4, 4], y in [-3, 3] and z in [2, 8], all in front of the key
        // frame.
        const Eigen::Vector3d world(4 * unit(random), 3 * unit(random), 5 + 3 * unit(random));
        slam::DescriptorObservationImpl<32> descriptor;
        descriptor.descriptor = benchDescriptor(random);
        descriptor.logScaledDistance = -1;
        map->addMapPoint(id).position = world;
        map->addDescriptor(id, descriptor, 32);
        candidates.push_back(id);
        const Eigen::Vector3d p = slam::Pose::inverse(keyFrame.pose).transformPoint(world);
        // Flips the low three bits of the first byte after the map point's descriptor was added,
        // so each key point's descriptor is three bits away from its map point's.
        descriptor.descriptor[0] ^= 0x7;
        stored.push_back(descriptor);
        // Projects with the same 400 focal and (320, 240) centre as `values`; e.g. a camera-frame
        // point (0.5, 0, 5) lands at (360, 240).
        keyPoints.push_back({static_cast<float>(400 * p.x() / p.z() + 320), static_cast<float>(400 * p.y() / p.z() + 240),
            id, &stored.back()});
    }
    auto search = slam::ReprojectionSearch::create(benchParameters().slam);
    // Accepts every map point, so all 1,000 candidates are searched.
    const slam::ReprojectionSearch::Filter all = [](const slam::MapPoint &) { return true; };
    // Warm-up call outside the timed loop; its match count is overwritten by each timed call.
    std::size_t matched = search->searchByReprojection(*map, keyFrame, camera, candidates, keyPoints, all, true).size();
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = test_support::allocationCount();
        matched = search->searchByReprojection(*map, keyFrame, camera, candidates, keyPoints, all, true).size();
        allocations += test_support::allocationCount() - before;
    }
    // Reports the matches of the last call.
    state.counters["matches"] = double(matched);
    state.counters["allocations/call"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

} // namespace

BENCHMARK(BM_HammingDistance32)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_MatchKeyPoints500x500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReprojectionSearch1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
