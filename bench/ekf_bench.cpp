// Filter costs at the default state size (n = 157): one IMU time update with the structured
// block propagation against a naive dense F P F^T over the whole covariance, the unscented
// step, and one 40-row stacked update. The counter "allocations" is heap allocations per
// call (0 expected for the time update in steady state).
#include <atomic>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

// Eigen allocates with malloc, not operator new, so malloc itself is counted (operator new
// reaches it too).
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void *__libc_realloc(void *pointer, std::size_t size);

namespace {
std::atomic<long> allocationCount{0};
} // namespace

extern "C" void *malloc(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void *calloc(std::size_t count, std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *pointer, std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

namespace {

const Eigen::Vector3d kGyroscope(0.1, -0.2, 0.3);
const Eigen::Vector3d kAccelerometer(0.2, 0.1, 9.8);

void reportAllocations(benchmark::State &state, long before) {
    state.counters["allocations"] =
        benchmark::Counter(double(allocationCount.load() - before) / double(state.iterations()));
}

// A filter that has run a while: orientation set, trail filled, covariance correlated.
std::unique_ptr<odometry::EKF> warmFilter(const odometry::Parameters &parameters, double &t) {
    auto ekf = odometry::EKF::build(parameters);
    ekf->initializeOrientation(kAccelerometer);
    t = 0.0;
    for (int k = 0; k < 2000; ++k) {
        t += 0.005;
        ekf->predict(t, kGyroscope, kAccelerometer);
        if (k % 20 == 0) ekf->augmentPoseTrail(-1);
    }
    return ekf;
}

void BM_PredictStructured(benchmark::State &state) {
    const odometry::Parameters parameters;
    double t;
    auto ekf = warmFilter(parameters, t);
    const long before = allocationCount.load();
    for (auto _ : state) {
        t += 0.005;
        ekf->predict(t, kGyroscope, kAccelerometer);
        benchmark::DoNotOptimize(ekf->getCovariance().data());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_PredictStructured);

// The textbook form: P <- F P F^T + Q with n x n dynamic matrices.
void BM_PredictDenseReference(benchmark::State &state) {
    const odometry::Parameters parameters;
    double t;
    auto ekf = warmFilter(parameters, t);
    const Eigen::MatrixXd F = ekf->getPredictionJacobian();
    const int n = static_cast<int>(F.rows());
    Eigen::MatrixXd P = ekf->copyCovariance();
    const Eigen::MatrixXd Q = 1e-9 * Eigen::MatrixXd::Identity(n, n);
    Eigen::MatrixXd work(n, n);
    for (auto _ : state) {
        work.noalias() = F * P;
        P.noalias() = work * F.transpose();
        P += Q;
        benchmark::DoNotOptimize(P.data());
    }
}
BENCHMARK(BM_PredictDenseReference);

void BM_PredictUnscented(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.useUnscentedPrediction = true;
    double t;
    auto ekf = warmFilter(parameters, t);
    const long before = allocationCount.load();
    for (auto _ : state) {
        t += 0.005;
        ekf->predict(t, kGyroscope, kAccelerometer);
        benchmark::DoNotOptimize(ekf->getCovariance().data());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_PredictUnscented)->Unit(benchmark::kMicrosecond);

void BM_Update40Rows(benchmark::State &state) {
    const odometry::Parameters parameters;
    double t;
    auto ekf = warmFilter(parameters, t);
    const int n = ekf->getStateSize(), m = 40;
    std::srand(3);
    const Eigen::MatrixXd H = 0.1 * Eigen::MatrixXd::Random(m, n);
    const Eigen::VectorXd h = Eigen::VectorXd::Zero(m);
    const Eigen::VectorXd z = 1e-3 * Eigen::VectorXd::Random(m);
    ekf->update(H, h, z, 0.01);
    const long before = allocationCount.load();
    for (auto _ : state) {
        ekf->update(H, h, z, 0.01);
        benchmark::DoNotOptimize(ekf->getStateVector().data());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_Update40Rows)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
