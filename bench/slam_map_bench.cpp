// SLAM map costs on a map of 200 key frames and 40,000 map points, each point seen by three
// consecutive key frames (600 observations per key frame, one key point and one 32-byte
// descriptor each):
// - memory per map point and per observation (heap bytes in use, malloc overhead included);
// - a key frame with 300 observations (100 new map points, 200 existing ones) begun, linked,
//   committed and removed again, and the same key frame discarded instead of committed;
// - the look-ups of the optimiser and the pipeline, which allocate nothing.
// The counter "allocations" is heap allocations per iteration.

#include <malloc.h>

#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "slam/map/map.hpp"
#include "support/malloc_counter.hpp"

namespace {

constexpr int kKeyFrames = 200;
constexpr int kMapPoints = 40000;
constexpr int kObserversPerPoint = 3;
constexpr int kNewKeyFrame = 100000;
constexpr int kNewMapPoints = 100;
constexpr int kSeenMapPoints = 200;

std::size_t heapInUse() { return mallinfo2().uordblks; }

slam::OdometryLink unitLink() {
    slam::Uncertainty uncertainty;
    uncertainty.fill(0.01f);
    return {slam::Pose(), uncertainty};
}

// The key frames observing map point `id`.
int observer(int id, int j) { return (id + j) % kKeyFrames + 1; }

void addKeyFrames(slam::Map &map) {
    for (int k = 1; k <= kKeyFrames; ++k) {
        map.addKeyFrame(k).pose.position = {double(k), 0, 0};
        if (k == 1) continue;
        map.setPreviousKeyFrame(k, k - 1);
        map.addOdometryLink(k - 1, k) = unitLink();
    }
}

void addMapPoints(slam::Map &map) {
    slam::DescriptorObservationImpl<32> descriptor;
    for (int m = 1; m <= kMapPoints; ++m) {
        map.addMapPoint(m).position = {0, double(m), 5};
        descriptor.descriptor[0] = static_cast<std::uint8_t>(m);
        map.addDescriptor(m, descriptor, 32);
    }
}

void addObservations(slam::Map &map) {
    for (int m = 1; m <= kMapPoints; ++m) {
        for (int j = 0; j < kObserversPerPoint; ++j) {
            slam::KeyPointObservation &observation = map.addObservation(observer(m, j), m);
            observation.keyPoints.push_back({1, 0.1f, 0.2f});
            observation.depth = 5;
        }
    }
}

std::unique_ptr<slam::Map> buildMap() {
    auto map = slam::Map::create();
    addKeyFrames(*map);
    addMapPoints(*map);
    addObservations(*map);
    return map;
}

slam::Map &sharedMap() {
    static std::unique_ptr<slam::Map> map = buildMap();
    return *map;
}

void reportAllocations(benchmark::State &state, long before) {
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
}

void BM_MapMemory(benchmark::State &state) {
    double perMapPoint = 0, perObservation = 0;
    for (auto _ : state) {
        const std::size_t start = heapInUse();
        auto map = slam::Map::create();
        addKeyFrames(*map);
        const std::size_t withKeyFrames = heapInUse();
        addMapPoints(*map);
        const std::size_t withMapPoints = heapInUse();
        addObservations(*map);
        const std::size_t withObservations = heapInUse();
        perMapPoint = double(withMapPoints - withKeyFrames) / kMapPoints;
        perObservation = double(withObservations - withMapPoints) / (kMapPoints * kObserversPerPoint);
        state.counters["bytesPerKeyFrame"] = double(withKeyFrames - start) / kKeyFrames;
        benchmark::DoNotOptimize(map);
    }
    state.counters["bytesPerMapPoint"] = perMapPoint;
    state.counters["bytesPerObservation"] = perObservation;
}
BENCHMARK(BM_MapMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

// The pending key frame as the pipeline builds it: 100 new map points and 200 seen before.
void beginKeyFrame(slam::Map &map) {
    map.beginKeyFrame(kNewKeyFrame).pose.position = {kKeyFrames + 1.0, 0, 0};
    map.setPreviousKeyFrame(kNewKeyFrame, kKeyFrames);
    map.addOdometryLink(kKeyFrames, kNewKeyFrame) = unitLink();
    for (int i = 0; i < kNewMapPoints + kSeenMapPoints; ++i) {
        const int m = i < kNewMapPoints ? kMapPoints + 1 + i : 1 + (i * 97) % kMapPoints;
        if (i < kNewMapPoints) map.addPendingMapPoint(m).position = {1, 2, 3};
        slam::KeyPointObservation &observation = map.addObservation(kNewKeyFrame, m);
        observation.keyPoints.push_back({1, 0.3f, 0.4f});
        observation.depth = 3;
    }
}

void BM_AddCommitRemoveKeyFrame(benchmark::State &state) {
    slam::Map &map = sharedMap();
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        beginKeyFrame(map);
        map.commitPendingKeyFrame();
        map.removeKeyFrame(kNewKeyFrame);
    }
    reportAllocations(state, before);
    if (map.mapPointCount() != std::size_t(kMapPoints)) state.SkipWithError("new map points were not removed");
}
BENCHMARK(BM_AddCommitRemoveKeyFrame)->Unit(benchmark::kMicrosecond);

void BM_AddDiscardKeyFrame(benchmark::State &state) {
    slam::Map &map = sharedMap();
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        beginKeyFrame(map);
        map.discardPendingKeyFrame();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_AddDiscardKeyFrame)->Unit(benchmark::kMicrosecond);

// One round of look-ups for 1000 (key frame, map point) observation pairs.
void BM_Lookups(benchmark::State &state) {
    const slam::Map &map = sharedMap();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> anyPoint(1, kMapPoints), anyObserver(0, kObserversPerPoint - 1);
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < 1000; ++i) {
        const int m = anyPoint(rng);
        pairs.emplace_back(observer(m, anyObserver(rng)), m);
    }
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        double sum = 0;
        for (const auto &[k, m] : pairs) {
            sum += map.keyFrame(k).pose.position.x();
            sum += map.mapPoint(m).position.y();
            sum += map.observation(k, m).depth;
            sum += double(map.observingKeyFrameSet(m).size() + map.keyFrameMapPointIds(k).size());
            sum += map.hasObservation(k, m + 1);
            sum += map.descriptors(m)[0].data()[0];
            sum += map.keyFrameObservations(k)[0].depth;
        }
        benchmark::DoNotOptimize(sum);
    }
    reportAllocations(state, before);
    state.SetItemsProcessed(state.iterations() * std::int64_t(pairs.size()));
}
BENCHMARK(BM_Lookups)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
