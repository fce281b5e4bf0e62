// Filter costs at the default state size (n = 157): one IMU time update with the structured
// block propagation against a naive dense F P F^T over the whole covariance, the unscented
// step, and one 40-row stacked update. The counter "allocations" is heap allocations per
// call (0 expected for the time update in steady state).

#include <benchmark/benchmark.h>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "support/malloc_counter.hpp"

namespace {

const Eigen::Vector3d kGyroscope(0.1, -0.2, 0.3);
const Eigen::Vector3d kAccelerometer(0.2, 0.1, 9.8);

void reportAllocations(benchmark::State &state, long before) {
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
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
    const long before = test_support::mallocCount();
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
    const long before = test_support::mallocCount();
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
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        ekf->update(H, h, z, 0.01);
        benchmark::DoNotOptimize(ekf->getStateVector().data());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_Update40Rows)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
