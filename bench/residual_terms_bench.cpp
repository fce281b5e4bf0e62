// One reprojection term evaluated with all five Jacobians: the closed-form term against the same
// residual differentiated by Ceres' automatic differentiation. Prints evaluations per second of
// both and their ratio (the closed form must be the faster).

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <ceres/autodiff_cost_function.h>

#include "slam/optimization/cost_terms.hpp"
#include "slam/optimization/rotation_functions.hpp"

namespace {

// The reprojection residual W (n - o) with n the normalized camera-frame point, written for jets.
struct AutoDiffReprojection {
    // The observation is in normalised image coordinates, and the weight multiplies the 2-vector
    // difference.
    Eigen::Vector2d observation;
    Eigen::Matrix2d weight;

    // The quaternion is read as x, y, z, w with w at index 3; the formula is valid for unit
    // quaternions only and does not normalise.
    template <class T> static Eigen::Matrix<T, 3, 3> rotation(const T *q) {
        const T x = q[0], y = q[1], z = q[2], w = q[3];
        Eigen::Matrix<T, 3, 3> r;
        r << T(1) - T(2) * (y * y + z * z), T(2) * (x * y - w * z), T(2) * (x * z + w * y),
            T(2) * (x * y + w * z), T(1) - T(2) * (x * x + z * z), T(2) * (y * z - w * x),
            T(2) * (x * z - w * y), T(2) * (y * z + w * x), T(1) - T(2) * (x * x + y * y);
        return r;
    }

    // Parameter order and sizes (3, 4, 3, 3, 4) must match the AutoDiffCostFunction template
    // arguments and the order of Fixture::parameters.
    template <class T>
    bool operator()(const T *keyFramePosition, const T *keyFrameOrientation, const T *point, const T *cameraPosition,
        const T *cameraOrientation, T *residuals) const {
        using Vector3 = Eigen::Matrix<T, 3, 1>;
        const Vector3 d = Eigen::Map<const Vector3>(point) - Eigen::Map<const Vector3>(keyFramePosition);
        // The point is moved into the key frame's frame with the transposed key-frame rotation,
        // then into the camera with the camera orientation and position offset.
        const Vector3 inCamera = rotation(cameraOrientation) * (rotation(keyFrameOrientation).transpose() * d) +
            Eigen::Map<const Vector3>(cameraPosition);
        // A point at z = 0 gives an infinite residual.
        const Eigen::Matrix<T, 2, 1> n = inCamera.template head<2>() / inCamera.z();
        Eigen::Map<Eigen::Matrix<T, 2, 1>>{residuals} = weight.cast<T>() * (n - observation.cast<T>());
        return true;
    }
};

struct Fixture {
    double keyFramePosition[3] = {0.5, -1.2, 0.3};
    double keyFrameOrientation[4];
    double point[3];
    double cameraPosition[3] = {0.05, 0.01, -0.02};
    double cameraOrientation[4];
    double residuals[2];
    // Each block is sized for the largest parameter block: 2 residuals × 4 = 8 entries, of which
    // the 3-sized blocks use 6.
    double jacobians[5][2 * 4];
    // These pointers refer to this object's own arrays, so a copy would still point at the
    // original's.
    const double *parameters[5] = {keyFramePosition, keyFrameOrientation, point, cameraPosition, cameraOrientation};
    double *jacobianPointers[5] = {jacobians[0], jacobians[1], jacobians[2], jacobians[3], jacobians[4]};
    slam::optimization::ResidualBlock::ReprojectionError record;

    Fixture() {
        // Normalised before storing because both rotation formulas assume unit quaternions.
        const Eigen::Vector4d qk(0.1, -0.3, 0.2, 0.927), qc(0.02, 0.01, -0.03, 0.999);
        Eigen::Map<Eigen::Vector4d>{keyFrameOrientation} = qk.normalized();
        Eigen::Map<Eigen::Vector4d>{cameraOrientation} = qc.normalized();
        Eigen::Map<Eigen::Vector3d>{point} = Eigen::Vector3d(1.5, 0.4, 4.0);
        // Stored as float in the record; the automatic-differentiation term gets the same values
        // cast to double.
        record.observation = {0.12f, -0.07f};
        record.weight << 80, 3, -2, 85;
    }
};

void BM_ReprojectionClosedForm(benchmark::State &state) {
    Fixture f;
    const std::unique_ptr<ceres::CostFunction> term = slam::optimization::createCostFunction(f.record);
    for (auto _ : state) {
        benchmark::DoNotOptimize(term->Evaluate(f.parameters, f.residuals, f.jacobianPointers));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReprojectionClosedForm);

void BM_ReprojectionAutoDiff(benchmark::State &state) {
    Fixture f;
    // The cost function takes ownership of the functor allocated here.
    const ceres::AutoDiffCostFunction<AutoDiffReprojection, 2, 3, 4, 3, 3, 4> term(
        new AutoDiffReprojection{f.record.observation.cast<double>(), f.record.weight.cast<double>()});
    for (auto _ : state) {
        benchmark::DoNotOptimize(term.Evaluate(f.parameters, f.residuals, f.jacobianPointers));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReprojectionAutoDiff);

// Keeps each benchmark's CPU time per evaluation to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only per-iteration rows without errors are kept, keyed by function name, so aggregate rows
    // never overwrite the figure.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                seconds_[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Dividing the automatic time by the closed time gives the closed form's evaluations per
    // second over the automatic one's, for example 200 ns / 50 ns prints 4.00.
    void printRatio() const {
        const auto closed = seconds_.find("BM_ReprojectionClosedForm");
        const auto automatic = seconds_.find("BM_ReprojectionAutoDiff");
        // If a filter left either benchmark out, nothing is printed.
        if (closed == seconds_.end() || automatic == seconds_.end()) return;
        std::printf("closed form / automatic differentiation evaluations per second: %.2f\n",
            automatic->second / closed->second);
    }

private:
    std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after all runs, once both times are known.
    reporter.printRatio();
    benchmark::Shutdown();
    return 0;
}
