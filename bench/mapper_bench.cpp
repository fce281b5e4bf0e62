// One mapper step (re-pose every key frame, emit an output) with 200 key frames in the map, and
// a run whose callback keeps every output. Prints time and operator-new calls per step.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include <murvex/mapping.hpp>

#include "api/output_processor.hpp"
#include "slam/mapping/mapper_scene.hpp"
#include "support/allocation_counter.hpp"

namespace {

constexpr int kKeyFrames = 200;

std::unique_ptr<slam::Mapper> filledMapper(test_support::MapperScene &scene, api::OutputProcessor *processor) {
    auto mapper = slam::Mapper::create(processor, nullptr, *scene.rig.frameSet);
    for (int id = 1; id <= kKeyFrames; ++id) {
        mapper->addKeyFrame(scene.addKeyFrame(id, id * 0.1), *scene.rig.frameSet);
        mapper->updateMap(*scene.map);
        mapper->triggerCallback(false);
    }
    scene.dropPictures();
    return mapper;
}

// Without a user callback: the cost of assembling the output itself.
void BM_MapperStep(benchmark::State &state) {
    test_support::MapperScene scene;
    const bool moveAll = state.range(0) != 0;
    auto mapper = filledMapper(scene, nullptr);
    std::size_t allocations = 0;
    for (auto _ : state) {
        if (moveAll)
            for (slam::KeyFrame &keyFrame : scene.map->keyFrames()) keyFrame.pose.position.y() += 1e-3;
        const std::size_t before = test_support::allocationCount();
        mapper->updateMap(*scene.map);
        mapper->triggerCallback(false);
        allocations += test_support::allocationCount() - before;
    }
    state.counters["allocations/step"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MapperStep)->Arg(0)->Arg(1)->ArgName("moveAll");

// The user keeps every output for the whole run: nothing is pooled, nothing aborts.
void BM_MapperCallbackKeepsEveryOutput(benchmark::State &state) {
    for (auto _ : state) {
        test_support::MapperScene scene;
        auto processor = api::OutputProcessor::create({});
        std::mutex mutex;
        std::vector<std::shared_ptr<const murvex::mapping::MapperOutput>> kept;
        processor->setMapperOutputCallback([&](std::shared_ptr<const murvex::mapping::MapperOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            kept.push_back(std::move(output));
        });
        auto mapper = filledMapper(scene, processor.get());
        mapper->updateMap(*scene.map);
        mapper->triggerCallback(true);
        mapper->waitUntilIdle();
        std::lock_guard<std::mutex> lock(mutex);
        state.counters["kept outputs"] = static_cast<double>(kept.size());
    }
}
BENCHMARK(BM_MapperCallbackKeepsEveryOutput)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
