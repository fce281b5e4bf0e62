// Cost on the odometry thread of turning one core output into a public one and queueing it,
// and of handing an output to a consumer that is far too slow.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "api/engine.hpp"
#include "api/output.hpp"
#include "api/output_processor.hpp"
#include "odometry/output.hpp"
#include "support/fake_control.hpp"
#include "support/malloc_counter.hpp"

namespace {

const char *const kCalibration =
    R"({"cameras":[{"model":"pinhole","focalLengthX":400,"focalLengthY":400,"principalPointX":320,)"
    R"("principalPointY":200,"imageWidth":640,"imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}],)"
    R"("imuToOutput":[[1,0,0,0.05],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";

void BM_OutputConversionAndQueueing(benchmark::State &state) {
    test_support::FakeControl *control = nullptr;
    auto builder = murvex::Vio::builder().setCalibrationJSON(kCalibration);
    auto engine = api::createEngine(api::prepareEngine(dynamic_cast<api::BuilderData &>(*builder.getData())),
        [&](const odometry::Parameters &, const odometry::Control::OutputCallback &publish, api::OutputProcessor *) {
            auto fake = std::make_unique<test_support::FakeControl>();
            fake->publish = publish;
            control = fake.get();
            return fake;
        });
    std::atomic<long> delivered{0};
    engine->setOutputCallback([&](std::shared_ptr<const murvex::VioOutput>) { delivered.fetch_add(1); });

    odometry::Output core;
    core.status = 2;
    core.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    core.angularVelocity = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    core.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(150);
    core.poseTrail = std::make_shared<odometry::Output::PoseTrail>(10);
    for (auto &pose : *core.poseTrail) pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    // Warm the pool and the output buffers.
    for (int i = 0; i < 200; ++i) {
        core.time += 0.01;
        control->publish(core);
        while (delivered.load() < i + 1) std::this_thread::yield();
    }
    long published = 200;
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        core.time += 0.01;
        control->publish(core);
        // Outputs come at camera rate: let the consumer keep up, so none is discarded.
        state.PauseTiming();
        ++published;
        while (delivered.load() < published) std::this_thread::yield();
        state.ResumeTiming();
    }
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
}
BENCHMARK(BM_OutputConversionAndQueueing)->Unit(benchmark::kMicrosecond);

// The consumer takes 10 ms per output: in drop-oldest mode the producer still never waits.
void BM_HandOffToASlowConsumer(benchmark::State &state) {
    auto processor = api::OutputProcessor::create({});
    processor->setVioOutputCallback(
        [](std::shared_ptr<const murvex::VioOutput>) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    std::vector<std::shared_ptr<const murvex::VioOutput>> outputs;
    for (int i = 0; i < 64; ++i) outputs.push_back(std::make_shared<api::InternalAPI::Output>());
    // Fill the queue so every measured push overwrites (the warning goes to standard error).
    for (int i = 0; i < 40; ++i) processor->addVioOutput(outputs[i % outputs.size()]);
    size_t next = 0;
    for (auto _ : state) {
        processor->addVioOutput(outputs[next]);
        next = (next + 1) % outputs.size();
    }
}
BENCHMARK(BM_HandOffToASlowConsumer)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
