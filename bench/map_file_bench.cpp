// Binary map file speed on a map of 200 key frames and 40,000 map points (each seen by three
// key frames with one key point, one 32-byte descriptor each, a 500-point coloured cloud per
// key frame), against plain fwrite/fread of the same bytes through the same file. MB/s is the
// file size over the time taken.

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/optimization/camera_model.hpp"

namespace {

constexpr int kKeyFrames = 200;
constexpr int kMapPoints = 40000;
constexpr int kObserversPerPoint = 3;
constexpr int kCloudPoints = 500;

std::unique_ptr<slam::Map> benchMap() {
    auto map = slam::Map::create();
    const double pinhole[] = {500, 500, 320, 240};
    map->addCamera(1000000).model = slam::Camera::Model::create(1, pinhole, 4);
    slam::Uncertainty uncertainty;
    uncertainty.fill(0.01f);
    for (int k = 1; k <= kKeyFrames; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame.time = 0.1 * k;
        keyFrame.pose.position = {double(k), 0, 0};
        keyFrame.vioPose = keyFrame.pose;
        auto cloud = std::make_shared<util::PointCloud>();
        for (int i = 0; i < kCloudPoints; ++i) {
            cloud->points.emplace_back(0.01f * i, 0.5f, 2.0f);
            const std::uint8_t rgb[] = {std::uint8_t(i), 100, 200};
            cloud->colors.addRgb(rgb);
        }
        keyFrame.pointCloud = cloud;
        if (k == 1) continue;
        map->setPreviousKeyFrame(k, k - 1);
        map->addOdometryLink(k - 1, k) = slam::OdometryLink(slam::Pose(), uncertainty);
    }
    slam::DescriptorObservationImpl<32> descriptor;
    for (int id = 1; id <= kMapPoints; ++id) {
        map->addMapPoint(id).position = {0.001 * id, 1, 5};
        descriptor.descriptor[0] = std::uint8_t(id);
        map->addDescriptor(id, descriptor, 32);
    }
    // Observations arrive key frame by key frame, as SLAM adds them.
    for (int k = 1; k <= kKeyFrames; ++k) {
        for (int id = 1; id <= kMapPoints; ++id) {
            for (int j = 0; j < kObserversPerPoint; ++j) {
                if ((id + j) % kKeyFrames + 1 != k) continue;
                slam::KeyPointObservation &o = map->addObservation(k, id);
                o.depth = 3;
                o.keyPoints.push_back({1000000, 0.1f, 0.2f});
            }
        }
    }
    return map;
}

const std::string &benchBytes() {
    static const std::string bytes = [] {
        std::ostringstream out;
        slam::writeMap(*benchMap(), out, true);
        return out.str();
    }();
    return bytes;
}

std::string benchPath() { return "/tmp/murvex_map_file_bench.bin"; }

void setFileRate(benchmark::State &state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(benchBytes().size()));
    state.counters["MB"] = double(benchBytes().size()) / 1e6;
}

void BM_WriteMapFile(benchmark::State &state) {
    const auto map = benchMap();
    for (auto _ : state) {
        std::ofstream out(benchPath(), std::ios::binary | std::ios::trunc);
        if (!slam::writeMap(*map, out, true)) state.SkipWithError("write failed");
    }
    setFileRate(state);
}

void BM_FwriteSameBytes(benchmark::State &state) {
    const std::string &bytes = benchBytes();
    for (auto _ : state) {
        std::FILE *file = std::fopen(benchPath().c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    setFileRate(state);
}

void BM_ReadMapFile(benchmark::State &state) {
    {
        std::ofstream out(benchPath(), std::ios::binary | std::ios::trunc);
        out << benchBytes();
    }
    auto map = slam::Map::create();
    for (auto _ : state) {
        std::ifstream in(benchPath(), std::ios::binary);
        if (!slam::readMap(*map, in)) state.SkipWithError("read failed");
    }
    setFileRate(state);
}

void BM_FreadSameBytes(benchmark::State &state) {
    {
        std::ofstream out(benchPath(), std::ios::binary | std::ios::trunc);
        out << benchBytes();
    }
    std::vector<char> buffer(benchBytes().size());
    for (auto _ : state) {
        std::FILE *file = std::fopen(benchPath().c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(buffer.data(), 1, buffer.size(), file));
        std::fclose(file);
    }
    setFileRate(state);
}

// Lower bounds of what reading and writing must do on top of moving bytes, whatever the file
// code: the heap blocks of the map's records (a key-point list per observation, an observer list
// and a descriptor list per map point) made and freed again, and the look-up of every
// observation record in key-frame order that writing needs.
void BM_RecordAllocationsOnly(benchmark::State &state) {
    std::vector<std::vector<slam::KeyPoint>> keyPoints(kMapPoints * kObserversPerPoint);
    std::vector<std::vector<int>> observers(kMapPoints);
    std::vector<slam::DescriptorList<32>> descriptors(kMapPoints);
    for (auto _ : state) {
        for (auto &list : keyPoints) list.push_back({1000000, 0.1f, 0.2f});
        for (auto &list : observers) list.reserve(4);
        for (auto &list : descriptors) list.emplace_back();
        benchmark::ClobberMemory();
        for (auto &list : keyPoints) std::vector<slam::KeyPoint>().swap(list);
        for (auto &list : observers) std::vector<int>().swap(list);
        for (auto &list : descriptors) slam::DescriptorList<32>().swap(list);
    }
    setFileRate(state);
}

void BM_ObservationLookupsOnly(benchmark::State &state) {
    const auto map = benchMap();
    for (auto _ : state) {
        float depths = 0;
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
            for (int id : map->keyFrameMapPointIds(keyFrame.id)) depths += map->observation(keyFrame.id, id).depth;
        }
        benchmark::DoNotOptimize(depths);
    }
    setFileRate(state);
}

BENCHMARK(BM_WriteMapFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMapFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordAllocationsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObservationLookupsOnly)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
