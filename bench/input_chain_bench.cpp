// Per-sample costs of the input chain: one gyroscope and one accelerometer sample through both
// anomaly filters, the pairing and the synchroniser (inline, 20 Hz frame sets riding along, an
// empty back end), and one IMU sample plus one prediction of the IMU-rate predictor (a filter
// output every 10th sample). The counter "allocations" is heap allocations per iteration
// (0 expected in steady state). Report the median: --benchmark_repetitions=5.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "cameras/frame_set.hpp"
#include "odometry/front_end.hpp"
#include "odometry/imu_anomaly_filter.hpp"
#include "odometry/imu_sample_sync.hpp"
#include "odometry/output.hpp"
#include "odometry/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "support/malloc_counter.hpp"

namespace {

constexpr double kDt = 0.005;
constexpr int kSamplesPerFrame = 10;
constexpr int kWarmUp = 5000;

void reportAllocations(benchmark::State &state, long before) {
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
}

class InputChain {
public:
    InputChain() {
        parameters.odometry.vioThread = false;
        gyroFilter = odometry::ImuAnomalyFilter::build(parameters.odometry.gyroAnomalyThreshold,
            parameters.odometry.gyroAnomalyRunLength);
        accFilter = odometry::ImuAnomalyFilter::build(parameters.odometry.accAnomalyThreshold,
            parameters.odometry.accAnomalyRunLength);
        pairing = odometry::ImuSampleSync::build(parameters);
        sync = odometry::SampleSync::build(parameters,
            [this](odometry::SyncedSample &s, const auto &, const auto &) {
                steps += s.frameSet ? 2 : 1;
                return true;
            });
        for (auto &f : frames) f = std::make_shared<tracker::FrameSet>();
    }

    // One gyroscope and one accelerometer sample, the way the controller forwards them.
    void step() {
        const double t = k * kDt;
        if (k % kSamplesPerFrame == 0) {
            auto &frame = frames[(k / kSamplesPerFrame) % frames.size()];
            frame->time = t + 0.5 * kDt;
            sync->addFrameSet(frame);
        }
        const Eigen::Vector3d gyroscope(0.01 * std::sin(t), 0.02, -0.01);
        const Eigen::Vector3d accelerometer(0.1, 0.2 * std::cos(t), 9.81);
        double ft;
        Eigen::Vector3d fv;
        gyroFilter->addSample(t, gyroscope);
        while (gyroFilter->nextSample(ft, fv)) pairing->addLeaderSample(ft, fv);
        accFilter->addSample(t + 0.001, accelerometer);
        while (accFilter->nextSample(ft, fv)) pairing->addFollowerSample(ft, fv);
        while (pairing->nextPair(pair)) sync->addImu(pair);
        ++k;
    }

    long steps = 0;

private:
    odometry::Parameters parameters;
    std::unique_ptr<odometry::ImuAnomalyFilter> gyroFilter, accFilter;
    std::unique_ptr<odometry::ImuSampleSync> pairing;
    std::unique_ptr<odometry::SampleSync> sync;
    std::array<std::shared_ptr<tracker::FrameSet>, 64> frames;
    odometry::ImuSample pair;
    long k = 0;
};

void BM_InputChainPerImuSample(benchmark::State &state) {
    InputChain chain;
    for (int i = 0; i < kWarmUp; ++i) chain.step();
    const long before = test_support::mallocCount();
    const long stepsBefore = chain.steps;
    for (auto _ : state) chain.step();
    reportAllocations(state, before);
    // Back-end calls per sample (a step with a frame set counts twice): about 1.1 when every
    // sample and frame set goes through.
    state.counters["steps"] = benchmark::Counter(double(chain.steps - stepsBefore) / double(state.iterations()));
}
BENCHMARK(BM_InputChainPerImuSample);

void BM_FrontEndPerPrediction(benchmark::State &state) {
    const odometry::Parameters parameters;
    const auto frontEnd = odometry::FrontEnd::build(parameters);
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.2, 0.3).normalized();
    odometry::Output anchor;
    anchor.setOrientation(q);
    odometry::ImuSample sample;
    sample.gyroscope = Eigen::Vector3d(0.1, -0.2, 0.05);
    sample.accelerometer = Eigen::Vector3d(0.3, 0.2, 9.8);
    odometry::Output out;
    long k = 0;
    long produced = 0;
    const auto step = [&] {
        sample.time = k * kDt;
        if (k % kSamplesPerFrame == 0) {
            anchor.time = sample.time - 0.05; // filter outputs arrive late
            frontEnd->addFilterOutput(anchor, true);
        }
        frontEnd->addImu(sample);
        frontEnd->addTrigger(sample.time, static_cast<std::int32_t>(k));
        while (frontEnd->nextOutput(out)) ++produced;
        ++k;
    };
    for (int i = 0; i < kWarmUp; ++i) step();
    const long before = test_support::mallocCount();
    const long producedBefore = produced;
    for (auto _ : state) step();
    reportAllocations(state, before);
    state.counters["predictions"] = benchmark::Counter(double(produced - producedBefore) / double(state.iterations()));
}
BENCHMARK(BM_FrontEndPerPrediction);

} // namespace

BENCHMARK_MAIN();
